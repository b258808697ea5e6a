// Layout passes of the tree over the mirrored layout engine.
#include "engine-core/src/tree/mod.h"

namespace engine_core {

void Tree::compute_layout(NodeId root, layout::Size<layout::AvailableSpace> available) {
  dirty = true;
  const Slot* slot = live_slot(root);
  if (!slot) node_not_found("layout");
  layout_tree_.compute(slot->layout, available);
}

}  // namespace engine_core
