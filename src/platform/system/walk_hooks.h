// What the process needs of a walk in progress, reached through hooks the
// walk registers: the walk stands above this layer, which never names it.
#pragma once

/// The walk's answers to the process; any thread may call them.
struct WalkHooks {
    void (*stop_workers)();  ///< stops and joins the walk's threads, before the process exits
};

/// Makes hooks, which must outlive every thread, the ones host_walk_hooks
/// gives from now on.
void host_register_walk_hooks(const WalkHooks* hooks);
/// The hooks registered; before any, ones that stop nothing.
const WalkHooks& host_walk_hooks();
