// A small CSS parser for the layout tests: turns an inline style text into the engine's Style.
// It knows the declarations the fixtures use and nothing more.
#pragma once

#include <string>

#include "engine-core/src/layout/layout.h"

namespace vyr_test {

// Applies the declarations of `text` (as in a style attribute) over `style`; throws
// std::runtime_error naming a declaration it cannot read.
engine_core::layout::Style parse_style(const std::string& text);

}  // namespace vyr_test
