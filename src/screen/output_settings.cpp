// The output settings and their start values, written once here.
#include "screen/output_settings.h"

namespace {

constexpr uint8_t k_start_pause = 1;
constexpr uint8_t k_start_brief = 0;
constexpr int32_t k_start_line_count = 0;

}  // namespace

uint8_t g_pause = k_start_pause;
uint8_t g_brief = k_start_brief;
int32_t g_line_count = k_start_line_count;

void reset_output_settings() {
    g_pause = k_start_pause;
    g_brief = k_start_brief;
    g_line_count = k_start_line_count;
}
