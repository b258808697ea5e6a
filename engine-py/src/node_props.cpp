// Node.set and Node.get, the common node properties, and the pipeline that checks a whole
// keyword dict before anything is written.
#include "engine-py/src/node_props.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "engine-core/src/path.h"
#include "engine-py/src/node.h"
#include "engine-py/src/node_callbacks.h"
#include "engine-py/src/node_handles.h"
#include "engine-py/src/node_kind_props.h"
#include "engine-py/src/node_layout.h"
#include "engine-py/src/shader.h"

namespace engine_py {

using engine_core::Color;
using engine_core::KindTag;
using engine_core::Node;

// ---- Conversions ----

void invalid(std::string_view name, std::string_view expected) {
  // Converters test their parsed value, call this, and then use the value without a further check,
  // so it has to leave by raising. `expected` finishes the sentence: `boolean` passes "a bool" and
  // the caller reads "node property `visible` must be a bool".
  raise(PyExc_ValueError,
        "node property `" + std::string(name) + "` must be " + std::string(expected));
}

// The phrase brings its own article, since this adds only the word "node" after it: "a path" gives
// "node property `view_box` applies only to a path node".
void wrong_kind(std::string_view name, std::string_view phrase) {
  raise(PyExc_ValueError, "node property `" + std::string(name) + "` applies only to " +
                              std::string(phrase) + " node");
}

// Gives an empty optional for anything Python can't turn into a float and leaves no Python error
// set, so each caller can raise its own wording. A bool isn't an exact int and goes through
// PyFloat_AsDouble, where True becomes 1.0. Infinity and NaN pass too; callers that can't take
// these test for them.
std::optional<double> to_f64(PyObject* value) {
  // Plain floats and ints, the common case, without the float object that converting through
  // __float__ makes for an int; the value and the refusals are the same.
  if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
  double v = PyLong_CheckExact(value) ? PyLong_AsDouble(value) : PyFloat_AsDouble(value);
  // -1.0 is both a valid number and the C API's error mark, so the pending error decides. An int
  // too large for a double ends here as well, with its OverflowError cleared.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

bool is_bool(PyObject* value) {
  return PyBool_Check(value);
}

// Takes ints and objects with `__index__`, but not floats. A negative int, or one above 64 bits,
// makes the conversion below fail and so gives an empty optional rather than a wrapped number.
std::optional<uint64_t> to_index(PyObject* value) {
  PyObject* idx = PyNumber_Index(value);
  if (!idx) {
    PyErr_Clear();
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  // The all-ones result is also what the largest 64-bit value converts to, so it counts as a
  // failure only when a Python error is pending.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// Matches a tuple of exactly `n` items; a list is refused. The span points into the tuple's own
// storage and holds no references, so it must not be used after the tuple is gone.
std::optional<std::span<PyObject* const>> tuple_items(PyObject* value, std::size_t n) {
  if (!PyTuple_Check(value) || static_cast<std::size_t>(PyTuple_GET_SIZE(value)) != n) {
    return std::nullopt;
  }
  return std::span<PyObject* const>(&PyTuple_GET_ITEM(value, 0), n);
}

// A str is a sequence to Python, so it is turned away by name; otherwise "abc" would be read as
// three items. The items come back as owned references because a general sequence may build each
// one on request, leaving nothing else to keep it alive.
std::optional<std::vector<PyRef>> sequence_items(PyObject* value) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return std::nullopt;
  Py_ssize_t n = PySequence_Size(value);
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<PyRef> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem hands over a new reference, which `steal` takes on without counting
    // again. An item that fails to load discards the items read so far and the whole value is
    // refused.
    PyObject* item = PySequence_GetItem(value, i);
    if (!item) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(PyRef::steal(item));
  }
  return out;
}

std::string one_of(std::initializer_list<std::string_view> names) {
  std::string out = "one of: ";
  bool first = true;
  for (std::string_view n : names) {
    if (!first) out += ", ";
    first = false;
    out += n;
  }
  return out;
}

namespace {

constexpr std::string_view kColorText = "an (r, g, b, a) tuple of 0-255 ints";

}  // namespace

// Refuses floats, even whole ones, and needs all four channels; there is no default alpha. `name`
// is used for the error text alone.
Color parse_color(PyObject* value, std::string_view name) {
  auto items = tuple_items(value, 4);
  if (!items) invalid(name, kColorText);
  std::array<float, 4> c{};
  for (std::size_t i = 0; i < 4; ++i) {
    PyObject* item = (*items)[i];
    if (!PyLong_Check(item)) invalid(name, kColorText);
    // With this call a huge int sets `overflow` instead of raising, so it gets the same message as
    // a value like 256.
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(item, &overflow);
    if (overflow != 0 || v < 0 || v > 255) invalid(name, kColorText);
    // Maps 0 to 0.0 and 255 to 1.0; 128 becomes about 0.502. `color_to_py` does the reverse, and
    // its rounding gives back the int that was set.
    c[i] = static_cast<float>(v) * (1.0f / 255.0f);
  }
  return {c[0], c[1], c[2], c[3]};
}

PyRef color_to_py(const Color& c) {
  auto channel = [](float v) -> long {
    // Adding a half before the cast truncates rounds to the nearest int: 0.502 gives 128.01 + 0.5
    // = 128.51, which reads back as 128.
    double x = static_cast<double>(v) * 255.0 + 0.5;
    // Written as a negated test so that NaN, for which each comparison is false, also ends as 0
    // along with the negative values.
    if (!(x > 0)) return 0;
    // The value is capped while it is still a double, since casting one that doesn't fit a long is
    // undefined. The cap of 256.0 is then brought down to 255 by the outer min.
    return std::min<long>(255, static_cast<long>(std::min(x, 256.0)));
  };
  return check(Py_BuildValue("(llll)", channel(c.r), channel(c.g), channel(c.b), channel(c.a)));
}

double parse_non_negative(PyObject* value, std::string_view name) {
  auto v = to_f64(value);
  if (!v || !std::isfinite(*v) || *v < 0) invalid(name, "a non-negative number");
  return *v;
}

double fraction(PyObject* value, std::string_view name) {
  auto v = to_f64(value);
  // The range test is negated as a whole so that NaN fails it; `*v < 0 || *v > 1` would let NaN
  // through. Infinity lies outside the range and needs no test of its own.
  if (!v || !(*v >= 0.0 && *v <= 1.0)) invalid(name, "a number from 0.0 to 1.0");
  return *v;
}

bool boolean(PyObject* value, std::string_view name) {
  // Truthiness isn't enough: 0, 1 and None are refused. After this check the value is one of
  // Python's two bool singletons, which is why comparing its address with Py_True is a full test.
  if (!is_bool(value)) invalid(name, "a bool");
  return value == Py_True;
}

namespace {

std::optional<bool> optional_bool(PyObject* value, std::string_view name) {
  if (value == Py_None) return std::nullopt;
  return boolean(value, name);
}

std::optional<double> optional_f64(PyObject* value, std::string_view name) {
  if (value == Py_None) return std::nullopt;
  // Has no finiteness test, unlike `finite_number`: an infinite limit is stored as given. None has
  // already returned above as an empty optional, so an empty result here means a failed
  // conversion.
  auto v = to_f64(value);
  if (!v) invalid(name, "a number or None");
  return v;
}

int32_t parse_i32(PyObject* value, std::string_view name, bool bool_ok) {
  // Python's bool is a subclass of int and passes PyLong_Check, hence the separate test. `z_index`
  // refuses bools, while `tab_index` passes `bool_ok` and takes True as 1.
  if (!PyLong_Check(value) || (!bool_ok && is_bool(value))) invalid(name, "an int");
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  // `overflow` reports ints beyond 64 bits and the two comparisons those beyond 32, so 2147483648
  // is refused instead of turning negative in the cast.
  if (overflow != 0 || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max()) {
    invalid(name, "an int");
  }
  return static_cast<int32_t>(v);
}

double finite_number(PyObject* value, std::string_view name) {
  auto v = to_f64(value);
  // The bool test is needed because `to_f64` would turn True into 1.0. Negative numbers are
  // allowed here, as offsets and angles need them.
  if (!v || !std::isfinite(*v) || is_bool(value)) invalid(name, "a number");
  return *v;
}

std::string str_value(PyObject* value) {
  // The caller has checked that the value is a str. The conversion can still fail, for example on
  // a lone surrogate that has no UTF-8 form; the Python error is then left set and PyErrorSet
  // carries it out. Passing the size along keeps text with embedded zero characters whole.
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(value, &size);
  if (!s) throw PyErrorSet{};
  return {s, static_cast<std::size_t>(size)};
}

PyRef py_float(double v) {
  return check(PyFloat_FromDouble(v));
}
PyRef py_bool(bool v) {
  return PyRef::borrow(v ? Py_True : Py_False);
}
PyRef py_str(std::string_view s) {
  return from_string(s);
}
template <typename T, typename F>
PyRef py_optional(const std::optional<T>& v, F&& convert) {
  // An empty optional reads as Python None, the same value the setters of these properties take to
  // clear them.
  return v ? convert(*v) : none();
}

// ---- Tables ----

struct RoleName {
  std::string_view name;
  engine_core::AccessRole role;
};

// Searched by name when `role` is set and by number when it is read, with the first match winning,
// so a new row needs a name and a number that no other row has. `roles_text` builds the error
// message from the same table.
constexpr std::array<RoleName, 23> kRoles{{
    {"button", 18},       {"checkbox", 15}, {"radio", 16},    {"switch", 29},  {"slider", 113},
    {"progressbar", 101}, {"link", 5},      {"textbox", 17},  {"tab", 120},    {"tablist", 121},
    {"tabpanel", 122},    {"menu", 30},     {"menuitem", 11}, {"dialog", 66},  {"alert", 44},
    {"list", 24},         {"listitem", 7},  {"tree", 129},    {"treeitem", 9}, {"heading", 80},
    {"img", 4},           {"group", 78},    {"none", 14},
}};

std::string roles_text() {
  std::string out = "one of: ";
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    if (i) out += ", ";
    out += kRoles[i].name;
  }
  return out;
}

std::string cursors_text() {
  std::string out = "one of: ";
  // Walks the enum by number from 0 to AllScroll. This needs the values to run without gaps and
  // AllScroll to stay the last one; a cursor added after it would be accepted by name yet missing
  // from this message.
  for (int i = 0; i <= static_cast<int>(engine_core::Cursor::AllScroll); ++i) {
    if (i) out += ", ";
    out += engine_core::cursor_name(static_cast<engine_core::Cursor>(i));
  }
  return out;
}

// The position of each word is its LiveSetting value: the setter casts the index to the enum and
// the getter indexes with the enum. Reordering the words would change what is stored, for example
// "polite" as 1.
constexpr std::array<std::string_view, 3> kLive{"off", "polite", "assertive"};

// Every stored animatable value is written settled, stopping a running animation.
template <typename T>
void write_settled(engine_core::Animated<T>& a, T v) {
  a.set(std::move(v));
}

// A value kept out of line is stored only once it differs from its default.
template <typename T>
void write_settled(engine_core::layout::OutOfLine<engine_core::Animated<T>>& a, T v) {
  // Where storage exists, the write goes ahead even if `v` equals the current value, because an
  // animation may be running on it and has to be stopped. Without storage, a default value needs
  // no write.
  if (a.present() || !(v == a->value)) a.edit().set(std::move(v));
}

// Wraps a write as a Change. The lambdas passed here capture values that are already converted, so
// a bad Python value has been refused before any of them touches a node.
NodeEdit edit(std::function<void(Node&)> f) {
  return NodeEdit{std::move(f)};
}

}  // namespace

std::variant<double, engine_core::CornerRadii> parse_radius(PyObject* value,
                                                            std::string_view name) {
  constexpr std::string_view text =
      "a non-negative number or a (top_left, top_right, bottom_right, bottom_left) tuple";
  // A number is tried first; a tuple doesn't convert to one and falls through to the four-corner
  // form. The variant keeps the two apart, since `parse_radius_change` stores them in different
  // places.
  if (auto v = to_f64(value)) {
    if (!std::isfinite(*v) || *v < 0) invalid(name, text);
    return *v;
  }
  auto items = tuple_items(value, 4);
  if (!items) invalid(name, text);
  std::array<double, 4> r{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = to_f64((*items)[i]);
    if (!v || !std::isfinite(*v) || *v < 0) invalid(name, text);
    r[i] = *v;
  }
  return engine_core::CornerRadii{r[0], r[1], r[2], r[3]};
}

// Any sequence but a str will do, and an empty one gives an empty Shadows, which removes the
// shadows when applied. One bad entry refuses the whole list.
engine_core::Shadows parse_shadows(PyObject* value, std::string_view name) {
  constexpr std::string_view text =
      "a list of (color, offset_x, offset_y, blur, spread) tuples, blur non-negative";
  auto items = sequence_items(value);
  if (!items) invalid(name, text);
  engine_core::Shadows out;
  for (const PyRef& item : *items) {
    auto parts = tuple_items(item.get(), 5);
    if (!parts) invalid(name, text);
    // Holds offset_x, offset_y, blur and spread. The color is part 0 of the tuple, so the numbers
    // sit one place further on: (color, 2, 4, 8, 0) gives {2, 4, 8, 0}.
    std::array<double, 4> n{};
    for (std::size_t i = 0; i < 4; ++i) {
      // Offsets, blur and spread become pixel extents and transforms: only finite values.
      auto v = to_f64((*parts)[i + 1]);
      if (!v || !std::isfinite(*v)) invalid(name, text);
      n[i] = *v;
    }
    // Blur alone has a sign rule; offsets and spread may be negative.
    if (n[2] < 0) invalid(name, text);
    Color c = parse_color((*parts)[0], name);
    out.push_back({c, n[0], n[1], n[2], n[3]});
  }
  return out;
}

namespace {

// Null for a node of another kind. The edits test for that, while `get_path_data`, `get_view_box`
// and `get_trim` use the result directly and so must run only after `node_get` has matched the
// kind.
engine_core::PathState* path_state(Node& n) {
  return kind_if<engine_core::PathState>(&n.kind);
}
const engine_core::PathState* path_state(const Node& n) {
  return kind_if<engine_core::PathState>(&n.kind);
}

Change parse_path_data(PyObject* value, std::string_view name) {
  if (!PyUnicode_Check(value)) invalid(name, "SVG path data (a str)");
  // The text is parsed now and not when the edit runs, so a syntax error is raised while the node
  // is still unchanged. The edit carries the finished PathData.
  auto parsed = engine_core::PathData::from_svg(str_value(value));
  if (auto* err = std::get_if<engine_core::PathError>(&parsed)) {
    raise(PyExc_ValueError,
          "node property `" + std::string(name) + "` isn't valid SVG path data: " + err->message);
  }
  auto data = std::get<engine_core::PathData>(std::move(parsed));
  return edit([data = std::move(data)](Node& n) {
    if (auto* p = path_state(n)) write_settled(p->data, data);
  });
}

PyRef get_path_data(const Node& n) {
  return py_str(path_state(n)->data.value.to_svg());
}

Change parse_view_box(PyObject* value, std::string_view name) {
  // Stays empty for None, and the edit then stores the empty optional, which removes a view box
  // set earlier.
  std::optional<engine_core::Rect> box;
  if (value != Py_None) {
    constexpr std::string_view text =
        "a (min_x, min_y, width, height) tuple with a positive size, or None";
    auto items = tuple_items(value, 4);
    if (!items) invalid(name, text);
    std::array<double, 4> v{};
    for (std::size_t i = 0; i < 4; ++i) {
      auto d = to_f64((*items)[i]);
      if (!d || !std::isfinite(*d)) invalid(name, text);
      v[i] = *d;
    }
    // Width and height must be above zero. The sums are tested as well, because two finite numbers
    // can add up to infinity and the far edges are stored as sums.
    if (!(v[2] > 0) || !(v[3] > 0) || !std::isfinite(v[0] + v[2]) || !std::isfinite(v[1] + v[3])) {
      invalid(name, text);
    }
    // Python gives a corner and a size, the engine keeps edges: (10, 20, 100, 50) is stored as 10,
    // 20, 110, 70. `get_view_box` subtracts again to return the form that was set.
    box = engine_core::Rect{v[0], v[1], v[0] + v[2], v[1] + v[3]};
  }
  return edit([box](Node& n) {
    if (auto* p = path_state(n)) p->view_box = box;
  });
}

PyRef get_view_box(const Node& n) {
  const auto& box = path_state(n)->view_box;
  if (!box) return none();
  return check(Py_BuildValue("(dddd)", box->x0, box->y0, box->x1 - box->x0, box->y1 - box->y0));
}

Change parse_trim(PyObject* value, std::string_view name, bool start) {
  double t = fraction(value, name);
  // One edit serves both ends of the trim; `start` picks the field. Nothing compares the two, so a
  // start beyond the end is stored as given.
  return edit([t, start](Node& n) {
    if (auto* p = path_state(n)) write_settled(start ? p->trim_start : p->trim_end, t);
  });
}

PyRef get_trim(const Node& n, bool start) {
  const auto* p = path_state(n);
  return py_float(start ? p->trim_start.value : p->trim_end.value);
}

// Reads a partial palette: a key that isn't given leaves its color as the terminal has it. An
// unknown key, a key that isn't a str or a bad color refuses the whole dict, and an empty dict
// changes nothing.
Change parse_palette(PyObject* value, std::string_view name) {
  constexpr std::string_view text =
      "a dict with any of: ansi (16 colors), foreground, background, cursor, selection";
  if (!PyDict_Check(value)) invalid(name, text);
  std::optional<std::array<Color, 16>> ansi;
  std::array<std::optional<Color>, 4> singles;  // foreground, background, cursor, selection
  constexpr std::array<std::string_view, 4> single_names{"foreground", "background", "cursor",
                                                         "selection"};
  PyObject *key, *item;
  Py_ssize_t pos = 0;
  // PyDict_Next lends `key` and `item` without adding a reference. They are used within the loop
  // body alone, and what is kept are converted colors and not Python objects.
  while (PyDict_Next(value, &pos, &key, &item)) {
    if (!PyUnicode_Check(key)) invalid(name, text);
    std::string k = str_value(key);
    if (k == "ansi") {
      auto colors = sequence_items(item);
      if (!colors) invalid(name, text);
      if (colors->size() != 16) invalid(name, "a dict whose `ansi` has exactly 16 colors");
      std::array<Color, 16> parsed;
      for (std::size_t i = 0; i < 16; ++i) parsed[i] = parse_color((*colors)[i].get(), name);
      ansi = parsed;
      continue;
    }
    auto it = std::find(single_names.begin(), single_names.end(), k);
    if (it == single_names.end()) invalid(name, text);
    // The name's position in `single_names` selects the slot, and the edit below reads the slots
    // by number, so "background" is 1 in both. A change to the order has to be made in both
    // places.
    singles[static_cast<std::size_t>(it - single_names.begin())] = parse_color(item, name);
  }
  return edit([ansi, singles](Node& n) {
    auto* t = kind_if<engine_core::TerminalState>(&n.kind);
    if (!t) return;
    if (ansi) t->palette.ansi = *ansi;
    if (singles[0]) t->palette.foreground = *singles[0];
    if (singles[1]) t->palette.background = *singles[1];
    if (singles[2]) t->palette.cursor = *singles[2];
    if (singles[3]) t->palette.selection = *singles[3];
  });
}

PyRef get_palette(const Node& n) {
  // `kind_get` is used without a test, so the node must be a terminal; `node_get` compares the
  // kind before it calls this. The dict has the keys and color tuples `parse_palette` accepts, so
  // it can be set back as it is.
  const auto& p = kind_get<engine_core::TerminalState>(n.kind).palette;
  PyRef dict = check(PyDict_New());
  PyRef ansi = check(PyList_New(0));
  // The append takes its own reference to the tuple, so the temporary may drop its one at the end
  // of the statement.
  for (const Color& c : p.ansi) check_status(PyList_Append(ansi.get(), color_to_py(c).get()));
  check_status(PyDict_SetItemString(dict.get(), "ansi", ansi.get()));
  check_status(PyDict_SetItemString(dict.get(), "foreground", color_to_py(p.foreground).get()));
  check_status(PyDict_SetItemString(dict.get(), "background", color_to_py(p.background).get()));
  check_status(PyDict_SetItemString(dict.get(), "cursor", color_to_py(p.cursor).get()));
  check_status(PyDict_SetItemString(dict.get(), "selection", color_to_py(p.selection).get()));
  return dict;
}

// ---- Common properties ----

struct CommonProp {
  std::string_view name;
  std::optional<KindTag> kind;  // the one kind it belongs to, if any
  // Converts and checks a value without seeing the node, which is why edits for a single kind test
  // for their state again. Raises for a value it refuses.
  Change (*parse)(PyObject* value, std::string_view name);
  // Getters of a kind-bound property use that kind's state unchecked, so compare `kind` with the
  // node before calling. Both function pointers are null in the `shader` row.
  PyRef (*get)(const Node& node);
};

template <typename S>
S* kind_state(Node& node) {
  return kind_if<S>(&node.kind);
}
template <typename S>
const S* kind_state(const Node& node) {
  return kind_if<S>(&node.kind);
}

engine_core::TextFieldState* field(Node& n) {
  return kind_state<engine_core::TextFieldState>(n);
}
const engine_core::TextFieldState* field(const Node& n) {
  return kind_state<engine_core::TextFieldState>(n);
}
engine_core::ScrollViewState* view(Node& n) {
  return kind_state<engine_core::ScrollViewState>(n);
}
const engine_core::ScrollViewState* view(const Node& n) {
  return kind_state<engine_core::ScrollViewState>(n);
}

// A node has one plain radius and an optional set of four. Whichever form is set last has to be
// the one that reads back, and `get_radius` prefers the set of four whenever it exists.
Change parse_radius_change(PyObject* value, std::string_view name) {
  auto parsed = parse_radius(value, name);
  if (auto* one = std::get_if<double>(&parsed)) {
    double r = *one;
    return edit([r](Node& n) {
      write_settled(n.paint.corner_radius, r);
      // Without this reset, an earlier set of four would go on hiding the new single radius from
      // `get_radius`.
      n.paint.corner_radii.reset();
    });
  }
  auto radii = std::get<engine_core::CornerRadii>(parsed);
  return edit([radii](Node& n) {
    // The optional must hold something before it can be written through. The plain radius keeps
    // its old value underneath and isn't read while the four exist.
    if (!n.paint.corner_radii) n.paint.corner_radii.emplace();
    write_settled(*n.paint.corner_radii, radii);
  });
}

PyRef get_radius(const Node& n) {
  if (n.paint.corner_radii) {
    const auto& r = n.paint.corner_radii->value;
    return check(Py_BuildValue("(dddd)", r.top_left, r.top_right, r.bottom_right, r.bottom_left));
  }
  return py_float(n.paint.corner_radius.value);
}

PyRef shadows_to_py(const engine_core::Shadows& shadows) {
  // Gives a new list of tuples in the order `parse_shadows` reads, so the result can be passed
  // back to `set`. Changing that list does nothing to the node.
  PyRef list = check(PyList_New(0));
  for (const auto& s : shadows) {
    PyRef color = color_to_py(s.color);
    PyRef item =
        check(Py_BuildValue("(Odddd)", color.get(), s.offset_x, s.offset_y, s.blur, s.spread));
    check_status(PyList_Append(list.get(), item.get()));
  }
  return list;
}

const std::array<CommonProp, 44>& common_props() {
  using engine_core::AccessNodeData;
  // Built on first use and kept for the life of the process, so pointers into it stay valid. The
  // size has to match the rows: a number too small doesn't compile, one too large leaves a row
  // with an empty name and null functions.
  static const std::array<CommonProp, 44> props{{
      {"visible",
       {},
       [](PyObject* v, std::string_view name) -> Change { return VisibleChange{boolean(v, name)}; },
       [](const Node& n) { return py_bool(n.visible); }},
      {"z_index",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         int32_t z = parse_i32(v, name, false);
         return edit([z](Node& n) { n.z_index = z; });
       },
       [](const Node& n) { return check(PyLong_FromLong(n.z_index)); }},
      {"clip_children",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         bool b = boolean(v, name);
         return edit([b](Node& n) { n.paint.clip_children = b; });
       },
       [](const Node& n) { return py_bool(n.paint.clip_children); }},
      {"translate_x",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         double x = finite_number(v, name);
         return edit([x](Node& n) { write_settled(n.paint.translate_x, x); });
       },
       [](const Node& n) { return py_float(n.paint.translate_x->value); }},
      {"translate_y",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         double y = finite_number(v, name);
         return edit([y](Node& n) { write_settled(n.paint.translate_y, y); });
       },
       [](const Node& n) { return py_float(n.paint.translate_y->value); }},
      {"scale",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         double s = parse_non_negative(v, name);
         return edit([s](Node& n) { write_settled(n.paint.scale, s); });
       },
       [](const Node& n) { return py_float(n.paint.scale.value); }},
      {"rotation_deg",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         double r = finite_number(v, name);
         return edit([r](Node& n) { write_settled(n.paint.rotation_deg, r); });
       },
       [](const Node& n) { return py_float(n.paint.rotation_deg->value); }},
      {"fill",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         Color c = parse_color(v, name);
         return edit([c](Node& n) {
           // On a text input `fill` means the color of the text. The getter below,
           // `animatable_to_py` and `stop_property` make the same split; if one of them differed,
           // a value could be set in one place and read or stopped in another.
           if (auto* f = field(n)) {
             write_settled(f->text_color, c);
           } else {
             write_settled(n.paint.fill, c);
           }
         });
       },
       [](const Node& n) {
         if (const auto* f = field(n)) return color_to_py(f->text_color.value);
         return color_to_py(n.paint.fill.value);
       }},
      {"stroke_color",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         Color c = parse_color(v, name);
         return edit([c](Node& n) { write_settled(n.paint.stroke_color, c); });
       },
       [](const Node& n) { return color_to_py(n.paint.stroke_color->value); }},
      {"stroke_width",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         double w = parse_non_negative(v, name);
         return edit([w](Node& n) { write_settled(n.paint.stroke_width, w); });
       },
       [](const Node& n) { return py_float(n.paint.stroke_width->value); }},
      {"opacity",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         double o = fraction(v, name);
         return edit([o](Node& n) { write_settled(n.paint.opacity, o); });
       },
       [](const Node& n) { return py_float(n.paint.opacity.value); }},
      {"corner_radius", {}, parse_radius_change, get_radius},
      {"shadows",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         engine_core::Shadows s = parse_shadows(v, name);
         return edit([s = std::move(s)](Node& n) { write_settled(n.paint.shadows, s); });
       },
       [](const Node& n) { return shadows_to_py(n.paint.shadows->value); }},
      {"data", KindTag::Path,
       [](PyObject* v, std::string_view name) -> Change { return parse_path_data(v, name); },
       [](const Node& n) { return get_path_data(n); }},
      {"view_box", KindTag::Path,
       [](PyObject* v, std::string_view name) -> Change { return parse_view_box(v, name); },
       [](const Node& n) { return get_view_box(n); }},
      {"trim_start", KindTag::Path,
       [](PyObject* v, std::string_view name) -> Change { return parse_trim(v, name, true); },
       [](const Node& n) { return get_trim(n, true); }},
      {"trim_end", KindTag::Path,
       [](PyObject* v, std::string_view name) -> Change { return parse_trim(v, name, false); },
       [](const Node& n) { return get_trim(n, false); }},
      {"placeholder", KindTag::TextInput,
       [](PyObject* v, std::string_view name) -> Change {
         if (!PyUnicode_Check(v)) invalid(name, "a str");
         std::string s = str_value(v);
         return edit([s](Node& n) {
           if (auto* f = field(n)) f->placeholder = s;
         });
       },
       [](const Node& n) { return py_str(field(n)->placeholder); }},
      {"placeholder_fill", KindTag::TextInput,
       [](PyObject* v, std::string_view name) -> Change {
         // None leaves this empty and the edit stores it so, which clears a color set before and
         // reads back as None. `caret_color`, `selection_fill` and `scrollbar_fill` follow the
         // same pattern.
         std::optional<Color> c;
         if (v != Py_None) c = parse_color(v, name);
         return edit([c](Node& n) {
           if (auto* f = field(n)) f->placeholder_fill = c;
         });
       },
       [](const Node& n) { return py_optional(field(n)->placeholder_fill, color_to_py); }},
      {"caret_color", KindTag::TextInput,
       [](PyObject* v, std::string_view name) -> Change {
         std::optional<Color> c;
         if (v != Py_None) c = parse_color(v, name);
         return edit([c](Node& n) {
           if (auto* f = field(n)) f->caret_color = c;
         });
       },
       [](const Node& n) { return py_optional(field(n)->caret_color, color_to_py); }},
      {"selection_fill", KindTag::TextInput,
       [](PyObject* v, std::string_view name) -> Change {
         std::optional<Color> c;
         if (v != Py_None) c = parse_color(v, name);
         return edit([c](Node& n) {
           if (auto* f = field(n)) f->selection_fill = c;
         });
       },
       [](const Node& n) { return py_optional(field(n)->selection_fill, color_to_py); }},
      {"obscured", KindTag::TextInput,
       [](PyObject* v, std::string_view name) -> Change {
         bool b = boolean(v, name);
         return edit([b](Node& n) {
           if (auto* f = field(n)) f->obscured = b;
         });
       },
       [](const Node& n) { return py_bool(field(n)->obscured); }},
      {"scrollbar_fill", KindTag::ScrollView,
       [](PyObject* v, std::string_view name) -> Change {
         std::optional<Color> c;
         if (v != Py_None) c = parse_color(v, name);
         return edit([c](Node& n) {
           if (auto* s = view(n)) s->scrollbar_fill = c;
         });
       },
       [](const Node& n) { return py_optional(view(n)->scrollbar_fill, color_to_py); }},
      {"scrollbar_width", KindTag::ScrollView,
       [](PyObject* v, std::string_view name) -> Change {
         double w = parse_non_negative(v, name);
         return edit([w](Node& n) {
           if (auto* s = view(n)) s->scrollbar_width = w;
         });
       },
       [](const Node& n) { return py_float(view(n)->scrollbar_width); }},
      {"palette", KindTag::Terminal,
       [](PyObject* v, std::string_view name) -> Change { return parse_palette(v, name); },
       [](const Node& n) { return get_palette(n); }},
      {"role",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         if (!PyUnicode_Check(v)) invalid(name, "a str");
         std::string s = str_value(v);
         auto it = std::find_if(kRoles.begin(), kRoles.end(),
                                [&](const RoleName& r) { return r.name == s; });
         // The message lists the accepted names, built from the table that was just searched.
         if (it == kRoles.end()) invalid(name, roles_text());
         engine_core::AccessRole role = it->role;
         return edit([role](Node& n) { n.access.edit().role = role; });
       },
       [](const Node& n) {
         for (const RoleName& r : kRoles) {
           if (r.role == n.access->role) return py_str(r.name);
         }
         // A role number that isn't in the table has no name to give, so it reads as None.
         return none();
       }},
      {"label",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         std::optional<std::string> s;
         if (v != Py_None) {
           if (!PyUnicode_Check(v)) invalid(name, "a str or None");
           s = str_value(v);
         }
         return edit([s](Node& n) { n.access.edit().label = s; });
       },
       [](const Node& n) { return py_optional(n.access->label, py_str); }},
      {"value",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         engine_core::AccessValue value;
         constexpr std::string_view text = "a str, a number, or None";
         if (v == Py_None) {
           value = engine_core::AccessValueNone{};
         } else if (is_bool(v)) {
           // This branch has to come before the numeric one, as `to_f64` would quietly turn True
           // into 1.0.
           invalid(name, text);
         } else if (PyUnicode_Check(v)) {
           value = str_value(v);
         } else if (auto d = to_f64(v)) {
           value = *d;
         } else {
           invalid(name, text);
         }
         return edit([value](Node& n) { n.access.edit().value = value; });
       },
       [](const Node& n) {
         // The stored type decides the type read back: an int passed to `set` was kept as a double
         // and returns as a float.
         if (const auto* d = std::get_if<double>(&n.access->value)) return py_float(*d);
         if (const auto* s = std::get_if<std::string>(&n.access->value)) return py_str(*s);
         return none();
       }},
      {"value_min",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         auto d = optional_f64(v, name);
         return edit([d](Node& n) { n.access.edit().value_min = d; });
       },
       [](const Node& n) { return py_optional(n.access->value_min, py_float); }},
      {"value_max",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         auto d = optional_f64(v, name);
         return edit([d](Node& n) { n.access.edit().value_max = d; });
       },
       [](const Node& n) { return py_optional(n.access->value_max, py_float); }},
      {"value_step",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         auto d = optional_f64(v, name);
         return edit([d](Node& n) { n.access.edit().value_step = d; });
       },
       [](const Node& n) { return py_optional(n.access->value_step, py_float); }},
      {"checked",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         auto b = optional_bool(v, name);
         return edit([b](Node& n) { n.access.edit().checked = b; });
       },
       [](const Node& n) { return py_optional(n.access->checked, py_bool); }},
      {"selected",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         auto b = optional_bool(v, name);
         return edit([b](Node& n) { n.access.edit().selected = b; });
       },
       [](const Node& n) { return py_optional(n.access->selected, py_bool); }},
      {"expanded",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         auto b = optional_bool(v, name);
         return edit([b](Node& n) { n.access.edit().expanded = b; });
       },
       [](const Node& n) { return py_optional(n.access->expanded, py_bool); }},
      {"disabled",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         bool b = boolean(v, name);
         return edit([b](Node& n) { n.access.edit().disabled = b; });
       },
       [](const Node& n) { return py_bool(n.access->disabled); }},
      {"level",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         std::optional<std::size_t> level;
         if (v != Py_None) {
           auto i = to_index(v);
           // Levels count from 1. A negative int is refused by `to_index` itself, so zero is the
           // one value left to exclude here.
           if (!i || *i == 0) invalid(name, "a positive int or None");
           level = static_cast<std::size_t>(*i);
         }
         return edit([level](Node& n) { n.access.edit().level = level; });
       },
       [](const Node& n) {
         return py_optional(n.access->level,
                            [](std::size_t l) { return check(PyLong_FromUnsignedLongLong(l)); });
       }},
      {"live",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         std::optional<engine_core::LiveSetting> live;
         if (v != Py_None) {
           if (!PyUnicode_Check(v)) invalid(name, "a str or None");
           std::string s = str_value(v);
           auto it = std::find(kLive.begin(), kLive.end(), s);
           if (it == kLive.end()) invalid(name, one_of({"off", "polite", "assertive"}));
           live = static_cast<engine_core::LiveSetting>(it - kLive.begin());
         }
         return edit([live](Node& n) { n.access.edit().live = live; });
       },
       [](const Node& n) {
         return py_optional(n.access->live, [](engine_core::LiveSetting l) {
           return py_str(kLive[static_cast<std::size_t>(l)]);
         });
       }},
      {"a11y_hidden",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         bool b = boolean(v, name);
         return edit([b](Node& n) { n.access.edit().hidden = b; });
       },
       [](const Node& n) { return py_bool(n.access->hidden); }},
      {"focusable",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         bool b = boolean(v, name);
         // Writes the flag, whereas the getter asks `is_focusable()`, so the value read is the
         // node's answer and not necessarily the flag set here.
         return edit([b](Node& n) { n.access.edit().focusable = b; });
       },
       [](const Node& n) { return py_bool(n.access->is_focusable()); }},
      {"tab_index",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         int32_t i = parse_i32(v, name, true);
         return edit([i](Node& n) { n.access.edit().tab_index = i; });
       },
       [](const Node& n) { return check(PyLong_FromLong(n.access->tab_index)); }},
      {"cursor",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         std::optional<engine_core::Cursor> cursor;
         if (v != Py_None) {
           if (!PyUnicode_Check(v)) invalid(name, "a str or None");
           cursor = engine_core::cursor_from_name(str_value(v));
           // An unknown name comes back as an empty optional, the same state None leaves behind,
           // so the test sits inside the branch for strings.
           if (!cursor) invalid(name, cursors_text());
         }
         return edit([cursor](Node& n) { n.cursor = cursor; });
       },
       [](const Node& n) {
         return py_optional(
             n.cursor, [](engine_core::Cursor c) { return py_str(engine_core::cursor_name(c)); });
       }},
      {"hit_testable",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         bool b = boolean(v, name);
         return edit([b](Node& n) { n.hit_testable = b; });
       },
       [](const Node& n) { return py_bool(n.hit_testable); }},
      {"window_region",
       {},
       [](PyObject* v, std::string_view name) -> Change {
         using engine_core::WindowRegion;
         // Python None and the string "none" differ here: the first stores Unset and the second
         // the explicit None region. The getter keeps them apart too, returning None for Unset and
         // "none" for the other.
         WindowRegion region = WindowRegion::Unset;
         if (v != Py_None) {
           // A value that isn't a str ends in the same refusal as an unknown word, which saves a
           // second error branch.
           std::string s = PyUnicode_Check(v) ? str_value(v) : std::string();
           if (s == "drag") {
             region = WindowRegion::Drag;
           } else if (s == "none") {
             region = WindowRegion::None;
           } else {
             invalid(name, "\"drag\", \"none\", or None");
           }
         }
         return edit([region](Node& n) { n.window_region = region; });
       },
       [](const Node& n) {
         switch (n.window_region) {
           case engine_core::WindowRegion::Drag:
             return py_str("drag");
           case engine_core::WindowRegion::None:
             return py_str("none");
           default:
             return none();
         }
       }},
      // Read and written with the window at hand: see `parse_shader` and `node_get`.
      {"shader", {}, nullptr, nullptr},
  }};
  return props;
}

