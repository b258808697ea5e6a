// Grid track and placement texts. The grammar is flat (a call holds sizes, never further calls
// that nest), so parsing is a few linear passes and every result is no larger than its text:
// a repeat count is stored as a count, never expanded.
#include "engine-py/src/grid.h"

#include "engine-core/src/strings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

namespace engine_py::grid {

namespace {

using layout::GridPlacement;
using layout::MaxTrackSizing;
using layout::MinTrackSizing;
using layout::TrackSize;

// Decodes the code point at `i`; a byte that starts no valid sequence counts as one
// character that is not white space.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // Stays 1 on each failure path below, so a caller stepping by `len` moves on by a single byte
  // after a malformed one.
  len = 1;
  if (b0 < 0x80) return b0;
  // Sequence length from the lead byte. Continuation bytes 0x80 to 0xbf and bytes from 0xf8 up
  // give 0 and are rejected on the next line, as is a sequence cut off by the end of the text.
  std::size_t n = b0 >= 0xf8 ? 0 : b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xfffd;
  // Keeps the payload bits of the lead byte: for n = 2 the mask is 0x1f. The bytes C2 A0 give
  // 0x02, then (0x02 << 6) | 0x20 = 0xa0, a no-break space.
  char32_t c = b0 & (0x7fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0xfffd;
    c = (c << 6) | (b & 0x3fu);
  }
  // Smallest code point that needs n bytes, indexed by n. C0 A0 decodes to 0x20, which is below
  // 0x80, so it is refused.
  constexpr std::array<char32_t, 5> kShortest{0, 0, 0x80, 0x800, 0x10000};
  if (c < kShortest[n]) return 0xfffd;  // an overlong form must not pass for a space
  len = n;
  return c;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Keyword comparisons accept "-" wherever the keyword has "_".
bool folded_equals(std::string_view text, std::string_view keyword) {
  if (text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i] == '-' ? '_' : text[i];
    if (c != keyword[i]) return false;
  }
  return true;
}

bool usable(const std::optional<float>& v) {
  // Rejects a failed parse, NaN, the infinities and negatives. Negative zero passes, since -0.0 <
  // 0 is false.
  return v && std::isfinite(*v) && !(*v < 0);
}

// Digits only, with an optional leading "+", no larger than `max`.
std::optional<uint32_t> parse_unsigned(std::string_view text, uint32_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit also prevents wrap-around: with max 65535, v is at most 655359
    // before it is refused. A limit above roughly 429 million would lose this guarantee.
    if (v > max) return std::nullopt;
  }
  return v;
}

std::optional<int16_t> parse_i16(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative)
    text.remove_prefix(1);
  else if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  // parse_unsigned skips a leading "+" itself, so without this test "-+5" and "++5" would pass as
  // numbers.
  if (text.empty() || text.front() == '+') return std::nullopt;
  // The negative side reaches one further, so "-32768" is accepted and "32768" is not. The
  // negation is done in 32 bits, where both fit.
  auto magnitude = parse_unsigned(text, negative ? 32768 : 32767);
  if (!magnitude) return std::nullopt;
  int32_t v = negative ? -static_cast<int32_t>(*magnitude) : static_cast<int32_t>(*magnitude);
  return static_cast<int16_t>(v);
}

