#include "platform/system/signal_set.h"

void host_handled_signals(sigset_t* set) {
    sigemptyset(set);
    for (int sig : k_ending_signals) sigaddset(set, sig);
    sigaddset(set, SIGTSTP);
    sigaddset(set, SIGCONT);
}
