// Shared helpers for the text tests: the built-in mono face at 2048 px, where every glyph is
// exactly 1233 px wide and a line 1901 + 483 px tall, so expected sizes are whole numbers.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine-render/src/text_layout.h"

namespace engine_render::testing {

inline constexpr float kMonoSize = 2048;
inline constexpr float kMonoAdvance = 1233;
inline constexpr float kMonoLine = 1901 + 483;

inline ShapeStyle mono_style() {
  ShapeStyle style;
  style.font_family = kMonospaceFamily;
  style.font_size = kMonoSize;
  return style;
}

inline float mono(float chars) {
  return chars * kMonoAdvance;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace engine_render::testing