// Has a case for each kind that appears in `common_props`. When a property is bound to a further
// kind, add that kind here, or the error will say no more than "applies only to a node".
constexpr std::string_view kindPhrase(KindTag kind) {
  switch (kind) {
    case KindTag::Terminal:
      return "a terminal";
    case KindTag::Path:
      return "a path";
    case KindTag::TextInput:
      return "a text_input";
    case KindTag::ScrollView:
      return "a scroll_view";
    default:
      return "a";
  }
}

const CommonProp* find_common(std::string_view name) {
  // The name index is built once, on the first lookup, from a table that doesn't change
  // afterwards.
  static const NameIndex<CommonProp> kIndex(common_props(),
                                            [](const CommonProp& p) { return p.name; });
  return kIndex.find(name);
}

struct CallbackName {
  std::string_view name;
  HandlerKey key;
  KindTag kind;
};

// Ties each callback property to the key it is stored under and the one kind that may set it.
// `parse_all` enforces the kind; `node_get` uses the name and key alone, so reading one on another
// kind of node doesn't raise.
constexpr std::array<CallbackName, 3> kCallbacks{{
    {"draw", kDrawCallback, KindTag::Canvas},
    {"materialize", kMaterializeCallback, KindTag::VirtualList},
    {"size_hint", kSizeHintCallback, KindTag::VirtualList},
}};

