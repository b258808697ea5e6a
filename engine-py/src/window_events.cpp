// Window methods that drive the window: advance (and, with later pieces, create, get, set,
// on, off, close, simulate and the rest).
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "engine-platform/src/event_loop.h"
#include "engine-platform/src/keys.h"
#include "engine-py/src/clock.h"
#include "engine-py/src/dispatch.h"
#include "engine-py/src/event.h"
#include "engine-py/src/listeners.h"
#include "engine-py/src/node.h"
#include "engine-py/src/node_callbacks.h"
#include "engine-py/src/node_handles.h"
#include "engine-py/src/node_props.h"
#include "engine-py/src/terminal.h"
#include "engine-py/src/window.h"
#include "engine-render/src/text_measure.h"

namespace engine_py {

namespace {

// Lays the tree out from the root at the window's size.
void layout_window(WindowHandles& h) {
  using engine_core::layout::AvailableSpace;
  if (!h.tree->borrow()->contains(h.root)) return;
  float width = static_cast<float>(*h.width->borrow());
  float height = static_cast<float>(*h.height->borrow());
  layout_with_callbacks(h.tree, h.root,
                        {AvailableSpace::definite(width), AvailableSpace::definite(height)},
                        h.handlers);
}

struct KindSpec {
  std::string_view name;
  engine_core::KindTag tag;
  std::vector<const char*> required;
};

const std::array<KindSpec, 9> kCreatable{{
    {"box", engine_core::KindTag::Box, {}},
    {"text", engine_core::KindTag::Text, {"text"}},
    {"text_input", engine_core::KindTag::TextInput, {}},
    {"image", engine_core::KindTag::Image, {"rgba", "pixel_width", "pixel_height"}},
    {"path", engine_core::KindTag::Path, {"data"}},
    {"canvas", engine_core::KindTag::Canvas, {"draw"}},
    {"scroll_view", engine_core::KindTag::ScrollView, {}},
    {"virtual_list", engine_core::KindTag::VirtualList, {"item_count", "materialize"}},
    {"terminal", engine_core::KindTag::Terminal, {"shell", "cols", "rows"}},
}};

constexpr float kDefaultFontSize = 16;
constexpr float kDefaultFontWeight = 400;
constexpr const char* kDefaultFontFamily = "Roboto";
constexpr const char* kTerminalFontFamily = "Hack Nerd Font Mono";
constexpr float kTerminalFontSize = 14;
constexpr engine_core::AccessRole kTextboxRole = 17;

// A u16 of at least 1, anything else counting as 1.
uint16_t lenient_grid_size(const Keywords& props, const char* key) {
  PyObject* v = props.get(key);
  if (!v || !PyLong_Check(v)) return 1;
  int overflow = 0;
  long n = PyLong_AsLongAndOverflow(v, &overflow);
  if (overflow || n < 1 || n > 65535) return 1;
  return static_cast<uint16_t>(n);
}

engine_core::NodeKind initial_kind(engine_core::KindTag tag, const Keywords& props) {
  using K = engine_core::KindTag;
  switch (tag) {
    case K::Text: {
      engine_core::TextContent t;
      t.font_family = kDefaultFontFamily;
      t.font_size = kDefaultFontSize;
      t.font_weight = kDefaultFontWeight;
      return t;
    }
    case K::TextInput: {
      auto f = engine_core::TextFieldState::make("", kDefaultFontFamily, kDefaultFontWeight,
                                                 kDefaultFontSize);
      f.text_color = engine_core::Animated<engine_core::Color>({0, 0, 0, 1});
      return f;
    }
    case K::Image:
      return engine_core::ImageState::blank();
    case K::Path:
      return engine_core::PathState{};
    case K::Canvas:
      return engine_core::CanvasContent{};
    case K::ScrollView:
      return engine_core::ScrollViewState{};
    case K::VirtualList:
      return engine_core::VirtualListState{};
    case K::Terminal:
      return engine_core::TerminalState::make(lenient_grid_size(props, "cols"),
                                              lenient_grid_size(props, "rows"), kTerminalFontFamily,
                                              kTerminalFontSize);
    default:
      return engine_core::BoxKind{};
  }
}

PyObject* window_create(PyObject* self, CallArgs call) {
  if (call.nargs < 1) raise(PyExc_TypeError, "create() missing required argument 'kind' (pos 1)");
  if (call.nargs > 1) raise(PyExc_TypeError, "create() takes 1 positional argument");
  PyObject* kind_arg = call.args[0];
  if (!PyUnicode_Check(kind_arg)) {
    raise(PyExc_TypeError,
          "argument 'kind': '" + type_name(kind_arg) + "' object cannot be converted to 'str'");
  }
  std::string kind_name = to_string(kind_arg, "kind");
  Keywords props(call);
  auto spec = std::find_if(kCreatable.begin(), kCreatable.end(),
                           [&](const KindSpec& k) { return k.name == kind_name; });
  if (spec == kCreatable.end()) {
    raise(PyExc_ValueError,
          "unknown node kind " + quoted(kind_name) +
              " -- create builds: box, text, text_input, image, path, canvas, scroll_view, "
              "virtual_list, terminal");
  }
  for (const char* key : spec->required) {
    if (!props.get(key)) {
      raise(PyExc_ValueError, "create(" + quoted(kind_name) + ") needs `" + key + "`");
    }
  }
  using K = engine_core::KindTag;
  if (spec->tag == K::VirtualList) {
    bool extent = props.get("item_extent") != nullptr;
    bool hint = props.get("size_hint") != nullptr;
    if (extent == hint) {
      raise(PyExc_ValueError,
            "create(\"virtual_list\") needs exactly one of `item_extent` or `size_hint`");
    }
  }
  std::string shell;
  std::size_t scrollback = 1000;
  if (spec->tag == K::Terminal) {
    PyObject* shell_value = props.get("shell");
    if (!PyUnicode_Check(shell_value)) {
      raise(PyExc_ValueError, "create(\"terminal\"): `shell` must be a str");
    }
    shell = to_string(shell_value, "shell");
    if (PyObject* lines = props.get("scrollback_lines")) {
      auto n = is_bool(lines) ? std::nullopt : to_index(lines);
      if (!n) {
        raise(PyExc_ValueError,
              "create(\"terminal\"): `scrollback_lines` must be a non-negative int");
      }
      scrollback = static_cast<std::size_t>(*n);
    }
    props.set_aside("shell");
    props.set_aside("scrollback_lines");
  }
  engine_core::Kind initial = initial_kind(spec->tag, props);
  WindowUse use(self);
  WindowHandles& h = use.handles();
  std::vector<Change> changes = parse_all(props, initial, h.tree);
  std::shared_ptr<TerminalSession> session;
  if (spec->tag == K::Terminal) {
    const auto& grid = kind_get<engine_core::TerminalState>(initial);
    auto spawned = TerminalSession::spawn(shell, grid.cols, grid.rows, scrollback);
    if (auto* err = std::get_if<SpawnError>(&spawned)) {
      throw EngineError{TerminalSpawn{err->shell, err->error}};
    }
    session = std::make_shared<TerminalSession>(std::get<TerminalSession>(std::move(spawned)));
  }
  engine_core::NodeId id;
  {
    auto tree = h.tree->borrow_mut();
    id = tree->insert(std::move(initial), engine_core::layout::Style{}, default_paint());
    if (spec->tag == K::TextInput || spec->tag == K::Terminal) {
      engine_core::AccessNodeData access;
      access.role = kTextboxRole;
      tree->set_access(id, access.with_action(engine_core::AccessAction::Focus));
    }
    tree->detach_collectible(id);
  }
  PyRef node = node_from(id, h);
  if (session) {
    (*h.terminals->borrow_mut())[id] = session;
    auto tree = h.tree->borrow_mut();
    if (auto* term = kind_if<engine_core::TerminalState>(&tree->get_mut(id)->kind)) {
      term->session = std::move(session);
    }
  }
  apply_changes(node_state(node.get()), std::move(changes));
  if (spec->tag == K::ScrollView) {
    auto tree = h.tree->borrow_mut();
    if (auto* view = kind_if<engine_core::ScrollViewState>(&tree->get_mut(id)->kind)) {
      view->last_reported_offset = view->scroll_offset.value;
    }
  }
  if (spec->tag == K::Canvas) redraw_canvas(node_state(node.get()));
  return node.release();
}

PyObject* window_on(PyObject* self, CallArgs call) {
  std::array<PyObject*, 2> a;
  parse_args("on", call, {"event", "handler"}, 2, a);
  WindowEventType type = parse_window_event_type(to_string(a[0], "event"));
  bool flag = wants_event_payload(a[1]);
  WindowUse use(self);
  Handler replaced;
  {
    auto map = use.handles().window_listeners->borrow_mut();
    Handler& slot = (*map)[static_cast<uint8_t>(type)];
    replaced = std::move(slot);
    slot = Handler{PyRef::borrow(a[1]), flag};
  }
  return none().release();
}

PyObject* window_off(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("off", call, {"event"}, 1, a);
  WindowEventType type = parse_window_event_type(to_string(a[0], "event"));
  WindowUse use(self);
  std::optional<Handler> removed;
  {
    auto map = use.handles().window_listeners->borrow_mut();
    auto it = map->find(static_cast<uint8_t>(type));
    if (it != map->end()) {
      removed = std::move(it->second);
      map->erase(it);
    }
  }
  return none().release();
}

float f32_arg(PyObject* value, const char* name) {
  return static_cast<float>(number_arg(value, name));
}

std::optional<float> optional_f32_arg(PyObject* value, const char* name) {
  if (!value || value == Py_None) return std::nullopt;
  return f32_arg(value, name);
}

PyObject* window_measure_text(PyObject*, CallArgs call) {
  std::array<PyObject*, 11> a;
  parse_args("measure_text", call,
             {"text", "font_family", "font_size", "font_weight", "font_style", "letter_spacing",
              "line_height", "max_width", "wrap", "max_lines", "overflow"},
             1, a);
  std::string text = to_string(a[0], "text");
  std::string family = a[1] ? to_string(a[1], "font_family") : engine_render::kDefaultFamily;
  engine_render::MeasureTextArgs args;
  args.text = text;
  args.font_family = family;
  if (a[2]) args.font_size = f32_arg(a[2], "font_size");
  if (a[3]) args.font_weight = f32_arg(a[3], "font_weight");
  std::string style = a[4] ? to_string(a[4], "font_style") : "normal";
  args.font_style = style;
  if (a[5]) args.letter_spacing = f32_arg(a[5], "letter_spacing");
  args.line_height = optional_f32_arg(a[6], "line_height");
  args.max_width = optional_f32_arg(a[7], "max_width");
  std::string wrap = a[8] ? to_string(a[8], "wrap") : "word";
  args.wrap = wrap;
  if (a[9] && a[9] != Py_None) args.max_lines = static_cast<std::size_t>(to_u64(a[9], "max_lines"));
  std::string overflow = a[10] ? to_string(a[10], "overflow") : "clip";
  args.overflow = overflow;
  auto result = engine_render::measure_text(args);
  if (auto* err = std::get_if<engine_render::MeasureTextError>(&result)) {
    raise(PyExc_ValueError, err->message);
  }
  const auto& size = std::get<engine_render::TextSize>(result);
  return check(Py_BuildValue("(dd)", static_cast<double>(size.width),
                             static_cast<double>(size.height)))
      .release();
}

// The keyword fields of one simulate call; each is read at most once and leftovers are refused.
class Fields {
 public:
  Fields(std::string event, PyObject* const* values, PyObject* kwnames, Py_ssize_t nargs)
      : event_(std::move(event)) {
    Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::string key = to_string(PyTuple_GET_ITEM(kwnames, i), "field");
      if (key == "node" || key == "event") continue;
      fields_.emplace_back(std::move(key), values[nargs + i]);
    }
  }

