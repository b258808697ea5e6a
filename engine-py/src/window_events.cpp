// Window methods that drive the window: advance (and, with later pieces, create, get, set,
// on, off, close, simulate and the rest).
#include <array>
#include <cmath>

#include "engine-py/src/clock.h"
#include "engine-py/src/dispatch.h"
#include "engine-py/src/node_handles.h"
#include "engine-py/src/window.h"

namespace engine_py {

namespace {

// Lays the tree out from the root at the window's size.
void layout_window(WindowHandles& h) {
  using engine_core::layout::AvailableSpace;
  auto tree = h.tree->borrow_mut();
  auto handle = tree->layout_handle(h.root);
  if (!handle) return;
  float width = static_cast<float>(*h.width->borrow());
  float height = static_cast<float>(*h.height->borrow());
  tree->compute_layout(h.root, {AvailableSpace::definite(width), AvailableSpace::definite(height)});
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
        .methods = {method_fast("advance", fastcall<window_advance>,
                                "advance($self, ms)\n--\n\nMoves the window's clock forward by "
                                "`ms` milliseconds and runs what a frame runs, except drawing.")},
    });

}  // namespace

}  // namespace engine_py
