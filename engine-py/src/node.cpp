// The Node class: the counted handle, and the tree operations parent, children, add_child,
// insert_child, remove and destroy.
#include "engine-py/src/node.h"

#include <array>
#include <new>

#include "engine-py/src/node_handles.h"

namespace engine_py {

namespace {

PyNode* as_node(PyObject* self) {
  return reinterpret_cast<PyNode*>(self);
}

void node_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyNode* n = as_node(self);
  if (n->ready) {
    n->ready = false;
    n->bound.~ThreadBound();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

NodeState& child_arg(PyObject* child) {
  if (!is_node(child)) {
    raise(PyExc_TypeError,
          "argument 'child': '" + type_name(child) + "' object is not an instance of 'Node'");
  }
  return node_state(child);
}

PyObject* node_parent(PyObject* self) {
  NodeState& st = node_state(self);
  std::optional<engine_core::NodeId> parent;
  {
    auto tree = st.tree->borrow();
    const engine_core::Node* n = tree->get(st.id);
    if (!n) throw EngineError{NodeDestroyed{}};
    if (!tree->is_layer(st.id)) parent = n->parent;
  }
  return parent ? st.handle_to(*parent).release() : none().release();
}

PyObject* node_children(PyObject* self) {
  NodeState& st = node_state(self);
  std::vector<engine_core::NodeId> ids;
  {
    auto tree = st.tree->borrow();
    if (!tree->contains(st.id)) throw EngineError{NodeDestroyed{}};
    ids = tree->content_children(st.id);
  }
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    node_state(self).handle_to(ids[i]).release());
  }
  return list.release();
}

PyObject* node_add_child(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("add_child", call, {"child"}, 1, a);
  NodeState& child = child_arg(a[0]);
  NodeState& st = node_state(self);
  NodeState::check_pair(st, child);
  bool added = st.tree->borrow_mut()->try_add_child(st.id, child.id);
  if (!added) throw EngineError{CycleRejected{}};
  return none().release();
}

PyObject* node_insert_child(PyObject* self, CallArgs call) {
  std::array<PyObject*, 2> a;
  parse_args("insert_child", call, {"index", "child"}, 2, a);
  uint64_t index = to_u64(a[0], "index");
  NodeState& child = child_arg(a[1]);
  NodeState& st = node_state(self);
  NodeState::check_pair(st, child);
  auto tree = st.tree->borrow_mut();
  std::vector<engine_core::NodeId> kids = tree->content_children(st.id);
  std::size_t n =
      kids.size() - static_cast<std::size_t>(std::count(kids.begin(), kids.end(), child.id));
  if (index > n) {
    raise(PyExc_IndexError, "index " + std::to_string(index) +
                                " is out of range: this node would have " + std::to_string(n + 1) +
                                " children, so the index must be 0 to " + std::to_string(n));
  }
  if (!tree->insert_child(st.id, static_cast<std::size_t>(index), child.id)) {
    throw EngineError{CycleRejected{}};
  }
  return none().release();
}

// Clears focus held by this node or one of its descendants.
void release_focus_within(NodeState& st) {
  auto tree = st.tree->borrow_mut();
  if (!tree->focused) return;
  for (engine_core::NodeId a : tree->ancestors(*tree->focused)) {
    if (a == st.id) {
      tree->focused.reset();
      return;
    }
  }
}

PyObject* node_remove(PyObject* self) {
  NodeState& st = node_state(self);
  st.require_live();
  release_focus_within(st);
  node_state(self).tree->borrow_mut()->detach_collectible(st.id);
  return none().release();
}

PyObject* node_destroy(PyObject* self) {
  NodeState& st = node_state(self);
  st.require_live();
  release_focus_within(st);
  std::vector<engine_core::NodeId> freed = node_state(self).tree->borrow_mut()->destroy(st.id);
  node_handles::prune(node_state(self).handlers, freed);
  return none().release();
}

const RegisterMethods kNodeTable(
    ClassId::Node,
    MethodTable{
        .methods =
            {
                method_noargs("parent", noargs<node_parent>,
                              "parent($self)\n--\n\nThe parent node, or None for a detached "
                              "node, the root or a shown layer."),
                method_noargs("children", noargs<node_children>,
                              "children($self)\n--\n\nThe content children in order."),
                method_fast("add_child", fastcall<node_add_child>,
                            "add_child($self, child)\n--\n\nMoves `child` to the end of this "
                            "node's children."),
                method_fast("insert_child", fastcall<node_insert_child>,
                            "insert_child($self, index, child)\n--\n\nMoves `child` to "
                            "position `index` among this node's children."),
                method_noargs("remove", noargs<node_remove>,
                              "remove($self)\n--\n\nDetaches the node; it is freed once no "
                              "handle reaches it."),
                method_noargs("destroy", noargs<node_destroy>,
                              "destroy($self)\n--\n\nFrees the node and its subtree now."),
            },
        .slots = {{Py_tp_dealloc, reinterpret_cast<void*>(node_dealloc)}},
        .name = "vyr._core.Node",
        .doc = "A handle to one node of a window's tree. Made by Window.create and friends.",
        .basicsize = sizeof(PyNode),
        .flags = Py_TPFLAGS_DISALLOW_INSTANTIATION,
    });

}  // namespace

NodeState::NodeState(engine_core::NodeId node, Shared<engine_core::Tree> t, Shared<HandlerMap> h,
                     Shared<CompletionRegistry> c)
    : id(node), tree(std::move(t)), handlers(std::move(h)), completions(std::move(c)) {
  node_handles::retain(tree, id);
}

NodeState::~NodeState() {
  try {
    node_handles::release(tree, handlers, id);
  } catch (...) {
    set_python_error_from_current_exception();
    PyErr_WriteUnraisable(nullptr);
  }
}

bool NodeState::is_gone() const {
  return !tree->borrow()->contains(id);
}

void NodeState::require_live() const {
  if (is_gone()) throw EngineError{NodeDestroyed{}};
}

PyRef NodeState::handle_to(engine_core::NodeId other) const {
  return node_from(other, tree, handlers, completions);
}

void NodeState::check_pair(const NodeState& a, const NodeState& b) {
  if (a.tree != b.tree) throw EngineError{ForeignTree{}};
  a.require_live();
  b.require_live();
}

PyRef node_from(engine_core::NodeId id, Shared<engine_core::Tree> tree, Shared<HandlerMap> handlers,
                Shared<CompletionRegistry> completions) {
  PyTypeObject* type = type_object(ClassId::Node);
  PyRef obj = check(type->tp_alloc(type, 0));
  PyNode* n = as_node(obj.get());
  new (&n->bound)
      ThreadBound<NodeState>(id, std::move(tree), std::move(handlers), std::move(completions));
  n->ready = true;
  return obj;
}

bool is_node(PyObject* obj) {
  return PyObject_TypeCheck(obj, type_object(ClassId::Node));
}

NodeState& node_state(PyObject* node) {
  return as_node(node)->bound.get();
}

engine_core::PaintProperties default_paint() {
  engine_core::PaintProperties p;
  p.opacity.value = 1;
  p.scale.value = 1;
  return p;
}

}  // namespace engine_py
