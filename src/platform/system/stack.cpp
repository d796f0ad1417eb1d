// A stack of known size for deep work: the process's own stack is whatever
// `ulimit -s` left it, which may be too small for a walk 49 levels deep.
#include "platform/system/stack.h"
#include "platform/system/signal_set.h"

#include <csignal>

#include <pthread.h>
#include <sys/resource.h>

namespace {

struct Call {
    void (*function)(void*);
    void* argument;
};

void* run_call(void* call) {
    const Call& c = *static_cast<const Call*>(call);
    c.function(c.argument);
    return nullptr;
}

}  // namespace

int host_run_with_stack(std::size_t bytes, void (*function)(void*), void* argument) {
    // The process's own when its limit leaves bytes beyond what start-up took.
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 2 * bytes)) {
        function(argument);
        return 0;
    }
    Call call{function, argument};
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attributes, bytes);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attributes, run_call, &call);
        pthread_attr_destroy(&attributes);
        if (rc == 0) {
            // The terminal's signals go to the walk's thread, which reads the keys.
            sigset_t handled;
            host_handled_signals(&handled);
            pthread_sigmask(SIG_BLOCK, &handled, nullptr);
            rc = pthread_join(thread, nullptr);
        }
    }
    return rc;
}
