// Per-thread counts of live node handles, and the collection of detached subtrees that no handle
// reaches any more.
#pragma once

#include <functional>
#include <unordered_set>
#include <vector>

#include "engine-core/src/tree/mod.h"
#include "engine-py/src/listeners.h"
#include "engine-py/src/shared.h"

namespace engine_py::node_handles {

void retain(const Shared<engine_core::Tree>& tree, engine_core::NodeId id);
void release(const Shared<engine_core::Tree>& tree, const Shared<HandlerMap>& handlers,
             engine_core::NodeId id);
void collect(const Shared<engine_core::Tree>& tree, const Shared<HandlerMap>& handlers,
             engine_core::NodeId id);
// Collects the detached subtrees that nodes moved or destroyed since the last collection left
// without a handle.
void collect_left_behind(const Shared<engine_core::Tree>& tree, const Shared<HandlerMap>& handlers);
bool is_referenced(const void* tree, engine_core::NodeId id);
void prune(const Shared<HandlerMap>& handlers, const std::vector<engine_core::NodeId>& freed);
// How the garbage collector sees detached subtrees. A detached collectible subtree that exactly
// one handle reaches belongs to that handle: the collector sees the subtree's listeners, callbacks
// and completion callables through the handle instead of through the window, so a listener that
// captures its own detached node is a cycle the collector can free. A subtree reached by several
// handles, or larger than a bound that keeps each look cheap, stays with the window. Both sides
// decide from the same state, so every callable is reported by exactly one owner.

// Whether the window may hold callables for the collector to see: false only when its handler
// map and completion registry are free and both empty. The collector visits every handle in
// every collection, so the common window without callables skips all ownership looks.
bool may_hold_callables(const Shared<HandlerMap>& handlers,
                        const Shared<CompletionRegistry>& completions);

// Every node of the subtrees that single handles own.
std::unordered_set<engine_core::NodeId, engine_core::NodeIdHash> nodes_owned_by_handles(
    const engine_core::Tree& tree, const void* address);
// Calls `visit` with each callable the handle of `id` owns; stops at the first non-zero result
// and returns it. Visits nothing while a table is in use.
int visit_owned_callables(const NodeHandles& handles, engine_core::NodeId id,
                          const std::function<int(PyObject*)>& visit) noexcept;
// Takes the callables the handle of `id` owns out of their tables; the caller releases them.
std::vector<PyRef> take_owned_callables(const NodeHandles& handles, engine_core::NodeId id);

// Destroys this thread's orphans, then runs the collections deferred while a tree was in use.
void reclaim();

}  // namespace engine_py::node_handles
