// A small CSS parser for the layout tests: the declarations and value forms the fixtures use.
#include "tests/cpp/layout/css.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace vyr_test {

namespace {

using namespace engine_core::layout;

// Turns inline style text into a layout Style by cutting it into ever smaller pieces: declarations
// at semicolons, then names and values, then words, slashed parts or function arguments, and
// finally numbers, lengths, keywords and tracks. parse_style at the end drives this and hands each
// declaration to apply, which picks the parser for that property and writes the result into the
// one Style being built. The value parsers share no state, and fail is their common way to reject
// text. Parentheses stay whole while splitting, so a nested form such as repeat(3, minmax(10px,
// 2fr)) is opened one layer at a time.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\n");
  // Blank text has to leave here, because substr throws when its start is npos.
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\n");
  // e is the index of the last character kept, hence the + 1: " a b " has b = 1 and e = 3, which
  // gives the 3 characters "a b".
  return s.substr(b, e - b + 1);
}

// Splits at `sep` outside parentheses (any white space when `sep` is a space).
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // A separator counts only at depth 0, so splitting "auto minmax(10px, 2fr)" at spaces gives
    // two pieces and the space after the comma stays in the second.
    bool at_sep = depth == 0 && (sep == ' ' ? (c == ' ' || c == '\t' || c == '\n') : c == sep);
    if (at_sep) {
      // Blank pieces are dropped, so a run of spaces acts as one separator and a trailing
      // semicolon adds nothing. Callers get trimmed, non-empty pieces, but blank input gives an
      // empty vector.
      if (!trim(cur).empty()) out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last piece has no separator after it, so the loop leaves it in cur.
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// Being noreturn, this can end a function that returns a value, as in dimension and edges, without
// a dummy return after it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("css: " + what);
}

