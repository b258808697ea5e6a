// The Python `Node`: a counted handle to one node of a window's tree. It holds no node data;
// every operation goes through the window's shared tree.
#pragma once

#include <array>

#include "engine-core/src/tree/mod.h"
#include "engine-py/src/dispatch.h"
#include "engine-py/src/listeners.h"
#include "engine-py/src/py.h"
#include "engine-py/src/shared.h"
#include "engine-py/src/thread_bound.h"

namespace engine_py {

struct NodeState {
  static constexpr const char* kTypePath = "engine_py::node::NodeState";

  engine_core::NodeId id;
  // The window's tree, held by `callables`: a reference instead of a count keeps the handle
  // small.
  const Shared<engine_core::Tree>& tree;
  // The window's callables object, so that the garbage collector sees a listener that
  // captures its own node (see `make_callables`). It holds the window's tables.
  PyRef callables;

  const Shared<HandlerMap>& handlers() const { return window_tables(callables.get()).handlers; }
  const Shared<CompletionRegistry>& completions() const {
    return window_tables(callables.get()).completions;
  }

  // Counts the handle; the destructor uncounts it, which may free a detached subtree.
  NodeState(engine_core::NodeId id, const NodeHandles& handles);
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;
  // Moves the count with it; the moved-from state counts nothing and releases nothing.
  NodeState(NodeState&& other) noexcept = default;
  NodeState& operator=(NodeState&&) = delete;
  ~NodeState();

  bool is_gone() const;
  NodeHandles handles() const { return {tree, handlers(), completions(), callables}; }
  // Raises NodeDestroyed when the node no longer lives in its tree.
  void require_live() const;
  PyRef handle_to(engine_core::NodeId other) const;
  // ForeignTree when the handles are of different trees, else NodeDestroyed for a gone node.
  static void check_pair(const NodeState& a, const NodeState& b);
  // Brings the layout of the node's tree up to date and returns the node's window-space box
  // (x, y, width, height); NodeDestroyed for a gone node.
  std::array<double, 4> layout_box() const;
};

// Made by the thousand, so the state is held in place rather than behind a `ThreadBound`.
struct PyNode {
  // The thread that made the state, which alone may use it; 0 (as allocated) until the state
  // is made, as thread ids start at 1.
  PyObject_HEAD ThreadId owner;
  union {
    NodeState state;
  };
};

// `Node::from`: a new counted handle object.
PyRef node_from(engine_core::NodeId id, const NodeHandles& handles);

bool is_node(PyObject* obj);
// A `Node` argument; TypeError naming the argument for anything else.
NodeState& node_arg(PyObject* value, const char* name);
// A `Node` argument of the window whose tree is `tree`; ForeignTree for another window's node.
NodeState& own_node_arg(const Shared<engine_core::Tree>& tree, PyObject* value, const char* name);
// The handle's state, on its owner thread (the wrong-thread error otherwise).
NodeState& node_state(PyObject* node);

// The paint values every new node starts with, the window root included.
engine_core::PaintProperties default_paint();

}  // namespace engine_py
