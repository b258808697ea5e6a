// Layout properties: the node properties that edit a node's flexbox and grid style.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "engine-core/src/layout/layout.h"
#include "engine-py/src/node_props.h"

namespace engine_py {

std::span<const std::string_view> layout_prop_names();
// A layout edit, or nothing when `name` is not a layout property; raises for a refused value.
std::optional<Change> parse_layout(std::string_view name, PyObject* value);
std::optional<PyRef> read_layout(std::string_view name, const engine_core::layout::Style& style);

}  // namespace engine_py