  std::string quoted_event() const { return quoted(event_); }

  PyObject* take(std::string_view name) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
      if (it->first == name) {
        PyObject* v = it->second;
        fields_.erase(it);
        return v;
      }
    }
    return nullptr;
  }

  [[noreturn]] void must_be(std::string_view name, std::string_view what) const {
    raise(PyExc_ValueError, "simulate(" + quoted_event() + "): `" + std::string(name) +
                                "` must be " + std::string(what));
  }

  // Only finite numbers, since they become event fields and window points; `resize` checks its
  // own sizes with its own message.
  std::optional<double> f64(std::string_view name, bool finite = true) {
    PyObject* v = take(name);
    if (!v) return std::nullopt;
    auto d = to_f64(v);
    if (!d || (finite && !std::isfinite(*d))) must_be(name, "a number");
    return d;
  }

  std::optional<bool> boolean(std::string_view name) {
    PyObject* v = take(name);
    if (!v) return std::nullopt;
    if (!PyBool_Check(v)) must_be(name, "a bool");
    return v == Py_True;
  }

  std::optional<std::string> string(std::string_view name) {
    PyObject* v = take(name);
    if (!v) return std::nullopt;
    if (!PyUnicode_Check(v)) must_be(name, "a str");
    return to_string(v, "field");
  }

  engine_core::Modifiers modifiers() {
    engine_core::Modifiers m;
    m.shift = boolean("shift").value_or(false);
    m.ctrl = boolean("ctrl").value_or(false);
    m.alt = boolean("alt").value_or(false);
    m.meta = boolean("meta").value_or(false);
    return m;
  }

  template <typename T>
  T required(std::string_view name, std::optional<T> value) const {
    if (!value) {
      raise(PyExc_ValueError, "simulate(" + quoted_event() + ") needs `" + std::string(name) + "`");
    }
    return *std::move(value);
  }

  void done() const {
    if (fields_.empty()) return;
    std::string names;
    for (const auto& [name, value] : fields_) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    raise(PyExc_ValueError, "simulate(" + quoted_event() + ") got unexpected field(s): " + names);
  }

 private:
  std::string event_;
  std::vector<std::pair<std::string, PyObject*>> fields_;
};