std::string unknown_settable(std::string_view name) {
  // Built only once a name has been refused, so the cost of joining all the tables doesn't fall on
  // normal calls.
  std::string out = "unknown node property " + quoted(name) + " -- settable: ";
  bool first = true;
  auto add = [&](std::string_view n) {
    if (!first) out += ", ";
    first = false;
    out += n;
  };
  for (std::string_view n : layout_prop_names()) add(n);
  for (const CommonProp& p : common_props()) add(p.name);
  for (std::string_view n : kind_prop_names()) add(n);
  for (const CallbackName& c : kCallbacks) add(c.name);
  return out;
}

// Where a keyword goes, found with one lookup: every keyword of every `create` and `set` is
// routed, and most names are in one table only. The fields are tried in this order.
struct Route {
  // Says only that some kind knows the name. `parse_kind_prop` may still decline it for the node
  // at hand, and `parse_all` then goes on to the fields below.
  bool kind = false;
  const CallbackName* callback = nullptr;
  // Has to be tried before `common`: "shader" also has a common row, but with null functions, and
  // calling its `parse` would crash.
  bool shader = false;
  const LayoutProp* layout = nullptr;
  const CommonProp* common = nullptr;
};

struct NamedRoute {
  std::string_view name;
  Route route;
};

const std::vector<NamedRoute>& all_routes() {
  static const std::vector<NamedRoute> routes = [] {
    std::vector<NamedRoute> out;
    auto add = [&](std::string_view name) {
      // A name may stand in several tables. The first `add` already looks it up in all of them, so
      // a repeat would bring nothing new and is skipped.
      if (std::any_of(out.begin(), out.end(),
                      [&](const NamedRoute& r) { return r.name == name; })) {
        return;
      }
      const auto* cb = std::find_if(kCallbacks.begin(), kCallbacks.end(),
                                    [&](const CallbackName& c) { return c.name == name; });
      auto kinds = kind_prop_names();
      // The values fill Route by position, so their order must follow its fields: kind, callback,
      // shader, layout, common.
      out.push_back({name,
                     {std::find(kinds.begin(), kinds.end(), name) != kinds.end(),
                      cb == kCallbacks.end() ? nullptr : cb, name == "shader",
                      find_layout_prop(name), find_common(name)}});
    };
    for (std::string_view n : kind_prop_names()) add(n);
    for (const CallbackName& c : kCallbacks) add(c.name);
    add("shader");
    for (std::string_view n : layout_prop_names()) add(n);
    for (const CommonProp& p : common_props()) add(p.name);
    return out;
  }();
  return routes;
}