// Infinity or zero for a decimal number too large or too small even for a double, decided by
// the position of its leading significant digit.
float beyond_range(std::string_view body) {
  bool negative = body.front() == '-';
  std::size_t i = negative ? 1 : 0;
  auto digit = [&](std::size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
  // Becomes the power of ten of the first non-zero digit: 2 for "250", -3 for "0.001".
  int64_t lead = 0;
  bool found = false;
  for (; digit(i); ++i) {
    if (found)
      ++lead;
    else if (body[i] != '0')
      found = true;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    for (; digit(i); ++i) {
      if (found) continue;
      // Each place after the point, up to and including the first non-zero digit, lowers the power
      // by one; once a digit was found before the point, the fraction no longer matters.
      --lead;
      if (body[i] != '0') found = true;
    }
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = i < body.size() && body[i] == '-';
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    int64_t exponent = 0;
    // The cap keeps a very long exponent from overflowing int64_t while all its digits are still
    // consumed.
    for (; digit(i); ++i)
      exponent = std::min<int64_t>(exponent * 10 + (body[i] - '0'), 1'000'000'000);
    lead += exp_negative ? -exponent : exponent;
  }
  // "250e400" gives 2 + 400 = 402 and so infinity; "0.001e-400" gives -403 and so zero. The sign
  // alone is enough because the caller has already found the number outside the range of a double,
  // which puts the power far from 0.
  float magnitude = lead > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  return negative ? -magnitude : magnitude;
}

MinTrackSizing min_sizing(const Breadth& b) {
  switch (b.kind) {
    case Breadth::Kind::Length:
      return {MinTrackSizing::Kind::Length, b.value};
    case Breadth::Kind::Percent:
      return {MinTrackSizing::Kind::Percent, b.value};
    case Breadth::Kind::MinContent:
      return {MinTrackSizing::Kind::MinContent, 0};
    case Breadth::Kind::MaxContent:
      return {MinTrackSizing::Kind::MaxContent, 0};
    case Breadth::Kind::Auto:
    // A fraction has no meaning as a minimum, so it becomes auto here; parse_track reports `fr` in
    // a minmax minimum before getting this far.
    case Breadth::Kind::Fraction:
      break;
  }
  return {MinTrackSizing::Kind::Auto, 0};
}

MaxTrackSizing max_sizing(const Breadth& b) {
  switch (b.kind) {
    case Breadth::Kind::Length:
      return {MaxTrackSizing::Kind::Length, b.value};
    case Breadth::Kind::Percent:
      return {MaxTrackSizing::Kind::Percent, b.value};
    case Breadth::Kind::MinContent:
      return {MaxTrackSizing::Kind::MinContent, 0};
    case Breadth::Kind::MaxContent:
      return {MaxTrackSizing::Kind::MaxContent, 0};
    case Breadth::Kind::Fraction:
      return {MaxTrackSizing::Kind::Fraction, b.value};
    case Breadth::Kind::Auto:
      break;
  }
  return {MaxTrackSizing::Kind::Auto, 0};
}

// Whole numbers below a billion print as integers; everything else by its shortest digits.
std::string number(float v) {
  // The integer path prints the float's exact value: 123456792 stays as it is, where the shortest
  // digits would read 123456790. It also prints negative zero as "0". The bound keeps the cast
  // well inside int64_t.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e9f) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return shortest_text(v);
}

std::string percent_text(float fraction) {
  // Percentages are stored as fractions, so 0.25 prints as "25%", undoing the division in breadth.
  return number(fraction * 100.0f) + "%";
}

std::string min_text(const MinTrackSizing& m) {
  switch (m.kind) {
    case MinTrackSizing::Kind::Length:
      return number(m.value);
    case MinTrackSizing::Kind::Percent:
      return percent_text(m.value);
    case MinTrackSizing::Kind::Auto:
      return "auto";
    case MinTrackSizing::Kind::MinContent:
      return "min_content";
    case MinTrackSizing::Kind::MaxContent:
      return "max_content";
  }
  return "auto";
}

bool max_stands_alone(MaxTrackSizing::Kind k) {
  // Kinds whose text is a whole track by itself; track_text uses this to leave out an auto
  // minimum.
  return k == MaxTrackSizing::Kind::FitContentLength ||
         k == MaxTrackSizing::Kind::FitContentPercent || k == MaxTrackSizing::Kind::Fraction;
}

std::string max_text(const MaxTrackSizing& m) {
  switch (m.kind) {
    case MaxTrackSizing::Kind::Length:
      return number(m.value);
    case MaxTrackSizing::Kind::Percent:
      return percent_text(m.value);
    case MaxTrackSizing::Kind::Auto:
      return "auto";
    case MaxTrackSizing::Kind::MinContent:
      return "min_content";
    case MaxTrackSizing::Kind::MaxContent:
      return "max_content";
    case MaxTrackSizing::Kind::FitContentLength:
      return "fit_content(" + number(m.value) + ")";
    case MaxTrackSizing::Kind::FitContentPercent:
      return "fit_content(" + percent_text(m.value) + ")";
    case MaxTrackSizing::Kind::Fraction:
      return number(m.value) + "fr";
  }
  return "auto";
}

template <typename T, typename F>
std::string joined(const std::vector<T>& items, F&& text) {
  std::string out;
  for (const T& item : items) {
    if (!out.empty()) out += ' ';
    out += text(item);
  }
  return out;
}

}  // namespace

// ---- Text helpers ----

bool is_space(char32_t c) {
  // Works on code points from decode. The 0xfffd that decode returns for malformed bytes isn't in
  // the set, so such bytes are neither trimmed nor treated as separators.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t len = 0;
  std::size_t start = 0;
  while (start < text.size() && is_space(decode(text, start, len))) start += len;
  // Scans forward only, because decode needs the start of a sequence. `end` follows the last
  // character that isn't white space: " a b " gives start 1 and end 4, hence "a b". Text that is
  // all white space leaves end equal to start and yields an empty view.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size(); i += len) {
    if (!is_space(decode(text, i, len))) end = i + len;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_top_level(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  auto push = [&](std::size_t from, std::size_t to) {
    std::string_view piece = trim(text.substr(from, to - from));
    // Empty pieces are dropped, so repeated separators act as one and blank text gives an empty
    // list.
    if (!piece.empty()) pieces.push_back(piece);
  };
  std::size_t depth = 0;
  std::size_t piece_start = 0;
  std::size_t len = 0;
  for (std::size_t i = 0; i < text.size(); i += len) {
    char32_t c = decode(text, i, len);
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // Stops at zero, since the unsigned depth would otherwise wrap at a stray ")" and hide all
      // later separators.
      depth = depth > 0 ? depth - 1 : 0;
    } else if (depth == 0 &&
               (separator == ' ' ? is_space(c) : c == static_cast<unsigned char>(separator))) {
      push(piece_start, i);
      piece_start = i + len;
    }
  }
  push(piece_start, text.size());
  return pieces;
}

std::optional<std::vector<std::string_view>> call(std::string_view text, std::string_view name) {
  std::size_t open = text.find('(');
  // No result means "not a call", so the caller goes on to try another form; a call with nothing
  // inside gives an empty list instead. back() is reached only after a "(" was found, so the text
  // isn't empty.
  if (open == std::string_view::npos || text.back() != ')' || open + 1 >= text.size()) {
    return std::nullopt;
  }
  if (!folded_equals(trim(text.substr(0, open)), name)) return std::nullopt;
  // Cuts off the name and both parentheses: "fit_content(10)" has its "(" at 11 and length 15,
  // leaving 2 characters from 12. The pieces are views into the caller's text and live no longer
  // than it.
  return split_top_level(text.substr(open + 1, text.size() - open - 2), ',');
}

float narrow(double value) {
  // NaN fails every comparison, so it has to be handled before the overflow test.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  // Halfway between the largest float and the next power of two; a tie rounds to the even
  // neighbour, which is infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::fabs(value) >= kOverflow) {
    return value > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

std::optional<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // from_chars takes "-" but not "+", so the plus is removed by hand; a second sign after it
    // must be refused here or "+-5" would parse as -5.
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  const char* end = body.data() + body.size();
  float f = 0;
  auto r = std::from_chars(body.data(), end, f, std::chars_format::general);
  // The whole text must be consumed, so "10px" fails at the "p". An out-of-range number still has
  // its pointer moved past all its characters and so gets by this test.
  if (r.ptr != end) return std::nullopt;
  if (r.ec == std::errc{}) return f;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of the float range: round through a double so that values just above the largest
  // float still round down to it, and tiny ones to zero.
  double d = 0;
  auto rd = std::from_chars(body.data(), end, d, std::chars_format::general);
  // "1e39" is too large for a float but fits a double, and narrow makes it infinity; "1e-50"
  // becomes zero. Only numbers like "1e400", beyond a double as well, go on to beyond_range.
  if (rd.ec == std::errc{} && rd.ptr == end) return narrow(d);
  return beyond_range(body);
}

std::string shortest_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::array<char, 64> buf{};
  // Scientific form has a fixed shape that is easy to take apart; the rest of the function moves
  // the point so that no exponent is printed. 1234.5 arrives as "1.2345e+03".
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view s(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  std::string out;
  std::size_t i = 0;
  if (s.front() == '-') {
    out += '-';
    i = 1;
  }
  std::size_t e = s.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k) {
    if (s[k] != '.') digits += s[k];
  }
  std::size_t p = e + 1;
  bool exp_negative = s[p] == '-';
  // Skipped by hand because from_chars doesn't accept a leading "+".
  ++p;  // the exponent always carries a sign
  int exponent = 0;
  std::from_chars(s.data() + p, s.data() + s.size(), exponent);
  if (exp_negative) exponent = -exponent;
  if (exponent >= 0) {
    // Number of digits before the point. Digits "12345" with exponent 3 give 4, hence "1234.5"; a
    // lone "1" with exponent 10 is padded with ten zeros.
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole);
      out += '.';
      out += digits.substr(whole);
    }
  } else {
    out += "0.";
    // The first digit of an exponent of -2 stands in the second decimal place, so one zero
    // precedes it: "5e-02" becomes "0.05".
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// ---- Grammar ----

Parsed<Breadth> breadth(std::string_view raw) {
  std::string_view text = trim(raw);
  if (folded_equals(text, "min_content")) return Breadth{Breadth::Kind::MinContent, 0};
  if (folded_equals(text, "max_content")) return Breadth{Breadth::Kind::MaxContent, 0};
  if (text == "auto") return Breadth{Breadth::Kind::Auto, 0};
  if (ends_with(text, "%")) {
    auto n = parse_f32(text.substr(0, text.size() - 1));
    // Stored as a fraction, so "25%" becomes 0.25. An unusable number falls through to the plain
    // parse, which stops at the "%" and ends in the error below.
    if (usable(n)) return Breadth{Breadth::Kind::Percent, *n / 100.0f};
  } else if (text.size() > 1 && ends_with(text, "fr")) {
    auto n = parse_f32(text.substr(0, text.size() - 2));
    if (usable(n)) return Breadth{Breadth::Kind::Fraction, *n};
  }
  auto n = parse_f32(text);
  if (usable(n)) return Breadth{Breadth::Kind::Length, *n};
  // Calls end here too, because breadth knows none; that is what keeps one call from nesting
  // inside another's sizes.
  return engine_core::quoted(text) + " isn't a track size";
}

Parsed<TrackSize> parse_track(std::string_view raw) {
  std::string_view text = trim(raw);
  if (auto args = call(text, "minmax")) {
    if (args->size() != 2) return engine_core::quoted(text) + ": minmax takes two sizes";
    auto lo = breadth((*args)[0]);
    if (auto* message = std::get_if<std::string>(&lo)) return std::move(*message);
    // Checked before the second size is parsed, so with two bad arguments the message is about the
    // first.
    if (std::get<Breadth>(lo).kind == Breadth::Kind::Fraction) {
      return std::string("a minimum can't be in `fr`");
    }
    auto hi = breadth((*args)[1]);
    if (auto* message = std::get_if<std::string>(&hi)) return std::move(*message);
    return TrackSize::minmax(min_sizing(std::get<Breadth>(lo)), max_sizing(std::get<Breadth>(hi)));
  }
  if (auto args = call(text, "fit_content")) {
    if (args->size() != 1) return engine_core::quoted(text) + ": fit_content takes one size";
    auto limit = breadth((*args)[0]);
    if (auto* message = std::get_if<std::string>(&limit)) return std::move(*message);
    const Breadth& b = std::get<Breadth>(limit);
    if (b.kind == Breadth::Kind::Length) {
      return TrackSize::fit_content(layout::LengthPercentage::px(b.value));
    }
    if (b.kind == Breadth::Kind::Percent) {
      return TrackSize::fit_content(layout::LengthPercentage::percent(b.value));
    }
    return engine_core::quoted(text) + ": fit_content takes pixels or a percentage";
  }
  auto single = breadth(text);
  if (auto* message = std::get_if<std::string>(&single)) return std::move(*message);
  const Breadth& b = std::get<Breadth>(single);
  if (b.kind == Breadth::Kind::Fraction) return TrackSize::fr(b.value);
  // One size serves as both minimum and maximum: "100" becomes a track fixed at 100, which
  // track_text prints as "100" again.
  return TrackSize::minmax(min_sizing(b), max_sizing(b));
}

Parsed<Template> parse_template(std::string_view text) {
  Template out;
  for (std::string_view token : split_top_level(text, ' ')) {
    // repeat is recognised only at this level. The tracks inside it go to parse_track, which
    // doesn't know the word, so a nested repeat is reported as no track size.
    auto args = call(token, "repeat");
    if (!args) {
      auto track = parse_track(token);
      if (auto* message = std::get_if<std::string>(&track)) return std::move(*message);
      out.emplace_back(std::get<TrackSize>(track));
      continue;
    }
    if (args->empty()) return engine_core::quoted(token) + ": repeat needs a count and tracks";
    layout::RepeatCount count;
    std::string_view first = (*args)[0];
    if (folded_equals(first, "auto_fit")) {
      count = layout::RepeatCount::auto_fit();
    } else if (folded_equals(first, "auto_fill")) {
      count = layout::RepeatCount::auto_fill();
    } else {
      // The limit is the largest uint16_t, which makes the cast two lines below lossless.
      auto n = parse_unsigned(first, 65535);
      if (!n || *n < 1) return engine_core::quoted(token) + ": a repeat count must be at least 1";
      count = layout::RepeatCount::times(static_cast<uint16_t>(*n));
    }
    std::vector<TrackSize> tracks;
    for (std::size_t i = 1; i < args->size(); ++i) {
      // Tracks may be separated by commas, white space or both: "repeat(2, 1fr 100, auto)" holds
      // three.
      for (std::string_view piece : split_top_level((*args)[i], ' ')) {
        auto track = parse_track(piece);
        if (auto* message = std::get_if<std::string>(&track)) return std::move(*message);
        tracks.push_back(std::get<TrackSize>(track));
      }
    }
    // Reached by "repeat(3)", which has a count but nothing after it.
    if (tracks.empty()) return engine_core::quoted(token) + ": repeat needs at least one track";
    out.emplace_back(layout::TrackRepetition{count, std::move(tracks)});
  }
  return out;
}

Parsed<AutoTracks> parse_auto_tracks(std::string_view text) {
  AutoTracks out;
  for (std::string_view token : split_top_level(text, ' ')) {
    // A repeat isn't handled here, so it fails as an unknown track size.
    auto track = parse_track(token);
    if (auto* message = std::get_if<std::string>(&track)) return std::move(*message);
    out.push_back(std::get<TrackSize>(track));
  }
  return out;
}

Parsed<GridPlacement> placement(std::string_view raw) {
  std::string_view text = trim(raw);
  if (text == "auto") return GridPlacement::automatic();
  if (text.size() >= 4 && text.substr(0, 4) == "span") {
    // The white space after "span" is optional, so "span 2" and "span2" mean the same. A bare
    // "span" leaves an empty text, which isn't a number and gets the same message as zero.
    auto n = parse_unsigned(trim(text.substr(4)), 65535);
    if (!n || *n < 1) return engine_core::quoted(text) + ": a span must be at least 1";
    return GridPlacement::span(static_cast<uint16_t>(*n));
  }
  auto line = parse_i16(text);
  if (!line || *line == 0) {
    return engine_core::quoted(text) + " isn't a line (a non-zero number), a span, or auto";
  }
  return GridPlacement::line(*line);
}

Parsed<GridLine> parse_placement(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash != std::string_view::npos && text.find('/', slash + 1) != std::string_view::npos) {
    return engine_core::quoted(text) + ": at most one `/`";
  }
  // Without a slash the position is npos, and substr then takes the whole text.
  auto start = placement(text.substr(0, slash));
  if (auto* message = std::get_if<std::string>(&start)) return std::move(*message);
  GridLine line{std::get<GridPlacement>(start), GridPlacement::automatic()};
  if (slash != std::string_view::npos) {
    auto end = placement(text.substr(slash + 1));
    if (auto* message = std::get_if<std::string>(&end)) return std::move(*message);
    line.end = std::get<GridPlacement>(end);
  }
  return line;
}

