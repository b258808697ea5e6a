// Kind properties: the 26 node properties that exist only for some node kinds.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "engine-core/src/node.h"
#include "engine-py/src/node_props.h"

namespace engine_py {

std::span<const std::string_view> kind_prop_names();
// A kind edit, or nothing when `name` is not a kind property; raises for a refused value or a
// property on the wrong kind. `props` are all the call's keywords (selection and rgba read
// companions).
std::optional<Change> parse_kind_prop(std::string_view name, PyObject* value,
                                      const engine_core::Kind& kind, const Keywords& props);
std::optional<PyRef> read_kind_prop(std::string_view name, const engine_core::Node& node);

void validate_rgba_frame_len(std::string_view label, std::size_t bytes, uint32_t width,
                             uint32_t height);

// Sets a terminal node's layout size from its grid and the cell size of its font.
void apply_terminal_resize(engine_core::Node& node, engine_core::layout::Style& style);

}  // namespace engine_py
