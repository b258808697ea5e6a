// Callback errors, the log output and animation completions.
#include "engine-py/src/dispatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "engine-core/src/log.h"
#include "engine-platform/src/clipboard.h"
#include "engine-platform/src/event_loop.h"
#include "engine-platform/src/keys.h"
#include "engine-platform/src/titlebar.h"
#include "engine-py/src/clock.h"
#include "engine-py/src/event.h"
#include "engine-py/src/listeners.h"
#include "engine-py/src/node.h"
#include "engine-py/src/node_props.h"
#include "engine-py/src/terminal.h"
#include "engine-py/src/window.h"

namespace engine_py {

// Takes a window's input events from arrival to the Python listeners, and serves the callbacks
// around them: error logging, animation completions and clipboard access. process_input offers an
// event to the focused terminal first; otherwise the tree dispatches it, listeners get it, and
// follow-up steps run in a fixed order, from window chrome to scrolling. State shared through
// WindowHandles is borrowed in short scopes that end before events are delivered, because a
// listener can run code that borrows it again. The modifier keys and the keyboard-or-pointer flag
// are kept per thread.
engine_core::Modifiers& modifiers() {
  thread_local engine_core::Modifiers m;
  return m;
}

// Starts as true, so a thread counts as keyboard-driven until its first pointer press;
// note_input_modality switches it.
bool& keyboard_modality() {
  thread_local bool keyboard = true;
  return keyboard;
}

void ensure_log_output() {
  const char* filter = std::getenv("SPDLOG_LEVEL");
  const char* no_color = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty counts as unset, so colour stays on.
  engine_core::log::install(filter ? filter : "", !(no_color && *no_color));
}

namespace {

// "Type: str(exc)", or the name alone with a placeholder when str() fails.
std::string one_line(PyObject* exc) {
  std::string name = "<unknown>";
  if (PyObject* qual = PyType_GetQualName(Py_TYPE(exc))) {
    if (const char* s = PyUnicode_AsUTF8(qual)) name = s;
    Py_DECREF(qual);
  }
  // A failed name lookup may have left an error pending, and PyObject_Str must not be called with
  // one set.
  PyErr_Clear();
  PyObject* text = PyObject_Str(exc);
  // `s` points into `text`, so `text` is released only after `out` has copied it.
  const char* s = text ? PyUnicode_AsUTF8(text) : nullptr;
  std::string out = name + ": " + (s ? s : "<exception str() failed>");
  Py_XDECREF(text);
  PyErr_Clear();
  return out;
}

// CPython's own rendering of the traceback frames, or nothing when it can't be had.
std::string formatted_traceback(PyObject* tb) {
  if (!tb || tb == Py_None) return {};
  std::string out;
  PyObject* module = PyImport_ImportModule("traceback");
  PyObject* lines = module ? PyObject_CallMethod(module, "format_tb", "O", tb) : nullptr;
  if (lines && PyList_Check(lines)) {
    out = "Traceback (most recent call last):\n";
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
      const char* s = PyUnicode_AsUTF8(PyList_GET_ITEM(lines, i));
      // One frame that can't be converted drops the whole traceback, so the log doesn't show a
      // partial one.
      if (!s) {
        out.clear();
        break;
      }
      out += s;
    }
  }
  Py_XDECREF(lines);
  Py_XDECREF(module);
  PyErr_Clear();
  return out;
}

}  // namespace

// Takes the pending exception off the thread and does nothing if there is none. It must be fetched
// before formatting, because importing `traceback` and calling str() run Python code that needs a
// clear error state. The logged text is the frames followed by a line such as "ValueError: bad
// step".
void log_uncaught_exception() {
  PyObject* exc = fetch_exception().release();
  if (!exc) return;
  ensure_log_output();
  PyObject* tb = PyException_GetTraceback(exc);
  std::string text = formatted_traceback(tb) + one_line(exc);
  Py_XDECREF(tb);
  Py_DECREF(exc);
  engine_core::log::emit(engine_core::log::Level::Error, "engine_py::dispatch",
                         "uncaught exception in a Python callback", {{"traceback", text}});
}

