// Handle counting: a detached subtree lives exactly as long as some handle points into it.
#include "engine-py/src/node_handles.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "engine-py/src/dispatch.h"
#include "engine-py/src/handle_counts.h"
#include "engine-py/src/thread_bound.h"

namespace engine_py::node_handles {

namespace {

struct PendingCollection {
  Shared<engine_core::Tree> tree;
  Shared<HandlerMap> handlers;
  std::optional<engine_core::NodeId> id;
};

// One table per tree with live handles; a window's handles keep its tree alive, so an address
// names one tree for as long as its table is here.
struct TreeCounts {
  const void* tree;
  HandleCounts counts;
};

std::vector<TreeCounts>& all_counts() {
  thread_local std::vector<TreeCounts> c;
  return c;
}

const HandleCounts* counts_of(const void* tree) {
  for (const TreeCounts& t : all_counts()) {
    if (t.tree == tree) return &t.counts;
  }
  return nullptr;
}

uint32_t count_of(const void* tree, engine_core::NodeId id) {
  const HandleCounts* c = counts_of(tree);
  return c ? c->get(id.key()) : 0;
}

std::vector<PendingCollection>& pending() {
  // Leaked on purpose: entries hold handler maps with Python callables, which must not be
  // released at thread exit without the interpreter lock.
  thread_local auto* p = new std::vector<PendingCollection>();
  return *p;
}

}  // namespace

void retain(const Shared<engine_core::Tree>& tree, engine_core::NodeId id) {
  reclaim();
  auto& all = all_counts();
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const TreeCounts& t) { return t.tree == tree.get(); });
  if (it == all.end()) it = all.insert(all.end(), TreeCounts{tree.get(), {}});
  it->counts.add(id.key());
}

void release(const Shared<engine_core::Tree>& tree, const Shared<HandlerMap>& handlers,
             engine_core::NodeId id) {
  auto& all = all_counts();
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const TreeCounts& t) { return t.tree == tree.get(); });
  if (it == all.end() || !it->counts.remove(id.key())) return;
  if (it->counts.empty()) all.erase(it);
  collect(tree, handlers, id);
}

bool is_referenced(const void* tree, engine_core::NodeId id) {
  return count_of(tree, id) > 0;
}

namespace {

// Collects the subtree of `id` (when given) and every subtree the tree's detaches left behind.
void collect_subtrees(const Shared<engine_core::Tree>& tree, const Shared<HandlerMap>& handlers,
                      std::optional<engine_core::NodeId> id) {
  if (tree->is_borrowed()) {
    pending().push_back({tree, handlers, id});
    return;
  }
  if (!id && tree->borrow()->left_behind.empty()) return;
  std::vector<engine_core::NodeId> freed;
  {
    auto t = tree->borrow_mut();
    const void* address = tree.get();
    auto referenced = [&](engine_core::NodeId n) { return is_referenced(address, n); };
    if (id) freed = t->collect_unreferenced(*id, referenced);
    // Freeing a top node leaves nothing behind, so this list does not refill.
    for (engine_core::NodeId top : std::exchange(t->left_behind, {})) {
      std::vector<engine_core::NodeId> more = t->collect_unreferenced(top, referenced);
      freed.insert(freed.end(), more.begin(), more.end());
    }
  }
  prune(handlers, freed);
}

}  // namespace

void collect(const Shared<engine_core::Tree>& tree, const Shared<HandlerMap>& handlers,
             engine_core::NodeId id) {
  collect_subtrees(tree, handlers, id);
}

void collect_left_behind(const Shared<engine_core::Tree>& tree,
                         const Shared<HandlerMap>& handlers) {
  collect_subtrees(tree, handlers, std::nullopt);
}

std::vector<std::pair<Shared<HandlerMap>, std::vector<engine_core::NodeId>>>& pending_prunes() {
  // Leaked on purpose, like the pending collections: entries hold Python callables.
  thread_local auto* p =
      new std::vector<std::pair<Shared<HandlerMap>, std::vector<engine_core::NodeId>>>();
  return *p;
}

