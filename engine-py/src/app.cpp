// The App class: the registered windows and the call queue, and `run`, the one blocking call.
#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "engine-core/src/log.h"
#include "engine-platform/src/event_loop.h"
#include "engine-py/src/access.h"
#include "engine-py/src/clock.h"
#include "engine-py/src/dispatch.h"
#include "engine-py/src/event.h"
#include "engine-py/src/listeners.h"
#include "engine-py/src/node_callbacks.h"
#include "engine-py/src/node_handles.h"
#include "engine-py/src/pointer_input.h"
#include "engine-py/src/terminal.h"
#include "engine-py/src/thread_bound.h"
#include "engine-py/src/thread_handle.h"
#include "engine-py/src/window.h"
#include "engine-render/src/gpu_watch.h"
#include "engine-render/src/lib.h"
#include "engine-render/src/text_field.h"

namespace engine_py {

namespace {

struct AppState {
  static constexpr const char* kTypePath = "engine_py::app::AppState";
  std::vector<PyRef> windows;
  std::shared_ptr<CallQueue> queue = std::make_shared<CallQueue>();
};

struct PyApp {
  PyObject_HEAD bool ready;
  bool running;  // a run holds the app exclusively
  union {
    ThreadBound<AppState> bound;
  };
};

PyApp* as_app(PyObject* self) {
  return reinterpret_cast<PyApp*>(self);
}

PyObject* app_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded(
      [&]() -> PyObject* {
        TupleDictArgs call(args, kwargs);
        std::array<PyObject*, 0> none_expected;
        parse_args("App", call.call, {}, 0, none_expected);
        PyRef obj = check(type->tp_alloc(type, 0));
        PyApp* app = as_app(obj.get());
        new (&app->bound) ThreadBound<AppState>();
        app->ready = true;
        return obj.release();
      },
      static_cast<PyObject*>(nullptr));
}

void app_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  PyApp* app = as_app(self);
  if (app->ready) {
    app->ready = false;
    app->bound.~ThreadBound();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

int app_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  PyApp* app = as_app(self);
  if (!app->ready || !app->bound.on_owner_thread()) return 0;
  for (const PyRef& w : app->bound.get().windows) Py_VISIT(w.get());
  return 0;
}

int app_clear(PyObject* self) noexcept {
  PyApp* app = as_app(self);
  if (!app->ready || app->running || !app->bound.on_owner_thread()) return 0;
  std::vector<PyRef> doomed;
  std::swap(doomed, app->bound.get().windows);
  return 0;
}

AppState& exclusive(PyObject* self) {
  PyApp* app = as_app(self);
  AppState& state = app->bound.get();
  if (app->running) throw BorrowError{"Already borrowed"};
  return state;
}

AppState& shared_app(PyObject* self) {
  return as_app(self)->bound.get();
}

PyObject* app_add_window(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("add_window", call, {"window"}, 1, a);
  if (!is_window(a[0])) {
    raise(PyExc_TypeError,
          "argument 'window': '" + type_name(a[0]) + "' object is not an instance of 'Window'");
  }
  exclusive(self).windows.push_back(PyRef::borrow(a[0]));
  return none().release();
}

PyObject* app_thread_handle(PyObject* self) {
  return make_loop_handle(shared_app(self).queue).release();
}

// ---- One run ----

namespace gpu = engine_render::gpu;
using engine_platform::WindowId;

constexpr uint32_t kMaxTargetSide = 65535;

gpu::SurfaceHooks surface_hooks(const engine_platform::OsWindow& window) {
  return {window.make_current_hook(), window.swap_buffers_hook(), window.present_rects_hook(),
          window.put_rects_hook()};
}

// A window's GPU objects: its own instance, surface, device and renderer.
struct GpuState {
  gpu::Instance instance;
  engine_platform::OsWindow window;
  gpu::Surface surface;
  gpu::SurfaceConfiguration config;
  gpu::Adapter adapter;
  gpu::Device device;
  gpu::Queue queue;
  std::unique_ptr<engine_render::WindowRenderer> renderer;
  std::optional<engine_render::GpuWatch> watch;

