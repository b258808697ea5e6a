// The grid track and placement notation: what each text parses to, the normal form it prints
// back as, and the message of every refused text.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "engine-py/src/grid.h"

namespace {

namespace grid = engine_py::grid;
namespace layout = engine_core::layout;

template <typename T>
std::string error_of(const grid::Parsed<T>& parsed) {
  const auto* message = std::get_if<std::string>(&parsed);
  return message ? *message : std::string("<parsed>");
}

// Folds both outcomes into one string, so a table of plain texts can check successes and refusals
// alike. The "error: " prefix keeps a refusal from passing as printed tracks.
std::string template_round_trip(std::string_view text) {
  auto parsed = grid::parse_template(text);
  // The message has to be returned first, because std::get on the other alternative would throw.
  if (const auto* message = std::get_if<std::string>(&parsed)) return "error: " + *message;
  return grid::template_text(std::get<grid::Template>(parsed));
}

// Takes the same path as template_round_trip but through the parser and printer for automatic
// tracks, which accept no repeat.
std::string auto_round_trip(std::string_view text) {
  auto parsed = grid::parse_auto_tracks(text);
  if (const auto* message = std::get_if<std::string>(&parsed)) return "error: " + *message;
  return grid::auto_tracks_text(std::get<grid::AutoTracks>(parsed));
}

// The printed form covers both ends of the placement, so one string checks start and end together.
std::string placement_round_trip(std::string_view text) {
  auto parsed = grid::parse_placement(text);
  if (const auto* message = std::get_if<std::string>(&parsed)) return "error: " + *message;
  return grid::placement_text_line(std::get<grid::GridLine>(parsed));
}

// For refusals, expected holds the bare message and the test adds the "error: " prefix itself.
struct Case {
  const char* text;
  const char* expected;
};

TEST(GridText, TemplatesPrintInNormalForm) {
  // Normal form drops what carries no meaning: an auto minimum before an `fr` maximum, equal
  // bounds as in minmax(50, 50), an empty argument, a plus sign and the sign of -0. Hyphens in
  // keywords become underscores, and commas between repeated tracks become spaces. Numbers print
  // without an exponent, so 1e2 is "100", and 1e-50 is too small for a float and prints as "0".
  // The ideographic space U+3000 separates tracks like any other whitespace.
  const Case cases[] = {
      {"200 1fr auto", "200 1fr auto"},
      {"minmax(auto, 1fr)", "1fr"},
      {"minmax(100, 1fr)", "minmax(100, 1fr)"},
      {"minmax(, 100, 1fr)", "minmax(100, 1fr)"},
      {"minmax(10%, max-content)", "minmax(10%, max_content)"},
      {"minmax(auto, auto)", "auto"},
      {"minmax(50, 50)", "50"},
      {"fit-content(50%)", "fit_content(50%)"},
      {"fit_content(120.5)", "fit_content(120.5)"},
      {"min-content max_content", "min_content max_content"},
      {"repeat(auto-fill, 100)", "repeat(auto_fill, 100)"},
      {"repeat(auto_fit, minmax(100, 1fr))", "repeat(auto_fit, minmax(100, 1fr))"},
      {"repeat(2, 100 1fr)", "repeat(2, 100 1fr)"},
      {"repeat(2, 100, 1fr)", "repeat(2, 100 1fr)"},
      {"repeat(+3, 1fr)", "repeat(3, 1fr)"},
      {"repeat(65535, 1fr)", "repeat(65535, 1fr)"},
      {"0 -0 1e2 0.5fr 1e9", "0 0 100 0.5fr 1000000000"},
      {"12.5% 0.1", "12.5% 0.1"},
      {"1e20", "100000000000000000000"},
      {"  100\t\n1fr\u3000", "100 1fr"},
      {"", ""},
      {"   ", ""},
      {"1e-50", "0"},
      {"3.40282356e38", "340282350000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(template_round_trip(c.text), c.expected) << c.text;
  }
}

TEST(GridText, TemplateRefusals) {
  const Case cases[] = {
      {"100px", "\"100px\" isn't a track size"},
      {"repeat (2, 1fr)", "\"repeat\" isn't a track size"},
      {"minmax(1fr, 100)", "a minimum can't be in `fr`"},
      {"minmax(100)", "\"minmax(100)\": minmax takes two sizes"},
      {"minmax()", "\"minmax()\": minmax takes two sizes"},
      {"minmax(100, 1px)", "\"1px\" isn't a track size"},
      {"fit_content(auto)", "\"fit_content(auto)\": fit_content takes pixels or a percentage"},
      {"fit_content(1fr)", "\"fit_content(1fr)\": fit_content takes pixels or a percentage"},
      {"fit_content(1, 2)", "\"fit_content(1, 2)\": fit_content takes one size"},
      {"repeat(0, 1fr)", "\"repeat(0, 1fr)\": a repeat count must be at least 1"},
      {"repeat(-2, 1fr)", "\"repeat(-2, 1fr)\": a repeat count must be at least 1"},
      {"repeat(65536, 1fr)", "\"repeat(65536, 1fr)\": a repeat count must be at least 1"},
      {"repeat(99999999999999999999, 1fr)",
       "\"repeat(99999999999999999999, 1fr)\": a repeat count must be at least 1"},
      {"repeat(3)", "\"repeat(3)\": repeat needs at least one track"},
      {"repeat()", "\"repeat()\": repeat needs a count and tracks"},
      {"repeat(2, repeat(2, 1fr))", "\"repeat(2, 1fr)\" isn't a track size"},
      {"-5", "\"-5\" isn't a track size"},
      {"-1fr", "\"-1fr\" isn't a track size"},
      {"fr", "\"fr\" isn't a track size"},
      {"%", "\"%\" isn't a track size"},
      {"50 %", "\"%\" isn't a track size"},
      {"inf nan", "\"inf\" isn't a track size"},
      {"1e39", "\"1e39\" isn't a track size"},
      {"Auto", "\"Auto\" isn't a track size"},
      {"+-5", "\"+-5\" isn't a track size"},
      {"100 bad\"q\\", "\"bad\\\"q\\\\\" isn't a track size"},
      {"a\x01", "\"a\\u{1}\" isn't a track size"},
      {"((((((((", "\"((((((((\" isn't a track size"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(template_round_trip(c.text), std::string("error: ") + c.expected) << c.text;
  }
}

// The sizes and their normal form match those of templates, but repeat(...) is refused as an
// unknown size, just as a nested repeat is inside a template.
TEST(GridText, AutoTracksKnowNoRepeat) {
  EXPECT_EQ(auto_round_trip("100 minmax(auto, 2fr) fit-content(40)"), "100 2fr fit_content(40)");
  EXPECT_EQ(auto_round_trip(""), "");
  EXPECT_EQ(auto_round_trip("repeat(2, 1fr)"), "error: \"repeat(2, 1fr)\" isn't a track size");
}

// Compares engine values directly, since a round trip could hide a mistake that the parser and the
// printer share.
TEST(GridText, TracksParseToEngineValues) {
  auto parsed = grid::parse_template("50% 2fr repeat(auto-fill, 10 min-content)");
  // The assertions stop the test here, because the std::get and index calls below rely on the
  // right alternative and three entries.
  ASSERT_TRUE(std::holds_alternative<grid::Template>(parsed));
  const auto& t = std::get<grid::Template>(parsed);
  ASSERT_EQ(t.size(), 3u);
  // Percentages are stored as fractions, so 50% becomes 0.5.
  EXPECT_EQ(std::get<layout::TrackSize>(t[0]), layout::TrackSize::percent(0.5f));
  EXPECT_EQ(std::get<layout::TrackSize>(t[1]), layout::TrackSize::fr(2));
  // A repeat stays one template entry however many tracks it holds, which is why the size above is
  // 3 and not 4.
  const auto& rep = std::get<layout::TrackRepetition>(t[2]);
  EXPECT_EQ(rep.count, layout::RepeatCount::auto_fill());
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma.
  EXPECT_EQ(rep.tracks, (std::vector{layout::TrackSize::px(10), layout::TrackSize::min_content()}));
}

TEST(GridText, Placements) {
  // An auto end is left out when printing, so "1 / auto" gives "1", but an auto start must stay in
  // "auto / 3" or the 3 would read as the start. Lines span the signed 16-bit range and spans go
  // up to 65535. The space after "span" is optional on input.
  const Case cases[] = {
      {"2", "2"},
      {"-1", "-1"},
      {"+7", "7"},
      {"span 2", "span 2"},
      {"span2", "span 2"},
      {"span +3", "span 3"},
      {"1 / 3", "1 / 3"},
      {"1 / auto", "1"},
      {"auto / 3", "auto / 3"},
      {" span 1 /span 65535 ", "span 1 / span 65535"},
      {"-32768 / 32767", "-32768 / 32767"},
      {"auto", "auto"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(placement_round_trip(c.text), c.expected) << c.text;
  }
}

TEST(GridText, PlacementRefusals) {
  const Case cases[] = {
      {"0", "\"0\" isn't a line (a non-zero number), a span, or auto"},
      {"-0", "\"-0\" isn't a line (a non-zero number), a span, or auto"},
      {"40000", "\"40000\" isn't a line (a non-zero number), a span, or auto"},
      {"-32769", "\"-32769\" isn't a line (a non-zero number), a span, or auto"},
      {"1.5", "\"1.5\" isn't a line (a non-zero number), a span, or auto"},
      {"", "\"\" isn't a line (a non-zero number), a span, or auto"},
      {"3 /", "\"\" isn't a line (a non-zero number), a span, or auto"},
      {"span 0", "\"span 0\": a span must be at least 1"},
      {"span", "\"span\": a span must be at least 1"},
      {"span -1", "\"span -1\": a span must be at least 1"},
      {"span 65536", "\"span 65536\": a span must be at least 1"},
      {"1 / 2 / 3", "\"1 / 2 / 3\": at most one `/`"},
      {" / / ", "\" / / \": at most one `/`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(placement_round_trip(c.text), std::string("error: ") + c.expected) << c.text;
  }
}

TEST(GridText, PlacementValues) {
  auto parsed = grid::parse_placement("span 3 / -2");
  ASSERT_TRUE(std::holds_alternative<grid::GridLine>(parsed));
  auto line = std::get<grid::GridLine>(parsed);
  // The side before the slash becomes start and the side after it end; a negative line keeps its
  // sign.
  EXPECT_EQ(line.start, layout::GridPlacement::span(3));
  EXPECT_EQ(line.end, layout::GridPlacement::line(-2));
}

TEST(GridText, NumberHelpers) {
  // Prints the fewest digits that still read back as the same float, so the inexact 0.1f gives
  // "0.1".
  EXPECT_EQ(grid::shortest_text(0.1f), "0.1");
  EXPECT_EQ(grid::shortest_text(96.0f), "96");
  EXPECT_EQ(grid::shortest_text(1e-7f), "0.0000001");
  // Floats of this size are 8 apart, so 123456790 already reads back as 123456792 and the last
  // digit is padded with a zero.
  EXPECT_EQ(grid::shortest_text(123456792.0f), "123456790");
  // The sign of zero survives here, although a template prints "-0" as "0".
  EXPECT_EQ(grid::shortest_text(-0.0f), "-0");
  EXPECT_EQ(grid::shortest_text(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(grid::shortest_text(-std::numeric_limits<float>::infinity()), "-inf");

  EXPECT_EQ(grid::parse_f32("+1.5e1"), 15.0f);
  EXPECT_EQ(grid::parse_f32(".5"), 0.5f);
  // Numbers out of range still parse: too small gives zero and too large gives infinity. A caller
  // that needs a finite size must check for that itself, as the refusal of "1e39" in a template
  // shows.
  EXPECT_EQ(grid::parse_f32("1e-400"), 0.0f);
  EXPECT_EQ(grid::parse_f32("-1e400"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(grid::parse_f32("0.0000000000000000000000000000000000000000000000000000000000000"
                            "00000000000000000000000000000000000000000000000000000000000000000"
                            "00000000000000000000000000000000000000000000000000000000000000000"
                            "00000000000000000000000000000000000000000000000000000000000000000"
                            "00000000000000000000000000000000000000000000000000000000000000001"),
            0.0f);
  // The whole text must be a decimal number. Surrounding spaces are not skipped, so trimming has
  // to come first, and a lone sign or a hexadecimal prefix is refused.
  EXPECT_FALSE(grid::parse_f32(" 1").has_value());
  EXPECT_FALSE(grid::parse_f32("1 ").has_value());
  EXPECT_FALSE(grid::parse_f32("0x10").has_value());
  EXPECT_FALSE(grid::parse_f32("").has_value());
  EXPECT_FALSE(grid::parse_f32("+").has_value());

  EXPECT_EQ(grid::narrow(1e39), std::numeric_limits<float>::infinity());
  // This is the midpoint between the largest float and 2^128. The tie rounds to even, which means
  // infinity, while the slightly smaller 3.40282356e38 below still rounds down to the largest
  // float.
  EXPECT_EQ(grid::narrow(3.4028235677973366e38), std::numeric_limits<float>::infinity());
  EXPECT_EQ(grid::narrow(3.40282356e38), std::numeric_limits<float>::max());

  // Unicode spaces go from both ends, here U+00A0 and U+2003, while the space between x and y
  // stays.
  EXPECT_EQ(grid::trim("\u00a0 x y\u2003\n"), "x y");
  EXPECT_EQ(grid::trim(" \xc0\xa0"), "\xc0\xa0");  // an overlong space is not a space
}

}  // namespace
