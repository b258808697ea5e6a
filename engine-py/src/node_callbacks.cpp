// Node callbacks: canvas redraw and virtual-list rows.
#include "engine-py/src/node_callbacks.h"

#include "engine-py/src/canvas.h"

namespace engine_py {

namespace {

PyRef callback(const Shared<HandlerMap>& handlers, engine_core::NodeId id, HandlerKey key) {
  auto map = handlers->borrow();
  auto it = map->find(HandlerMapKey{id, key});
  return it == map->end() ? PyRef() : it->second.callable;
}

}  // namespace

void redraw_canvas(NodeState& node) {
  PyRef draw;
  {
    auto tree = node.tree->borrow();
    const engine_core::Node* n = tree->get(node.id);
    if (n && std::holds_alternative<engine_core::CanvasContent>(n->kind)) {
      draw = callback(node.handlers, node.id, kDrawCallback);
    }
  }
  if (!draw) throw EngineError{NotCanvas{}};
  PyRef painter = make_painter();
  check(PyObject_CallOneArg(draw.get(), painter.get()));
  PainterState recorded = painter_state(painter.get());
  node.tree->borrow_mut()->set_canvas_content(node.id, std::move(recorded.commands),
                                              std::move(recorded.hit_shape));
}

std::vector<engine_core::NodeId> release_all_rows(engine_core::Tree& tree,
                                                  engine_core::NodeId list) {
  std::vector<engine_core::NodeId> rows = tree.virtual_list_release_outside(list, 0, 0);
  for (engine_core::NodeId row : rows) tree.detach_collectible(row);
  return rows;
}

namespace {

PyObject* node_redraw(PyObject* self) {
  NodeState& st = node_state(self);
  st.require_live();
  redraw_canvas(st);
  return none().release();
}

const RegisterMethods kNodeCallbacksTable(
    ClassId::Node,
    MethodTable{
        .methods = {method_noargs("redraw", noargs<node_redraw>,
                                  "redraw($self)\n--\n\nRuns a canvas node's draw callback "
                                  "again.")},
    });

}  // namespace

}  // namespace engine_py
