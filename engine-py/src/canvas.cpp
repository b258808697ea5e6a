// The Painter class handed to a canvas's draw callback.
#include "engine-py/src/py.h"

namespace engine_py {

namespace {

struct PyPainter {
  PyObject_HEAD
};

const RegisterMethods kPainterTable(
    ClassId::Painter,
    MethodTable{
        .name = "vyr._core.Painter",
        .doc = "Records the drawing of a canvas node; handed to its draw callback.",
        .basicsize = sizeof(PyPainter),
        .flags = Py_TPFLAGS_DISALLOW_INSTANTIATION,
    });

}  // namespace

}  // namespace engine_py
