// Per-thread counts of live node handles, and the collection of detached subtrees that no handle
// reaches any more.
#pragma once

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
// Destroys this thread's orphans, then runs the collections deferred while a tree was in use.
void reclaim();

}  // namespace engine_py::node_handles