namespace {

constexpr std::string_view kTarget = "engine_py::dispatch";

// The calling thread's clipboard, opened on first use; a failed open is retried next time.
engine_platform::Clipboard* clipboard() {
  thread_local std::optional<engine_platform::Clipboard> cell;
  if (!cell) {
    // The interpreter lock is released during the call, so other Python threads can run while the
    // system clipboard answers. read_clipboard and write_clipboard do the same.
    auto opened = without_interpreter_lock(engine_platform::Clipboard::open);
    if (auto* err = std::get_if<engine_platform::PlatformError>(&opened)) {
      engine_core::log::emit(engine_core::log::Level::Warn, kTarget,
                             "no OS clipboard service reachable", {{"error", err->message}});
      return nullptr;
    }
    cell.emplace(std::get<engine_platform::Clipboard>(std::move(opened)));
  }
  return &*cell;
}

}  // namespace

// An empty result means either a failure, which is logged, or a clipboard that gave no text;
// callers can't tell which.
std::optional<std::string> read_clipboard() {
  engine_platform::Clipboard* c = clipboard();
  if (!c) return std::nullopt;
  auto result = without_interpreter_lock([c] { return c->read(); });
  if (auto* err = std::get_if<engine_platform::PlatformError>(&result)) {
    engine_core::log::emit(engine_core::log::Level::Warn, kTarget,
                           "failed to read the OS clipboard", {{"error", err->message}});
    return std::nullopt;
  }
  return std::get<std::optional<std::string>>(std::move(result));
}

// `text` is read while the interpreter lock is released, so it must view memory that no other
// thread changes during the call. The result matters to a cut, which removes the selection only on
// true.
bool write_clipboard(std::string_view text) {
  engine_platform::Clipboard* c = clipboard();
  if (!c) return false;
  if (auto err = without_interpreter_lock([c, text] { return c->write(text); })) {
    engine_core::log::emit(engine_core::log::Level::Warn, kTarget,
                           "failed to write to the OS clipboard", {{"error", err->message}});
    return false;
  }
  return true;
}

// Runs the callback of each handle in order and skips handles that have none. An exception is
// logged, and the remaining callbacks still run.
void run_completions(const Shared<CompletionRegistry>& registry,
                     std::vector<engine_core::CompletionHandle> handles) {
  for (engine_core::CompletionHandle handle : handles) {
    PyRef callable;
    {
      // The callback leaves the registry before it is called, so a repeated handle runs it once.
      // The borrow ends with this block, which lets the callback use the registry itself.
      auto reg = registry->borrow_mut();
      auto it = reg->callbacks.find(handle);
      if (it == reg->callbacks.end()) continue;
      callable = std::move(it->second);
      reg->callbacks.erase(it);
    }
    PyObject* result = PyObject_CallNoArgs(callable.get());
    if (result) {
      Py_DECREF(result);
    } else {
      log_uncaught_exception();
    }
  }
}

void release_abandoned_completions(const Shared<engine_core::Tree>& tree,
                                   const Shared<CompletionRegistry>& registry) {
  // The list is swapped out so that the borrow of the tree has ended before the callbacks are
  // dropped; releasing a Python object can run code that reaches the tree.
  std::vector<engine_core::CompletionHandle> gone;
  std::swap(gone, tree->borrow_mut()->abandoned_completions);
  drop_abandoned_completions(registry, gone, {});
}

}  // namespace engine_py

