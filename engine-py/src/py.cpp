// CPython glue shared by every class: references, argument binding, conversions, and type
// objects merged from the method tables each source file registers.
#include "engine-py/src/py.h"

#include "engine-core/src/strings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace engine_py {

PyRef check(PyObject* p) {
  if (!p) throw PyErrorSet{};
  return PyRef::steal(p);
}

void check_status(int status) {
  if (status < 0) throw PyErrorSet{};
}

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrorSet{};
}

PyRef fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
#endif
}

PyRef none() {
  return PyRef::borrow(Py_None);
}

PyRef from_string(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

std::string type_name(PyObject* value) {
  std::string out = "<unknown type>";
  if (PyObject* n = PyType_GetName(Py_TYPE(value))) {
    if (const char* s = PyUnicode_AsUTF8(n)) out = s;
    Py_DECREF(n);
  }
  PyErr_Clear();
  return out;
}

TupleDictArgs::TupleDictArgs(PyObject* args, PyObject* kwargs) {
  Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) items.push_back(PyTuple_GET_ITEM(args, i));
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = check(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    PyObject *key, *value;
    Py_ssize_t pos = 0, k = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);
      items.push_back(value);
    }
  }
  call = {items.data(), n, kwnames.get()};
}

void parse_args(const char* function, CallArgs call, std::initializer_list<const char*> names,
                std::size_t required, std::span<PyObject*> out) {
  std::size_t n = names.size();
  for (auto& o : out) o = nullptr;
  if (static_cast<std::size_t>(call.nargs) > n) {
    raise(PyExc_TypeError, std::string(function) + "() takes at most " + std::to_string(n) +
                               " arguments (" + std::to_string(call.nargs) + " given)");
  }
  for (Py_ssize_t i = 0; i < call.nargs; ++i) out[static_cast<std::size_t>(i)] = call.args[i];
  Py_ssize_t nkw = call.kwnames ? PyTuple_GET_SIZE(call.kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(call.kwnames, k));
    if (!key) throw PyErrorSet{};
    std::size_t j = 0;
    for (const char* name : names) {
      if (std::string_view(name) == key) break;
      ++j;
    }
    if (j == n) {
      raise(PyExc_TypeError,
            std::string(function) + "() got an unexpected keyword argument '" + key + "'");
    }
    if (out[j]) {
      raise(PyExc_TypeError,
            std::string(function) + "() got multiple values for argument '" + key + "'");
    }
    out[j] = call.args[call.nargs + k];
  }
  std::size_t i = 0;
  for (const char* name : names) {
    if (i < required && !out[i]) {
      raise(PyExc_TypeError, std::string(function) + "() missing required argument '" + name +
                                 "' (pos " + std::to_string(i + 1) + ")");
    }
    ++i;
  }
}

namespace {

// An int from anything with __index__, or a TypeError naming the argument.
PyRef index_of(PyObject* value, const char* name) {
  PyObject* idx = PyNumber_Index(value);
  if (!idx) {
    PyErr_Clear();
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(value) +
                               "' object cannot be interpreted as an integer");
  }
  return PyRef::steal(idx);
}

uint64_t to_unsigned(PyObject* value, const char* name, uint64_t max) {
  PyRef idx = index_of(value, name);
  int overflow = 0;
  long long small = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (overflow < 0 || (overflow == 0 && small < 0)) {
    raise(PyExc_OverflowError,
          std::string("argument '") + name + "': can't convert negative int to unsigned");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || v > max) {
    PyErr_Clear();
    raise(PyExc_OverflowError,
          std::string("argument '") + name + "': out of range integral type conversion attempted");
  }
  return v;
}

}  // namespace

uint32_t to_u32(PyObject* value, const char* name) {
  return static_cast<uint32_t>(to_unsigned(value, name, std::numeric_limits<uint32_t>::max()));
}

uint64_t to_u64(PyObject* value, const char* name) {
  return to_unsigned(value, name, std::numeric_limits<uint64_t>::max());
}

std::string to_string(PyObject* value, const char* name) {
  if (!PyUnicode_Check(value)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(value) +
                               "' object cannot be converted to 'str'");
  }
  Py_ssize_t size;
  const char* s = PyUnicode_AsUTF8AndSize(value, &size);
  if (!s) throw PyErrorSet{};
  return {s, static_cast<std::size_t>(size)};
}

bool to_bool(PyObject* value, const char* name) {
  if (!PyBool_Check(value)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(value) +
                               "' object cannot be converted to 'bool'");
  }
  return value == Py_True;
}

double number_arg(PyObject* value, const char* name) {
  double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': must be real number, not " + type_name(value));
  }
  return v;
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::array<char, 400> buf;
  auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return {buf.data(), result.ptr};
}

// ---- Type objects ----

namespace {

struct ClassRegistry {
  std::vector<MethodTable> tables;
  PyTypeObject* type = nullptr;
  // Merged arrays: the type object points into them for the life of the process.
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::vector<PyType_Slot> slots;
};

std::array<ClassRegistry, static_cast<std::size_t>(ClassId::Count)>& registries() {
  // Filled by static constructors before the module initialises; never destroyed, since type
  // objects point into it.
  static auto* all = new std::array<ClassRegistry, static_cast<std::size_t>(ClassId::Count)>();
  return *all;
}

}  // namespace

RegisterMethods::RegisterMethods(ClassId cls, MethodTable table) {
  registries()[static_cast<std::size_t>(cls)].tables.push_back(std::move(table));
}

PyTypeObject* type_object(ClassId cls) {
  ClassRegistry& reg = registries()[static_cast<std::size_t>(cls)];
  if (reg.type) return reg.type;
  PyType_Spec spec{};
  const char* doc = nullptr;
  for (const MethodTable& t : reg.tables) {
    reg.methods.insert(reg.methods.end(), t.methods.begin(), t.methods.end());
    reg.getset.insert(reg.getset.end(), t.getset.begin(), t.getset.end());
    reg.slots.insert(reg.slots.end(), t.slots.begin(), t.slots.end());
    if (t.name) {
      spec.name = t.name;
      spec.basicsize = t.basicsize;
      spec.flags = t.flags;
      doc = t.doc;
    }
  }
  if (!spec.name) raise(PyExc_SystemError, "a class was registered without its defining table");
  reg.methods.push_back({});
  reg.getset.push_back({});
  reg.slots.push_back({Py_tp_methods, reg.methods.data()});
  reg.slots.push_back({Py_tp_getset, reg.getset.data()});
  if (doc) reg.slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  reg.slots.push_back({0, nullptr});
  spec.flags |= Py_TPFLAGS_DEFAULT;
  spec.slots = reg.slots.data();
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) {
    reg.methods.clear();
    reg.getset.clear();
    reg.slots.clear();
    throw PyErrorSet{};
  }
  reg.type = reinterpret_cast<PyTypeObject*>(type);
  return reg.type;
}

}  // namespace engine_py
