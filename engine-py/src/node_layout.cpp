// Layout properties: the node properties that edit a node's flexbox and grid style. Parsing
// checks the Python value and captures it in a one-shot edit of the style; reading turns a style
// field back into the Python form that `set` accepts.
#include "engine-py/src/node_layout.h"

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "engine-py/src/grid.h"

namespace engine_py {

// One layout property: its parser (value to edit, raising for a refused value) and its reader.
struct LayoutProp {
  // The key that find_layout_prop searches by; parse_layout_prop also hands it to the parser, so a
  // refused value is reported under this name.
  std::string_view name;
  // Checking happens here, before any style is touched: a refused value raises and no Change comes
  // back. The returned Change already holds the converted value, so applying it later needs no
  // Python object.
  Change (*parse)(std::string_view name, PyObject* value);
  // Sees only the style, so what it returns reflects the stored value and not the spelling the
  // caller used to set it.
  PyRef (*read)(const engine_core::layout::Style& style);
};

namespace {

namespace lo = engine_core::layout;

// ---- Keywords ----

template <typename T>
struct Keyword {
  std::string_view name;
  // Two rows may share a value, as "row dense" and "dense" do. Parsing accepts both names, while
  // reading back uses whichever row comes first.
  T value;
};

// The value named `text` in `table`, or the "one of" text listing the table's names.
template <typename T, std::size_t N>
std::variant<T, std::string> lookup(const std::array<Keyword<T>, N>& table, std::string_view text) {
  // The match is exact, so case and surrounding spaces count: "Flex" or " flex" is not "flex".
  for (const Keyword<T>& row : table) {
    if (row.name == text) return row.value;
  }
  // Reached only when no row matched. For kWraps the text becomes "one of: no_wrap, wrap",
  // following the table's order.
  std::string message = "one of: ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) message += ", ";
    message += table[i].name;
  }
  return message;
}

// The first name of `value` in `table`; "?" for a value the table does not name.
template <typename T, std::size_t N>
std::string_view keyword_name(const std::array<Keyword<T>, N>& table, T value) {
  // The scan stops at the first match, which makes row order significant for values that have an
  // alias.
  for (const Keyword<T>& row : table) {
    if (row.value == value) return row.name;
  }
  return "?";
}

constexpr std::array<Keyword<lo::Position>, 2> kPositions{{
    {"relative", lo::Position::Relative},
    {"absolute", lo::Position::Absolute},
}};

// The Python words name the axis, while the engine names the line: "horizontal" is Row and
// "vertical" is Column.
constexpr std::array<Keyword<lo::FlexDirection>, 2> kDirections{{
    {"horizontal", lo::FlexDirection::Row},
    {"vertical", lo::FlexDirection::Column},
}};

constexpr std::array<Keyword<lo::FlexWrap>, 2> kWraps{{
    {"no_wrap", lo::FlexWrap::NoWrap},
    {"wrap", lo::FlexWrap::Wrap},
}};

constexpr std::array<Keyword<lo::Display>, 2> kDisplays{{
    {"flex", lo::Display::Flex},
    {"grid", lo::Display::Grid},
}};

// Shared by align_items, align_self, justify_items and justify_self, so a row added here is
// accepted and read back by all four.
constexpr std::array<Keyword<lo::AlignItems>, 7> kItemAlignments{{
    {"start", lo::AlignItems::Start},
    {"end", lo::AlignItems::End},
    {"flex_start", lo::AlignItems::FlexStart},
    {"flex_end", lo::AlignItems::FlexEnd},
    {"center", lo::AlignItems::Center},
    {"baseline", lo::AlignItems::Baseline},
    {"stretch", lo::AlignItems::Stretch},
}};

// Shared by justify_content and align_content. Unlike the item table it has the three space_
// values and no "baseline".
constexpr std::array<Keyword<lo::AlignContent>, 9> kContentAlignments{{
    {"start", lo::AlignContent::Start},
    {"end", lo::AlignContent::End},
    {"flex_start", lo::AlignContent::FlexStart},
    {"flex_end", lo::AlignContent::FlexEnd},
    {"center", lo::AlignContent::Center},
    {"stretch", lo::AlignContent::Stretch},
    {"space_between", lo::AlignContent::SpaceBetween},
    {"space_around", lo::AlignContent::SpaceAround},
    {"space_evenly", lo::AlignContent::SpaceEvenly},
}};

// "dense" is a second name for RowDense and must stay below "row dense": setting "dense" reads
// back as "row dense", and swapping the rows would change that.
constexpr std::array<Keyword<lo::GridAutoFlow>, 5> kAutoFlows{{
    {"row", lo::GridAutoFlow::Row},
    {"column", lo::GridAutoFlow::Column},
    {"row dense", lo::GridAutoFlow::RowDense},
    {"column dense", lo::GridAutoFlow::ColumnDense},
    {"dense", lo::GridAutoFlow::RowDense},
}};

// ---- Python values ----

constexpr std::string_view kDimensionText = "a number, \"auto\", or a percentage like \"50%\"";
constexpr std::string_view kLengthPercentText =
    "a non-negative number or a percentage like \"50%\"";
// Used for margins as well as for x and y, since both go through length_percentage_auto.
constexpr std::string_view kInsetText = "a number, a percentage like \"50%\", \"auto\", or None";
constexpr std::string_view kTrackListText =
    "a track list like \"200 1fr auto\", [200, \"1fr\", \"auto\"], or 96";
constexpr std::string_view kLineText = "a line like 2, \"span 2\", \"1 / 3\", or \"auto\"";

// The text of a `str`; nothing for any other value, or a str that has no UTF-8 form.
std::optional<std::string_view> str_of(PyObject* value) {
  if (!PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t size = 0;
  // The bytes belong to the str object, not to this function, so the returned view is valid only
  // while the caller keeps that object alive. Code that needs the text for longer must copy it.
  const char* s = PyUnicode_AsUTF8AndSize(value, &size);
  if (!s) {
    // A str holding a lone surrogate cannot be encoded and leaves a Python exception pending. It
    // is cleared so that the caller can treat the value as "not text" and raise its own message.
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(s, static_cast<std::size_t>(size));
}

// Used when the Python type was acceptable but the grid text was not: the grid parser's own
// message is passed on, where invalid would give the general description of accepted values.
[[noreturn]] void grid_error(std::string_view name, std::string_view message) {
  raise(PyExc_ValueError, "node property `" + std::string(name) + "`: " + std::string(message));
}

// A value that is not a str is looked up as an empty text. No table has a row for that, so it is
// refused with the same list of names as a misspelt word.
template <typename T, std::size_t N>
T keyword(PyObject* value, std::string_view name, const std::array<Keyword<T>, N>& table) {
  auto found = lookup(table, str_of(value).value_or(std::string_view{}));
  // invalid has to leave by raising, because the next line reads the other alternative of the
  // variant.
  if (auto* message = std::get_if<std::string>(&found)) invalid(name, *message);
  return std::get<T>(found);
}

// Any number but a bool, narrowed to 32 bits.
std::optional<float> number_f32(PyObject* value) {
  // In Python bool is a subclass of int, so without this test True would pass as the number 1.
  if (is_bool(value)) return std::nullopt;
  auto v = to_f64(value);
  if (!v) return std::nullopt;
  return grid::narrow(*v);
}

std::optional<float> non_negative(PyObject* value) {
  auto f = number_f32(value);
  // The tests run on the narrowed 32-bit value, which is the one that gets stored. NaN and
  // infinities are refused here, and zero is allowed.
  if (!f || !std::isfinite(*f) || *f < 0) return std::nullopt;
  return f;
}

// "50%" as the fraction 0.5; white space may surround the number but not follow the "%".
std::optional<float> percent(PyObject* value) {
  auto text = str_of(value);
  // The empty test must come before back(), which is undefined on an empty view.
  if (!text || text->empty() || text->back() != '%') return std::nullopt;
  // The "%" is cut off first and the rest trimmed, so " 50 %" still gives 50, while "50% " fails
  // the test above because its last character is a space.
  auto n = grid::parse_f32(grid::trim(text->substr(0, text->size() - 1)));
  // Negative percentages are refused for every property that uses this, margins and offsets
  // included, even though those accept negative plain numbers.
  if (!n || !std::isfinite(*n) || *n < 0) return std::nullopt;
  return *n / 100.0f;
}

// Tries a number, then "auto", then a percentage: 120 becomes 120 px, and "50%" becomes the
// fraction 0.5. A negative number matches none of them and is refused.
lo::Dimension dimension(PyObject* value, std::string_view name) {
  if (auto f = non_negative(value)) return lo::Dimension::px(*f);
  if (str_of(value) == "auto") return lo::Dimension::automatic();
  if (auto p = percent(value)) return lo::Dimension::percent(*p);
  invalid(name, kDimensionText);
}

// The form used for gaps and padding. It differs from dimension in having no "auto".
lo::LengthPercentage length_percentage(PyObject* value, std::string_view name) {
  if (auto f = non_negative(value)) return lo::LengthPercentage::px(*f);
  if (auto p = percent(value)) return lo::LengthPercentage::percent(*p);
  invalid(name, kLengthPercentText);
}

// Negative lengths are fine here: margins and offsets may pull a box outwards.
lo::LengthPercentageAuto length_percentage_auto(PyObject* value, std::string_view name) {
  // None and "auto" are stored as the same value, so a margin set to None reads back as "auto".
  if (value == Py_None || str_of(value) == "auto") return lo::Dimension::automatic();
  // NaN or an infinity fails this test, then fails the percentage test because it is not text, and
  // so ends in the error.
  if (auto f = number_f32(value); f && std::isfinite(*f)) return lo::Dimension::px(*f);
  if (auto p = percent(value)) return lo::Dimension::percent(*p);
  invalid(name, kInsetText);
}

float non_negative_number(PyObject* value, std::string_view name) {
  auto f = non_negative(value);
  // As in keyword, invalid must not return, or the dereference below would read an empty optional.
  if (!f) invalid(name, "a non-negative number");
  return *f;
}

// One number, a text, or an iterable of both, as the text the track grammar reads.
std::string track_list(PyObject* value, std::string_view name) {
  // Text is tested before iteration because a str is itself iterable and would otherwise be taken
  // apart into single characters.
  if (PyUnicode_Check(value)) {
    auto text = str_of(value);
    if (!text) invalid(name, kTrackListText);
    return std::string(*text);
  }
  if (!is_bool(value) && to_f64(value)) {
    // A value that is a number but negative or not finite is refused right here and does not fall
    // through to the iterable case.
    auto f = non_negative(value);
    if (!f) invalid(name, kTrackListText);
    return grid::shortest_text(*f);
  }
  PyObject* iter = PyObject_GetIter(value);
  if (!iter) {
    // Replaces Python's own "not iterable" error with the property's message. A bool also ends up
    // here, since the number case above skips it.
    PyErr_Clear();
    invalid(name, kTrackListText);
  }
  // Takes over the new reference, so the iterator is released on normal return and also when a
  // refused item raises inside the loop.
  PyRef owner = PyRef::steal(iter);
  std::string text;
  while (PyObject* raw = PyIter_Next(iter)) {
    PyRef item = PyRef::steal(raw);
    // Items are joined with single spaces to rebuild the text form: [200, "1fr", "auto"] becomes
    // "200 1fr auto". A text item is added as it stands, so one item may hold several tracks.
    if (!text.empty()) text += ' ';
    if (auto s = str_of(item.get())) {
      text += *s;
    } else if (auto f = non_negative(item.get())) {
      text += grid::shortest_text(*f);
    } else {
      invalid(name, kTrackListText);
    }
  }
  // PyIter_Next returns null both at the end and when the iterator fails. Only the pending
  // exception tells them apart, and without this check a failed iteration would pass as a shorter
  // list.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    invalid(name, kTrackListText);
  }
  // An empty iterable gives an empty text; whether that is acceptable is left to the grid parser
  // that receives it.
  return text;
}

grid::GridLine grid_line(PyObject* value, std::string_view name) {
  std::string text;
  // Must come before PyLong_Check, which also accepts a bool.
  if (is_bool(value)) invalid(name, kLineText);
  if (PyLong_Check(value)) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    // An int too large for long long sets overflow. Otherwise -1 is ambiguous, being both a valid
    // line number and the error return, so the pending exception decides.
    if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      invalid(name, kLineText);
    }
    // An int is turned back into text so that 2 and "2" go through the same parser and obey the
    // same rules. A float is neither int nor str and is refused below.
    text = std::to_string(n);
  } else if (auto s = str_of(value)) {
    text = *s;
  } else {
    invalid(name, kLineText);
  }
  auto parsed = grid::parse_placement(text);
  if (auto* message = std::get_if<std::string>(&parsed)) grid_error(name, *message);
  return std::get<grid::GridLine>(parsed);
}

