// Colours as the tree stores them.
#pragma once

namespace engine_core {

// Straight (not premultiplied) RGBA, each channel 0 to 1.
struct Color {
  float r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace engine_core
