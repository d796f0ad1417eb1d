// The registered walk hooks: constant-initialised, so that they can be
// registered and read at any time, before main and on any thread.
#include "platform/system/walk_hooks.h"

#include <atomic>

namespace {

void stop_nothing() {}

constexpr WalkHooks k_no_walk = {stop_nothing};
constinit std::atomic<const WalkHooks*> g_walk_hooks{&k_no_walk};

}  // namespace

void host_register_walk_hooks(const WalkHooks* hooks) { g_walk_hooks.store(hooks, std::memory_order_release); }

const WalkHooks& host_walk_hooks() { return *g_walk_hooks.load(std::memory_order_acquire); }
