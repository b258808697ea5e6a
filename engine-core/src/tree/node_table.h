// Flat open-addressed tables keyed by a node's packed id, 16 bytes an entry: no allocation per
// entry, and growing copies one array. A node's home is its slot index, so the dense indices a
// tree hands out fill neighbouring entries and a lookup is one probe; versions of one index share
// a probe run. Deletion is backward-shift, so there are no tombstones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine-core/src/node.h"

namespace engine_core {

// A map from packed node ids to small values; an entry holding `Value{}` is free, so a stored
// value is never `Value{}`.
template <typename Value>
class NodeTable {
 public:
  // The value stored for `key`, or null when there is none.
  Value* find(uint64_t key) {
    if (entries_.empty()) return nullptr;
    for (std::size_t i = home(key); entries_[i].value != Value{}; i = next(i)) {
      if (entries_[i].key == key) return &entries_[i].value;
    }
    return nullptr;
  }
  // The value for `key`, or `Value{}` when there is none.
  Value get(uint64_t key) const {
    const Value* v = const_cast<NodeTable*>(this)->find(key);
    return v ? *v : Value{};
  }
  // The value for `key`, made `Value{}` (free) when there was none; set it to a non-free value
  // before the next call.
  Value& slot(uint64_t key) {
    if ((used_ + 1) * 5 > entries_.size() * 4) grow();
    std::size_t i = home(key);
    while (entries_[i].value != Value{} && entries_[i].key != key) i = next(i);
    if (entries_[i].value == Value{}) {
      entries_[i].key = key;
      ++used_;
    }
    return entries_[i].value;
  }
  // Frees the entry of `key`; false when there was none.
  bool erase(uint64_t key) {
    if (entries_.empty()) return false;
    for (std::size_t i = home(key); entries_[i].value != Value{}; i = next(i)) {
      if (entries_[i].key != key) continue;
      erase_at(i);
      return true;
    }
    return false;
  }
  // Frees every entry and the table's memory.
  void clear() {
    entries_ = {};
    used_ = 0;
  }
  bool empty() const { return used_ == 0; }
  std::size_t size() const { return used_; }

  // Visits the keys of all entries, in table order.
  template <typename F>
  void for_each_key(F&& f) const {
    for (const Entry& e : entries_) {
      if (e.value != Value{}) f(e.key);
    }
  }

 private:
  struct Entry {
    uint64_t key = 0;
    Value value{};
  };

  std::size_t home(uint64_t key) const {
    return static_cast<std::size_t>(static_cast<uint32_t>(key)) & (entries_.size() - 1);
  }
  std::size_t next(std::size_t i) const { return (i + 1) & (entries_.size() - 1); }

  // Moves each later entry of the probe run into the hole when its home lies at or before the
  // hole, so lookups never need tombstones. A table left empty gives its memory back.
  void erase_at(std::size_t hole) {
    for (std::size_t i = next(hole); entries_[i].value != Value{}; i = next(i)) {
      const std::size_t h = home(entries_[i].key);
      const bool movable = hole <= i ? (h <= hole || h > i) : (h <= hole && h > i);
      if (!movable) continue;
      entries_[hole] = entries_[i];
      hole = i;
    }
    entries_[hole] = Entry{};
    if (--used_ == 0) entries_ = {};
  }

  void grow() {
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(old.empty() ? 16 : old.size() * 2, Entry{});
    for (const Entry& e : old) {
      if (e.value == Value{}) continue;
      std::size_t i = home(e.key);
      while (entries_[i].value != Value{}) i = next(i);
      entries_[i] = e;
    }
  }

  std::vector<Entry> entries_;
  std::size_t used_ = 0;
};

// A set of node ids with the parts of a standard set the tree uses.
class NodeIdSet {
 public:
  struct Inserted {
    NodeId id;
    bool second;  // true when the id was not in the set before
  };
  Inserted insert(NodeId id) {
    bool& present = table_.slot(id.key());
    const bool added = !present;
    present = true;
    return {id, added};
  }
  std::size_t erase(NodeId id) { return table_.erase(id.key()) ? 1 : 0; }
  bool contains(NodeId id) const { return table_.get(id.key()); }
  void clear() { table_.clear(); }
  bool empty() const { return table_.empty(); }
  std::size_t size() const { return table_.size(); }
  // The ids, in table order.
  std::vector<NodeId> ids() const {
    std::vector<NodeId> out;
    out.reserve(table_.size());
    table_.for_each_key([&](uint64_t key) {
      out.push_back(NodeId{static_cast<uint32_t>(key), static_cast<uint32_t>(key >> 32)});
    });
    return out;
  }

 private:
  NodeTable<bool> table_;
};

}  // namespace engine_core
