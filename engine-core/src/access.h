// Accessibility data carried by every node: role, name, value, states and the actions it offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace engine_core {

// The accessibility adapter's role values; 0 is unknown.
using AccessRole = uint8_t;

// The adapter's action values.
enum class AccessAction : uint8_t {
  Click = 0,
  Focus = 1,
  Collapse = 3,
  Expand = 4,
  Decrement = 6,
  Increment = 7,
  SetValue = 20,
};

enum class LiveSetting : uint8_t { Off, Polite, Assertive };

struct AccessValueNone {
  friend bool operator==(const AccessValueNone&, const AccessValueNone&) = default;
};
using AccessValue = std::variant<AccessValueNone, double, std::string>;

struct AccessNodeData {
  std::optional<double> value_min;
  std::optional<double> value_max;
  std::optional<double> value_step;
  std::optional<std::size_t> level;
  std::vector<AccessAction> actions;
  std::optional<std::string> label;
  std::optional<std::string> description;
  AccessValue value;
  int32_t tab_index = 0;
  bool disabled = false;
  bool hidden = false;
  std::optional<bool> checked;
  std::optional<bool> selected;
  std::optional<bool> expanded;
  std::optional<bool> focusable;
  std::optional<LiveSetting> live;
  AccessRole role = 0;

  // A copy with `action` appended to the offered actions.
  AccessNodeData with_action(AccessAction action) const;
  // Explicit focusable, else whether any action is offered.
  bool is_focusable() const { return focusable.value_or(!actions.empty()); }
  friend bool operator==(const AccessNodeData&, const AccessNodeData&) = default;
};

}  // namespace engine_core