constexpr std::array<std::string_view, 26> kSimulated{
    "pointer_down", "pointer_up",      "pointer_move",    "pointer_enter", "pointer_leave",
    "click",        "secondary_click", "wheel",           "key_down",      "key_up",
    "input",        "focus",           "unfocus",         "a11y_action",   "resize",
    "color_scheme", "scale_factor",    "close_requested", "closed",        "change",
    "maximized",    "active",          "titlebar_inset",  "gpu_lost",      "gpu_error",
    "gpu_stalled"};

constexpr std::array<std::string_view, 6> kA11yActions{
    "increment", "decrement", "expand", "collapse", "scroll_into_view", "set_value"};

// The window point of a simulated pointer event.
std::pair<double, double> pointer_point(const WindowHandles& h,
                                        std::optional<engine_core::NodeId> node,
                                        std::optional<double> x, std::optional<double> y,
                                        const Fields& fields) {
  if (node && x && y) {
    engine_core::Vec2 p = h.tree->borrow()->local_to_window(*node, *x, *y);
    return {p.x, p.y};
  }
  if (node && !x && !y) {
    auto tree = h.tree->borrow();
    engine_core::layout::Layout l = tree->layout(*node);
    engine_core::Vec2 p = tree->local_to_window(*node, 0.5 * l.size.width, 0.5 * l.size.height);
    return {p.x, p.y};
  }
  if (!node && x && y) return {*x, *y};
  raise(PyExc_ValueError, "simulate(" + fields.quoted_event() +
                              ") needs `node`, `x` and `y` (window space), or all three (local "
                              "to node)");
}

uint8_t pointer_button(std::optional<std::string> name) {
  constexpr std::array<std::string_view, 5> kButtons{"primary", "secondary", "middle", "back",
                                                     "forward"};
  if (!name) return engine_core::button::kPrimary;
  for (std::size_t i = 0; i < kButtons.size(); ++i) {
    if (kButtons[i] == *name) return static_cast<uint8_t>(i);
  }
  raise(PyExc_ValueError, "unknown button " + quoted(*name) +
                              " -- valid buttons: primary, secondary, middle, back, forward");
}

// Runs the events through input processing with `mods` held, restoring the previous state.
void with_modifiers(const WindowHandles& h, engine_core::Modifiers mods,
                    const std::vector<engine_core::InputEvent>& events) {
  engine_core::Modifiers saved = std::exchange(modifiers(), mods);
  struct Restore {
    engine_core::Modifiers saved;
    ~Restore() { modifiers() = saved; }
  } restore{saved};
  for (const auto& e : events) process_input(h, h.root, e);
}