void prune(const Shared<HandlerMap>& handlers, const std::vector<engine_core::NodeId>& freed) {
  if (freed.empty()) return;
  if (handlers->is_borrowed()) {
    // The map is in use: the freed nodes' entries go at the next reclaim instead.
    pending_prunes().emplace_back(handlers, freed);
    return;
  }
  std::vector<Handler> removed;
  {
    auto map = handlers->borrow_mut();
    // Whichever is shorter: looking up each freed node's possible keys, or one pass over the map.
    if (freed.size() * kHandlerKeyCount <= map->size()) {
      for (engine_core::NodeId id : freed) {
        for (uint8_t key = 0; key < kHandlerKeyCount; ++key) {
          auto it = map->find(HandlerMapKey{id, HandlerKey{key}});
          if (it == map->end()) continue;
          removed.push_back(std::move(it->second));
          map->erase(it);
        }
      }
    } else {
      std::unordered_set<engine_core::NodeId, engine_core::NodeIdHash> doomed(freed.begin(),
                                                                              freed.end());
      for (auto it = map->begin(); it != map->end();) {
        if (doomed.contains(it->first.node)) {
          removed.push_back(std::move(it->second));
          it = map->erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Released after the map is free again: a callable's finaliser may touch the map.
  for (Handler& h : removed) h.callable = PyRef();
}

namespace {

// Bound the nodes and levels one ownership look walks, so that the collector's traversals stay
// cheap however large or deep the trees are.
constexpr std::size_t kOwnedSizeLimit = 4096;
constexpr std::size_t kOwnedDepthLimit = 64;

struct OwnedSubtree {
  std::vector<engine_core::NodeId> nodes;
  engine_core::NodeId holder;  // the node of the one handle
};

// The subtree under `top` when it is a detached collectible subtree within the bounds that
// exactly one handle reaches.
std::optional<OwnedSubtree> single_handle_subtree(const engine_core::Tree& tree,
                                                  const void* address, engine_core::NodeId top) {
  const engine_core::Node* t = tree.get(top);
  if (!t || t->parent || !tree.collectible.contains(top)) return std::nullopt;
  OwnedSubtree owned;
  std::optional<engine_core::NodeId> holder;
  std::vector<std::pair<engine_core::NodeId, std::size_t>> stack{{top, 0}};
  while (!stack.empty()) {
    if (owned.nodes.size() + stack.size() > kOwnedSizeLimit) return std::nullopt;
    auto [id, depth] = stack.back();
    stack.pop_back();
    const engine_core::Node* n = tree.get(id);
    if (!n) continue;
    if (depth > kOwnedDepthLimit) return std::nullopt;
    if (const uint32_t count = count_of(address, id)) {
      if (holder || count != 1) return std::nullopt;
      holder = id;
    }
    owned.nodes.push_back(id);
    for (engine_core::NodeId child : n->children) stack.emplace_back(child, depth + 1);
  }
  if (!holder) return std::nullopt;
  owned.holder = *holder;
  return owned;
}

// The subtree the handle of `id` owns, if it owns one.
std::optional<OwnedSubtree> owned_by(const engine_core::Tree& tree, const void* address,
                                     engine_core::NodeId id) {
  if (count_of(address, id) != 1) return std::nullopt;
  engine_core::NodeId top = id;
  for (std::size_t depth = 0;; ++depth) {
    const engine_core::Node* n = tree.get(top);
    if (!n || !n->parent) break;
    // Deeper than the bound, or another handle above: not a subtree this handle owns.
    if (depth == kOwnedDepthLimit) return std::nullopt;
    top = *n->parent;
    if (count_of(address, top) > 0) return std::nullopt;
  }
  std::optional<OwnedSubtree> owned = single_handle_subtree(tree, address, top);
  if (!owned || owned->holder != id) return std::nullopt;
  return owned;
}

bool tables_free(const NodeHandles& h) {
  return !h.tree->is_borrowed() && !h.handlers->is_borrowed() && !h.completions->is_borrowed();
}

}  // namespace

std::unordered_set<engine_core::NodeId, engine_core::NodeIdHash> nodes_owned_by_handles(
    const engine_core::Tree& tree, const void* address) {
  std::unordered_set<engine_core::NodeId, engine_core::NodeIdHash> out;
  for (engine_core::NodeId top : tree.collectible.ids()) {
    if (std::optional<OwnedSubtree> owned = single_handle_subtree(tree, address, top)) {
      out.insert(owned->nodes.begin(), owned->nodes.end());
    }
  }
  return out;
}

bool may_hold_callables(const Shared<HandlerMap>& handlers,
                        const Shared<CompletionRegistry>& completions) {
  return handlers->is_borrowed() || completions->is_borrowed() || !handlers->borrow()->empty() ||
         !completions->borrow()->callbacks.empty();
}

int visit_owned_callables(const NodeHandles& h, engine_core::NodeId id,
                          const std::function<int(PyObject*)>& visit) noexcept try {
  if (!tables_free(h) || !may_hold_callables(h.handlers, h.completions)) return 0;
  auto tree = h.tree->borrow();
  std::optional<OwnedSubtree> owned = owned_by(*tree, h.tree.get(), id);
  if (!owned) return 0;
  auto map = h.handlers->borrow();
  auto registry = h.completions->borrow();
  for (engine_core::NodeId node : owned->nodes) {
    for (uint8_t key = 0; key < kHandlerKeyCount; ++key) {
      auto it = map->find(HandlerMapKey{node, HandlerKey{key}});
      if (it == map->end() || !it->second.callable) continue;
      if (int r = visit(it->second.callable.get())) return r;
    }
    for (engine_core::CompletionHandle c : engine_core::completion_handles(*tree->get(node))) {
      auto it = registry->callbacks.find(c);
      if (it == registry->callbacks.end() || !it->second) continue;
      if (int r = visit(it->second.get())) return r;
    }
  }
  return 0;
} catch (...) {
  return 0;  // out of memory: reporting less only keeps objects alive longer
}

std::vector<PyRef> take_owned_callables(const NodeHandles& h, engine_core::NodeId id) {
  std::vector<PyRef> taken;
  if (!tables_free(h)) return taken;
  auto tree = h.tree->borrow();
  std::optional<OwnedSubtree> owned = owned_by(*tree, h.tree.get(), id);
  if (!owned) return taken;
  auto map = h.handlers->borrow_mut();
  auto registry = h.completions->borrow_mut();
  for (engine_core::NodeId node : owned->nodes) {
    for (uint8_t key = 0; key < kHandlerKeyCount; ++key) {
      auto it = map->find(HandlerMapKey{node, HandlerKey{key}});
      if (it == map->end()) continue;
      taken.push_back(std::move(it->second.callable));
      map->erase(it);
    }
    for (engine_core::CompletionHandle c : engine_core::completion_handles(*tree->get(node))) {
      auto it = registry->callbacks.find(c);
      if (it == registry->callbacks.end()) continue;
      taken.push_back(std::move(it->second));
      registry->callbacks.erase(it);
    }
  }
  return taken;
}

void reclaim() {
  reclaim_orphans();
  if (pending_prunes().empty() && pending().empty()) return;
  auto prunes = std::move(pending_prunes());
  pending_prunes().clear();
  for (auto& [handlers, freed] : prunes) prune(handlers, freed);
  std::vector<PendingCollection> work;
  std::swap(work, pending());
  for (PendingCollection& p : work) {
    collect_subtrees(p.tree, p.handlers, p.id);
    p = {};
  }
}

}  // namespace engine_py::node_handles
