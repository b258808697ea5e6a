// Accessibility data carried by every node: role, label, value, states, actions, Tab settings.
#pragma once

#include <optional>
#include <string>

namespace engine_core {

struct AccessNodeData {
  std::optional<std::string> role;
  std::optional<std::string> label;
  std::optional<std::string> value;
  friend bool operator==(const AccessNodeData&, const AccessNodeData&) = default;
};

}  // namespace engine_core
