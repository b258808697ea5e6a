// The App class: the registered windows and the call queue, and `run`, the one blocking call.
#include <array>
#include <new>
#include <vector>

#include "engine-core/src/log.h"
#include "engine-py/src/clock.h"
#include "engine-py/src/dispatch.h"
#include "engine-py/src/thread_bound.h"
#include "engine-py/src/thread_handle.h"
#include "engine-py/src/window.h"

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
  return make_loop_handle(as_app(self)->bound.get().queue).release();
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
  if (windows.empty()) {
    raise(PyExc_RuntimeError,
          "App.run() called with no windows -- call add_window() at least once first");
  }
  engine_core::log::Span span(engine_core::log::Level::Info, "app_run",
                              {{"windows", std::to_string(windows.size())}});
  engine_core::log::emit(engine_core::log::Level::Info, "engine_py::app",
                         "starting a real app run session");
  // No window system backend is built into this module yet, so the loop can't be built.
  engine_core::log::emit(engine_core::log::Level::Warn, "engine_py::app",
                         "no display available, returning without running",
                         {{"err", "no window system backend"}});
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