std::vector<engine_core::InputEvent> key_events(const std::string& key, bool pressed, bool repeat,
                                                engine_core::Modifiers m) {
  namespace in = engine_core::input;
  std::vector<engine_core::InputEvent> events;
  events.push_back(in::RawKey{key, pressed, repeat});
  if (auto code = engine_platform::engine_key(key)) {
    if (pressed) {
      events.push_back(in::KeyDown{*code, m.shift});
    } else {
      events.push_back(in::KeyUp{*code, m.shift});
    }
    return events;
  }
  if (!pressed) return events;
  bool one_ascii_letter = key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]));
  if (m.ctrl && one_ascii_letter) {
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    if (letter == 'c') {
      if (m.shift) {
        events.push_back(in::TerminalCopy{});
      } else {
        events.push_back(in::Copy{});
      }
    } else if (letter == 'x') {
      events.push_back(in::Cut{});
    } else if (letter == 'v') {
      events.push_back(in::Paste{});
    } else {
      events.push_back(in::Shortcut{letter});
    }
    return events;
  }
  PyRef text = check(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
  if (PyUnicode_GET_LENGTH(text.get()) == 1 && !m.ctrl && !m.alt && !m.meta) {
    events.push_back(in::TextInput{key});
  }
  return events;
}

PyObject* window_simulate(PyObject* self, CallArgs call) {
  namespace in = engine_core::input;
  if (call.nargs < 1)
    raise(PyExc_TypeError, "simulate() missing required argument 'event' (pos 1)");
  if (call.nargs > 2) raise(PyExc_TypeError, "simulate() takes at most 2 positional arguments");
  PyObject* event_arg = call.args[0];
  PyObject* node_arg = call.nargs > 1 ? call.args[1] : nullptr;
  Py_ssize_t nkw = call.kwnames ? PyTuple_GET_SIZE(call.kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(call.kwnames, i));
    if (!key) throw PyErrorSet{};
    if (std::string_view(key) == "node") {
      if (node_arg) raise(PyExc_TypeError, "simulate() got multiple values for argument 'node'");
      node_arg = call.args[call.nargs + i];
    } else if (std::string_view(key) == "event") {
      raise(PyExc_TypeError, "simulate() got multiple values for argument 'event'");
    }
  }
  std::string name = to_string(event_arg, "event");
  if (node_arg == Py_None) node_arg = nullptr;
  if (node_arg && !is_node(node_arg)) {
    raise(PyExc_TypeError,
          "argument 'node': '" + type_name(node_arg) + "' object is not an instance of 'Node'");
  }
  WindowUse use(self);
  WindowHandles h = use.handles();
  std::optional<engine_core::NodeId> node;
  if (node_arg) {
    NodeState& ns = node_state(node_arg);
    if (ns.tree != h.tree) throw EngineError{ForeignTree{}};
    node = ns.id;
  }
  layout_window(h);
  Fields fields(name, call.args, call.kwnames, call.nargs);
  if (std::find(kSimulated.begin(), kSimulated.end(), name) == kSimulated.end()) {
    std::string valid;
    for (std::string_view n : kSimulated) {
      if (!valid.empty()) valid += ", ";
      valid += n;
    }
    raise(PyExc_ValueError,
          "simulate can't deliver " + quoted(name) + " -- valid events: " + valid);
  }
  if (name == "change") {
    raise(PyExc_ValueError,
          "`change` fires when a text_input's text changes -- simulate `input` or `key_down` "
          "instead");
  }
  auto need_node = [&] {
    if (!node) raise(PyExc_ValueError, "simulate(" + fields.quoted_event() + ") needs `node`");
    return *node;
  };
  if (name == "pointer_down" || name == "pointer_up") {
    auto m = fields.modifiers();
    auto x = fields.f64("x");
    auto y = fields.f64("y");
    auto [px, py] = pointer_point(h, node, x, y, fields);
    uint8_t button = pointer_button(fields.string("button"));
    fields.done();
    if (name == "pointer_down") {
      with_modifiers(h, m, {in::PointerDown{px, py, button}});
    } else {
      with_modifiers(h, m, {in::PointerUp{px, py, button}});
    }
  } else if (name == "pointer_move" || name == "pointer_enter") {
    auto m = fields.modifiers();
    auto x = fields.f64("x");
    auto y = fields.f64("y");
    auto [px, py] = pointer_point(h, node, x, y, fields);
    fields.done();
    with_modifiers(h, m, {in::PointerMoved{px, py}});
  } else if (name == "pointer_leave") {
    fields.done();
    process_input(h, h.root, in::PointerLeft{});
  } else if (name == "click" || name == "secondary_click") {
    auto m = fields.modifiers();
    auto x = fields.f64("x");
    auto y = fields.f64("y");
    auto [px, py] = pointer_point(h, node, x, y, fields);
    fields.done();
    uint8_t button =
        name == "click" ? engine_core::button::kPrimary : engine_core::button::kSecondary;
    with_modifiers(h, m, {in::PointerDown{px, py, button}, in::PointerUp{px, py, button}});
  } else if (name == "wheel") {
    auto m = fields.modifiers();
    auto x = fields.f64("x");
    auto y = fields.f64("y");
    auto [px, py] = pointer_point(h, node, x, y, fields);
    double dx = fields.f64("delta_x").value_or(0.0);
    double dy = fields.f64("delta_y").value_or(0.0);
    fields.done();
    with_modifiers(h, m, {in::Wheel{engine_core::WheelUnit::Pixel, -dx, -dy, px, py}});
  } else if (name == "key_down" || name == "key_up") {
    auto m = fields.modifiers();
    std::string key = fields.required("key", fields.string("key"));
    bool repeat = fields.boolean("repeat").value_or(false);
    fields.done();
    with_modifiers(h, m, key_events(key, name == "key_down", repeat, m));
  } else if (name == "input") {
    std::string text = fields.required("text", fields.string("text"));
    fields.done();
    process_input(h, h.root, in::TextInput{text});
  } else if (name == "focus") {
    engine_core::NodeId target = need_node();
    fields.done();
    auto change = h.tree->borrow_mut()->set_focus_to(target);
    if (change) route_focus(h, change->old_node, change->new_node);
  } else if (name == "unfocus") {
    engine_core::NodeId target = need_node();
    fields.done();
    std::optional<engine_core::outcome::FocusChanged> change;
    {
      auto tree = h.tree->borrow_mut();
      if (tree->focused == target) change = tree->clear_focus();
    }
    if (change) route_focus(h, change->old_node, change->new_node);
  } else if (name == "a11y_action") {
    engine_core::NodeId target = need_node();
    std::string action = fields.required("action", fields.string("action"));
    PyObject* value = fields.take("value");
    fields.done();
    if (std::find(kA11yActions.begin(), kA11yActions.end(), action) == kA11yActions.end()) {
      raise(PyExc_ValueError, "unknown a11y action " + quoted(action) +
                                  " -- valid actions: increment, decrement, expand, collapse, "
                                  "scroll_into_view, set_value");
    }
    deliver_a11y_action(h, target, action, value ? PyRef::borrow(value) : PyRef());
    fire_scroll_changes(h);
  } else if (name == "resize") {
    double width = fields.required("width", fields.f64("width", false));
    double height = fields.required("height", fields.f64("height", false));
    fields.done();
    if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0) {
      raise(PyExc_ValueError, "`resize` needs a finite, non-negative width and height");
    }
    auto to_u32 = [](double v) { return static_cast<uint32_t>(std::min(v, 4294967295.0)); };
    *h.width->borrow_mut() = to_u32(width);
    *h.height->borrow_mut() = to_u32(height);
    h.tree->borrow_mut()->dispatch(
        h.root, in::Resized{static_cast<float>(width), static_cast<float>(height)});
    deliver_window(h, WindowEventType::Resize, [&](EventData& d) {
      d.width = width;
      d.height = height;
    });
  } else if (name == "color_scheme") {
    bool dark = fields.required("dark", fields.boolean("dark"));
    fields.done();
    deliver_window(h, WindowEventType::ColorScheme, [&](EventData& d) { d.dark = dark; });
  } else if (name == "scale_factor") {
    double factor = fields.required("scale_factor", fields.f64("scale_factor"));
    fields.done();
    deliver_window(h, WindowEventType::ScaleFactor, [&](EventData& d) { d.scale_factor = factor; });
  } else if (name == "close_requested" || name == "closed") {
    fields.done();
    deliver_window(h, name == "closed" ? WindowEventType::Closed : WindowEventType::CloseRequested,
                   {});
  } else if (name == "maximized" || name == "active") {
    bool value = fields.required(name, fields.boolean(name));
    fields.done();
    bool maximized = name == "maximized";
    update_window_state(h, maximized ? h.maximized : h.active, value,
                        maximized ? WindowEventType::Maximized : WindowEventType::Active);
  } else if (name == "titlebar_inset") {
    double height = fields.required("height", fields.f64("height"));
    double width = fields.required("width", fields.f64("width"));
    fields.done();
    update_titlebar_inset(h, h.titlebar_inset, height, width);
  } else if (name == "gpu_lost") {
    std::string reason = fields.string("reason").value_or("unknown");
    std::string message = fields.string("message").value_or("");
    fields.done();
    deliver_window(h, WindowEventType::GpuLost, [&](EventData& d) {
      d.reason = reason;
      d.message = message;
    });
  } else if (name == "gpu_error") {
    std::string message = fields.required("message", fields.string("message"));
    fields.done();
    deliver_window(h, WindowEventType::GpuError, [&](EventData& d) { d.message = message; });
  } else {
    double seconds = fields.required("seconds", fields.f64("seconds"));
    fields.done();
    deliver_window(h, WindowEventType::GpuStalled, [&](EventData& d) { d.seconds = seconds; });
  }
  return none().release();
}