// The routes and their index are static and fixed once built, so callers may keep the pointer.
// Null means that no table has the name.
const Route* find_route(std::string_view name) {
  static const NameIndex<NamedRoute> kIndex(all_routes(),
                                            [](const NamedRoute& r) { return r.name; });
  const NamedRoute* found = kIndex.find(name);
  return found ? &found->route : nullptr;
}

// A str's text, borrowed from the str.
std::string_view str_view(PyObject* value) {
  // Python caches this UTF-8 text inside the str, so the view is good for as long as the str lives
  // and nothing is copied. `str_value` is the one to use for text that must outlive the object.
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(value, &size);
  if (!s) throw PyErrorSet{};
  return {s, static_cast<std::size_t>(size)};
}

bool is_apply_last(const Change& c) {
  const auto* k = std::get_if<KindEdit>(&c);
  return k && k->apply_last;
}

Change parse_shader(PyObject* value, const Shared<engine_core::Tree>& tree) {
  // An empty ShaderChange takes the shader off the node. That a new shader doesn't lead back to
  // the node is checked later in `node_set`, since this function isn't told which node it works
  // for.
  if (value == Py_None) return ShaderChange{};
  if (!is_shader(value)) invalid("shader", "a vyr.Shader or None");
  if (!shader_inputs_in(value, tree)) {
    raise(PyExc_ValueError,
          "node property `shader`: the shader's input nodes belong to a different Window");
  }
  return ShaderChange{shader_compiled(value)};
}

}  // namespace

