// The Painter class: drawing calls recorded for a canvas node, and the point-list grammar that
// builds their paths.
#include "engine-py/src/canvas.h"

#include <array>
#include <new>

namespace engine_py {

namespace {

// Gives Python a Painter object whose drawing methods append commands to a PainterState kept
// inside the object, and whose hit-test methods replace its single hit shape. Arguments are parsed
// and converted before the state is touched, so a call that fails on a bad argument records
// nothing. The state sits in a union so that C++ neither builds nor destroys it by itself:
// painter_new constructs it in place and then sets `ready`, and painter_dealloc destroys it only
// when `ready` is set. make_painter creates an instance from C++, and painter_state reads the
// recording back.
struct PyPainter {
  PyObject_HEAD bool ready;
  union {
    PainterState state;
  };
};

PyPainter* as_painter(PyObject* self) {
  return reinterpret_cast<PyPainter*>(self);
}

// Scales four ints from 0..255 to floats from 0 to 1, so (255, 51, 0, 255) becomes about (1.0,
// 0.2, 0.0, 1.0). A list, a tuple of another length or a float channel raises TypeError; an int
// out of range raises OverflowError.
engine_core::Color color_arg(PyObject* value, const char* name) {
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 4) {
    raise(PyExc_TypeError, std::string("argument '") + name +
                               "': must be a tuple of four ints, not " + type_name(value));
  }
  std::array<float, 4> c{};
  for (Py_ssize_t i = 0; i < 4; ++i) {
    PyObject* item = PyTuple_GET_ITEM(value, i);
    if (!PyLong_Check(item)) {
      raise(PyExc_TypeError, std::string("argument '") + name +
                                 "': each channel must be an int, not " + type_name(item));
    }
    // An int too big for a long sets `overflow` and leaves no Python error pending, so 10**30 ends
    // in the same message as 256 or -1.
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(item, &overflow);
    if (overflow || v < 0 || v > 255) {
      raise(PyExc_OverflowError,
            std::string("argument '") + name + "': each channel must be an int from 0 to 255");
    }
    c[static_cast<std::size_t>(i)] = static_cast<float>(v) * (1.0f / 255.0f);
  }
  return {c[0], c[1], c[2], c[3]};
}

// Checks only the nesting and that the entries are numbers; how many numbers a point may have is
// left to build_path. Tuples are refused, so [(0, 0)] raises TypeError while [[0, 0]] passes.
std::vector<std::vector<double>> points_arg(PyObject* value, const char* name) {
  auto fail = [&] {
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': must be a list of lists of numbers");
  };
  if (!PyList_Check(value)) fail();
  std::vector<std::vector<double>> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    PyObject* point = PyList_GET_ITEM(value, i);
    if (!PyList_Check(point)) fail();
    std::vector<double> numbers;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(point); ++j) {
      PyObject* n = PyList_GET_ITEM(point, j);
      double v = PyFloat_AsDouble(n);
      // -1.0 is both a valid number and the failure result, so only a pending error tells them
      // apart. That error is cleared so the TypeError naming the argument takes its place.
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        fail();
      }
      numbers.push_back(v);
    }
    out.push_back(std::move(numbers));
  }
  return out;
}

// The first point is the start, and the length of each later one picks its segment, with the last
// pair as the end point. [[0, 0], [10, 0], [10, 5, 10, 10]] starts at (0, 0), draws a line to (10,
// 0), then a quadratic with control point (10, 5) to (10, 10).
engine_core::PathData build_path(const std::vector<std::vector<double>>& points) {
  if (points.size() < 2) {
    raise(PyExc_ValueError, "stroke_path/set_hit_test_path needs at least 2 points");
  }
  // A curve needs a point to start from, so the first entry can't be one.
  if (points[0].size() != 2) {
    raise(PyExc_ValueError,
          "stroke_path/set_hit_test_path: the first point must be a plain (x, y) pair, got " +
              std::to_string(points[0].size()) + " numbers");
  }
  engine_core::PathData path;
  path.move_to({points[0][0], points[0][1]});
  for (std::size_t i = 1; i < points.size(); ++i) {
    const auto& p = points[i];
    switch (p.size()) {
      case 2:
        path.line_to({p[0], p[1]});
        break;
      case 4:
        path.quad_to({p[0], p[1]}, {p[2], p[3]});
        break;
      case 6:
        path.cubic_to({p[0], p[1]}, {p[2], p[3]}, {p[4], p[5]});
        break;
      default:
        raise(PyExc_ValueError,
              "stroke_path/set_hit_test_path: each point must be 2 numbers (line), 4 "
              "(quadratic), or 6 (cubic), got " +
                  std::to_string(p.size()) + " numbers");
    }
  }
  return path;
}

PyObject* fill_rect(PyObject* self, CallArgs call) {
  std::array<PyObject*, 5> a;
  parse_args("fill_rect", call, {"x", "y", "width", "height", "color"}, 5, a);
  // Braced initialisers are evaluated left to right, so with several bad arguments the error names
  // the first of them.
  engine_core::FillRect r{number_arg(a[0], "x"), number_arg(a[1], "y"), number_arg(a[2], "width"),
                          number_arg(a[3], "height"), color_arg(a[4], "color")};
  as_painter(self)->state.commands.push_back(r);
  return none().release();
}

