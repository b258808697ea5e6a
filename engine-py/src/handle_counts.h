// Live handle counts of one tree's nodes: a flat open-addressed table keyed by the node's packed
// id, 16 bytes an entry. A window holds a handle to most of its nodes, so the table is as large
// as the tree, and a node-based hash map would cost an allocation and about 50 bytes per node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine_py {

class HandleCounts {
 public:
  // The count of the node with packed id `key`; 0 when it has no handle.
  uint32_t get(uint64_t key) const {
    if (slots_.empty()) return 0;
    for (std::size_t i = home(key);; i = next(i)) {
      const Entry& e = slots_[i];
      if (e.count == 0) return 0;
      if (e.key == key) return e.count;
    }
  }
  void add(uint64_t key) {
    if ((used_ + 1) * 5 > slots_.size() * 4) grow();
    std::size_t i = home(key);
    while (slots_[i].count != 0 && slots_[i].key != key) i = next(i);
    if (slots_[i].count == 0) {
      slots_[i].key = key;
      ++used_;
    }
    ++slots_[i].count;
  }
  // Drops one count; true when it was the last one. Does nothing for a node without a handle.
  bool remove(uint64_t key) {
    if (slots_.empty()) return false;
    std::size_t i = home(key);
    for (; slots_[i].count != 0; i = next(i)) {
      if (slots_[i].key != key) continue;
      if (--slots_[i].count > 0) return false;
      erase_at(i);
      return true;
    }
    return false;
  }
  bool empty() const { return used_ == 0; }
  std::size_t size() const { return used_; }

 private:
  struct Entry {
    uint64_t key = 0;
    uint32_t count = 0;  // 0: the entry is free
  };

  std::size_t home(uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

  // Backward-shift deletion: moves each later entry of the probe run into the hole when its
  // home lies at or before the hole, so lookups never need tombstones.
  void erase_at(std::size_t hole) {
    for (std::size_t i = next(hole); slots_[i].count != 0; i = next(i)) {
      const std::size_t h = home(slots_[i].key);
      const bool movable = hole <= i ? (h <= hole || h > i) : (h <= hole && h > i);
      if (!movable) continue;
      slots_[hole] = slots_[i];
      hole = i;
    }
    slots_[hole] = Entry{};
    --used_;
  }

  void grow() {
    std::vector<Entry> old = std::move(slots_);
    const std::size_t capacity = old.empty() ? 16 : old.size() * 2;
    slots_.assign(capacity, Entry{});
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    for (const Entry& e : old) {
      if (e.count == 0) continue;
      std::size_t i = home(e.key);
      while (slots_[i].count != 0) i = next(i);
      slots_[i] = e;
    }
  }

  std::vector<Entry> slots_;
  std::size_t used_ = 0;
  int shift_ = 64;
};

}  // namespace engine_py