float number(const std::string& s) {
  char* end = nullptr;
  float v = std::strtof(s.c_str(), &end);
  // strtof leaves end at the start when it finds no number, as with the empty text that remains
  // once a bare "px" loses its unit.
  if (end == s.c_str()) fail("not a number: " + s);
  return v;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size test must come first: the subtraction is unsigned and would wrap around for a tail
  // longer than s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Percentages are stored as fractions, so "50%" becomes 0.5. "none" shares the automatic value
// with "auto", which lets max-width and max-height use this parser too. A number without a unit is
// accepted only when the text is exactly "0".
Dimension dimension(const std::string& v) {
  if (v == "auto" || v == "none") return Dimension::automatic();
  if (ends_with(v, "%")) return Dimension::percent(number(v.substr(0, v.size() - 1)) / 100);
  if (ends_with(v, "px")) return Dimension::px(number(v.substr(0, v.size() - 2)));
  if (v == "0") return Dimension::px(0);
  fail("not a dimension: " + v);
}

// Reuses dimension and then refuses its automatic result, so padding, borders and gaps cannot be
// auto. A percentage has already been divided by 100 there and must not be divided again.
LengthPercentage length_percentage(const std::string& v) {
  Dimension d = dimension(v);
  if (d.unit == Dimension::Unit::Auto) fail("auto is not a length: " + v);
  return d.unit == Dimension::Unit::Px ? LengthPercentage::px(d.value)
                                       : LengthPercentage::percent(d.value);
}

template <typename T, typename F>
Edges<T> edges(const std::string& v, F parse) {
  auto parts = split(v, ' ');
  std::vector<T> p;
  for (auto& s : parts) p.push_back(parse(s));
  // The braces fill left, right, top, bottom, while CSS lists top, right, bottom, left. So "0 3px"
  // gives 3px left and right and 0 top and bottom, and with four values the left side comes from
  // the last one.
  if (p.size() == 1) return {p[0], p[0], p[0], p[0]};
  if (p.size() == 2) return {p[1], p[1], p[0], p[0]};
  if (p.size() == 3) return {p[1], p[1], p[0], p[2]};
  if (p.size() == 4) return {p[3], p[1], p[0], p[2]};
  fail("bad edge list: " + v);
}

// An empty optional means that no alignment was chosen, which differs from choosing Start; a word
// outside the list throws.
std::optional<AlignItems> item_alignment(const std::string& v) {
  if (v == "normal" || v == "auto") return std::nullopt;
  if (v == "start" || v == "self-start") return AlignItems::Start;
  if (v == "end" || v == "self-end") return AlignItems::End;
  if (v == "flex-start") return AlignItems::FlexStart;
  if (v == "flex-end") return AlignItems::FlexEnd;
  if (v == "center") return AlignItems::Center;
  if (v == "baseline") return AlignItems::Baseline;
  if (v == "stretch") return AlignItems::Stretch;
  fail("bad item alignment: " + v);
}

// Unlike item_alignment, this takes the three space- values but rejects "auto" and "baseline".
std::optional<AlignContent> content_alignment(const std::string& v) {
  if (v == "normal") return std::nullopt;
  if (v == "start") return AlignContent::Start;
  if (v == "end") return AlignContent::End;
  if (v == "flex-start") return AlignContent::FlexStart;
  if (v == "flex-end") return AlignContent::FlexEnd;
  if (v == "center") return AlignContent::Center;
  if (v == "stretch") return AlignContent::Stretch;
  if (v == "space-between") return AlignContent::SpaceBetween;
  if (v == "space-around") return AlignContent::SpaceAround;
  if (v == "space-evenly") return AlignContent::SpaceEvenly;
  fail("bad content alignment: " + v);
}

// The inside of name(...), or nothing.
std::optional<std::vector<std::string>> call(const std::string& v, const std::string& name) {
  if (v.rfind(name + "(", 0) != 0 || !ends_with(v, ")")) return std::nullopt;
  // Cuts off the name, the opening parenthesis and the closing one: for "repeat(3, 1px)" it takes
  // 14 - 6 - 2 = 6 characters from index 7, "3, 1px", and splits them into "3" and "1px".
  return split(v.substr(name.size() + 1, v.size() - name.size() - 2), ',');
}

// There is no fr case here, so a flexible minimum such as minmax(1fr, 2fr) ends up in dimension
// and throws.
MinTrackSizing min_sizing(const std::string& v) {
  using K = MinTrackSizing::Kind;
  if (v == "auto") return {K::Auto, 0};
  if (v == "min-content") return {K::MinContent, 0};
  if (v == "max-content") return {K::MaxContent, 0};
  Dimension d = dimension(v);
  return d.unit == Dimension::Unit::Px ? MinTrackSizing{K::Length, d.value}
                                       : MinTrackSizing{K::Percent, d.value};
}

MaxTrackSizing max_sizing(const std::string& v) {
  using K = MaxTrackSizing::Kind;
  if (ends_with(v, "fr")) return {K::Fraction, number(v.substr(0, v.size() - 2))};
  if (v == "auto") return {K::Auto, 0};
  if (v == "min-content") return {K::MinContent, 0};
  if (v == "max-content") return {K::MaxContent, 0};
  Dimension d = dimension(v);
  return d.unit == Dimension::Unit::Px ? MaxTrackSizing{K::Length, d.value}
                                       : MaxTrackSizing{K::Percent, d.value};
}

TrackSize track(const std::string& v) {
  if (auto args = call(v, "minmax")) {
    if (args->size() != 2) fail("minmax takes two sizes: " + v);
    return TrackSize::minmax(min_sizing((*args)[0]), max_sizing((*args)[1]));
  }
  if (auto args = call(v, "fit-content"))
    return TrackSize::fit_content(length_percentage((*args)[0]));
  // Must come before the last line, which parses the same text as both minimum and maximum:
  // min_sizing would throw on an fr value.
  if (ends_with(v, "fr")) return TrackSize::fr(number(v.substr(0, v.size() - 2)));
  return {min_sizing(v), max_sizing(v)};
}

// Splitting at spaces outside parentheses keeps each repeat(...) as one token. "none" gives an
// empty list.
std::vector<GridTemplateComponent> template_list(const std::string& v) {
  std::vector<GridTemplateComponent> out;
  if (v == "none") return out;
  for (const std::string& token : split(v, ' ')) {
    if (auto args = call(token, "repeat")) {
      TrackRepetition rep;
      const std::string& count = (*args)[0];
      if (count == "auto-fill") {
        rep.count = RepeatCount::auto_fill();
      } else if (count == "auto-fit") {
        rep.count = RepeatCount::auto_fit();
      } else {
        rep.count = RepeatCount::times(static_cast<uint16_t>(number(count)));
      }
      // Argument 0 is the count and the tracks follow it, so repeat(3, auto 5px 1fr) adds three
      // tracks to a single repetition. A minmax among them keeps its own comma, since call splits
      // only outside parentheses.
      for (std::size_t i = 1; i < args->size(); ++i) {
        for (const std::string& t : split((*args)[i], ' ')) rep.tracks.push_back(track(t));
      }
      out.push_back(rep);
    } else {
      out.push_back(track(token));
    }
  }
  return out;
}

// The prefix test accepts "span 2" by reading the number after the first four characters. Anything
// else but "auto" is a line number, which may be negative, as in "1 / -1".
GridPlacement placement(const std::string& v) {
  if (v == "auto") return GridPlacement::automatic();
  if (v.rfind("span", 0) == 0)
    return GridPlacement::span(static_cast<uint16_t>(number(trim(v.substr(4)))));
  return GridPlacement::line(static_cast<int16_t>(number(v)));
}

Line<GridPlacement> grid_line(const std::string& v) {
  auto parts = split(v, '/');
  // A lone value sets only the start, and the end stays automatic.
  Line<GridPlacement> l{placement(parts.at(0)), GridPlacement::automatic()};
  if (parts.size() > 1) l.end = placement(parts[1]);
  return l;
}

// Changes only the fields its property covers, so a later declaration overrides an earlier one and
// a longhand can refine a shorthand before it. The keyword chains for display, position,
// flex-direction and flex-wrap end in a default instead of throwing. border-style is accepted
// without effect; an unknown name throws.
void apply(Style& s, const std::string& name, const std::string& v) {
  if (name == "display") {
    s.display = v == "grid" ? Display::Grid : v == "none" ? Display::None : Display::Flex;
  } else if (name == "position") {
    s.position = v == "absolute" ? Position::Absolute : Position::Relative;
  } else if (name == "left") {
    s.inset.left = dimension(v);
  } else if (name == "right") {
    s.inset.right = dimension(v);
  } else if (name == "top") {
    s.inset.top = dimension(v);
  } else if (name == "bottom") {
    s.inset.bottom = dimension(v);
  } else if (name == "inset") {
    s.inset = edges<Dimension>(v, dimension);
  } else if (name == "width") {
    s.size.width = dimension(v);
  } else if (name == "height") {
    s.size.height = dimension(v);
  } else if (name == "min-width") {
    s.min_size.width = dimension(v);
  } else if (name == "min-height") {
    s.min_size.height = dimension(v);
  } else if (name == "max-width") {
    s.max_size.width = dimension(v);
  } else if (name == "max-height") {
    s.max_size.height = dimension(v);
  } else if (name == "aspect-ratio") {
    auto parts = split(v, '/');
    // "3/2" gives 1.5, and a single number is divided by 1.
    s.aspect_ratio = number(parts[0]) / (parts.size() > 1 ? number(parts[1]) : 1.0f);
  } else if (name == "margin") {
    s.margin = edges<Dimension>(v, dimension);
  } else if (name == "margin-left") {
    s.margin.left = dimension(v);
  } else if (name == "margin-right") {
    s.margin.right = dimension(v);
  } else if (name == "margin-top") {
    s.margin.top = dimension(v);
  } else if (name == "margin-bottom") {
    s.margin.bottom = dimension(v);
  } else if (name == "padding") {
    s.padding = edges<LengthPercentage>(v, length_percentage);
  } else if (name == "padding-left") {
    s.padding.left = length_percentage(v);
  } else if (name == "padding-right") {
    s.padding.right = length_percentage(v);
  } else if (name == "padding-top") {
    s.padding.top = length_percentage(v);
  } else if (name == "padding-bottom") {
    s.padding.bottom = length_percentage(v);
  } else if (name == "border") {
    // `border: 5px solid` sets every side's width.
    LengthPercentage w = length_percentage(split(v, ' ').at(0));
    s.border = {w, w, w, w};
  } else if (name == "border-width") {
    s.border = edges<LengthPercentage>(v, length_percentage);
  } else if (name == "border-style") {
  } else if (name == "gap") {
    auto parts = split(v, ' ');
    // The first value is the space between rows, stored as height, and the second the space
    // between columns, stored as width; a single value serves for both.
    s.gap.height = length_percentage(parts[0]);
    s.gap.width = length_percentage(parts.size() > 1 ? parts[1] : parts[0]);
  } else if (name == "row-gap") {
    s.gap.height = length_percentage(v);
  } else if (name == "column-gap") {
    s.gap.width = length_percentage(v);
  } else if (name == "flex-direction") {
    s.flex_direction = v == "column"           ? FlexDirection::Column
                       : v == "row-reverse"    ? FlexDirection::RowReverse
                       : v == "column-reverse" ? FlexDirection::ColumnReverse
                                               : FlexDirection::Row;
  } else if (name == "flex-wrap") {
    s.flex_wrap = v == "wrap"           ? FlexWrap::Wrap
                  : v == "wrap-reverse" ? FlexWrap::WrapReverse
                                        : FlexWrap::NoWrap;
  } else if (name == "flex-grow") {
    s.flex_grow = number(v);
  } else if (name == "flex-shrink") {
    s.flex_shrink = number(v);
  } else if (name == "flex-basis") {
    s.flex_basis = dimension(v);
  } else if (name == "flex") {
    if (v == "none") {
      s.flex_grow = 0, s.flex_shrink = 0, s.flex_basis = Dimension::automatic();
    } else if (v == "auto") {
      s.flex_grow = 1, s.flex_shrink = 1, s.flex_basis = Dimension::automatic();
    } else {
      auto parts = split(v, ' ');
      s.flex_grow = number(parts[0]);
      s.flex_shrink = parts.size() > 1 ? number(parts[1]) : 1;
      // An omitted basis is 0% and not auto, so "flex: 2" means grow 2, shrink 1, basis 0%.
      s.flex_basis = parts.size() > 2 ? dimension(parts[2]) : Dimension::percent(0);
    }
  } else if (name == "align-items") {
    s.align_items = item_alignment(v);
  } else if (name == "align-self") {
    s.align_self = item_alignment(v);
  } else if (name == "justify-items") {
    s.justify_items = item_alignment(v);
  } else if (name == "justify-self") {
    s.justify_self = item_alignment(v);
  } else if (name == "align-content") {
    s.align_content = content_alignment(v);
  } else if (name == "justify-content") {
    s.justify_content = content_alignment(v);
  } else if (name == "grid-template-columns") {
    s.grid.edit().grid_template_columns = template_list(v);
  } else if (name == "grid-template-rows") {
    s.grid.edit().grid_template_rows = template_list(v);
  } else if (name == "grid-auto-columns" || name == "grid-auto-rows") {
    // These lists go straight to track and not through template_list, so repeat() is rejected
    // here.
    std::vector<TrackSize> tracks;
    for (const std::string& t : split(v, ' ')) tracks.push_back(track(t));
    (name == "grid-auto-columns" ? s.grid.edit().grid_auto_columns : s.grid.edit().grid_auto_rows) =
        tracks;
  } else if (name == "grid-auto-flow") {
    // Searching for the words lets them come in either order, and "dense" alone means dense rows.
    bool dense = v.find("dense") != std::string::npos;
    bool column = v.find("column") != std::string::npos;
    s.grid.edit().grid_auto_flow = column
                                       ? (dense ? GridAutoFlow::ColumnDense : GridAutoFlow::Column)
                                       : (dense ? GridAutoFlow::RowDense : GridAutoFlow::Row);
  } else if (name == "grid-column") {
    s.grid.edit().grid_column = grid_line(v);
  } else if (name == "grid-row") {
    s.grid.edit().grid_row = grid_line(v);
  } else if (name == "grid-column-start") {
    // Writes one end only, so the other keeps what an earlier grid-column or grid-column-end gave
    // it.
    s.grid.edit().grid_column.start = placement(v);
  } else if (name == "grid-column-end") {
    s.grid.edit().grid_column.end = placement(v);
  } else if (name == "grid-row-start") {
    s.grid.edit().grid_row.start = placement(v);
  } else if (name == "grid-row-end") {
    s.grid.edit().grid_row.end = placement(v);
  } else {
    fail("unknown property: " + name);
  }
}

}  // namespace

Style parse_style(const std::string& text) {
  Style s;
  // Declarations apply in text order over a default Style, so empty text returns that default
  // unchanged.
  for (const std::string& decl : split(text, ';')) {
    // Only the first colon divides name from value.
    auto colon = decl.find(':');
    if (colon == std::string::npos) fail("bad declaration: " + decl);
    apply(s, trim(decl.substr(0, colon)), trim(decl.substr(colon + 1)));
  }
  return s;
}

}  // namespace vyr_test
