// Flat open-addressed tables keyed by a node's packed id, 16 bytes an entry: no allocation per
// entry, and growing copies one array. A node's home is its slot index, so the dense indices a
// tree hands out fill neighbouring entries and a lookup is one probe; versions of one index share
// a probe run. Deletion is backward-shift, so there are no tombstones.
//
// Dense indices make one long run of occupied entries, so no scan may walk a run to its end:
// every entry lies at most `reach_` entries past its home, and lookups and deletions look no
// further than that.
#pragma once

#include <algorithm>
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
    const std::size_t i = locate(key);
    return i == kNone ? nullptr : &entries_[i].value;
  }
  // The value for `key`, or `Value{}` when there is none.
  Value get(uint64_t key) const {
    const std::size_t i = locate(key);
    return i == kNone ? Value{} : entries_[i].value;
  }
  // The value for `key`, made `Value{}` (free) when there was none; set it to a non-free value
  // before the next call.
  Value& slot(uint64_t key) {
    if (Value* found = find(key)) return *found;
    if ((used_ + 1) * 5 > entries_.size() * 4) grow();
    return place(key).value;
  }
  // Frees the entry of `key`; false when there was none.
  bool erase(uint64_t key) {
    const std::size_t i = locate(key);
    if (i == kNone) return false;
    erase_at(i);
    return true;
  }
  // Frees every entry and the table's memory.
  void clear() {
    entries_ = {};
    used_ = 0;
    reach_ = 0;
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
  // How far past its home the entry at `i` lies.
  std::size_t distance(std::size_t i) const {
    return (i - home(entries_[i].key)) & (entries_.size() - 1);
  }

  static constexpr std::size_t kNone = ~std::size_t{0};

  // The entry of `key`, or `kNone`.
  std::size_t locate(uint64_t key) const {
    if (entries_.empty()) return kNone;
    std::size_t i = home(key);
    for (std::size_t d = 0; d <= reach_ && entries_[i].value != Value{}; ++d, i = next(i)) {
      if (entries_[i].key == key) return i;
    }
    return kNone;
  }

  // Puts `key`, which the table lacks, in the first free entry from its home.
  Entry& place(uint64_t key) {
    std::size_t i = home(key);
    std::size_t d = 0;
    for (; entries_[i].value != Value{}; ++d) i = next(i);
    reach_ = std::max(reach_, d);
    entries_[i].key = key;
    ++used_;
    return entries_[i];
  }

  // Moves each later entry of the probe run into the hole when its home lies at or before the
  // hole, so lookups never need tombstones. An entry further from the hole than `reach_` lies
  // past its home by more than that, so the scan stops there. Moved entries come nearer their
  // homes, so `reach_` stays a bound. A table left empty gives its memory back.
  void erase_at(std::size_t hole) {
    std::size_t gap = 0;  // entries between the hole and `i`
    for (std::size_t i = next(hole); entries_[i].value != Value{} && gap < reach_; i = next(i)) {
      ++gap;
      if (distance(i) < gap) continue;
      entries_[hole] = entries_[i];
      hole = i;
      gap = 0;
    }
    entries_[hole] = Entry{};
    if (--used_ == 0) clear();
  }

  void grow() {
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(old.empty() ? 16 : old.size() * 2, Entry{});
    used_ = 0;
    reach_ = 0;
    for (const Entry& e : old) {
      if (e.value != Value{}) place(e.key).value = e.value;
    }
  }

  std::vector<Entry> entries_;
  std::size_t used_ = 0;
  std::size_t reach_ = 0;  // no entry lies further than this past its home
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
