// Error texts and their translation into Python exceptions at the method boundary.
#include "engine-py/src/error.h"

#include <new>

#include "engine-core/src/tree/mod.h"

namespace engine_py {

namespace {

// Gives every EngineError kind its text and Python class, and turns a C++ exception in flight into
// the interpreter's pending error. extract_f64 shows the throwing side: it clears the
// interpreter's own error and throws an EngineError instead.
// set_python_error_from_current_exception is the receiving side and must run inside a catch block;
// it picks the class by the exception's type. Broken invariants share one lazily made class that
// lies outside Exception.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string EngineError::message() const {
  // The visit compiles only if each alternative of `kind` has a lambda here, so a new kind without
  // a text is a build error.
  return std::visit(
      Overloaded{[](NotCanvas) -> std::string { return "redraw() applies only to a canvas node"; },
                 [](CycleRejected) -> std::string {
                   return "cannot add a node as a child of its own descendant";
                 },
                 [](ForeignTree) -> std::string {
                   return "this Node belongs to a different Window's Tree";
                 },
                 [](NodeDestroyed) -> std::string { return "this Node was destroyed"; },
                 [](const TerminalSpawn& e) {
                   return "failed to start terminal shell '" + e.shell + "': " + e.error;
                 },
                 [](const PropertyType& e) {
                   return "property '" + e.name + "' expects " + e.expected + ", got " + e.got;
                 }},
      kind);
}

PyObject* EngineError::python_type() const {
  if (std::holds_alternative<TerminalSpawn>(kind)) return PyExc_OSError;
  if (std::holds_alternative<PropertyType>(kind)) return PyExc_TypeError;
  // Unlike message(), this is a default: a new kind becomes a ValueError unless it gets its own
  // test above.
  return PyExc_ValueError;
}

PyObject* internal_error_type() {
  // Created once and leaked on purpose: it must outlive every module object.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "vyr._core.InternalError",
      "A broken invariant inside vyr, or an object used from a thread that does not own it.",
      PyExc_BaseException, nullptr);
  return type;
}

void set_python_error_from_current_exception() {
  try {
    // Rethrows the exception being handled so the clauses below can sort it by type; with none
    // active this ends the process.
    throw;
  } catch (const PyErrorSet&) {
  } catch (const EngineError& e) {
    PyErr_SetString(e.python_type(), e.message().c_str());
  } catch (const BorrowError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.message);
  } catch (const InternalError& e) {
    if (PyObject* type = internal_error_type()) PyErr_SetString(type, e.message.c_str());
  } catch (const engine_core::InternalError& e) {
    if (PyObject* type = internal_error_type()) PyErr_SetString(type, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    if (PyObject* type = internal_error_type()) PyErr_SetString(type, e.what());
  }
}

double extract_f64(PyObject* value, const std::string& name) {
  double v = PyFloat_AsDouble(value);
  // -1.0 is also a legitimate result, so only a pending Python error tells failure from the number
  // -1.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    std::string got = "<unknown type>";
    if (PyObject* n = PyType_GetName(Py_TYPE(value))) {
      if (const char* s = PyUnicode_AsUTF8(n)) got = s;
      Py_DECREF(n);
    }
    PyErr_Clear();
    throw EngineError{PropertyType{name, "a float", got}};
  }
  return v;
}

}  // namespace engine_py
