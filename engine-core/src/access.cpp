// Accessibility node data helpers: the actions a node offers and its id for the adapter.
#include "engine-core/src/access.h"

#include <algorithm>

#include "engine-core/src/node.h"

namespace engine_core {

namespace {

// Roles whose whole point is being activated.
bool clickable_role(AccessRole r) {
  switch (r) {
    case role::kButton:
    case role::kCheckbox:
    case role::kRadio:
    case role::kSwitch:
    case role::kLink:
    case role::kMenuItem:
    case role::kTreeItem:
    case role::kTab:
      return true;
    default:
      return false;
  }
}

}  // namespace

AccessNodeData AccessNodeData::with_action(AccessAction action) const {
  AccessNodeData out = *this;
  out.actions.push_back(action);
  return out;
}

std::vector<AccessAction> AccessNodeData::offered_actions() const {
  std::vector<AccessAction> out = actions;
  auto offer = [&](AccessAction a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  if (focusable == true) offer(AccessAction::Focus);
  if (clickable_role(role)) offer(AccessAction::Click);
  // A progress bar shows a range but cannot be adjusted; a slider is adjustable even before
  // its range is known.
  const bool adjustable = (value_min && role != role::kProgressbar) ||
                          (!value_min && role == role::kSlider) ||
                          (role != role::kProgressbar && value_max);
  if (adjustable) {
    offer(AccessAction::Increment);
    offer(AccessAction::Decrement);
    offer(AccessAction::SetValue);
  }
  if (expanded) {
    offer(AccessAction::Expand);
    offer(AccessAction::Collapse);
  }
  return out;
}

uint64_t to_access_id(NodeId id) {
  return id.key();
}

NodeId from_access_id(uint64_t id) {
  return NodeId{static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32)};
}

}  // namespace engine_core
