// The short texts that describe grid tracks ("200 1fr repeat(auto-fill, 100)") and line
// placements ("span 2", "1 / 3"): parsing into the layout engine's grid values, and printing
// those values back in one normal form. Pure functions of their input; no Python here.
#pragma once

#include "engine-core/src/strings.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine-core/src/layout/style.h"

namespace engine_py::grid {

namespace layout = engine_core::layout;

// A parsed value, or the message that refused the text.
template <typename T>
using Parsed = std::variant<T, std::string>;

using Template = std::vector<layout::GridTemplateComponent>;
using AutoTracks = std::vector<layout::TrackSize>;
using GridLine = layout::Line<layout::GridPlacement>;

// ---- Text helpers, shared with the layout properties ----

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);
bool is_space(char32_t c);
// Splits at `separator` outside parentheses (at any white space when it is ' '); pieces are
// trimmed and empty ones dropped.
std::vector<std::string_view> split_top_level(std::string_view text, char separator);
// The arguments of `name(...)` when `text` is such a call ("-" in the name reads as "_").
std::optional<std::vector<std::string_view>> call(std::string_view text, std::string_view name);
// The whole text as a 32-bit float in decimal syntax (sign, fraction, exponent, and the words
// for infinity and not-a-number); values beyond the float range become infinite or zero.
std::optional<float> parse_f32(std::string_view text);
// Rounds to the nearest 32-bit float, out-of-range values becoming infinite.
float narrow(double value);
// The fewest digits that read back as `value`, in plain decimal: "0.1", "1000000000", "-0",
// "NaN", "inf".
std::string shortest_text(float value);

// ---- Grammar ----

// One size inside a track: a length, a percentage (a fraction), a keyword or a flex factor.
struct Breadth {
  enum class Kind : uint8_t { Length, Percent, Auto, MinContent, MaxContent, Fraction };
  Kind kind = Kind::Auto;
  float value = 0;
};

Parsed<Breadth> breadth(std::string_view text);
Parsed<layout::TrackSize> parse_track(std::string_view text);
Parsed<Template> parse_template(std::string_view text);
Parsed<AutoTracks> parse_auto_tracks(std::string_view text);
Parsed<layout::GridPlacement> placement(std::string_view text);
Parsed<GridLine> parse_placement(std::string_view text);

// ---- Printers ----

std::string track_text(const layout::TrackSize& track);
std::string template_text(const Template& components);
std::string auto_tracks_text(const AutoTracks& tracks);
std::string placement_text(const layout::GridPlacement& placement);
std::string placement_text_line(const GridLine& line);

}  // namespace engine_py::grid
