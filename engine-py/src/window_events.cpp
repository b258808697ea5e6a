// Window methods that drive the window: advance (and, with later pieces, create, get, set,
// on, off, close, simulate and the rest).
#include <algorithm>
#include <array>
#include <cmath>

#include "engine-py/src/clock.h"
#include "engine-py/src/dispatch.h"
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
uint16_t lenient_grid_size(PyObject* props, const char* key) {
  PyObject* v = PyDict_GetItemString(props, key);
  if (!v || !PyLong_Check(v)) return 1;
  int overflow = 0;
  long n = PyLong_AsLongAndOverflow(v, &overflow);
  if (overflow || n < 1 || n > 65535) return 1;
  return static_cast<uint16_t>(n);
}

engine_core::NodeKind initial_kind(engine_core::KindTag tag, PyObject* props) {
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
  PyRef props = check(PyDict_New());
  Py_ssize_t nkw = call.kwnames ? PyTuple_GET_SIZE(call.kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    check_status(
        PyDict_SetItem(props.get(), PyTuple_GET_ITEM(call.kwnames, i), call.args[call.nargs + i]));
  }
  auto spec = std::find_if(kCreatable.begin(), kCreatable.end(),
                           [&](const KindSpec& k) { return k.name == kind_name; });
  if (spec == kCreatable.end()) {
    raise(PyExc_ValueError,
          "unknown node kind " + quoted(kind_name) +
              " -- create builds: box, text, text_input, image, path, canvas, scroll_view, "
              "virtual_list, terminal");
  }
  for (const char* key : spec->required) {
    if (!PyDict_GetItemString(props.get(), key)) {
      raise(PyExc_ValueError, "create(" + quoted(kind_name) + ") needs `" + key + "`");
    }
  }
  using K = engine_core::KindTag;
  if (spec->tag == K::VirtualList) {
    bool extent = PyDict_GetItemString(props.get(), "item_extent") != nullptr;
    bool hint = PyDict_GetItemString(props.get(), "size_hint") != nullptr;
    if (extent == hint) {
      raise(PyExc_ValueError,
            "create(\"virtual_list\") needs exactly one of `item_extent` or `size_hint`");
    }
  }
  std::string shell;
  std::size_t scrollback = 1000;
  if (spec->tag == K::Terminal) {
    PyObject* shell_value = PyDict_GetItemString(props.get(), "shell");
    if (!PyUnicode_Check(shell_value)) {
      raise(PyExc_ValueError, "create(\"terminal\"): `shell` must be a str");
    }
    shell = to_string(shell_value, "shell");
    if (PyObject* lines = PyDict_GetItemString(props.get(), "scrollback_lines")) {
      auto n = is_bool(lines) ? std::nullopt : to_index(lines);
      if (!n) {
        raise(PyExc_ValueError,
              "create(\"terminal\"): `scrollback_lines` must be a non-negative int");
      }
      scrollback = static_cast<std::size_t>(*n);
    }
    check_status(PyDict_DelItemString(props.get(), "shell"));
    if (PyDict_GetItemString(props.get(), "scrollback_lines")) {
      check_status(PyDict_DelItemString(props.get(), "scrollback_lines"));
    }
  }
  engine_core::NodeKind initial = initial_kind(spec->tag, props.get());
  WindowUse use(self);
  WindowHandles& h = use.handles();
  std::vector<Change> changes = parse_all(props.get(), initial);
  std::shared_ptr<TerminalSession> session;
  if (spec->tag == K::Terminal) {
    const auto& grid = std::get<engine_core::TerminalState>(initial);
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
  PyRef node = node_from(id, h.tree, h.handlers, h.completions);
  if (session) (*h.terminals->borrow_mut())[id] = std::move(session);
  apply_changes(node_state(node.get()), std::move(changes));
  if (spec->tag == K::ScrollView) {
    auto tree = h.tree->borrow_mut();
    if (auto* view = std::get_if<engine_core::ScrollViewState>(&tree->get_mut(id)->kind)) {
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
  double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': must be real number, not " + type_name(value));
  }
  return static_cast<float>(v);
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
  layout_window(h);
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
                    method_fast("create", fastcall<window_create>,
                                "create($self, kind, **props)\n--\n\nMakes a detached node of "
                                "`kind` with its properties."),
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
