// Node identity (equality and hashing), listeners and pointer capture.
#include <array>

#include "engine-py/src/listeners.h"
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

PyObject* node_on(PyObject* self, CallArgs call) {
  std::array<PyObject*, 2> a;
  parse_args("on", call, {"event", "handler"}, 2, a);
  EventType type = parse_event_type(to_string(a[0], "event"));
  NodeState& st = node_state(self);
  register_listener(st.handlers(), st.id, listener_key(type), a[1]);
  return none().release();
}

PyObject* node_off(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("off", call, {"event"}, 1, a);
  EventType type = parse_event_type(to_string(a[0], "event"));
  NodeState& st = node_state(self);
  std::optional<Handler> removed;
  {
    auto map = st.handlers()->borrow_mut();
    auto it = map->find(HandlerMapKey{st.id, listener_key(type)});
    if (it != map->end()) {
      removed = std::move(it->second);
      map->erase(it);
    }
  }
  return none().release();
}

PyObject* node_capture_pointer(PyObject* self) {
  NodeState& st = node_state(self);
  auto tree = st.tree->borrow_mut();
  tree->captured = tree->contains(st.id) ? std::optional(st.id) : std::nullopt;
  return none().release();
}

PyObject* node_release_pointer(PyObject* self) {
  NodeState& st = node_state(self);
  auto tree = st.tree->borrow_mut();
  if (tree->captured == st.id) tree->captured.reset();
  return none().release();
}

const RegisterMethods kNodeEventsTable(
    ClassId::Node,
    MethodTable{
        .methods =
            {
                method_fast("on", fastcall<node_on>,
                            "on($self, event, handler)\n--\n\nListens to a node event, "
                            "replacing an earlier listener for it."),
                method_fast("off", fastcall<node_off>,
                            "off($self, event)\n--\n\nRemoves the listener for a node event."),
                method_noargs("capture_pointer", noargs<node_capture_pointer>,
                              "capture_pointer($self)\n--\n\nSends every pointer event to "
                              "this node until the button is released."),
                method_noargs("release_pointer", noargs<node_release_pointer>,
                              "release_pointer($self)\n--\n\nEnds this node's pointer "
                              "capture."),
            },
        .slots = {{Py_tp_hash, reinterpret_cast<void*>(node_hash)},
                  {Py_tp_richcompare, reinterpret_cast<void*>(node_richcompare)}}});

}  // namespace

}  // namespace engine_py
