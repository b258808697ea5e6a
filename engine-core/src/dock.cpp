// The dock model's side names and the tree operation that shows a zone's active panel.
#include "engine-core/src/dock.h"

#include <algorithm>

#include "engine-core/src/tree/mod.h"

namespace engine_core {

namespace {

constexpr std::array<std::string_view, kDockSideCount> kDockSideDebug{"Left", "Right", "Top",
                                                                      "Bottom", "Center"};

}  // namespace

std::string_view dock_side_debug(DockSide side) {
  return kDockSideDebug[static_cast<std::size_t>(side)];
}

void Tree::apply_active_tab(NodeId container, const DockZone& zone) {
  dirty = true;
  // A container freed after its zone was registered shows nothing; its panels stay held.
  if (zone.panels.empty() || !contains(container)) return;
  std::optional<NodeId> active;
  if (zone.active < zone.panels.size()) active = zone.panels[zone.active];
  for (NodeId panel : zone.panels) {
    if (panel == active) continue;
    const Node* n = get(panel);
    if (n && n->parent == container) detach(container, panel);
  }
  if (!active || !contains(*active)) return;
  if (get(*active)->parent != container) add_child(container, *active);
}

}  // namespace engine_core