// ---- Window properties ----

constexpr std::string_view kReadable =
    "width, height, title, scale_factor, dark, partial_redraw, partial_redraw_active, "
    "show_damage, decorations, maximized, minimized, active, fullscreen, min_width, min_height, "
    "platform, resize_border, system_menu, titlebar_inset, native_controls, gpu_watchdog";
constexpr std::string_view kSettable =
    "title, partial_redraw, show_damage, decorations, fullscreen, min_width, min_height, icon, "
    "resize_border, system_menu, gpu_watchdog";
constexpr std::array<std::string_view, 11> kSettableNames{
    "title",      "partial_redraw", "show_damage",   "decorations", "fullscreen",  "min_width",
    "min_height", "icon",           "resize_border", "system_menu", "gpu_watchdog"};
constexpr std::array<std::string_view, 11> kReadOnlyNames{
    "width",     "height", "scale_factor", "dark",           "partial_redraw_active", "maximized",
    "minimized", "active", "platform",     "titlebar_inset", "native_controls"};

// The platform this module runs on, as the `platform` property names it.
constexpr const char* kPlatformName = "linux";

std::shared_ptr<engine_platform::OsWindow> open_window(const WindowHandles& h) {
  std::shared_ptr<engine_platform::OsWindow> os = *h.os_window->borrow();
  return os && os->is_open() ? os : nullptr;
}

PyRef py_bool_of(bool v) {
  return PyRef::borrow(v ? Py_True : Py_False);
}

