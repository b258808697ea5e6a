// Node identity (equality and hashing) and, later, its listener methods.
#include "engine-py/src/node.h"

namespace engine_py {

namespace {

Py_hash_t node_hash(PyObject* self) noexcept {
  return guarded(
      [&]() -> Py_hash_t {
        NodeState& st = node_state(self);
        uint64_t h = st.id.key() ^ reinterpret_cast<uintptr_t>(st.tree.get());
        Py_hash_t out = static_cast<Py_hash_t>(h);
        return out == -1 ? -2 : out;
      },
      Py_hash_t{-1});
}

PyObject* node_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return guarded(
      [&]() -> PyObject* {
        if (!is_node(other) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
        NodeState& a = node_state(self);
        NodeState& b = node_state(other);
        bool equal = a.tree == b.tree && a.id == b.id;
        return PyBool_FromLong((op == Py_EQ) == equal);
      },
      static_cast<PyObject*>(nullptr));
}

const RegisterMethods kNodeEventsTable(
    ClassId::Node,
    MethodTable{.slots = {{Py_tp_hash, reinterpret_cast<void*>(node_hash)},
                          {Py_tp_richcompare, reinterpret_cast<void*>(node_richcompare)}}});

}  // namespace

}  // namespace engine_py