PyObject* fill_circle(PyObject* self, CallArgs call) {
  std::array<PyObject*, 4> a;
  parse_args("fill_circle", call, {"cx", "cy", "radius", "color"}, 4, a);
  engine_core::FillCircle c{number_arg(a[0], "cx"), number_arg(a[1], "cy"),
                            number_arg(a[2], "radius"), color_arg(a[3], "color")};
  as_painter(self)->state.commands.push_back(c);
  return none().release();
}

PyObject* stroke_path(PyObject* self, CallArgs call) {
  std::array<PyObject*, 3> a;
  parse_args("stroke_path", call, {"points", "color", "width"}, 3, a);
  // The number of points and their lengths are checked last, in build_path, so a wrong color or
  // width is reported before a path that is too short.
  auto points = points_arg(a[0], "points");
  engine_core::Color color = color_arg(a[1], "color");
  double width = number_arg(a[2], "width");
  engine_core::StrokePath s{color, width, build_path(points)};
  as_painter(self)->state.commands.push_back(std::move(s));
  return none().release();
}

PyObject* set_hit_test_circle(PyObject* self, CallArgs call) {
  std::array<PyObject*, 3> a;
  parse_args("set_hit_test_circle", call, {"cx", "cy", "radius"}, 3, a);
  engine_core::HitShapeCircle c{number_arg(a[0], "cx"), number_arg(a[1], "cy"),
                                number_arg(a[2], "radius")};
  // Replaces whatever shape was set before, circle or path: the last hit-test call wins. Recorded
  // drawing commands are not affected.
  as_painter(self)->state.hit_shape = c;
  return none().release();
}

PyObject* set_hit_test_path(PyObject* self, CallArgs call) {
  std::array<PyObject*, 2> a;
  parse_args("set_hit_test_path", call, {"points", "tolerance"}, 2, a);
  auto points = points_arg(a[0], "points");
  double tolerance = number_arg(a[1], "tolerance");
  as_painter(self)->state.hit_shape = engine_core::HitShapePath{build_path(points), tolerance};
  return none().release();
}

PyObject* painter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded(
      [&]() -> PyObject* {
        TupleDictArgs call(args, kwargs);
        std::array<PyObject*, 0> none_expected;
        parse_args("Painter", call.call, {}, 0, none_expected);
        PyRef obj = check(type->tp_alloc(type, 0));
        // tp_alloc returns zeroed memory, so `ready` is false until the state exists. Should
        // construction throw, the object is released with `ready` still false and painter_dealloc
        // leaves the unbuilt state alone.
        new (&as_painter(obj.get())->state) PainterState();
        as_painter(obj.get())->ready = true;
        return obj.release();
      },
      static_cast<PyObject*>(nullptr));
}

void painter_dealloc(PyObject* self) noexcept {
  // The type is read before tp_free, since `self` can't be used afterwards. An instance of a heap
  // type holds a reference to that type, which is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  PyPainter* p = as_painter(self);
  if (p->ready) {
    p->ready = false;
    p->state.~PainterState();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// CPython takes the signature shown by help() from the docstring text before the `--` line, so it
// must be kept in step with the names each method gives to parse_args.
const RegisterMethods kPainterTable(
    ClassId::Painter,
    MethodTable{
        .methods =
            {
                method_fast("fill_rect", fastcall<fill_rect>,
                            "fill_rect($self, x, y, width, height, color)\n--\n\nFills a "
                            "rectangle."),
                method_fast("fill_circle", fastcall<fill_circle>,
                            "fill_circle($self, cx, cy, radius, color)\n--\n\nFills a circle."),
                method_fast("stroke_path", fastcall<stroke_path>,
                            "stroke_path($self, points, color, width)\n--\n\nStrokes an open "
                            "path through `points`: [x, y] lines, [x1, y1, x, y] quadratic and "
                            "[x1, y1, x2, y2, x, y] cubic segments."),
                method_fast("set_hit_test_circle", fastcall<set_hit_test_circle>,
                            "set_hit_test_circle($self, cx, cy, radius)\n--\n\nHit-tests the "
                            "canvas as this circle."),
                method_fast("set_hit_test_path", fastcall<set_hit_test_path>,
                            "set_hit_test_path($self, points, tolerance)\n--\n\nHit-tests the "
                            "canvas as points within `tolerance` of this path."),
            },
        .slots = {{Py_tp_new, reinterpret_cast<void*>(painter_new)},
                  {Py_tp_dealloc, reinterpret_cast<void*>(painter_dealloc)}},
        .name = "vyr._core.Painter",
        .doc = "Painter()\n--\n\nRecords the drawing of a canvas node; handed to its draw "
               "callback.",
        .basicsize = sizeof(PyPainter),
    });

}  // namespace

// Goes through an ordinary call of the type, so painter_new runs and the state is built.
// PyObject_Call wants a tuple even when there are no arguments.
PyRef make_painter() {
  PyTypeObject* type = type_object(ClassId::Painter);
  PyRef args = check(PyTuple_New(0));
  return check(PyObject_Call(reinterpret_cast<PyObject*>(type), args.get(), nullptr));
}

// The reference points into the Python object, so the caller must keep the painter alive while
// using it. The cast is unchecked.
const PainterState& painter_state(PyObject* painter) {
  return as_painter(painter)->state;
}

}  // namespace engine_py
