// What a failed allocation does where no caller answers it.
#pragma once


/// Makes failed allocations give back what was read ahead, then end the run.
void host_install_memory_handler();
