// The engine side of Window.measure_text: argument checks in the order and with the messages the
// Python method reports, and the calling thread's own measuring renderer, which also answers
// the monospace cell size for terminal grids.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine-core/src/node.h"
#include "engine-render/src/fonts.h"
#include "engine-render/src/text_renderer.h"

namespace engine_render {

// The arguments after conversion from Python; the defaults are the Python defaults. Strings are
// borrowed for the duration of the call.
struct MeasureTextArgs {
  std::string_view text;
  std::string_view font_family = kDefaultFamily;
  float font_size = 16;
  float font_weight = 400;
  std::string_view font_style = "normal";
  float letter_spacing = 0;
  std::optional<float> line_height;
  std::optional<float> max_width;
  std::string_view wrap = "word";
  std::optional<std::size_t> max_lines;  // 0 means no limit, like none
  std::string_view overflow = "clip";
};

// A refused argument; the binding raises ValueError with `message`.
struct MeasureTextError {
  std::string message;
};

using MeasureTextResult = std::variant<TextSize, MeasureTextError>;

// Checks the keywords (font_style, wrap, overflow, in that order) and the font size, then
// measures with the calling thread's renderer. Any thread; no window state is read.
MeasureTextResult measure_text(const MeasureTextArgs& args);

// Keyword tables; the failure text is "one of: " and the names joined by ", ".
std::optional<engine_core::FontStyle> font_style_from_name(std::string_view name);
std::optional<engine_core::TextWrap> text_wrap_from_name(std::string_view name);
std::optional<engine_core::TextOverflow> text_overflow_from_name(std::string_view name);

namespace shaper {

// Exclusive use of the calling thread's measuring renderer for one operation: made on first use
// (built-in faces and every font registered so far), synchronised with the font registry
// before each use. Re-entering from inside the operation is an internal error.
class Borrow {
 public:
  Borrow();
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  TextRenderer& renderer() { return *renderer_; }

 private:
  TextRenderer* renderer_ = nullptr;
};

template <class Operation>
decltype(auto) with(Operation&& operation) {
  Borrow borrow;
  return std::forward<Operation>(operation)(borrow.renderer());
}

}  // namespace shaper
}  // namespace engine_render