// ---- Printers ----

std::string track_text(const TrackSize& track) {
  // An auto minimum is implied for these kinds, so minmax(auto, 1fr) prints as "1fr".
  if (track.min.kind == MinTrackSizing::Kind::Auto && max_stands_alone(track.max.kind)) {
    return max_text(track.max);
  }
  std::string lo = min_text(track.min);
  std::string hi = max_text(track.max);
  // Compares the texts, as the two sides have different types. Equal ones collapse to a single
  // size; an auto minimum with maximum 100 prints as "minmax(auto, 100)".
  if (lo == hi) return lo;
  return "minmax(" + lo + ", " + hi + ")";
}

std::string template_text(const Template& components) {
  return joined(components, [](const layout::GridTemplateComponent& c) {
    if (const auto* track = std::get_if<TrackSize>(&c)) return track_text(*track);
    const auto& rep = std::get<layout::TrackRepetition>(c);
    std::string count;
    switch (rep.count.kind) {
      case layout::RepeatCount::Kind::AutoFill:
        count = "auto_fill";
        break;
      case layout::RepeatCount::Kind::AutoFit:
        count = "auto_fit";
        break;
      case layout::RepeatCount::Kind::Count:
        count = std::to_string(rep.count.count);
        break;
    }
    // The tracks are joined by spaces after a single comma, a form parse_template reads back by
    // splitting each argument on white space.
    return "repeat(" + count + ", " + joined(rep.tracks, track_text) + ")";
  });
}

std::string auto_tracks_text(const AutoTracks& tracks) {
  return joined(tracks, track_text);
}

std::string placement_text(const GridPlacement& p) {
  switch (p.kind) {
    case GridPlacement::Kind::Auto:
      return "auto";
    case GridPlacement::Kind::Line:
      return std::to_string(p.value);
    case GridPlacement::Kind::Span:
      return "span " + std::to_string(p.value);
  }
  return "auto";
}

std::string placement_text_line(const GridLine& line) {
  // An auto end is what parse_placement fills in when there is no slash, so leaving it out loses
  // nothing. An auto start is kept when an end follows, as in "auto / 3".
  if (line.end.kind == GridPlacement::Kind::Auto) return placement_text(line.start);
  return placement_text(line.start) + " / " + placement_text(line.end);
}

}  // namespace engine_py::grid