// Names and values run in parallel, so the index of the name finds the value. Returns null both
// for a keyword that wasn't passed and for one set aside. The pointer carries no reference of its
// own.
PyObject* Keywords::get(const char* name) const {
  for (Py_ssize_t i = 0; i < size(); ++i) {
    if (!is_aside(i) && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names_, i), name) == 0) {
      return values_[i];
    }
  }
  return nullptr;
}

void Keywords::set_aside(const char* name) {
  for (Py_ssize_t i = 0; i < size(); ++i) {
    if (!is_aside(i) && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names_, i), name) == 0) {
      // Keeps the position and not the name, because `is_aside` is asked by position. From here on
      // `get` no longer finds the keyword.
      aside_.push_back(i);
    }
  }
}

bool Keywords::is_aside(Py_ssize_t i) const {
  return !aside_.empty() && std::find(aside_.begin(), aside_.end(), i) != aside_.end();
}

// Turns all keywords into Changes and writes nothing. The first bad one raises and the Changes
// made so far are discarded, which is how `set` manages to change everything or nothing.
std::vector<Change> parse_all(const Keywords& props, const engine_core::Kind& node_kind,
                              const Shared<engine_core::Tree>& tree) {
  KindTag kind = engine_core::kind_tag(node_kind);
  std::vector<Change> changes;
  if (props.empty()) return changes;
  changes.reserve(static_cast<std::size_t>(props.size()));
  props.for_each([&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
    std::string_view name = str_view(key);
    const Route* route = find_route(name);
    if (!route) raise(PyExc_ValueError, unknown_settable(name));
    if (route->kind) {
      // Gets the full keyword set besides its own value, so one property can depend on another in
      // the same call. An empty result isn't an error: the name may still match one of the tables
      // below.
      if (auto k = parse_kind_prop(name, value, node_kind, props)) {
        changes.push_back(std::move(*k));
        return;
      }
    }
    if (const CallbackName* cb = route->callback) {
      if (kind != cb->kind) {
        raise(PyExc_ValueError, "node property `" + std::string(name) + "` applies only to a " +
                                    std::string(engine_core::kind_name(cb->kind)) + " node");
      }
      if (!PyCallable_Check(value)) invalid(name, "a callable");
      changes.push_back(CallbackChange{cb->key, PyRef::borrow(value)});
      return;
    }
    if (route->shader) {
      changes.push_back(parse_shader(value, tree));
      return;
    }
    if (route->layout) {
      changes.push_back(parse_layout_prop(*route->layout, value));
      return;
    }
    if (const CommonProp* p = route->common) {
      // The value is parsed before the kind is compared, so a bad value on the wrong kind of node
      // is reported as a bad value. A good one is then refused for the kind.
      Change c = p->parse(value, name);
      if (p->kind && *p->kind != kind) wrong_kind(name, kindPhrase(*p->kind));
      changes.push_back(std::move(c));
      return;
    }
    raise(PyExc_ValueError, unknown_settable(name));
  });
  if (std::any_of(changes.begin(), changes.end(), is_apply_last)) {
    // Moves the edits marked `apply_last` behind the others. The sort must be stable, so that both
    // groups keep the order of the keywords: with B marked, A, B, C becomes A, C, B.
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
      return !is_apply_last(a) && is_apply_last(b);
    });
  }
  return changes;
}

