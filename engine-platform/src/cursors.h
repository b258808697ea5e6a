// The names a cursor theme gives the engine's cursor shapes.
#pragma once

#include <array>

#include "engine-core/src/node.h"

namespace engine_platform {

// The standard name of a shape first, then the older X name that themes without the standard
// ones still carry (null when there is none).
std::array<const char*, 2> theme_cursor_names(engine_core::Cursor cursor);

}  // namespace engine_platform
