// Window.show_layer and Window.hide_layer: popup layers from Python, with the focus moved into a
// modal layer and given back when a layer holding it is hidden.
#include <array>

#include "engine-py/src/listeners.h"
#include "engine-py/src/node.h"
#include "engine-py/src/node_handles.h"
#include "engine-py/src/window.h"

namespace engine_py {

namespace {

// Walks the chain from Tree::ancestors until it meets the layer. Whether a layer counts as inside
// itself depends on whether that chain starts with the node itself.
bool inside(const engine_core::Tree& tree, engine_core::NodeId id, engine_core::NodeId layer) {
  for (engine_core::NodeId a : tree.ancestors(id)) {
    if (a == layer) return true;
  }
  return false;
}

PyObject* window_show_layer(PyObject* self, CallArgs call) {
  std::array<PyObject*, 5> a;
  parse_args("show_layer", call, {"node", "anchor", "placement", "modal", "dismissible"}, 1, a);
  node_arg(a[0], "node");
  // A null slot is an argument the caller left out. For the anchor, None means the same.
  if (a[1] && a[1] != Py_None) node_arg(a[1], "anchor");
  std::string placement = a[2] ? to_string(a[2], "placement") : "below";
  bool modal = a[3] ? to_bool(a[3], "modal") : false;
  bool dismissible = a[4] ? to_bool(a[4], "dismissible") : true;
  WindowUse use(self);
  WindowHandles& h = use.handles();
  NodeState& layer = own_node_arg(h.tree, a[0], "node");
  layer.require_live();
  std::optional<engine_core::NodeId> anchor;
  if (a[1] && a[1] != Py_None) {
    NodeState& anchor_state = own_node_arg(h.tree, a[1], "anchor");
    anchor_state.require_live();
    anchor = anchor_state.id;
  }
  // The order is part of the meaning: the index found here is cast to engine_core::Placement
  // below, so "above" becomes value 1. Keep both lists in step.
  constexpr std::array<std::string_view, 4> kPlacements{"below", "above", "start", "end"};
  auto found = std::find(kPlacements.begin(), kPlacements.end(), placement);
  if (found == kPlacements.end()) {
    raise(PyExc_ValueError, "show_layer: `placement` must be one of: below, above, start, end");
  }
  std::optional<engine_core::outcome::FocusChanged> change;
  {
    // This borrow lasts only for the block, so it has ended before collect_left_behind and
    // route_focus work with the same handles.
    auto tree = h.tree->borrow_mut();
    engine_core::OverlayMeta meta;
    meta.anchor = anchor;
    // Must be read before move_focus below, or a modal layer would remember a node chosen by that
    // move instead of the earlier focus.
    meta.restore_focus = tree->focused;
    meta.placement = static_cast<engine_core::Placement>(found - kPlacements.begin());
    meta.modal = modal;
    meta.dismissible = dismissible;
    if (!tree->show_layer(h.root, layer.id, meta)) throw EngineError{CycleRejected{}};
    if (modal) change = tree->move_focus(h.root, false);
  }
  node_handles::collect_left_behind(h.tree, h.handlers);
  if (change) route_focus(h, change->old_node, change->new_node);
  return none().release();
}

PyObject* window_hide_layer(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("hide_layer", call, {"node"}, 1, a);
  WindowUse use(self);
  WindowHandles& h = use.handles();
  NodeState& layer = own_node_arg(h.tree, a[0], "node");
  std::optional<engine_core::outcome::FocusChanged> change;
  {
    auto tree = h.tree->borrow_mut();
    std::optional<engine_core::NodeId> focused = tree->focused;
    // Asked while the layer is still shown, because hiding it may change the ancestor chain this
    // test walks.
    bool focus_inside = focused && inside(*tree, *focused, layer.id);
    std::optional<engine_core::OverlayMeta> meta = tree->hide_layer(layer.id);
    if (!meta) raise(PyExc_ValueError, "hide_layer: this node isn't a shown layer");
    if (focus_inside) {
      std::optional<engine_core::NodeId> restored;
      const auto& restore = meta->restore_focus;
      // Focus goes back only to a node that was remembered, still exists and lies outside the
      // hidden layer. Otherwise `restored` stays empty and the change reports no new node.
      if (restore && tree->contains(*restore) && !inside(*tree, *restore, layer.id)) {
        tree->set_focus_to(*restore);
        restored = restore;
      }
      change = engine_core::outcome::FocusChanged{focused, restored};
    }
  }
  // Routed before the collect below, while the old focus node inside the layer has not yet been
  // handed to it.
  if (change) route_focus(h, change->old_node, change->new_node);
  node_handles::collect(h.tree, h.handlers, layer.id);
  return none().release();
}

// The defaults in the signature text are documentation for Python; the working ones are in
// window_show_layer and must be changed along with them.
const RegisterMethods kWindowLayersTable(
    ClassId::Window,
    MethodTable{
        .methods =
            {
                method_fast("show_layer", fastcall<window_show_layer>,
                            "show_layer($self, node, anchor=None, placement=\"below\", "
                            "modal=False, dismissible=True)\n--\n\nShows `node` as a popup "
                            "layer above the window's content."),
                method_fast("hide_layer", fastcall<window_hide_layer>,
                            "hide_layer($self, node)\n--\n\nHides a shown layer."),
            },
    });

}  // namespace

}  // namespace engine_py
