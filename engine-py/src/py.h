// The thin layer over the CPython C API: owning references, C++ exceptions that carry a Python
// error across our code, argument parsing and conversion, and the per-class method registry
// merged into one type object when the class is first used.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine-core/src/strings.h"

namespace engine_py {

// An owning reference. Copies and destruction need the interpreter lock, like every Python call.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* p) { return PyRef(p); }
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(const PyRef& other) : p_(other.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  // A new reference for returning to Python.
  PyObject* new_ref() const {
    Py_XINCREF(p_);
    return p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Thrown when a Python exception is already set; the method boundary returns the failure.
struct PyErrorSet {};

// Throws PyErrorSet when `p` is null (a failed C API call), otherwise takes ownership.
PyRef check(PyObject* p);
void check_status(int status);

[[noreturn]] void raise(PyObject* type, const std::string& message);

// Takes the exception currently set (normalised, with its traceback attached); null if none.
PyRef fetch_exception();

// Converts the C++ exception in flight into a Python exception. Call only from a catch block.
void set_python_error_from_current_exception();

// Runs `f` with the interpreter lock released, for waits and work that don't touch Python: every
// other Python thread goes on meanwhile. The caller holds the lock, and holds it again after.
template <typename F>
auto without_interpreter_lock(F&& f) {
  struct Released {
    PyThreadState* saved = PyEval_SaveThread();
    ~Released() { PyEval_RestoreThread(saved); }
  } released;
  return f();
}

// Runs `f`, turning any C++ exception into a set Python error and `fail`.
template <typename F, typename R>
R guarded(F&& f, R fail) noexcept {
  try {
    return f();
  } catch (...) {
    set_python_error_from_current_exception();
    return fail;
  }
}

// Positional arguments followed by keyword arguments, as METH_FASTCALL | METH_KEYWORDS delivers
// them, or as built from an (args, kwargs) pair.
struct CallArgs {
  PyObject* const* args = nullptr;
  Py_ssize_t nargs = 0;
  PyObject* kwnames = nullptr;

  static CallArgs fast(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return {args, PyVectorcall_NARGS(nargsf), kwnames};
  }
};

// Owns the flattened argument array built from a tuple and a dict.
struct TupleDictArgs {
  std::vector<PyObject*> items;
  PyRef kwnames;
  CallArgs call;
  TupleDictArgs(PyObject* args, PyObject* kwargs);
};

// Binds arguments to `names` like a Python signature whose parameters after the first
// `required` have defaults; missing optional ones come out null. Raises TypeError like Python.
void parse_args(const char* function, CallArgs call, std::initializer_list<const char*> names,
                std::size_t required, std::span<PyObject*> out);

uint32_t to_u32(PyObject* value, const char* name);
uint64_t to_u64(PyObject* value, const char* name);
std::string to_string(PyObject* value, const char* name);
bool to_bool(PyObject* value, const char* name);
// Anything float() takes; TypeError "argument '{name}': must be real number, not {type}".
double number_arg(PyObject* value, const char* name);
PyRef from_string(std::string_view s);
PyRef none();

// The type name of a value, or "<unknown type>".
std::string type_name(PyObject* value);

using engine_core::quoted;
// Plain shortest decimal text of a number for messages: "2.5", "-1", "NaN", "inf".
std::string number_text(double value);

// ---- Classes ----

enum class ClassId { App, Window, Node, Painter, Event, LoopHandle, Shader, Callables, Count };

// What one source file contributes to a class. Tables of one class are merged at type creation.
struct MethodTable {
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::vector<PyType_Slot> slots;
  // Set by the one table that defines the class itself.
  const char* name = nullptr;  // qualified, e.g. "vyr._core.Window"
  const char* doc = nullptr;
  int basicsize = 0;
  unsigned flags = 0;
};

// Adds a table at library load time; instantiate as a namespace-scope static.
struct RegisterMethods {
  RegisterMethods(ClassId cls, MethodTable table);
};

// The class's type object, created on first use and kept for the life of the process.
PyTypeObject* type_object(ClassId cls);

// Adapters from our C++ method shapes to the C API's. Every exception becomes a Python error.
template <PyObject* (*F)(PyObject*, CallArgs)>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames) noexcept {
  return guarded([&] { return F(self, CallArgs::fast(args, nargsf, kwnames)); },
                 static_cast<PyObject*>(nullptr));
}

template <PyObject* (*F)(PyObject*)>
PyObject* noargs(PyObject* self, PyObject*) noexcept {
  return guarded([&] { return F(self); }, static_cast<PyObject*>(nullptr));
}

template <PyObject* (*F)(PyObject*)>
PyObject* getter(PyObject* self, void*) noexcept {
  return guarded([&] { return F(self); }, static_cast<PyObject*>(nullptr));
}

inline PyMethodDef method_fast(const char* name,
                               PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*),
                               const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

inline PyMethodDef method_noargs(const char* name, PyCFunction f, const char* doc) {
  return {name, f, METH_NOARGS, doc};
}

}  // namespace engine_py
