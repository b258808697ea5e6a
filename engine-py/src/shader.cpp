// The Shader class and the ShaderError exception.
#include "engine-py/src/shader.h"

namespace engine_py {

namespace {

struct PyShader {
  PyObject_HEAD
};

const RegisterMethods kShaderTable(ClassId::Shader, MethodTable{
                                                        .name = "vyr._core.Shader",
                                                        .doc = "A custom WGSL shader for nodes.",
                                                        .basicsize = sizeof(PyShader),
                                                        .flags = Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                                    });

}  // namespace

PyObject* shader_error_type() {
  // Created once and leaked on purpose: module objects come and go, the class stays.
  static PyObject* type = [] {
    PyObject* dict = PyDict_New();
    if (!dict) return static_cast<PyObject*>(nullptr);
    for (const char* attr : {"line", "column", "source_line"})
      PyDict_SetItemString(dict, attr, Py_None);
    PyObject* t = PyErr_NewExceptionWithDoc(
        "vyr._core.ShaderError",
        "A shader's source or names were refused; `line`, `column` and `source_line` locate "
        "the fault when known.",
        PyExc_ValueError, dict);
    Py_DECREF(dict);
    return t;
  }();
  if (!type) throw PyErrorSet{};
  return type;
}

}  // namespace engine_py