// Given the completion handles from before and after a change, forgets the callbacks of those that
// are gone. A handle still in `now` keeps its callback, and one without a registered callback is
// passed over.
void drop_abandoned_completions(const Shared<CompletionRegistry>& registry,
                                const std::vector<engine_core::CompletionHandle>& before,
                                const std::vector<engine_core::CompletionHandle>& now) {
  if (before.empty()) return;
  // Declared outside the block so that the callables are let go after the registry borrow has
  // ended. Dropping a last reference can run Python code, which could come back and need the
  // registry.
  std::vector<PyRef> dropped;
  {
    auto reg = registry->borrow_mut();
    for (engine_core::CompletionHandle h : before) {
      if (std::find(now.begin(), now.end(), h) != now.end()) continue;
      auto it = reg->callbacks.find(h);
      if (it == reg->callbacks.end()) continue;
      dropped.push_back(std::move(it->second));
      reg->callbacks.erase(it);
    }
  }
}

// Applies checked changes in stages: the node and its style under one tree borrow, then
// completions, then handlers, and last the released rows. Each stage ends its borrow before the
// next begins, and Python objects are released outside them.
void apply_changes(NodeState& state, std::vector<Change> changes) {
  std::vector<CallbackChange> callbacks;
  std::vector<engine_core::NodeId> released;
  std::vector<engine_core::CompletionHandle> running_before, running_after;
  {
    auto tree = state.tree->borrow_mut();
    Node* node = tree->get_mut(state.id);
    // A node that no longer exists is no error here; the changes, callbacks included, are dropped.
    if (!node) return;
    // Taken before the first edit, because edits stop animations and the handles of those would
    // then be gone from the node.
    running_before = completion_handles(*node);
    std::optional<engine_core::layout::Style> style;
    auto working_style = [&]() -> engine_core::layout::Style& {
      // The style is copied on first use and edited as a copy, so several layout keywords lead to
      // a single `set_layout_style`. A call that touches no layout leaves `style` empty and skips
      // that write.
      if (!style) style = *tree->layout_style(state.id);
      return *style;
    };
    bool resize = false;
    bool release = false;
    for (Change& change : changes) {
      std::visit(
          [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, NodeEdit>) {
              c.run(*node);
            } else if constexpr (std::is_same_v<C, LayoutEdit>) {
              c.run(working_style());
            } else if constexpr (std::is_same_v<C, KindEdit>) {
              c.run(*node);
              // The flags are gathered over all edits and acted on once after the loop, so two
              // edits asking for a resize cause one.
              resize |= c.terminal_resize;
              release |= c.release_rows;
            } else if constexpr (std::is_same_v<C, CallbackChange>) {
              if (c.key == kSizeHintCallback) {
                if (auto* list = kind_if<engine_core::VirtualListState>(&node->kind)) {
                  // A size hint callback changes how the list gets its extents, so the offsets
                  // worked out under the former mode are cleared.
                  list->extent_mode = engine_core::ExtentMode::SizeHint;
                  list->resolved_offsets.clear();
                }
              }
              // Rows made with the former callback are given up, so that a new `materialize` or
              // `size_hint` takes effect on rows already present.
              if (c.key == kSizeHintCallback || c.key == kMaterializeCallback) release = true;
              callbacks.push_back(std::move(c));
            } else if constexpr (std::is_same_v<C, ShaderChange>) {
              tree->set_shader(state.id, std::move(c.shader));
            } else if constexpr (std::is_same_v<C, VisibleChange>) {
              node->visible = c.visible;
              // Visibility lives in two places, the node's flag and the style's `display`, and
              // both are written here. Showing a node sets Flex.
              working_style().display = c.visible ? engine_core::layout::Display::Flex
                                                  : engine_core::layout::Display::None;
            }
          },
          change);
    }
    // Runs after all edits, so it sees their final values, and before the style is written back,
    // as it works on the same copy. Asking for the copy also creates it, so the write below
    // happens even without a layout keyword.
    if (resize) apply_terminal_resize(*node, working_style());
    if (style) tree->set_layout_style(state.id, *style);
    if (release) released = release_all_rows(*tree, state.id);
    // Only animations that ran before can have been abandoned.
    if (!running_before.empty()) running_after = completion_handles(*tree->get(state.id));
  }
  drop_abandoned_completions(state.completions(), running_before, running_after);
  if (!callbacks.empty()) {
    // Holds the old callables until the handler map's borrow has ended, for the same reason as
    // `dropped` above: freeing one may run Python code.
    std::vector<PyRef> replaced;
    {
      auto map = state.handlers()->borrow_mut();
      for (CallbackChange& c : callbacks) {
        // The lookup adds an entry if the node had no such handler; the callable moved out of a
        // new entry is then simply empty.
        Handler& h = (*map)[HandlerMapKey{state.id, c.key}];
        replaced.push_back(std::move(h.callable));
        h = Handler{std::move(c.callable), false};
      }
    }
  }
  for (engine_core::NodeId row : released) {
    // Works on the tree and the handlers itself, so it has to wait until the borrows above have
    // ended.
    node_handles::collect(state.tree, state.handlers(), row);
  }
}

