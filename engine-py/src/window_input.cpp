// Window methods of the input side: resize and the clipboard.
#include <array>

#include "engine-core/src/input.h"
#include "engine-py/src/dispatch.h"
#include "engine-py/src/window.h"

namespace engine_py {

namespace {

// Both sizes are converted before the window is entered or either one is stored, so the stored
// width and height are written together.
PyObject* window_resize(PyObject* self, CallArgs call) {
  std::array<PyObject*, 2> a;
  parse_args("resize", call, {"width", "height"}, 2, a);
  uint32_t width = to_u32(a[0], "width");
  uint32_t height = to_u32(a[1], "height");
  WindowUse use(self);
  WindowHandles& h = use.handles();
  *h.width->borrow_mut() = width;
  *h.height->borrow_mut() = height;
  // The new size is stored before the event is dispatched, so code reached from here reads the new
  // values. The temporary borrow of the tree ends with this statement, before run_dispatch_outcome
  // gets the handles.
  engine_core::DispatchOutcome outcome = h.tree->borrow_mut()->dispatch(
      h.root, engine_core::input::Resized{static_cast<float>(width), static_cast<float>(height)});
  run_dispatch_outcome(h, outcome, nullptr);
  return none().release();
}

PyObject* window_read_clipboard(PyObject*) {
  std::optional<std::string> text = read_clipboard();
  // The test is for presence, not length: an empty clipboard string comes back as "", and a
  // missing one as None.
  return (text ? from_string(*text) : none()).release();
}

PyObject* window_write_clipboard(PyObject*, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("write_clipboard", call, {"text"}, 1, a);
  std::string text = to_string(a[0], "text");
  // A failed write is returned as False instead of raised, so the caller has to look at the
  // result.
  return PyBool_FromLong(write_clipboard(text));
}

const RegisterMethods kWindowInputTable(
    ClassId::Window,
    MethodTable{
        .methods =
            {
                method_fast("resize", fastcall<window_resize>,
                            "resize($self, width, height)\n--\n\nChanges the window's size as "
                            "the operating system would."),
                method_noargs("read_clipboard", noargs<window_read_clipboard>,
                              "read_clipboard($self)\n--\n\nThe clipboard's text, or None."),
                method_fast("write_clipboard", fastcall<window_write_clipboard>,
                            "write_clipboard($self, text)\n--\n\nPuts text on the clipboard; "
                            "False when no clipboard is reachable."),
            },
    });

}  // namespace

}  // namespace engine_py
