// The module's entry point: multi-phase initialisation that fills `vyr._core` with the classes,
// ShaderError and register_font. Import creates nothing else: no thread, no log output.
#include <array>

#include "engine-py/src/py.h"
#include "engine-py/src/shader.h"
#include "engine-render/src/fonts.h"

namespace engine_py {

namespace {

PyObject* register_font(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) noexcept {
  return guarded(
      [&]() -> PyObject* {
        std::array<PyObject*, 1> a;
        parse_args("register_font", CallArgs::fast(args, nargsf, kwnames), {"data"}, 1, a);
        if (!PyBytes_Check(a[0])) {
          raise(PyExc_TypeError,
                "argument 'data': '" + type_name(a[0]) + "' object is not an instance of 'bytes'");
        }
        auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(a[0]));
        std::vector<uint8_t> data(bytes, bytes + PyBytes_GET_SIZE(a[0]));
        auto result = engine_render::fonts::register_font(std::move(data));
        if (auto* err = std::get_if<engine_render::fonts::NoFontFacesFound>(&result)) {
          raise(PyExc_ValueError, err->message());
        }
        const auto& families = std::get<std::vector<std::string>>(result);
        PyRef list = check(PyList_New(0));
        for (const std::string& family : families) {
          check_status(PyList_Append(list.get(), from_string(family).get()));
        }
        return list.release();
      },
      static_cast<PyObject*>(nullptr));
}

PyMethodDef kRegisterFont = {
    "register_font", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_font)),
    METH_FASTCALL | METH_KEYWORDS,
    "register_font(data)\n--\n\nAdds the font faces in `data` (bytes) to every window's text "
    "and returns their family names."};

void add_class(PyObject* module, const char* name, ClassId cls) {
  PyTypeObject* type = type_object(cls);
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    throw PyErrorSet{};
  }
}

int exec_module(PyObject* module) noexcept {
  return guarded(
      [&] {
        if (!PyModule_Check(module)) raise(PyExc_TypeError, "expected a module object");
        add_class(module, "App", ClassId::App);
        add_class(module, "Window", ClassId::Window);
        add_class(module, "Node", ClassId::Node);
        add_class(module, "Painter", ClassId::Painter);
        add_class(module, "Event", ClassId::Event);
        add_class(module, "LoopHandle", ClassId::LoopHandle);
        add_class(module, "Shader", ClassId::Shader);
        PyObject* shader_error = shader_error_type();
        Py_INCREF(shader_error);
        if (PyModule_AddObject(module, "ShaderError", shader_error) < 0) {
          Py_DECREF(shader_error);
          throw PyErrorSet{};
        }
        PyRef fn = check(PyCFunction_NewEx(&kRegisterFont, nullptr, nullptr));
        check_status(PyModule_AddObjectRef(module, "register_font", fn.get()));
        return 0;
      },
      -1);
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "The compiled core of vyr; the `vyr` package re-exports its public names.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace engine_py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
  return PyModuleDef_Init(&engine_py::kModule);
}