namespace engine_py {

namespace in = engine_core::input;
using engine_core::NodeId;

namespace {

// Indexed by KeyDown's `key`, so the order must match the engine's key numbers: key 3 is "escape".
constexpr std::array<std::string_view, 14> kEngineKeyNames{
    "tab",         "enter",    "space",      "escape", "backspace", "delete",  "arrow_left",
    "arrow_right", "arrow_up", "arrow_down", "home",   "end",       "page_up", "page_down"};

// What a focused terminal takes of an event: key bytes, typed text, or a control byte for the
// clipboard chords (a paste chord is taken apart, by `asks_terminal_paste`).
std::optional<std::string> terminal_bytes(const engine_core::InputEvent& event) {
  if (const auto* e = std::get_if<in::KeyDown>(&event)) {
    // A key past the table, or one with no terminal bytes, yields nothing, and the event then goes
    // the normal way through process_input.
    if (e->key < kEngineKeyNames.size()) {
      if (auto bytes = terminal::key_bytes(kEngineKeyNames[e->key])) return std::string(*bytes);
    }
    return std::nullopt;
  }
  if (const auto* e = std::get_if<in::TextInput>(&event)) return e->text;
  std::optional<char> letter;
  if (std::holds_alternative<in::Copy>(event)) letter = 'c';
  if (std::holds_alternative<in::Cut>(event)) letter = 'x';
  if (std::holds_alternative<in::Paste>(event)) letter = 'v';
  if (const auto* e = std::get_if<in::Shortcut>(&event)) letter = e->letter;
  if (!letter) return std::nullopt;
  char c = *letter;
  // Upper case comes first because control bytes are the capital's code less 0x40: 'c' becomes 'C'
  // (0x43) and then 0x03, whereas 0x63 - 0x40 would give '#'. A cut sends 0x18 and a plain paste
  // 0x16.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::string(1, static_cast<char>(c - 0x40));
}

// The paste chords of a terminal: control+shift+v, and shift+insert as terminals take it.
// Control+v alone stays the program's ^V.
bool asks_terminal_paste(const engine_core::InputEvent& event) {
  const engine_core::Modifiers& m = modifiers();
  if (std::holds_alternative<in::Paste>(event)) return m.shift;
  const auto* key = std::get_if<in::RawKey>(&event);
  return key && key->pressed && key->name == "insert" && m.shift && !m.ctrl && !m.alt && !m.meta;
}

// Whether the focused terminal took the event: its bytes, or a paste of the clipboard, go to
// the terminal's program. The raw key of shift+insert still goes on to listeners, as the raw
// keys of every key a terminal takes do.
bool focused_terminal_took(const WindowHandles& handles, const engine_core::InputEvent& event) {
  std::optional<NodeId> focused;
  {
    // Only the id is kept, so this borrow is over before the clipboard is read and the tree is
    // borrowed for writing.
    auto tree = handles.tree->borrow();
    if (!tree->focused) return false;
    const engine_core::Node* n = tree->get(*tree->focused);
    if (!n || !kind_is<engine_core::TerminalState>(n->kind)) return false;
    focused = tree->focused;
  }
  const bool paste = asks_terminal_paste(event);
  std::optional<std::string> bytes;
  if (!paste) {
    bytes = terminal_bytes(event);
    if (!bytes) return false;
  }
  std::shared_ptr<TerminalSession> session;
  {
    auto terminals = handles.terminals->borrow();
    auto it = terminals->find(*focused);
    // The table holds weak references. If the session is gone, the event still counts as taken and
    // its bytes are dropped.
    if (it != terminals->end()) session = it->second.lock();
  }
  std::optional<std::string> text;
  // Read with no cell borrowed, since read_clipboard releases the interpreter lock and another
  // Python thread may run meanwhile.
  if (session && paste) text = read_clipboard();
  if (session && (bytes || text)) {
    auto tree = handles.tree->borrow_mut();
    // Typing or pasting for the program shows the live screen again, as terminals do.
    if (session->scrolled_back()) session->scroll_by(*tree, *focused, INT64_MIN);
    if (text) {
      session->paste(*tree, *focused, *text);
    } else {
      session->write_input(*bytes);
    }
  }
  // The only raw key that gets this far is shift+insert, as terminal_bytes gives nothing for raw
  // keys. Returning false lets process_input carry on with it after the paste.
  return !std::holds_alternative<in::RawKey>(event);
}

// A pointer press turns keyboard mode off, and a key press turns it on unless ctrl, alt or meta is
// held: ctrl+c after a click leaves pointer mode in place, while shift+tab switches to the
// keyboard. Events a focused terminal took don't get here.
void note_input_modality(const engine_core::InputEvent& event) {
  if (std::holds_alternative<in::PointerDown>(event)) keyboard_modality() = false;
  if (const auto* e = std::get_if<in::RawKey>(&event); e && e->pressed) {
    const engine_core::Modifiers& m = modifiers();
    if (!m.ctrl && !m.alt && !m.meta) keyboard_modality() = true;
  }
}

// Reads the modifiers held at the time of delivery; used for clicks and for the cancel that
// window_chrome sends.
void end_press_fill(EventData& d) {
  const engine_core::Modifiers& m = modifiers();
  d.shift = m.shift;
  d.ctrl = m.ctrl;
  d.alt = m.alt;
  d.meta = m.meta;
}

// Whether a press at `target` falls in a window drag region.
bool in_drag_region(const WindowHandles& handles, NodeId target) {
  auto tree = handles.tree->borrow();
  auto map = handles.handlers->borrow();
  std::optional<NodeId> id = target;
  while (id) {
    const engine_core::Node* n = tree->get(*id);
    if (!n) return false;
    if (n->window_region == engine_core::WindowRegion::Drag) return true;
    if (n->window_region == engine_core::WindowRegion::None) return false;
    bool stops = n->access->focusable == true || kind_is<engine_core::TextFieldState>(n->kind) ||
                 kind_is<engine_core::TerminalState>(n->kind) ||
                 map->contains(HandlerMapKey{*id, listener_key(EventType::Click)}) ||
                 tree->captured == id;
    if (stops) return false;
    id = n->parent;
  }
  return false;
}

// Handles a press on a drag region as a title bar would: a primary press drags the window or, as
// the second of a pair, runs the system's double-click action; a secondary press opens the window
// menu if `system_menu` is on. Fullscreen windows are left out.
void window_chrome(const WindowHandles& handles, std::optional<NodeId> target,
                   const in::PointerDown& press) {
  if (!target || *handles.fullscreen->borrow()) return;
  bool primary = press.button == engine_core::button::kPrimary;
  bool secondary =
      press.button == engine_core::button::kSecondary && *handles.system_menu->borrow();
  if (!primary && !secondary) return;
  if (!in_drag_region(handles, *target)) return;
  // Copying the shared pointer ends the borrow and keeps the window alive through the calls below.
  // A window that has closed is treated as none, which leads to the headless branches.
  std::shared_ptr<engine_platform::OsWindow> os = *handles.os_window->borrow();
  if (os && !os->is_open()) os.reset();
  if (secondary) {
    if (os) os->show_window_menu();
  } else {
    engine_core::Instant now = clock::now(handles.tree);
    bool double_click = false;
    {
      auto last = handles.last_titlebar_press->borrow_mut();
      if (*last) {
        // The window clock may have gone back since the last press, for instance after a pin was
        // removed; the time passed then counts as zero instead of negative.
        auto elapsed = now > (*last)->at ? now - (*last)->at : engine_core::Duration{};
        double distance = std::hypot(press.x - (*last)->x, press.y - (*last)->y);
        // The second press must be both soon and near: from (100, 10) to (103, 12) is about 3.6,
        // within the limit of 4.
        double_click = elapsed <= engine_platform::double_click_time() && distance <= 4.0;
      }
      // Forgetting the press after a double click makes a third quick press start a new pair.
      if (double_click) {
        last->reset();
      } else {
        *last = TitlebarPress{now, press.x, press.y};
      }
    }
    using Action = engine_platform::TitleBarAction;
    // Stays empty for a single press, which starts a window drag if there is a window.
    std::optional<Action> action;
    if (double_click) action = engine_platform::title_bar_double_click();
    if (os) {
      if (!action) {
        os->drag_window();
      } else if (*action == Action::Zoom) {
        os->set_maximized(os->state() != engine_platform::WindowState::Maximized);
      } else if (*action == Action::Minimize) {
        os->set_minimized(true);
      }
    } else if (action == Action::Zoom) {
      // Headless there is no window to move; the cells stand in for its state.
      auto maximized = handles.maximized->borrow_mut();
      *maximized = !*maximized;
    } else if (action == Action::Minimize) {
      *handles.minimized->borrow_mut() = true;
    }
  }
  // The tree has already seen this press in process_input, so it is cancelled here. The flag then
  // keeps the matching release from route_input, and listeners get a PointerCancel at the pressed
  // node, or at the target if no node was pressed.
  std::optional<NodeId> pressed = handles.tree->borrow_mut()->cancel_press();
  *handles.titlebar_press_swallowed->borrow_mut() = true;
  deliver(handles, EventType::PointerCancel, pressed ? *pressed : *target,
          std::pair{press.x, press.y}, end_press_fill);
}

void deliver_dismissals(const WindowHandles& handles) {
  // Working on a swapped-out list lets a Dismiss listener cause further dismissals without
  // changing the vector being looped over; those wait for the next call.
  std::vector<NodeId> dismissed;
  std::swap(dismissed, handles.tree->borrow_mut()->pending_dismiss);
  for (NodeId id : dismissed) deliver(handles, EventType::Dismiss, id, std::nullopt, {});
}

// A docked panel's drag: `dock_target` when the zone under the pointer changes, `dock_drop` on
// the primary release, which moves the panel to the zone it was released over.
void dock_drag(const WindowHandles& handles, NodeId root, const engine_core::InputEvent& event) {
  const auto* moved = std::get_if<in::PointerMoved>(&event);
  const auto* up = std::get_if<in::PointerUp>(&event);
  if (!moved && !(up && up->button == engine_core::button::kPrimary)) return;
  std::optional<DockSide> side;
  NodeId panel;
  {
    auto dock = handles.dock->borrow_mut();
    if (!dock->drag) return;
    auto tree = handles.tree->borrow_mut();
    // This can end the drag if its nodes are gone, so the drag is checked again before use.
    forget_freed(*dock, *tree);
    if (!dock->drag) return;
    if (moved) {
      side = zone_at(*dock, *tree, root, moved->x, moved->y);
      // Sends an event only when the zone changes, so moving about within one zone is silent.
      // Leaving every zone is a change too, and its event carries no side.
      if (side == dock->drag->over) return;
      dock->drag->over = side;
    } else {
      panel = dock->drag->panel;
      // The drag ends on release wherever that is. Outside the zones the panel stays where it was,
      // and DockDrop is still sent, without a side.
      dock->drag.reset();
      side = zone_at(*dock, *tree, root, up->x, up->y);
      if (side) move_panel(*dock, *tree, panel, *side);
    }
  }
  auto fill_side = [&](EventData& d) {
    if (side) d.side = std::string(dock_side_name(*side));
  };
  if (moved) {
    deliver_window(handles, WindowEventType::DockTarget, fill_side);
    return;
  }
  PyRef handle;
  try {
    // If the panel's Python handle can't be made, the error is logged and DockDrop still goes out,
    // with an empty handle.
    handle = node_from(panel, handles);
  } catch (...) {
    set_python_error_from_current_exception();
    log_uncaught_exception();
  }
  deliver_window(handles, WindowEventType::DockDrop, [&](EventData& d) {
    fill_side(d);
    d.panel = handle;
  });
}

// Returns a copy of the id, so callers hold no borrow of the tree while they use the clipboard or
// deliver events.
std::optional<NodeId> focused_node(const WindowHandles& handles) {
  return handles.tree->borrow()->focused;
}

// Does the default action of clipboard chords, select-all and wheel turns over a terminal. `event`
// may have had its wheel axes swapped by shift, while `arrived` is the event as it came in; the
// terminal scroll reads the latter, so with shift held a vertical turn still scrolls the terminal.
void clipboard_step(const WindowHandles& handles, NodeId root, const engine_core::InputEvent& event,
                    const engine_core::InputEvent& arrived) {
  if (std::holds_alternative<in::Copy>(event)) {
    auto focused = focused_node(handles);
    if (!focused) return;
    auto text = handles.tree->borrow()->text_field_selected_text(*focused);
    if (text) write_clipboard(*text);
  } else if (std::holds_alternative<in::Cut>(event)) {
    auto focused = focused_node(handles);
    if (!focused) return;
    auto text = handles.tree->borrow()->text_field_selected_text(*focused);
    // Nothing is removed unless the clipboard took the text, so a failed write loses nothing.
    if (!text || !write_clipboard(*text)) return;
    // The whole old text is copied only for a listener that reads it.
    std::optional<std::string> old;
    const bool wanted = listens(handles, EventType::Change, *focused);
    {
      auto tree = handles.tree->borrow_mut();
      // The node is looked up afresh, as the interpreter lock was released during the write. The
      // old text must be read before the cut replaces it.
      const engine_core::Node* n = tree->get(*focused);
      const auto* f = n ? kind_if<engine_core::TextFieldState>(&n->kind) : nullptr;
      if (f && wanted) old = f->text.str();
      tree->cut_text_field_selection(*focused);
    }
    deliver_change(handles, *focused, std::move(old));
  } else if (std::holds_alternative<in::Paste>(event)) {
    // Pasted text goes through process_input again as typed text, so it gets the same dispatch and
    // change events as typing.
    if (auto text = read_clipboard()) process_input(handles, root, in::TextInput{*text});
  } else if (const auto* e = std::get_if<in::Shortcut>(&event)) {
    if (e->letter != 'a') return;
    if (auto focused = focused_node(handles)) {
      handles.tree->borrow_mut()->select_all_text_field(*focused);
    }
  } else if (std::holds_alternative<in::TerminalCopy>(event)) {
    auto focused = focused_node(handles);
    if (!focused) return;
    auto text = engine_core::terminal_selected_text(*handles.tree->borrow(), *focused);
    if (text) write_clipboard(*text);
  } else if (const auto* wheel = std::get_if<in::Wheel>(&arrived)) {
    // The wheel acts on the terminal under the pointer, whether or not it has the focus.
    std::optional<NodeId> hit = handles.tree->borrow()->hit_test(root, wheel->x, wheel->y);
    if (!hit) return;
    std::shared_ptr<TerminalSession> session;
    {
      auto terminals = handles.terminals->borrow();
      auto it = terminals->find(*hit);
      if (it != terminals->end()) session = it->second.lock();
    }
    if (!session) return;
    // Pixel distances are converted to lines; line units are used as they are.
    double lines = wheel->unit == engine_core::WheelUnit::Line
                       ? wheel->dy
                       : wheel->dy / engine_core::kWheelLinePixels;
    auto tree = handles.tree->borrow_mut();
    const engine_core::Node* n = tree->get(*hit);
    if (!n || !kind_is<engine_core::TerminalState>(n->kind)) return;
    double rounded = std::round(lines);
    int64_t steps =
        std::isfinite(rounded) ? static_cast<int64_t>(std::clamp(rounded, -1e15, 1e15)) : 0;
    session->scroll_by(*tree, *hit, steps);
  }
}

// Scrolls the view that the tree picks for this key, unless something between the focused node and
// that view wants the key. Does nothing with ctrl, alt or meta held, or with no focus.
void key_scroll_step(const WindowHandles& handles, const engine_core::InputEvent& event) {
  const auto* e = std::get_if<in::KeyDown>(&event);
  if (!e) return;
  const engine_core::Modifiers& m = modifiers();
  if (m.ctrl || m.alt || m.meta) return;
  auto tree = handles.tree->borrow_mut();
  if (!tree->focused) return;
  NodeId focused = *tree->focused;
  std::optional<NodeId> view = tree->scroll_view_for_key(focused, e->key);
  if (!view) return;
  {
    auto map = handles.handlers->borrow();
    bool paging = e->key == engine_core::key::kPageUp || e->key == engine_core::key::kPageDown;
    std::optional<NodeId> id = focused;
    while (id) {
      const engine_core::Node* n = tree->get(*id);
      if (!n) break;
      // A KeyDown listener on the way, the view's own included, stops the scroll. A text field
      // keeps the arrows, home and end but leaves paging: inside one, page_down scrolls the view
      // and arrow_down doesn't.
      if (map->contains(HandlerMapKey{*id, listener_key(EventType::KeyDown)})) return;
      if (kind_is<engine_core::TextFieldState>(n->kind) && !paging) return;
      if (*id == *view) break;
      id = n->parent;
    }
  }
  tree->scroll_by_key(*view, e->key);
}

}  // namespace

engine_core::DispatchOutcome process_input(const WindowHandles& handles, NodeId root,
                                           const engine_core::InputEvent& arrived) {
  // A terminal that takes the event ends everything here: no listener, tree dispatch or scrolling
  // sees it.
  if (focused_terminal_took(handles, arrived)) return engine_core::outcome::None{};
  note_input_modality(arrived);
  engine_core::InputEvent event = arrived;
  // With shift held, a purely vertical turn becomes horizontal: dx 0, dy 3 turns into dx 3, dy 0.
  // A wheel that already reports dx is left alone.
  if (auto* w = std::get_if<in::Wheel>(&event);
      w && w->dx == 0 && w->dy != 0 && modifiers().shift) {
    w->dx = w->dy;
    w->dy = 0;
  }
  // Found before dispatch, which may change the tree that the target is looked up in.
  std::optional<NodeId> target = target_before(*handles.tree->borrow(), root, event);
  engine_core::DispatchOutcome outcome = handles.tree->borrow_mut()->dispatch(root, event);
  // The text before an edit, worked out now (before any listener can change the text again) and
  // only for a `change` listener, which reads it.
  std::optional<std::string> old_text;
  if (const auto* t = std::get_if<engine_core::outcome::TextChanged>(&outcome);
      t && listens(handles, EventType::Change, t->node)) {
    auto tree = handles.tree->borrow();
    const engine_core::Node* n = tree->get(t->node);
    if (const auto* f = n ? kind_if<engine_core::TextFieldState>(&n->kind) : nullptr) {
      old_text = engine_core::text_before(f->text, t->edit);
    }
  }
  bool swallowed_release = false;
  // Each new press clears the flag, so a title bar press whose release never came can't swallow a
  // later one. A release reads and clears it in one step.
  if (std::holds_alternative<in::PointerDown>(event)) {
    *handles.titlebar_press_swallowed->borrow_mut() = false;
  } else if (std::holds_alternative<in::PointerUp>(event)) {
    swallowed_release = std::exchange(*handles.titlebar_press_swallowed->borrow_mut(), false);
  }
  if (!swallowed_release) route_input(handles, target, event);
  // Runs after route_input, so listeners see the press before window_chrome may cancel it.
  if (const auto* press = std::get_if<in::PointerDown>(&event))
    window_chrome(handles, target, *press);
  deliver_dismissals(handles);
  dock_drag(handles, root, event);
  run_dispatch_outcome(handles, outcome, &event, std::move(old_text));
  clipboard_step(handles, root, event, arrived);
  key_scroll_step(handles, event);
  fire_scroll_changes(handles);
  return outcome;
}

// Turns the tree's outcome into listener events; kinds not tested here deliver nothing. `event`
// may be null, and a click not caused by a pointer release, such as one from a key, carries no
// point and leaves the button unset.
void run_dispatch_outcome(const WindowHandles& handles, const engine_core::DispatchOutcome& outcome,
                          const engine_core::InputEvent* event,
                          std::optional<std::string> old_text) {
  namespace out = engine_core::outcome;
  auto click = [&](EventType type, NodeId node) {
    const auto* up = event ? std::get_if<in::PointerUp>(event) : nullptr;
    std::optional<std::pair<double, double>> point;
    if (up) point = std::pair{up->x, up->y};
    deliver(handles, type, node, point, [&](EventData& d) {
      if (up) {
        constexpr std::array<const char*, 5> kButtons{"primary", "secondary", "middle", "back",
                                                      "forward"};
        // The names are indexed by button number, so 1 gives "secondary"; numbers past the table
        // fall back to "primary".
        d.button = up->button < kButtons.size() ? kButtons[up->button] : "primary";
      }
      end_press_fill(d);
    });
  };
  if (const auto* c = std::get_if<out::Click>(&outcome)) {
    click(EventType::Click, c->node);
  } else if (const auto* sc = std::get_if<out::SecondaryClick>(&outcome)) {
    click(EventType::SecondaryClick, sc->node);
  } else if (const auto* h = std::get_if<out::Hover>(&outcome)) {
    std::optional<std::pair<double, double>> point;
    if (const auto* m = event ? std::get_if<in::PointerMoved>(event) : nullptr) {
      point = std::pair{m->x, m->y};
    }
    route_hover(handles, h->old_node, h->new_node, point);
  } else if (const auto* t = std::get_if<out::TextChanged>(&outcome)) {
    deliver_change(handles, t->node, std::move(old_text));
  } else if (const auto* f = std::get_if<out::FocusChanged>(&outcome)) {
    route_focus(handles, f->old_node, f->new_node);
  }
}

// Does nothing if the node is gone or is no longer a text field. `old_text` may be empty, and the
// listener then sees None as the old value.
void deliver_change(const WindowHandles& handles, NodeId node,
                    std::optional<std::string> old_text) {
  {
    auto tree = handles.tree->borrow();
    const engine_core::Node* n = tree->get(node);
    if (!n || !kind_is<engine_core::TextFieldState>(n->kind)) return;
  }
  // Filled only when a listener takes the event: the texts are read then, never copied before.
  deliver(handles, EventType::Change, node, std::nullopt, [&](EventData& d) {
    d.old_value = old_text ? from_string(*old_text) : none();
    // The new value is read at delivery, so it includes changes made since the edit. The node is
    // looked up again because it may have gone by then, which gives None.
    auto tree = handles.tree->borrow();
    const engine_core::Node* n = tree->get(node);
    const auto* f = n ? kind_if<engine_core::TextFieldState>(&n->kind) : nullptr;
    d.new_value = f ? from_string(f->text) : none();
  });
}

}  // namespace engine_py
