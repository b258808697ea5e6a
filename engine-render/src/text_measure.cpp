// Window.measure_text's checks and the per-thread measuring renderer.
#include "engine-render/src/text_measure.h"

#include <cmath>

namespace engine_render {
namespace {

using engine_core::FontStyle;
using engine_core::TextOverflow;
using engine_core::TextWrap;

// A linear search over a fixed array; keys match exactly, case included. Entry order is also the
// order in which `names` lists the keywords in error messages.
template <class Value, std::size_t N>
struct KeywordTable {
  std::pair<std::string_view, Value> entries[N];

  std::optional<Value> find(std::string_view name) const {
    for (const auto& [key, value] : entries) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  std::string names() const {
    std::string out = "one of: ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) out += ", ";
      out += entries[i].first;
    }
    return out;
  }
};

constexpr KeywordTable<FontStyle, 2> kFontStyles{
    {{"normal", FontStyle::Normal}, {"italic", FontStyle::Italic}}};
constexpr KeywordTable<TextWrap, 2> kWraps{{{"word", TextWrap::Word}, {"none", TextWrap::None}}};
constexpr KeywordTable<TextOverflow, 2> kOverflows{
    {{"clip", TextOverflow::Clip}, {"ellipsis", TextOverflow::Ellipsis}}};

// With the table for `wrap` this gives "measure_text: `wrap` must be one of: word, none".
std::string must_be(std::string_view argument, std::string_view what) {
  return "measure_text: `" + std::string(argument) + "` must be " + std::string(what);
}

// One per thread, so `borrowed` needs no lock: it guards against nested use on the same thread,
// not against other threads.
struct ShaperCell {
  std::optional<TextRenderer> renderer;
  bool borrowed = false;
};

ShaperCell& shaper_cell() {
  thread_local ShaperCell cell;
  return cell;
}

}  // namespace

std::optional<FontStyle> font_style_from_name(std::string_view name) {
  return kFontStyles.find(name);
}
std::optional<TextWrap> text_wrap_from_name(std::string_view name) {
  return kWraps.find(name);
}
std::optional<TextOverflow> text_overflow_from_name(std::string_view name) {
  return kOverflows.find(name);
}

MeasureTextResult measure_text(const MeasureTextArgs& args) {
  auto style = kFontStyles.find(args.font_style);
  if (!style) return MeasureTextError{must_be("font_style", kFontStyles.names())};
  auto wrap = kWraps.find(args.wrap);
  if (!wrap) return MeasureTextError{must_be("wrap", kWraps.names())};
  auto overflow = kOverflows.find(args.overflow);
  if (!overflow) return MeasureTextError{must_be("overflow", kOverflows.names())};
  // The negated comparison also refuses NaN, which `font_size <= 0` would let through; infinity
  // passes it and is caught by `isfinite`.
  if (!(args.font_size > 0) || !std::isfinite(args.font_size)) {
    return MeasureTextError{must_be("font_size", "a positive number")};
  }

  engine_core::TextOptions options;
  // A limit of 0 is left unset here, so the renderer receives it just as it receives no limit.
  if (args.max_lines && *args.max_lines != 0) options.max_lines = args.max_lines;
  options.letter_spacing = args.letter_spacing;
  options.font_style = *style;
  options.wrap = *wrap;
  options.overflow = *overflow;
  ShapeStyle shape{args.line_height, std::string(args.font_family), options, args.font_weight,
                   args.font_size};
  return shaper::with([&](TextRenderer& r) { return r.measure(args.text, shape, args.max_width); });
}

namespace shaper {

// The flag is set last: if making or synchronising the renderer throws, the destructor does not
// run, and a flag set earlier would block this thread's later borrows.
Borrow::Borrow() {
  ShaperCell& cell = shaper_cell();
  if (cell.borrowed) throw engine_core::InternalError("shaper: the measuring renderer is in use");
  if (!cell.renderer) cell.renderer.emplace();
  cell.renderer->sync_registered_fonts();
  cell.borrowed = true;
  renderer_ = &*cell.renderer;
}

// Clears the flag of the current thread's cell, so a Borrow must end on the thread that made it.
// The renderer stays in the cell for the next borrow.
Borrow::~Borrow() {
  shaper_cell().borrowed = false;
}

}  // namespace shaper
}  // namespace engine_render
