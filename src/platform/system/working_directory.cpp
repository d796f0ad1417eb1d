// A thread's own knowledge of its working directory.
#include "platform/system/working_directory.h"

namespace {

thread_local bool t_unused = false;
thread_local bool t_lost = false;

}  // namespace

void declare_working_directory_unused() { t_unused = true; }

bool working_directory_unused() { return t_unused; }

void note_working_directory_lost() { t_lost = true; }

bool working_directory_lost() { return t_lost; }