PyObject* window_get(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("get", call, {"name"}, 1, a);
  std::string name = to_string(a[0], "name");
  WindowUse use(self);
  WindowHandles& h = use.handles();
  auto os = open_window(h);
  auto f = [](double v) { return check(PyFloat_FromDouble(v)); };
  PyRef out;
  if (name == "width") {
    out = f(*h.width->borrow());
  } else if (name == "height") {
    out = f(*h.height->borrow());
  } else if (name == "title") {
    out = from_string(use.state().title);
  } else if (name == "scale_factor") {
    out = f(os ? os->scale_factor() : 1.0);
  } else if (name == "dark") {
    std::optional<bool> dark = os ? os->dark() : std::nullopt;
    out = dark ? py_bool_of(*dark) : none();
  } else if (name == "partial_redraw") {
    out = py_bool_of(*h.partial_redraw->borrow());
  } else if (name == "partial_redraw_active") {
    auto active = *h.partial_redraw_active->borrow();
    out = !active ? none() : py_bool_of(*active && *h.partial_redraw->borrow());
  } else if (name == "show_damage") {
    out = py_bool_of(*h.show_damage->borrow());
  } else if (name == "decorations") {
    out = py_bool_of(*h.decorations->borrow());
  } else if (name == "maximized") {
    out = py_bool_of(os ? os->state() == engine_platform::WindowState::Maximized
                        : *h.maximized->borrow());
  } else if (name == "minimized") {
    out = py_bool_of(os ? os->state() == engine_platform::WindowState::Minimized
                        : *h.minimized->borrow());
  } else if (name == "active") {
    out = py_bool_of(*h.active->borrow());
  } else if (name == "fullscreen") {
    out = py_bool_of(os ? os->is_fullscreen() : *h.fullscreen->borrow());
  } else if (name == "min_width") {
    out = f(h.min_size->borrow()->first);
  } else if (name == "min_height") {
    out = f(h.min_size->borrow()->second);
  } else if (name == "platform") {
    out = from_string(kPlatformName);
  } else if (name == "resize_border") {
    out = f(*h.resize_border->borrow());
  } else if (name == "system_menu") {
    out = py_bool_of(*h.system_menu->borrow());
  } else if (name == "titlebar_inset") {
    auto inset = os ? std::pair<double, double>{0, 0} : *h.titlebar_inset->borrow();
    out = check(Py_BuildValue("(dd)", inset.first, inset.second));
  } else if (name == "native_controls") {
    bool asked = !*h.decorations->borrow() && !*h.fullscreen->borrow();
    out = py_bool_of(asked && (!os || os->has_native_controls()));
  } else if (name == "gpu_watchdog") {
    auto watchdog = *h.gpu_watchdog->borrow();
    out = watchdog ? f(*watchdog) : none();
  } else {
    raise(PyExc_ValueError,
          "unknown window property " + quoted(name) + " -- valid: " + std::string(kReadable));
  }
  return out.release();
}

double parse_min_edge(std::string_view name, PyObject* value) {
  auto v = is_bool(value) ? std::nullopt : to_f64(value);
  if (!v || !std::isfinite(*v) || *v < 0) {
    raise(PyExc_ValueError, "window property `" + std::string(name) + "` must be a number >= 0");
  }
  return *v;
}

std::optional<double> parse_watchdog(std::string_view name, PyObject* value) {
  if (value == Py_None) return std::nullopt;
  auto v = is_bool(value) ? std::nullopt : to_f64(value);
  if (!v || !std::isfinite(*v) || !(*v > 0) || *v >= 18446744073709551616.0) {
    raise(PyExc_ValueError,
          "window property `" + std::string(name) + "` must be a number of seconds > 0, or None");
  }
  return v;
}

WindowIcon parse_icon(PyObject* value) {
  constexpr std::string_view text =
      "window property `icon` must be (rgba, width, height): RGBA8 bytes and two positive ints, "
      "or None";
  auto items = tuple_items(value, 3);
  if (!items) raise(PyExc_ValueError, std::string(text));
  std::vector<uint8_t> rgba;
  PyObject* data = (*items)[0];
  if (PyBytes_Check(data)) {
    auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data));
    rgba.assign(p, p + PyBytes_GET_SIZE(data));
  } else if (PyByteArray_Check(data)) {
    auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(data));
    rgba.assign(p, p + PyByteArray_GET_SIZE(data));
  } else {
    auto seq = sequence_items(data);
    if (!seq) raise(PyExc_ValueError, std::string(text));
    for (const PyRef& item : *seq) {
      auto b = PyLong_Check(item.get()) ? to_index(item.get()) : std::nullopt;
      if (!b || *b > 255) raise(PyExc_ValueError, std::string(text));
      rgba.push_back(static_cast<uint8_t>(*b));
    }
  }
  auto w = to_index((*items)[1]);
  auto hgt = to_index((*items)[2]);
  if (!w || !hgt || *w == 0 || *hgt == 0 || *w > UINT32_MAX || *hgt > UINT32_MAX) {
    raise(PyExc_ValueError, std::string(text));
  }
  // Two 32-bit sides fit a 64-bit pixel count, but four bytes each can pass 64 bits: the count
  // is written as head * 10 + the last digit.
  uint64_t pixels = *w * *hgt;
  uint64_t tail = pixels % 10 * 4;
  uint64_t head = pixels / 10 * 4 + tail / 10;
  if (pixels > rgba.max_size() / 4 || rgba.size() != pixels * 4) {
    std::string need = (head ? std::to_string(head) : "") + std::to_string(tail % 10);
    raise(PyExc_ValueError, "window property `icon`: " + std::to_string(*w) + "x" +
                                std::to_string(*hgt) + " needs " + need + " bytes of RGBA8, got " +
                                std::to_string(rgba.size()));
  }
  return {std::move(rgba), static_cast<uint32_t>(*w), static_cast<uint32_t>(*hgt)};
}

}  // namespace

