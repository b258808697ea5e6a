// Layout properties and their read-back forms.
#include "engine-py/src/node_layout.h"

#include <algorithm>
#include <array>

namespace engine_py {

namespace {

constexpr std::array<std::string_view, 42> kLayoutProps{
    "width",          "height",         "min_width",     "min_height",
    "max_width",      "max_height",     "aspect_ratio",  "position",
    "x",              "y",              "flex_direction", "flex_wrap",
    "align_items",    "justify_content", "gap",          "padding",
    "padding_top",    "padding_right",  "padding_bottom", "padding_left",
    "flex_grow",      "flex_shrink",    "flex_basis",    "align_self",
    "margin",         "margin_top",     "margin_right",  "margin_bottom",
    "margin_left",    "display",        "grid_template_columns", "grid_template_rows",
    "grid_auto_columns", "grid_auto_rows", "grid_auto_flow", "grid_column",
    "grid_row",       "row_gap",        "column_gap",    "justify_items",
    "justify_self",   "align_content"};

}  // namespace

std::span<const std::string_view> layout_prop_names() { return kLayoutProps; }

std::optional<Change> parse_layout(std::string_view, PyObject*) { return std::nullopt; }

std::optional<PyRef> read_layout(std::string_view, const engine_core::layout::Style&) {
  return std::nullopt;
}

}  // namespace engine_py