// Unwraps a grid parser's result: either its message is raised under the property's name, or the
// parsed value is moved out of the by-value parameter without a copy.
template <typename T>
T grid_parsed(grid::Parsed<T> parsed, std::string_view name) {
  if (auto* message = std::get_if<std::string>(&parsed)) grid_error(name, *message);
  return std::move(std::get<T>(parsed));
}

// ---- Edits ----

// Wraps a setter and the value it writes into a layout edit.
template <typename T, typename F>
Change edit(T value, F set) {
  // The stored value is moved into the style, which is why the lambda is mutable and why the edit
  // may run only once: a second run would write a moved-from value.
  return LayoutEdit{
      [value = std::move(value), set](lo::Style& style) mutable { set(style, std::move(value)); }};
}

// T is deduced from both the member pointer and the value, so the two types must match exactly.
// That is why callers wrap a keyword in std::optional when the field is optional.
template <typename T>
Change set_field(T lo::Style::*field, T value) {
  return edit(std::move(value), [field](lo::Style& s, T v) { s.*field = std::move(v); });
}

// Grid settings sit in a GridStyle nested in the style. Writes reach it through s.grid.edit(),
// while the readers in the table use s.grid-> and change nothing.
template <typename T>
Change set_grid_field(T lo::GridStyle::*field, T value) {
  return edit(std::move(value),
              [field](lo::Style& s, T v) { s.grid.edit().*field = std::move(v); });
}

