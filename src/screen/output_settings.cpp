#include "screen/output_settings.h"

uint8_t g_pause = 1;
uint8_t g_brief = 0;
int32_t g_line_count = 0;
