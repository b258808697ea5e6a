// Node callbacks: a canvas's draw, and a virtual list's materialize and size_hint, run by the
// layout pass.
#pragma once

#include <vector>

#include "engine-core/src/tree/mod.h"
#include "engine-py/src/node.h"

namespace engine_py {

// Runs the canvas's draw callback and stores what it drew; its exception propagates and the
// canvas keeps its old content.
void redraw_canvas(NodeState& node);

// Releases every materialized row of a virtual list and makes each collectible.
std::vector<engine_core::NodeId> release_all_rows(engine_core::Tree& tree,
                                                  engine_core::NodeId list);

}  // namespace engine_py