// ---- Read-back ----

PyRef py_float(float v) {
  // Values are kept as 32-bit floats and widened here, so a width of 0.1 reads back as about
  // 0.10000000149 and not as 0.1.
  return check(PyFloat_FromDouble(static_cast<double>(v)));
}

PyRef percent_text(float fraction) {
  // The inverse of percent: the stored fraction 0.5 is multiplied back to 50 and gives "50%".
  return from_string(grid::shortest_text(fraction * 100.0f) + "%");
}

PyRef length_percentage_to_py(const lo::LengthPercentage& v) {
  return v.unit == lo::LengthPercentage::Unit::Px ? py_float(v.value) : percent_text(v.value);
}

PyRef dimension_to_py(const lo::Dimension& v) {
  switch (v.unit) {
    case lo::Dimension::Unit::Px:
      return py_float(v.value);
    case lo::Dimension::Unit::Percent:
      return percent_text(v.value);
    case lo::Dimension::Unit::Auto:
      // Auto carries no number, so it leaves the switch for the shared return below.
      break;
  }
  return from_string("auto");
}

// One value when the four sides agree, else (top, right, bottom, left).
template <typename T, typename F>
PyRef sides_to_py(const lo::Edges<T>& e, F&& convert) {
  // With padding 10 on all sides the result is a single 10.0. After padding_top is set to 4 it
  // becomes the tuple (4.0, 10.0, 10.0, 10.0).
  if (e.top == e.right && e.top == e.bottom && e.top == e.left) return convert(e.top);
  PyRef items[] = {convert(e.top), convert(e.right), convert(e.bottom), convert(e.left)};
  // PyTuple_Pack takes its own reference to each item, so the array can release its references on
  // return.
  return check(PyTuple_Pack(4, items[0].get(), items[1].get(), items[2].get(), items[3].get()));
}