void grow_to_minimum(const WindowHandles& h) {
  auto os = open_window(h);
  if (!os || os->state() == engine_platform::WindowState::Maximized || os->is_fullscreen()) return;
  auto [min_w, min_h] = *h.min_size->borrow();
  auto [w, hh] = os->inner_size();
  double scale = os->scale_factor();
  double lw = w / scale, lh = hh / scale;
  if (lw >= min_w && lh >= min_h) return;
  auto to_px = [](double v) { return static_cast<uint32_t>(std::clamp(v, 0.0, 4294967295.0)); };
  os->request_inner_size(to_px(std::max(lw, min_w) * scale), to_px(std::max(lh, min_h) * scale));
  if (auto waker = *h.waker->borrow()) waker->report_size(os->id());
}

namespace {

PyObject* window_set(PyObject* self, CallArgs call) {
  if (call.nargs > 0) raise(PyExc_TypeError, "set() takes no positional arguments");
  WindowUse use(self);
  std::optional<std::string> title;
  std::optional<bool> partial_redraw, show_damage, decorations, fullscreen, system_menu;
  std::optional<double> min_width, min_height, resize_border;
  std::optional<std::optional<double>> watchdog;
  std::optional<std::optional<WindowIcon>> icon;
  Py_ssize_t n = call.kwnames ? PyTuple_GET_SIZE(call.kwnames) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string name = to_string(PyTuple_GET_ITEM(call.kwnames, i), "name");
    PyObject* value = call.args[call.nargs + i];
    auto is = [&](std::string_view s) { return name == s; };
    auto must_bool = [&]() {
      if (!PyBool_Check(value)) {
        raise(PyExc_ValueError, "window property `" + name + "` must be a bool");
      }
      return value == Py_True;
    };
    if (std::find(kReadOnlyNames.begin(), kReadOnlyNames.end(), name) != kReadOnlyNames.end()) {
      raise(PyExc_ValueError,
            "window property `" + name + "` is read-only -- settable: " + std::string(kSettable));
    }
    if (std::find(kSettableNames.begin(), kSettableNames.end(), name) == kSettableNames.end()) {
      raise(PyExc_ValueError,
            "unknown window property " + quoted(name) + " -- settable: " + std::string(kSettable));
    }
    if (is("title")) {
      if (!PyUnicode_Check(value)) raise(PyExc_ValueError, "window property `title` must be a str");
      title = to_string(value, "title");
    } else if (is("partial_redraw")) {
      partial_redraw = must_bool();
    } else if (is("show_damage")) {
      show_damage = must_bool();
    } else if (is("decorations")) {
      decorations = must_bool();
    } else if (is("fullscreen")) {
      fullscreen = must_bool();
    } else if (is("system_menu")) {
      system_menu = must_bool();
    } else if (is("min_width")) {
      min_width = parse_min_edge(name, value);
    } else if (is("min_height")) {
      min_height = parse_min_edge(name, value);
    } else if (is("resize_border")) {
      resize_border = parse_min_edge(name, value);
    } else if (is("gpu_watchdog")) {
      watchdog = parse_watchdog(name, value);
    } else {
      icon = value == Py_None ? std::optional<WindowIcon>() : parse_icon(value);
    }
  }
  WindowHandles& h = use.handles();
  auto os = open_window(h);
  if (title) {
    if (os) os->set_title(*title);
    use.state().title = *title;
  }
  if (partial_redraw) *h.partial_redraw->borrow_mut() = *partial_redraw;
  if (show_damage) *h.show_damage->borrow_mut() = *show_damage;
  if (decorations) {
    if (os) os->set_decorations(*decorations);
    *h.decorations->borrow_mut() = *decorations;
  }
  if (watchdog) *h.gpu_watchdog->borrow_mut() = *watchdog;
  if (resize_border) *h.resize_border->borrow_mut() = *resize_border;
  if (system_menu) *h.system_menu->borrow_mut() = *system_menu;
  if (fullscreen) {
    if (os) os->set_fullscreen(*fullscreen);
    *h.fullscreen->borrow_mut() = *fullscreen;
  }
  if (min_width || min_height) {
    auto current = *h.min_size->borrow();
    std::pair<double, double> size{min_width.value_or(current.first),
                                   min_height.value_or(current.second)};
    *h.min_size->borrow_mut() = size;
    if (os) {
      os->set_min_inner_size(size.first == 0 && size.second == 0
                                 ? std::nullopt
                                 : std::optional<std::pair<double, double>>(size));
      grow_to_minimum(h);
    }
  }
  if (icon) {
    if (os && *icon)
      os->set_icon(engine_platform::Icon{(*icon)->rgba, (*icon)->width, (*icon)->height});
    *h.icon->borrow_mut() = *icon;
  }
  return none().release();
}

PyObject* window_minimize(PyObject* self) {
  WindowUse use(self);
  if (auto os = open_window(use.handles())) {
    os->set_minimized(true);
  } else {
    *use.handles().minimized->borrow_mut() = true;
  }
  return none().release();
}

PyObject* window_maximize(PyObject* self) {
  WindowUse use(self);
  if (auto os = open_window(use.handles())) {
    os->set_maximized(true);
  } else {
    *use.handles().maximized->borrow_mut() = true;
  }
  return none().release();
}