namespace {

PyObject* node_set(PyObject* self, CallArgs call) {
  if (call.nargs > 0) raise(PyExc_TypeError, "set() takes no positional arguments");
  NodeState& st = node_state(self);
  Keywords props(call);
  std::vector<Change> changes;
  {
    // This borrow covers the checks only. It must end before `apply_changes`, which borrows the
    // same tree for writing.
    auto tree = st.tree->borrow();
    const Node* n = tree->get(st.id);
    if (!n) throw EngineError{NodeDestroyed{}};
    changes = parse_all(props, n->kind, st.tree);
    for (const Change& c : changes) {
      const auto* sc = std::get_if<ShaderChange>(&c);
      // Checked before anything is applied, so a shader that would read itself is refused with the
      // node unchanged. An empty shader, from None, can't form a cycle and is skipped.
      if (sc && sc->shader && tree->shader_cycle(st.id, *sc->shader)) {
        raise(PyExc_ValueError,
              "node property `shader`: the shader would read itself -- through its inputs it "
              "depends on this node's own shader");
      }
    }
  }
  // Has to be worked out now, as the changes are moved away in the next step. The redraw comes
  // after that step so that it finds the new callback in place.
  bool has_draw = std::any_of(changes.begin(), changes.end(), [](const Change& c) {
    const auto* cb = std::get_if<CallbackChange>(&c);
    return cb && cb->key == kDrawCallback;
  });
  apply_changes(node_state(self), std::move(changes));
  if (has_draw) redraw_canvas(node_state(self));
  // The layout pass clamps a new offset, so it reads back clamped at once.
  if (props.get("scroll_offset") && !node_state(self).is_gone()) {
    // Called for its effect; the box itself isn't needed.
    node_state(self).layout_box();
  }
  // Comes last, so that the offset has already been clamped when scroll changes are reported.
  fire_scroll_changes(node_state(self).handles());
  return none().release();
}

PyRef layer_placement(NodeState& st) {
  auto tree = st.tree->borrow();
  const engine_core::OverlayMeta* meta = tree->overlay_meta(st.id);
  // None covers both a node that isn't an overlay and an overlay for which no side has been chosen
  // yet.
  if (!meta || !meta->chosen_side) return none();
  // The order is that of the `chosen_side` enum, whose number is the index: 0 reads as "below" and
  // 3 as "end".
  constexpr std::array<std::string_view, 4> kSides{"below", "above", "start", "end"};
  return py_str(kSides[static_cast<std::size_t>(*meta->chosen_side)]);
}

// The current value of an animatable property, or its target while an animation runs on it
// when `target` is set; nothing when the name is not animatable.
template <typename T>
const T& pick(const engine_core::Animated<T>& a, bool target) {
  return target ? a.target() : a.value;
}

// Serves `get` with `target` false and `get_target` with it true. An empty optional means the name
// isn't animatable: `get` then tries its other tables, and `get_target` raises. `stop_property`
// has to know the same names, so extend both together.
std::optional<PyRef> animatable_to_py(const Node& n, std::string_view name, bool target) {
  const auto& p = n.paint;
  if (name == "fill") {
    if (const auto* f = field(n)) return color_to_py(pick(f->text_color, target));
    return color_to_py(pick(p.fill, target));
  }
  if (name == "stroke_color") return color_to_py(pick(*p.stroke_color, target));
  if (name == "stroke_width") return py_float(pick(*p.stroke_width, target));
  if (name == "opacity") return py_float(pick(p.opacity, target));
  if (name == "scale") return py_float(pick(p.scale, target));
  if (name == "translate_x") return py_float(pick(*p.translate_x, target));
  if (name == "translate_y") return py_float(pick(*p.translate_y, target));
  if (name == "rotation_deg") return py_float(pick(*p.rotation_deg, target));
  if (name == "corner_radius") {
    if (p.corner_radii) {
      const auto& r = pick(*p.corner_radii, target);
      return check(Py_BuildValue("(dddd)", r.top_left, r.top_right, r.bottom_right, r.bottom_left));
    }
    return py_float(pick(p.corner_radius, target));
  }
  if (name == "shadows") return shadows_to_py(pick(*p.shadows, target));
  if (name == "data" || name == "trim_start" || name == "trim_end") {
    const auto* path = path_state(n);
    // Raises instead of returning empty. Since `node_get` asks here first, reading `data` or a
    // trim on another kind of node is refused at this point.
    if (!path) wrong_kind(name, "a path");
    if (name == "data") return py_str(pick(path->data, target).to_svg());
    return py_float(pick(name == "trim_start" ? path->trim_start : path->trim_end, target));
  }
  if (name == "scroll_offset") {
    const auto* v = view(n);
    if (!v) wrong_kind(name, "a scroll_view");
    return py_float(pick(v->scroll_offset, target));
  }
  return std::nullopt;
}

[[noreturn]] void not_animatable(std::string_view name) {
  raise(PyExc_ValueError, "node property " + quoted(name) + " isn't animatable");
}

PyObject* node_get_target(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("get_target", call, {"name"}, 1, a);
  std::string name = to_string(a[0], "name");
  NodeState& st = node_state(self);
  auto tree = st.tree->borrow();
  const Node* n = tree->get(st.id);
  if (!n) raise(PyExc_ValueError, "this node has been removed from its window");
  // With `target` true a settled property gives its plain value, so callers needn't know whether
  // an animation is running.
  auto value = animatable_to_py(*n, name, true);
  if (!value) not_animatable(name);
  return value->release();
}

void stop_property(NodeState& st, const std::string& name,
                   std::vector<engine_core::CompletionHandle>& before,
                   std::vector<engine_core::CompletionHandle>& after);

PyObject* node_stop_animation(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("stop_animation", call, {"name"}, 1, a);
  std::string name = to_string(a[0], "name");
  NodeState& st = node_state(self);
  std::vector<engine_core::CompletionHandle> before, after;
  // The writing borrow of the tree lives inside this helper and has ended when it returns, so the
  // callbacks are dropped without holding the tree.
  stop_property(st, name, before, after);
  drop_abandoned_completions(st.completions(), before, after);
  return none().release();
}

void stop_property(NodeState& st, const std::string& name,
                   std::vector<engine_core::CompletionHandle>& before,
                   std::vector<engine_core::CompletionHandle>& after) {
  auto tree = st.tree->borrow_mut();
  Node* n = tree->get_mut(st.id);
  if (!n) raise(PyExc_ValueError, "this node has been removed from its window");
  before = completion_handles(*n);
  auto& p = n->paint;
  auto stop = [](auto& out_of_line) {
    // A value that isn't stored out of line has no animation to stop. The test keeps `edit()` from
    // creating storage just to stop nothing.
    if (out_of_line.present()) out_of_line.edit().stop();
  };
  if (name == "fill") {
    if (auto* f = field(*n)) {
      f->text_color.stop();
    } else {
      p.fill.stop();
    }
  } else if (name == "stroke_color") {
    stop(p.stroke_color);
  } else if (name == "stroke_width") {
    stop(p.stroke_width);
  } else if (name == "opacity") {
    p.opacity.stop();
  } else if (name == "scale") {
    p.scale.stop();
  } else if (name == "translate_x") {
    stop(p.translate_x);
  } else if (name == "translate_y") {
    stop(p.translate_y);
  } else if (name == "rotation_deg") {
    stop(p.rotation_deg);
  } else if (name == "shadows") {
    stop(p.shadows);
  } else if (name == "corner_radius") {
    p.corner_radius.stop();
    // Both forms are stopped, since either may have been animated, whichever one `get` reads at
    // the moment.
    if (p.corner_radii) p.corner_radii->stop();
  } else if (name == "data" || name == "trim_start" || name == "trim_end") {
    auto* path = path_state(*n);
    if (!path) wrong_kind(name, "a path");
    (name == "data" ? (void)path->data.stop()
                    : (void)(name == "trim_start" ? path->trim_start : path->trim_end).stop());
  } else if (name == "scroll_offset") {
    auto* v = view(*n);
    if (!v) wrong_kind(name, "a scroll_view");
    v->scroll_offset.stop();
  } else {
    not_animatable(name);
  }
  // Must be read after the stop: the handles missing here but present in `before` are those whose
  // callbacks the caller forgets.
  after = completion_handles(*n);
}

PyObject* node_get(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("get", call, {"name"}, 1, a);
  std::string name = to_string(a[0], "name");
  NodeState& st = node_state(self);
  constexpr std::array<std::string_view, 4> kBox{"layout_x", "layout_y", "layout_width",
                                                 "layout_height"};
  auto box_field = std::find(kBox.begin(), kBox.end(), name);
  if (box_field != kBox.end() || name == "layer_placement") {
    if (st.is_gone()) raise(PyExc_ValueError, "this node has been removed from its window");
    // Asked for before any borrow is taken in this function, as `layout_box` works on the tree
    // itself. `layer_placement` needs this call too, even though it ignores the box, so that the
    // chosen side is current.
    std::array<double, 4> box = st.layout_box();
    // The position in `kBox` is the position in the box: "layout_width" is 2, the third number.
    if (box_field != kBox.end()) return py_float(box[box_field - kBox.begin()]).release();
    return layer_placement(node_state(self)).release();
  }
  if (name == "shader") {
    // Copied out of the node so that the tree borrow has ended before the Python wrapper is made;
    // the shared pointer keeps the shader alive in between.
    std::shared_ptr<engine_core::Shader> shader;
    {
      auto tree = st.tree->borrow();
      const Node* n = tree->get(st.id);
      if (!n) raise(PyExc_ValueError, "this node has been removed from its window");
      shader = n->shader;
    }
    return shader ? shader_wrap(std::move(shader), st.handles()).release() : none().release();
  }
  auto tree = st.tree->borrow();
  const Node* n = tree->get(st.id);
  if (!n) raise(PyExc_ValueError, "this node has been removed from its window");
  // The tables are tried in a fixed order and the first that knows the name answers. A name that
  // is animatable and also has a common row, such as `opacity`, is read here.
  if (auto v = animatable_to_py(*n, name, false)) return v->release();
  if (auto v = read_layout(name, *tree->layout_style(st.id))) return v->release();
  if (auto v = read_kind_prop(name, *n)) return v->release();
  if (const CommonProp* p = find_common(name)) {
    // The getter below uses the kind's state without a test, so leaving this check out would mean
    // a null pointer on the wrong kind of node.
    if (p->kind && engine_core::kind_tag(n->kind) != *p->kind) {
      wrong_kind(name, kindPhrase(*p->kind));
    }
    return p->get(*n).release();
  }
  if (name == "kind")
    return py_str(engine_core::kind_name(engine_core::kind_tag(n->kind))).release();

  if (name == "focused") return py_bool(tree->focused == st.id).release();
  for (const CallbackName& c : kCallbacks) {
    if (c.name != name) continue;
    auto map = st.handlers()->borrow();
    auto it = map->find(HandlerMapKey{st.id, c.key});
    // With no callback set the answer is None, and this includes nodes of a kind that can't have
    // one.
    PyRef callable = it == map->end() ? none() : PyRef(it->second.callable);
    return callable.release();
  }
  raise(PyExc_ValueError,
        "unknown node property " + quoted(name) +
            " -- `get` reads any property `set` takes, plus kind, focused, layer_placement, "
            "layout_x, layout_y, layout_width, and layout_height");
}

// In each docstring CPython splits off the part before the `--` line as the method's signature for
// `inspect` and `help`. It recognizes that part by its exact form, with the method's name first
// and the blank line after the dashes.
const RegisterMethods kNodePropsTable(
    ClassId::Node,
    MethodTable{
        .methods = {method_fast("set", fastcall<node_set>,
                                "set($self, **props)\n--\n\nSets node properties; checks "
                                "them all first and changes nothing when one is bad."),
                    method_fast("get", fastcall<node_get>,
                                "get($self, name)\n--\n\nReads one node property."),
                    method_fast("get_target", fastcall<node_get_target>,
                                "get_target($self, name)\n--\n\nWhere a running animation of "
                                "the property is heading, else its value."),
                    method_fast("stop_animation", fastcall<node_stop_animation>,
                                "stop_animation($self, name)\n--\n\nStops the property's "
                                "animation where it stands.")},
    });

}  // namespace

}  // namespace engine_py