template <typename T, std::size_t N>
PyRef keyword_to_py(const std::array<Keyword<T>, N>& table, T value) {
  return from_string(keyword_name(table, value));
}

// An alignment that has no value in the style reads as None, which differs from any keyword in the
// table.
template <typename T, std::size_t N>
PyRef alignment_to_py(const std::array<Keyword<T>, N>& table, const std::optional<T>& value) {
  return value ? keyword_to_py(table, *value) : none();
}

using S = lo::Style;
using Dim = lo::Dimension;
using LP = lo::LengthPercentage;

// Lets None clear align_self and justify_self back to "no value". align_items and justify_items
// call keyword directly, so None is refused there.
std::optional<lo::AlignItems> optional_item_alignment(PyObject* value, std::string_view name) {
  if (value == Py_None) return std::nullopt;
  return keyword(value, name, kItemAlignments);
}

// The size is written out and must follow the rows: too many rows fail to compile, but too few
// leave entries with null function pointers at the end. The lambdas in each row capture nothing,
// which lets them convert to plain function pointers.
constexpr std::array<LayoutProp, 42> kProps{{
    {"width",
     [](std::string_view n, PyObject* v) {
       // The pattern of most rows: dimension runs now and may raise, while the inner lambda runs
       // later, when the edit is applied, and writes just one field.
       return edit(dimension(v, n), [](S& s, Dim d) { s.size.width = d; });
     },
     [](const S& s) { return dimension_to_py(s.size.width); }},
    {"height",
     [](std::string_view n, PyObject* v) {
       return edit(dimension(v, n), [](S& s, Dim d) { s.size.height = d; });
     },
     [](const S& s) { return dimension_to_py(s.size.height); }},
    {"min_width",
     [](std::string_view n, PyObject* v) {
       return edit(dimension(v, n), [](S& s, Dim d) { s.min_size.width = d; });
     },
     [](const S& s) { return dimension_to_py(s.min_size.width); }},
    {"min_height",
     [](std::string_view n, PyObject* v) {
       return edit(dimension(v, n), [](S& s, Dim d) { s.min_size.height = d; });
     },
     [](const S& s) { return dimension_to_py(s.min_size.height); }},
    {"max_width",
     [](std::string_view n, PyObject* v) {
       return edit(dimension(v, n), [](S& s, Dim d) { s.max_size.width = d; });
     },
     [](const S& s) { return dimension_to_py(s.max_size.width); }},
    {"max_height",
     [](std::string_view n, PyObject* v) {
       return edit(dimension(v, n), [](S& s, Dim d) { s.max_size.height = d; });
     },
     [](const S& s) { return dimension_to_py(s.max_size.height); }},
    {"aspect_ratio",
     [](std::string_view n, PyObject* v) {
       std::optional<float> ratio;
       if (v != Py_None) {
         ratio = non_negative(v);
         // non_negative lets zero through, so zero needs its own test here. None skips the check
         // and leaves the ratio empty, which clears it.
         if (!ratio || !(*ratio > 0)) invalid(n, "a positive number or None");
       }
       return set_field(&S::aspect_ratio, ratio);
     },
     [](const S& s) { return s.aspect_ratio ? py_float(*s.aspect_ratio) : none(); }},
    {"position",
     [](std::string_view n, PyObject* v) {
       return set_field(&S::position, keyword(v, n, kPositions));
     },
     [](const S& s) {
       return from_string(s.position == lo::Position::Relative ? "relative" : "absolute");
     }},
    {"x",
     [](std::string_view n, PyObject* v) {
       // x is the left inset and y the top one; the right and bottom insets are not touched.
       return edit(length_percentage_auto(v, n), [](S& s, Dim d) { s.inset.left = d; });
     },
     [](const S& s) { return dimension_to_py(s.inset.left); }},
    {"y",
     [](std::string_view n, PyObject* v) {
       return edit(length_percentage_auto(v, n), [](S& s, Dim d) { s.inset.top = d; });
     },
     [](const S& s) { return dimension_to_py(s.inset.top); }},
    {"flex_direction",
     [](std::string_view n, PyObject* v) {
       return set_field(&S::flex_direction, keyword(v, n, kDirections));
     },
     [](const S& s) { return keyword_to_py(kDirections, s.flex_direction); }},
    {"flex_wrap",
     [](std::string_view n, PyObject* v) {
       return set_field(&S::flex_wrap, keyword(v, n, kWraps));
     },
     [](const S& s) { return keyword_to_py(kWraps, s.flex_wrap); }},
    {"align_items",
     [](std::string_view n, PyObject* v) {
       // The field is optional but the keyword is required, so the value is wrapped to match the
       // field's type for set_field.
       return set_field(&S::align_items, std::optional(keyword(v, n, kItemAlignments)));
     },
     [](const S& s) { return alignment_to_py(kItemAlignments, s.align_items); }},
    {"justify_content",
     [](std::string_view n, PyObject* v) {
       return set_field(&S::justify_content, std::optional(keyword(v, n, kContentAlignments)));
     },
     [](const S& s) { return alignment_to_py(kContentAlignments, s.justify_content); }},
    {"gap",
     [](std::string_view n, PyObject* v) {
       // Writes both gaps, while the reader reports the width alone: after gap 4 and then row_gap
       // 8, gap still reads 4.0.
       return edit(length_percentage(v, n), [](S& s, LP g) { s.gap = {g, g}; });
     },
     [](const S& s) { return length_percentage_to_py(s.gap.width); }},
    {"padding",
     [](std::string_view n, PyObject* v) {
       // Overwrites all four sides, the same fields that the single-side properties write. When
       // both are applied, order matters: padding after padding_top discards the top value.
       return edit(length_percentage(v, n), [](S& s, LP p) { s.padding = {p, p, p, p}; });
     },
     [](const S& s) { return sides_to_py(s.padding, length_percentage_to_py); }},
    {"padding_top",
     [](std::string_view n, PyObject* v) {
       return edit(length_percentage(v, n), [](S& s, LP p) { s.padding.top = p; });
     },
     [](const S& s) { return length_percentage_to_py(s.padding.top); }},
    {"padding_right",
     [](std::string_view n, PyObject* v) {
       return edit(length_percentage(v, n), [](S& s, LP p) { s.padding.right = p; });
     },
     [](const S& s) { return length_percentage_to_py(s.padding.right); }},
    {"padding_bottom",
     [](std::string_view n, PyObject* v) {
       return edit(length_percentage(v, n), [](S& s, LP p) { s.padding.bottom = p; });
     },
     [](const S& s) { return length_percentage_to_py(s.padding.bottom); }},
    {"padding_left",
     [](std::string_view n, PyObject* v) {
       return edit(length_percentage(v, n), [](S& s, LP p) { s.padding.left = p; });
     },
     [](const S& s) { return length_percentage_to_py(s.padding.left); }},
    {"flex_grow",
     [](std::string_view n, PyObject* v) {
       return set_field(&S::flex_grow, non_negative_number(v, n));
     },
     [](const S& s) { return py_float(s.flex_grow); }},
    {"flex_shrink",
     [](std::string_view n, PyObject* v) {
       return set_field(&S::flex_shrink, non_negative_number(v, n));
     },
     [](const S& s) { return py_float(s.flex_shrink); }},
    {"flex_basis",
     [](std::string_view n, PyObject* v) { return set_field(&S::flex_basis, dimension(v, n)); },
     [](const S& s) { return dimension_to_py(s.flex_basis); }},
    {"align_self",
     [](std::string_view n, PyObject* v) {
       return set_field(&S::align_self, optional_item_alignment(v, n));
     },
     [](const S& s) { return alignment_to_py(kItemAlignments, s.align_self); }},
    {"margin",
     [](std::string_view n, PyObject* v) {
       // Like padding, this replaces all four sides, but it also accepts negative numbers, "auto"
       // and None.
       return edit(length_percentage_auto(v, n), [](S& s, Dim m) { s.margin = {m, m, m, m}; });
     },
     [](const S& s) { return sides_to_py(s.margin, dimension_to_py); }},
    {"margin_top",
     [](std::string_view n, PyObject* v) {
       return edit(length_percentage_auto(v, n), [](S& s, Dim m) { s.margin.top = m; });
     },
     [](const S& s) { return dimension_to_py(s.margin.top); }},
    {"margin_right",
     [](std::string_view n, PyObject* v) {
       return edit(length_percentage_auto(v, n), [](S& s, Dim m) { s.margin.right = m; });
     },
     [](const S& s) { return dimension_to_py(s.margin.right); }},
    {"margin_bottom",
     [](std::string_view n, PyObject* v) {
       return edit(length_percentage_auto(v, n), [](S& s, Dim m) { s.margin.bottom = m; });
     },
     [](const S& s) { return dimension_to_py(s.margin.bottom); }},
    {"margin_left",
     [](std::string_view n, PyObject* v) {
       return edit(length_percentage_auto(v, n), [](S& s, Dim m) { s.margin.left = m; });
     },
     [](const S& s) { return dimension_to_py(s.margin.left); }},
    {"display",
     [](std::string_view n, PyObject* v) {
       return set_field(&S::display, keyword(v, n, kDisplays));
     },
     [](const S& s) { return keyword_to_py(kDisplays, s.display); }},
    {"grid_template_columns",
     [](std::string_view n, PyObject* v) {
       // The value passes through three steps: track_list turns it into text, parse_template reads
       // the text, and grid_parsed raises or unwraps. A wrong Python type is refused in the first
       // step and bad track syntax in the last.
       return set_grid_field(&lo::GridStyle::grid_template_columns,
                             grid_parsed(grid::parse_template(track_list(v, n)), n));
     },
     [](const S& s) { return from_string(grid::template_text(s.grid->grid_template_columns)); }},
    {"grid_template_rows",
     [](std::string_view n, PyObject* v) {
       return set_grid_field(&lo::GridStyle::grid_template_rows,
                             grid_parsed(grid::parse_template(track_list(v, n)), n));
     },
     [](const S& s) { return from_string(grid::template_text(s.grid->grid_template_rows)); }},
    {"grid_auto_columns",
     [](std::string_view n, PyObject* v) {
       // The automatic tracks have their own parser and text writer, so the two must be kept
       // paired here and not mixed with the template ones.
       return set_grid_field(&lo::GridStyle::grid_auto_columns,
                             grid_parsed(grid::parse_auto_tracks(track_list(v, n)), n));
     },
     [](const S& s) { return from_string(grid::auto_tracks_text(s.grid->grid_auto_columns)); }},
    {"grid_auto_rows",
     [](std::string_view n, PyObject* v) {
       return set_grid_field(&lo::GridStyle::grid_auto_rows,
                             grid_parsed(grid::parse_auto_tracks(track_list(v, n)), n));
     },
     [](const S& s) { return from_string(grid::auto_tracks_text(s.grid->grid_auto_rows)); }},
    {"grid_auto_flow",
     [](std::string_view n, PyObject* v) {
       return set_grid_field(&lo::GridStyle::grid_auto_flow, keyword(v, n, kAutoFlows));
     },
     [](const S& s) { return keyword_to_py(kAutoFlows, s.grid->grid_auto_flow); }},
    {"grid_column",
     [](std::string_view n, PyObject* v) {
       // Stores both ends of the placement as one GridLine, so "1 / 3" is a single edit.
       return set_grid_field(&lo::GridStyle::grid_column, grid_line(v, n));
     },
     [](const S& s) { return from_string(grid::placement_text_line(s.grid->grid_column)); }},
    {"grid_row",
     [](std::string_view n, PyObject* v) {
       return set_grid_field(&lo::GridStyle::grid_row, grid_line(v, n));
     },
     [](const S& s) { return from_string(grid::placement_text_line(s.grid->grid_row)); }},
    {"row_gap",
     [](std::string_view n, PyObject* v) {
       // The space between rows is vertical, hence height; column_gap is the width. Each overrides
       // only its half of what gap wrote.
       return edit(length_percentage(v, n), [](S& s, LP g) { s.gap.height = g; });
     },
     [](const S& s) { return length_percentage_to_py(s.gap.height); }},
    {"column_gap",
     [](std::string_view n, PyObject* v) {
       return edit(length_percentage(v, n), [](S& s, LP g) { s.gap.width = g; });
     },
     [](const S& s) { return length_percentage_to_py(s.gap.width); }},
    {"justify_items",
     [](std::string_view n, PyObject* v) {
       return set_field(&S::justify_items, std::optional(keyword(v, n, kItemAlignments)));
     },
     [](const S& s) { return alignment_to_py(kItemAlignments, s.justify_items); }},
    {"justify_self",
     [](std::string_view n, PyObject* v) {
       return set_field(&S::justify_self, optional_item_alignment(v, n));
     },
     [](const S& s) { return alignment_to_py(kItemAlignments, s.justify_self); }},
    {"align_content",
     [](std::string_view n, PyObject* v) {
       return set_field(&S::align_content, std::optional(keyword(v, n, kContentAlignments)));
     },
     [](const S& s) { return alignment_to_py(kContentAlignments, s.align_content); }},
}};