  explicit GpuState(engine_platform::OsWindow w) : window(std::move(w)) {}

  uint32_t max_side() const { return adapter.limits().max_texture_dimension_2d; }

  void resize(uint32_t width, uint32_t height) {
    uint32_t w = std::min(width, max_side()), h = std::min(height, max_side());
    if (w == 0 || h == 0) return;
    config.width = w;
    config.height = h;
    surface.configure(device, config);
    renderer->resize(device, w, h);
  }

  bool recreate_surface() {
    gpu::Surface fresh = instance.create_surface(surface_hooks(window));
    if (!fresh.state()) {
      engine_core::log::emit(engine_core::log::Level::Warn, "engine_py::app",
                             "the window's surface was lost and couldn't be recreated",
                             {{"err", "no surface"}});
      return false;
    }
    fresh.configure(device, config);
    surface = std::move(fresh);
    renderer->reset();
    return true;
  }
};

std::variant<std::unique_ptr<GpuState>, std::string> make_gpu_state(
    const engine_platform::OsWindow& window, uint32_t width, uint32_t height) {
  auto state = std::make_unique<GpuState>(window);
  state->surface = state->instance.create_surface(surface_hooks(window));
  if (!state->surface.state()) {
    return std::string("couldn't create a GPU surface for the window: no surface");
  }
  auto adapter = state->instance.request_adapter({&state->surface});
  if (!adapter) return "no GPU adapter available: " + adapter.error;
  state->adapter = std::move(*adapter.value);
  auto device = state->adapter.request_device({"engine-py app device"});
  if (!device) return "couldn't create a GPU device: " + device.error;
  state->device = std::move(*device.value);
  state->queue = state->device.queue();
  state->watch = engine_render::GpuWatch::install(state->device);
  uint32_t w = std::min(width, state->max_side()), h = std::min(height, state->max_side());
  auto config = state->surface.default_configuration(state->adapter, w, h);
  if (!config) return std::string("the window's surface isn't supported by this GPU adapter");
  state->config = *config;
  auto caps = state->surface.capabilities(state->adapter);
  bool copyable =
      (static_cast<uint32_t>(caps.usages) & static_cast<uint32_t>(gpu::TextureUsage::CopyDst)) != 0;
  if (copyable) {
    state->config.usage =
        static_cast<gpu::TextureUsage>(static_cast<uint32_t>(state->config.usage) |
                                       static_cast<uint32_t>(gpu::TextureUsage::CopyDst));
    engine_core::log::emit(engine_core::log::Level::Debug, "engine_py::app",
                           "rendering through a persistent target, copied to the surface");
  } else {
    engine_core::log::emit(engine_core::log::Level::Warn, "engine_py::app",
                           "this window's surface can't be copied into: rendering straight to "
                           "it, every frame in full (no partial redraw)");
  }
  state->surface.configure(state->device, state->config);
  state->renderer = std::make_unique<engine_render::WindowRenderer>(
      state->device, state->config, state->config.width, state->config.height, copyable);
  return state;
}

// Wakes the loop every 100 ms while any window's GPU work is unfinished.
class GpuWake {
 public:
  explicit GpuWake(engine_platform::EventLoopWaker waker) {
    try {
      thread_ = std::thread([this, waker = std::move(waker)] {
        pthread_setname_np(pthread_self(), "vyr-gpu-wake");
        std::unique_lock lock(mutex_);
        while (!stop_) {
          parked_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
          if (stop_) break;
          if (engine_render::any_in_flight()) waker.wake();
        }
      });
    } catch (const std::system_error&) {
    }
  }
  GpuWake(const GpuWake&) = delete;
  ~GpuWake() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    parked_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable parked_;
  bool stop_ = false;
  std::thread thread_;
};

struct WindowSetup {
  std::string title;
  WindowHandles handles;
};

struct WindowRuntime {
  std::unique_ptr<GpuState> gpu;
  WindowHandles handles;
  engine_core::Instant start;
  PointerDrag drag;
  engine_core::Cursor cursor = engine_core::Cursor::Default;
};

struct RunState {
  std::vector<WindowSetup> setups;
  std::map<WindowId, WindowRuntime> runtimes;
  std::optional<std::string> fatal;
  std::optional<GpuWake> wake;
  PyThreadState* saved = nullptr;
  std::optional<uint32_t> max_frames;
  std::shared_ptr<CallQueue> queue;
  bool set_up = false;  // the loop was built and the windows' cells handed to it
};

uint32_t to_cell_size(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// Turns the watcher's reports into window events; the message of a loss, if any.
std::optional<std::string> deliver_gpu_reports(
    const WindowHandles& h, const std::vector<engine_render::GpuReport>& reports) {
  std::optional<std::string> lost;
  for (const auto& report : reports) {
    if (const auto* l = std::get_if<engine_render::gpu_report::Lost>(&report)) {
      std::string reason = l->destroyed ? "destroyed" : "unknown";
      std::string text = l->message.empty() ? "the device was " + reason : l->message;
      deliver_window(h, WindowEventType::GpuLost, [&](EventData& d) {
        d.reason = reason;
        d.message = text;
      });
      lost = text;
    } else if (const auto* e = std::get_if<engine_render::gpu_report::Error>(&report)) {
      deliver_window(h, WindowEventType::GpuError, [&](EventData& d) { d.message = e->message; });
    } else if (const auto* st = std::get_if<engine_render::gpu_report::Stalled>(&report)) {
      deliver_window(h, WindowEventType::GpuStalled,
                     [&](EventData& d) { d.seconds = st->seconds; });
    }
  }
  return lost;
}

engine_platform::FrameResult on_redraw(RunState& run, WindowId id, bool exposed) {
  run.queue->drain();
  node_handles::reclaim();
  bool keep = run.max_frames.has_value();
  auto it = run.runtimes.find(id);
  if (it == run.runtimes.end()) return {keep};
  WindowRuntime& rt = it->second;
  WindowHandles& h = rt.handles;
  GpuState& g = *rt.gpu;
  if (std::exchange(*h.lose_gpu_requested->borrow_mut(), false)) g.device.destroy();
  g.watch->set_watchdog(*h.gpu_watchdog->borrow());
  if (auto lost = deliver_gpu_reports(h, g.watch->poll(g.device))) {
    run.fatal = "the GPU was lost: " + *lost + "; the run has ended";
    for (auto& [other_id, other] : run.runtimes) {
      if (auto waker = *other.handles.waker->borrow()) waker->close_window(other_id);
    }
    return {keep};
  }
  if (g.watch->lost()) return {keep};
  engine_core::Instant now = clock::now(h.tree);
  auto ticked = h.tree->borrow_mut()->tick_all(now);
  bool animating = ticked.running;
  g.renderer->set_time(std::chrono::duration<float>(now - rt.start).count());
  // An animated shader drawn in the last frame keeps the window drawing: its time has moved.
  if (g.renderer->shaders.animated()) {
    animating = true;
    h.tree->borrow_mut()->dirty = true;
  }
  fire_scroll_changes(h);
  run_completions(h.completions, std::move(ticked.completions));
  release_abandoned_completions(h.tree, h.completions);
  bool output_left = false;
  {
    std::vector<std::pair<engine_core::NodeId, std::shared_ptr<TerminalSession>>> sessions;
    {
      // A freed terminal node took its session with it; forget its entry.
      auto terminals = h.terminals->borrow_mut();
      std::erase_if(*terminals, [](const auto& entry) { return entry.second.expired(); });
      for (const auto& [node, weak] : *terminals) sessions.emplace_back(node, weak.lock());
    }
    // One parse budget for all of the window's terminals; each still parses a little per frame.
    const auto deadline = std::chrono::steady_clock::now() + kTerminalParseBudget;
    const ParseScope unlocked = [](const std::function<void()>& parse) {
      without_interpreter_lock(parse);
    };
    for (auto& [node, session] : sessions) {
      session->drain_into(*h.tree->borrow_mut(), node, deadline, unlocked);
      // Output left for later frames asks for them: its reader does not wake the loop again.
      output_left = output_left || session->buffered_output() > 0;
    }
  }
  // A frame of a size the window has left already would be thrown away: the frame after the
  // events that tell the new size draws that.
  if (g.window.frame_outdated()) return {true};
  uint32_t w = *h.width->borrow(), hh = *h.height->borrow();
  uint32_t max2d = g.max_side();
  bool size_changed =
      std::min(w, max2d) != g.config.width || std::min(hh, max2d) != g.config.height;
  bool fonts_changed = g.renderer->text.sync_registered_fonts();
  bool dirty = std::exchange(h.tree->borrow_mut()->dirty, false);
  if (!size_changed && !fonts_changed && !dirty && !exposed) {
    return {animating || keep || output_left};
  }
  uint32_t vw = std::min({w, max2d, kMaxTargetSide}), vh = std::min({hh, max2d, kMaxTargetSide});
  engine_render::Damage damage = engine_render::DamageNone{};
  // When nothing changed since the kept target was drawn it holds this very frame: an exposure
  // shows it again without laying out or drawing.
  if (size_changed || fonts_changed || dirty || !g.renderer->holds_frame()) {
    // Rows a virtual list still waits for come in the next frame.
    const bool more_rows = layout_with_callbacks(
        h.tree, h.root,
        {engine_core::layout::AvailableSpace::definite(static_cast<float>(w)),
         engine_core::layout::AvailableSpace::definite(static_cast<float>(hh))},
        h.handlers);
    h.tree->borrow()->refresh_geometry();
    keep = keep || more_rows;
    if (size_changed) g.resize(w, hh);
    if (fonts_changed) g.renderer->reset();
    engine_render::settle_field_scrolls(*h.tree->borrow_mut(), h.root, g.renderer->text);
    damage = g.renderer->prepare(*h.tree->borrow(), h.root, vw, vh, *h.partial_redraw->borrow(),
                                 g.device, g.queue);
  }
  bool no_damage = std::holds_alternative<engine_render::DamageNone>(damage);
  // Pixels the server lost are shown whole, whatever the damage; the window layer tells of every
  // new size that way too.
  const bool whole = exposed;
  engine_core::log::emit(
      engine_core::log::Level::Trace, "engine_py::app", "frame damage",
      {{"damage", no_damage ? "none" : "some"}, {"exposed", whole ? "true" : "false"}});
  if (no_damage && !animating && !whole) return {keep || output_left};
  // Where only what changed is presented, a frame that changed nothing presents nothing: the
  // window already shows it. Whole presents (also of the damage overlay) stay as they were.
  const bool show_damage = *h.show_damage->borrow();
  const bool partial_present = *h.partial_present->borrow() && !show_damage && !whole;
  if (no_damage && partial_present) {
    g.renderer->skip_frame();
    return {animating || keep || output_left};
  }
  // Draws the frame into `target` (none: into the persistent target alone) and submits it; false
  // when the renderer refused it.
  auto draw = [&](const gpu::Texture& target, const gpu::TextureView& view) {
    gpu::CommandEncoder encoder = g.device.create_command_encoder("vyr frame");
    const auto failure = g.renderer->draw(*h.tree->borrow(), h.root, vw, vh, damage, g.device,
                                          g.queue, encoder, target, view);
    g.queue.submit(encoder.finish());
    g.watch->submitted(g.queue);
    return !failure;
  };
  // With GL in software every frame goes from the persistent target to the window from memory:
  // only what changed, or the whole window, with no copy into the back buffer and no GL present.
  // Software GL learns a window's new size only as it swaps, so a swap could send buffers of an
  // old size after a resize.
  if (g.renderer->has_persistent_target() && g.surface.puts_pixels()) {
    if (draw(gpu::Texture(), gpu::TextureView())) {
      const gpu::Texture& from = show_damage
                                     ? g.renderer->overlaid(damage, vw, vh, g.device, g.queue)
                                     : g.renderer->persistent->texture;
      if (show_damage) g.watch->submitted(g.queue);
      const gpu::PixelRect all{0, 0, vw, vh};
      const auto& changed = g.renderer->changed();
      const std::span<const gpu::PixelRect> shown = partial_present && changed
                                                        ? std::span<const gpu::PixelRect>(*changed)
                                                        : std::span<const gpu::PixelRect>(&all, 1);
      if (g.surface.put(from, shown)) return {animating || keep || output_left, true};
    }
    // Refused: the next frame draws and presents all.
    g.renderer->reset();
    h.tree->borrow_mut()->dirty = true;
    return {true};
  }
  gpu::SurfaceTexture frame = g.surface.get_current_texture();
  if (frame.status != gpu::SurfaceStatus::Good) {
    g.renderer->reset();
    h.tree->borrow_mut()->dirty = true;
    bool works = frame.status == gpu::SurfaceStatus::Lost ? g.recreate_surface() : true;
    if (frame.status == gpu::SurfaceStatus::Outdated) g.surface.configure(g.device, g.config);
    return {animating || works || keep || output_left};
  }
  gpu::TextureView view = frame.texture.create_view();
  draw(frame.texture, view);
  if (show_damage) {
    g.renderer->draw_damage_overlay(damage, vw, vh, g.device, g.queue, view);
    g.watch->submitted(g.queue);
  }
  const auto& changed = g.renderer->changed();
  g.surface.present(partial_present && changed ? std::span<const gpu::PixelRect>(*changed)
                                               : std::span<const gpu::PixelRect>());
  return {animating || keep || output_left, true};
}

void on_input(RunState& run, WindowId id, const engine_core::InputEvent& event) {
  namespace in = engine_core::input;
  auto it = run.runtimes.find(id);
  if (it == run.runtimes.end()) return;
  WindowRuntime& rt = it->second;
  WindowHandles h = rt.handles;
  if (const auto* m = std::get_if<in::ModifiersChanged>(&event)) {
    modifiers() = m->modifiers;
    return;
  }
  process_input(h, h.root, event);
  update_cursor(event, h, h.root, h.os_window->borrow()->get(), rt.cursor);
  text_pointer_input(event, h, h.root, rt.gpu->renderer->text, rt.drag, modifiers().shift);
  if (const auto* t = std::get_if<in::ThemeChanged>(&event)) {
    deliver_window(h, WindowEventType::ColorScheme, [&](EventData& d) { d.dark = t->dark; });
  } else if (const auto* f = std::get_if<in::WindowFocused>(&event)) {
    update_window_state(h, h.active, f->focused, WindowEventType::Active);
  } else if (const auto* r = std::get_if<in::Resized>(&event)) {
    *h.width->borrow_mut() = to_cell_size(r->width);
    *h.height->borrow_mut() = to_cell_size(r->height);
    deliver_window(h, WindowEventType::Resize, [&](EventData& d) {
      d.width = r->width;
      d.height = r->height;
    });
    std::shared_ptr<engine_platform::OsWindow> os = *h.os_window->borrow();
    if (os && os->is_open()) {
      update_window_state(h, h.maximized, os->state() == engine_platform::WindowState::Maximized,
                          WindowEventType::Maximized);
      *h.minimized->borrow_mut() = os->state() == engine_platform::WindowState::Minimized;
      *h.fullscreen->borrow_mut() = os->is_fullscreen();
      if (!*h.decorations->borrow()) os->set_decorations(false);
      update_titlebar_inset(h, h.titlebar_inset, 0, 0);
    }
    grow_to_minimum(h);
  } else if (const auto* s = std::get_if<in::ScaleFactorChanged>(&event)) {
    deliver_window(h, WindowEventType::ScaleFactor,
                   [&](EventData& d) { d.scale_factor = s->scale_factor; });
  }
}

bool on_close(RunState& run, WindowId id, bool closing) {
  auto it = run.runtimes.find(id);
  if (it == run.runtimes.end()) return true;
  WindowHandles h = it->second.handles;
  if (!closing) {
    if (run.fatal) return true;
    return !deliver_window(h, WindowEventType::CloseRequested, {});
  }
  deliver_window(h, WindowEventType::Closed, {});
  h.os_window->borrow_mut()->reset();
  // No frame uses the window again: its renderer and GPU state go now, not when the run ends, so
  // a program that opens and closes windows keeps only those still open.
  run.runtimes.erase(id);
  return true;
}

PyObject* app_run(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("run", call, {"max_frames"}, 0, a);
  std::optional<uint32_t> max_frames;
  if (a[0] && a[0] != Py_None) max_frames = to_u32(a[0], "max_frames");
  ensure_log_output();
  AppState& state = exclusive(self);
  std::vector<PyRef> windows = state.windows;
  for (const PyRef& w : windows) {
    WindowUse use(w.get());
    clock::unpin(use.handles().tree);
  }
  auto run = std::make_shared<RunState>();
  run->queue = exclusive(self).queue;
  run->max_frames = max_frames;
  for (const PyRef& w : windows) {
    WindowUse use(w.get());
    run->setups.push_back({use.state().title, use.handles()});
  }
  if (run->setups.empty()) {
    raise(PyExc_RuntimeError,
          "App.run() called with no windows -- call add_window() at least once first");
  }
  engine_core::log::Span span(engine_core::log::Level::Info, "app_run",
                              {{"windows", std::to_string(run->setups.size())}});
  engine_core::log::emit(engine_core::log::Level::Info, "engine_py::app",
                         "starting a real app run session");
  PyApp* app = as_app(self);
  app->running = true;
  struct EndRun {
    PyApp* app;
    ~EndRun() { app->running = false; }
  } end_run{app};

  auto setup = [run](engine_platform::WindowOpener& opener) {
    run->set_up = true;
    run->queue->set_waker(std::make_shared<engine_platform::EventLoopWaker>(opener.waker()));
    run->wake.emplace(opener.waker());
    for (std::size_t i = 0; i < run->setups.size(); ++i) {
      WindowHandles& h = run->setups[i].handles;
      engine_platform::WindowRequest request;
      request.title = run->setups[i].title;
      request.width = *h.width->borrow();
      request.height = *h.height->borrow();
      auto min = *h.min_size->borrow();
      if (min.first != 0 || min.second != 0) request.min_size = min;
      if (const auto& icon = *h.icon->borrow()) {
        request.icon = engine_platform::Icon{icon->rgba, icon->width, icon->height};
      }
      request.decorations = *h.decorations->borrow();
      request.maximized = *h.maximized->borrow();
      request.fullscreen = *h.fullscreen->borrow();
      request.index = i;
      request.max_frames = run->max_frames;
      request.access_probe = *h.access_probe->borrow();
      opener.open_window(std::move(request));
      for (auto& [node, weak] : *h.terminals->borrow()) {
        if (auto session = weak.lock())
          session->set_waker([waker = opener.waker()] { waker.wake(); });
      }
      *h.waker->borrow_mut() = std::make_shared<engine_platform::EventLoopWaker>(opener.waker());
    }
  };
  engine_platform::LoopCallbacks callbacks;
  callbacks.on_window_created = [run](std::size_t index, WindowId id,
                                      const engine_platform::OsWindow& window) {
    WindowHandles& h = run->setups.at(index).handles;
    *h.os_window->borrow_mut() = std::make_shared<engine_platform::OsWindow>(window);
    if (*h.minimized->borrow()) window.set_minimized(true);
    auto made = make_gpu_state(window, *h.width->borrow(), *h.height->borrow());
    if (auto* err = std::get_if<std::string>(&made)) {
      run->fatal = *err;
      return false;
    }
    auto gpu_state = std::get<std::unique_ptr<GpuState>>(std::move(made));
    *h.partial_redraw_active->borrow_mut() = gpu_state->renderer->has_persistent_target();
    run->runtimes.emplace(id, WindowRuntime{std::move(gpu_state), h, clock::now(h.tree)});
    grow_to_minimum(h);
    return true;
  };
  auto guard = [](auto&& f) {
    try {
      return f();
    } catch (...) {
      set_python_error_from_current_exception();
      log_uncaught_exception();
      return decltype(f())();
    }
  };
  callbacks.on_redraw = [run, guard](WindowId id, bool exposed) {
    return guard([&] { return on_redraw(*run, id, exposed); });
  };
  callbacks.on_input = [run, guard](WindowId id, const engine_core::InputEvent& event) {
    guard([&] {
      on_input(*run, id, event);
      return 0;
    });
  };
  callbacks.build_access_update = [run, guard](WindowId id) {
    return guard([&]() -> std::optional<engine_core::AccessUpdate> {
      auto it = run->runtimes.find(id);
      if (it == run->runtimes.end()) {
        throw InternalError{"build_access_update requested for a window with no runtime state"};
      }
      const WindowHandles& h = it->second.handles;
      return h.tree->borrow()->build_access_update(h.root);
    });
  };
  callbacks.on_access_action = [run, guard](WindowId id,
                                            const engine_platform::access::ActionRequest& request) {
    guard([&] {
      auto it = run->runtimes.find(id);
      if (it != run->runtimes.end()) run_access_action(it->second.handles, request);
      return 0;
    });
  };
  callbacks.on_close = [run, guard](WindowId id, bool closing) {
    return guard([&] { return on_close(*run, id, closing); }) || closing;
  };
  bool interrupted = false;
  engine_platform::IdleHooks hooks;
  hooks.on_idle = [run] { run->saved = PyEval_SaveThread(); };
  hooks.on_wake = [run] {
    if (run->saved) PyEval_RestoreThread(std::exchange(run->saved, nullptr));
  };
  hooks.interrupted = [&interrupted] {
    if (PyErr_CheckSignals() != 0) interrupted = true;
    return interrupted;
  };
  std::optional<engine_platform::LoopError> error =
      engine_platform::run_windowed_multi_with(setup, std::move(callbacks), std::move(hooks));
  if (run->saved) PyEval_RestoreThread(std::exchange(run->saved, nullptr));
  shared_app(self);
  // A loop that was never built touched nothing: the windows may belong to a run in progress.
  if (run->set_up) {
    run->queue->set_waker(nullptr);
    run->wake.reset();
    for (WindowSetup& s : run->setups) {
      s.handles.os_window->borrow_mut()->reset();
      s.handles.waker->borrow_mut()->reset();
      *s.handles.partial_redraw_active->borrow_mut() = std::nullopt;
    }
    run->runtimes.clear();
  }
  if (interrupted && PyErr_Occurred()) throw PyErrorSet{};
  if (run->fatal) raise(PyExc_RuntimeError, *run->fatal);
  if (error) {
    using Kind = engine_platform::LoopError::Kind;
    if (error->kind == Kind::NotMainThread || error->kind == Kind::WindowRefused) {
      throw InternalError{error->message};
    }
    if (error->kind == Kind::AlreadyBuilt) {
      raise(PyExc_RuntimeError,
            "the event loop can be built only once per process, so App.run() can run only once");
    }
    engine_core::log::emit(engine_core::log::Level::Warn, "engine_py::app",
                           "no display available, returning without running",
                           {{"err", error->message}});
  }
  return none().release();
}

const RegisterMethods kAppTable(
    ClassId::App,
    MethodTable{
        .methods =
            {
                method_fast("add_window", fastcall<app_add_window>,
                            "add_window($self, window)\n--\n\nRegisters a window to open when "
                            "the app runs."),
                method_fast("run", fastcall<app_run>,
                            "run($self, max_frames=None)\n--\n\nOpens every registered window "
                            "and runs until all have closed."),
                method_noargs("thread_handle", noargs<app_thread_handle>,
                              "thread_handle($self)\n--\n\nA LoopHandle for reaching this app "
                              "from other threads."),
            },
        .slots = {{Py_tp_new, reinterpret_cast<void*>(app_new)},
                  {Py_tp_dealloc, reinterpret_cast<void*>(app_dealloc)},
                  {Py_tp_traverse, reinterpret_cast<void*>(app_traverse)},
                  {Py_tp_clear, reinterpret_cast<void*>(app_clear)}},
        .name = "vyr._core.App",
        .doc = "App()\n--\n\nThe application: register windows with add_window, then run().",
        .basicsize = sizeof(PyApp),
        .flags = Py_TPFLAGS_HAVE_GC,
    });

}  // namespace

}  // namespace engine_py
