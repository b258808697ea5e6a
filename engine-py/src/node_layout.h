// Layout properties: the node properties that edit a node's flexbox and grid style.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "engine-core/src/layout/layout.h"
#include "engine-py/src/node_props.h"

namespace engine_py {

std::span<const std::string_view> layout_prop_names();
// A layout property by name, found once and parsed many times; null when there is none.
struct LayoutProp;
const LayoutProp* find_layout_prop(std::string_view name);
// The property's edit for `value`; raises for a refused value.
Change parse_layout_prop(const LayoutProp& prop, PyObject* value);
std::optional<PyRef> read_layout(std::string_view name, const engine_core::layout::Style& style);

}  // namespace engine_py
