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

// Lays out the tree of `root` and, around that, measures size-hinted virtual lists, builds the
// rows that came into view and releases those that left it, then lays out again when rows
// changed. Callback failures are logged, never raised. A pass builds a bounded number of rows;
// returns whether rows in view are left for the next pass, which the tree is marked dirty for.
bool layout_with_callbacks(const Shared<engine_core::Tree>& tree, engine_core::NodeId root,
                           engine_core::layout::Size<engine_core::layout::AvailableSpace> available,
                           const Shared<HandlerMap>& handlers);

// Releases every materialized row of a virtual list and makes each collectible.
std::vector<engine_core::NodeId> release_all_rows(engine_core::Tree& tree,
                                                  engine_core::NodeId list);

}  // namespace engine_py