PyObject* window_restore(PyObject* self) {
  WindowUse use(self);
  if (auto os = open_window(use.handles())) {
    if (os->state() == engine_platform::WindowState::Minimized) os->set_minimized(false);
    if (os->state() == engine_platform::WindowState::Maximized) os->set_maximized(false);
  } else {
    *use.handles().minimized->borrow_mut() = false;
    *use.handles().maximized->borrow_mut() = false;
  }
  return none().release();
}

PyObject* window_close(PyObject* self) {
  WindowUse use(self);
  WindowHandles& h = use.handles();
  std::shared_ptr<engine_platform::OsWindow> os = *h.os_window->borrow();
  std::shared_ptr<engine_platform::EventLoopWaker> waker = *h.waker->borrow();
  if (os && os->is_open() && waker) waker->close_window(os->id());
  return none().release();
}

PyObject* window_lose_gpu(PyObject* self) {
  WindowUse use(self);
  *use.handles().lose_gpu_requested->borrow_mut() = true;
  return none().release();
}

PyObject* window_refuse_frame(PyObject* self) {
  WindowUse use(self);
  if (std::shared_ptr<engine_platform::OsWindow> os = *use.handles().os_window->borrow()) {
    os->refuse_next_put();
  }
  return none().release();
}

PyObject* window_partial_present(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("_partial_present", call, {"on"}, 1, a);
  if (!PyBool_Check(a[0])) raise(PyExc_TypeError, "argument 'on': must be bool");
  WindowUse use(self);
  *use.handles().partial_present->borrow_mut() = a[0] == Py_True;
  return none().release();
}

PyObject* window_advance(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("advance", call, {"ms"}, 1, a);
  double ms = PyFloat_AsDouble(a[0]);
  if (ms == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_TypeError, "argument 'ms': must be real number, not " + type_name(a[0]));
  }
  if (!std::isfinite(ms) || ms < 0) {
    raise(PyExc_ValueError,
          "advance(ms): ms must be a non-negative number, got " + number_text(ms));
  }
  node_handles::reclaim();
  WindowUse use(self);
  WindowHandles& h = use.handles();
  double nanos = std::round(ms * 1e6);
  if (nanos >= 9.2e18) {
    raise(PyExc_ValueError, "advance(ms): the step moves the window clock out of range");
  }
  engine_core::Instant t =
      clock::advance(h.tree, engine_core::Duration(static_cast<int64_t>(nanos)));
  std::vector<engine_core::CompletionHandle> done = h.tree->borrow_mut()->tick_all(t).completions;
  run_completions(h.completions, std::move(done));
  release_abandoned_completions(h.tree, h.completions);
  layout_window(h);
  h.tree->borrow()->refresh_geometry();
  fire_scroll_changes(h);
  return none().release();
}

const RegisterMethods kWindowEventsTable(
    ClassId::Window,
    MethodTable{
        .methods = {method_fast("on", fastcall<window_on>,
                                "on($self, event, handler)\n--\n\nListens to a window event, "
                                "replacing an earlier listener for it."),
                    method_fast("off", fastcall<window_off>,
                                "off($self, event)\n--\n\nRemoves the listener for a window "
                                "event."),
                    method_fast("get", fastcall<window_get>,
                                "get($self, name)\n--\n\nReads one window property."),
                    method_fast("set", fastcall<window_set>,
                                "set($self, **props)\n--\n\nChanges window properties; checks "
                                "them all first."),
                    method_noargs("minimize", noargs<window_minimize>,
                                  "minimize($self)\n--\n\nMinimizes the window."),
                    method_noargs("maximize", noargs<window_maximize>,
                                  "maximize($self)\n--\n\nMaximizes the window."),
                    method_noargs("restore", noargs<window_restore>,
                                  "restore($self)\n--\n\nUndoes minimize and maximize."),
                    method_noargs("close", noargs<window_close>,
                                  "close($self)\n--\n\nAsks the running loop to close this "
                                  "window; close_requested listeners may cancel."),
                    method_noargs("_lose_gpu", noargs<window_lose_gpu>,
                                  "_lose_gpu($self)\n--\n\nDestroys the window's GPU device at "
                                  "the next frame (a test hook)."),
                    method_noargs("_refuse_frame", noargs<window_refuse_frame>,
                                  "_refuse_frame($self)\n--\n\nThe open window refuses the pixels "
                                  "of the next frame put to it from memory (a test hook)."),
                    method_fast("_partial_present", fastcall<window_partial_present>,
                                "_partial_present($self, on)\n--\n\nWhether frames that redrew "
                                "some rectangles present only them (a test hook)."),
                    method_fast("create", fastcall<window_create>,
                                "create($self, kind, **props)\n--\n\nMakes a detached node of "
                                "`kind` with its properties."),
                    method_fast("simulate", fastcall<window_simulate>,
                                "simulate($self, event, node=None, **fields)\n--\n\nDelivers a "
                                "synthetic event exactly as real input would."),
                    method_fast("measure_text", fastcall<window_measure_text>,
                                "measure_text($self, text, font_family=\"Roboto\", "
                                "font_size=16.0, font_weight=400.0, font_style=\"normal\", "
                                "letter_spacing=0.0, line_height=None, max_width=None, "
                                "wrap=\"word\", max_lines=None, overflow=\"clip\")\n--\n\n"
                                "The (width, height) a text node with these properties takes."),
                    method_fast("advance", fastcall<window_advance>,
                                "advance($self, ms)\n--\n\nMoves the window's clock forward by "
                                "`ms` milliseconds and runs what a frame runs, except drawing.")},
    });

}  // namespace

}  // namespace engine_py