// The names alone, in table order: the order the unknown-property message lists them in.
constexpr auto kLayoutProps = [] {
  std::array<std::string_view, kProps.size()> names{};
  // Copies views only; the characters are string literals, so the names stay valid for the whole
  // run.
  for (std::size_t i = 0; i < kProps.size(); ++i) names[i] = kProps[i].name;
  return names;
}();

}  // namespace

const LayoutProp* find_layout_prop(std::string_view name) {
  // Built on the first call and reused afterwards. A name that is not in the table gives null,
  // which callers must test before use.
  static const NameIndex<LayoutProp> kIndex(kProps, [](const LayoutProp& p) { return p.name; });
  return kIndex.find(name);
}

// Needs a row already found by find_layout_prop. It raises for a refused value and does not apply
// anything itself.
Change parse_layout_prop(const LayoutProp& prop, PyObject* value) {
  return prop.parse(prop.name, value);
}

std::span<const std::string_view> layout_prop_names() {
  // The span points at a constant with static storage, so callers may keep it.
  return kLayoutProps;
}

std::optional<PyRef> read_layout(std::string_view name, const engine_core::layout::Style& style) {
  const LayoutProp* prop = find_layout_prop(name);
  // An empty optional means the name is not a layout property. That is distinct from a Python
  // None, which a known property such as aspect_ratio returns when unset.
  if (!prop) return std::nullopt;
  return prop->read(style);
}

}  // namespace engine_py
