// The node property pipeline: a keyword dict becomes a list of checked changes without touching
// the tree, and only a fully valid list is applied. Shared value conversions live here too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine-core/src/tree/mod.h"
#include "engine-py/src/dispatch.h"
#include "engine-py/src/listeners.h"
#include "engine-py/src/py.h"
#include "engine-py/src/shared.h"

namespace engine_core {
struct Shader;
}

namespace engine_py {

struct NodeState;

// Writes one value into the node record (a paint value, a flag, accessibility data or state of
// the node's kind); does nothing on a node of a kind it was not made for.
struct NodeEdit {
  std::function<void(engine_core::Node&)> run;
};

// Writes one field (or a few related ones) of a layout style.
struct LayoutEdit {
  std::function<void(engine_core::layout::Style&)> run;
};

struct KindEdit {
  std::function<void(engine_core::Node&)> run;
  bool apply_last = false;       // after every other change of the same call
  bool terminal_resize = false;  // recompute a terminal's layout size from its grid
  bool release_rows = false;     // release every materialized row of a virtual list
};

struct CallbackChange {
  HandlerKey key;
  PyRef callable;
};

struct ShaderChange {
  std::shared_ptr<engine_core::Shader> shader;  // null clears
};

struct VisibleChange {
  bool visible = true;
};

using Change =
    std::variant<NodeEdit, LayoutEdit, KindEdit, CallbackChange, ShaderChange, VisibleChange>;

// The keyword arguments of one call, read in place from the call's arguments, in call order.
// Some can be set aside; the rest are what the call sets.
class Keywords {
 public:
  Keywords() = default;
  explicit Keywords(const CallArgs& call) : names_(call.kwnames), values_(call.args + call.nargs) {}

  // The value given for `name`, or null when it is not given (or was set aside).
  PyObject* get(const char* name) const;
  // Sets the keyword `name` aside, when given.
  void set_aside(const char* name);
  // How many keywords the call gave, those set aside included.
  Py_ssize_t size() const { return names_ ? PyTuple_GET_SIZE(names_) : 0; }
  bool empty() const { return size() == static_cast<Py_ssize_t>(aside_.size()); }

  // Calls `f(name, value)` for each keyword, in call order.
  template <typename F>
  void for_each(F&& f) const {
    for (Py_ssize_t i = 0; i < size(); ++i) {
      if (!is_aside(i)) f(PyTuple_GET_ITEM(names_, i), values_[i]);
    }
  }

 private:
  bool is_aside(Py_ssize_t i) const;

  PyObject* names_ = nullptr;  // a tuple of str
  PyObject* const* values_ = nullptr;
  std::vector<Py_ssize_t> aside_;
};

// Checks every keyword of `props` for a node whose kind state is `kind`; changes nothing.
// `tree` is the window's, against which a shader's input nodes are checked.
std::vector<Change> parse_all(const Keywords& props, const engine_core::Kind& kind,
                              const Shared<engine_core::Tree>& tree);
// Writes a parsed list into the node; nothing happens for a gone node.
void apply_changes(NodeState& node, std::vector<Change> changes);

// Drops the registry entries of `before`'s handles that the node no longer holds: animations
// replaced, stopped or overwritten never complete, so their callables would only pile up.
// Call with no tree borrow held: releasing a callable may run Python.
void drop_abandoned_completions(const Shared<CompletionRegistry>& registry,
                                const std::vector<engine_core::CompletionHandle>& before,
                                const std::vector<engine_core::CompletionHandle>& now);

// ---- Conversions shared by the property readers and parsers ----

// Raises ValueError "node property `{name}` must be {expected}".
[[noreturn]] void invalid(std::string_view name, std::string_view expected);
// Raises ValueError "node property `{name}` applies only to {phrase} node".
[[noreturn]] void wrong_kind(std::string_view name, std::string_view phrase);

// A float from anything Python converts to one; nothing when it can't.
std::optional<double> to_f64(PyObject* value);
bool is_bool(PyObject* value);
engine_core::Color parse_color(PyObject* value, std::string_view name);
PyRef color_to_py(const engine_core::Color& c);
double parse_non_negative(PyObject* value, std::string_view name);
double fraction(PyObject* value, std::string_view name);
bool boolean(PyObject* value, std::string_view name);
// A fixed table of named entries looked up by hash: the property tables are searched for every
// keyword of every `create` and `set`. The first entry of a name wins, as in a search from the
// front. Open-addressed and at most half full, so a lookup is a short hash of the name and
// about one comparison.
template <typename Entry>
class NameIndex {
 public:
  template <typename Table, typename NameOf>
  NameIndex(const Table& table, NameOf name_of) {
    std::size_t capacity = 16;
    while (capacity < 2 * std::size(table)) capacity *= 2;
    slots_.resize(capacity);
    for (const Entry& entry : table) {
      std::string_view name = name_of(entry);
      std::size_t i = hash(name) & (capacity - 1);
      for (; slots_[i].entry; i = (i + 1) & (capacity - 1)) {
        if (slots_[i].name == name) break;
      }
      if (!slots_[i].entry) slots_[i] = {name, &entry};
    }
  }
  const Entry* find(std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(name) & mask; slots_[i].entry; i = (i + 1) & mask) {
      if (slots_[i].name == name) return slots_[i].entry;
    }
    return nullptr;
  }

 private:
  struct Slot {
    std::string_view name;
    const Entry* entry = nullptr;
  };
  // FNV-1a: property names are short.
  static std::size_t hash(std::string_view name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

  std::vector<Slot> slots_;
};

// The tuple's items, borrowed from it, when it is a tuple of exactly `n`.
std::optional<std::span<PyObject* const>> tuple_items(PyObject* value, std::size_t n);
// A sequence's items when `value` is a sequence and not a str.
std::optional<std::vector<PyRef>> sequence_items(PyObject* value);
// An unsigned 64-bit int when `value` is a non-negative int (or has __index__).
std::optional<uint64_t> to_index(PyObject* value);

std::variant<double, engine_core::CornerRadii> parse_radius(PyObject* value, std::string_view name);
engine_core::Shadows parse_shadows(PyObject* value, std::string_view name);

// "one of: a, b, c" for a keyword table.
std::string one_of(std::initializer_list<std::string_view> names);

}  // namespace engine_py
