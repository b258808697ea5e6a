// Live handle counts of one tree's nodes, keyed by the node's packed id. A window holds a handle
// to most of its nodes, so the table is as large as the tree, and a flat table keeps it at 16
// bytes an entry with no allocation per node.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine-core/src/tree/node_table.h"

namespace engine_py {

class HandleCounts {
 public:
  // The count of the node with packed id `key`; 0 when it has no handle.
  uint32_t get(uint64_t key) const { return counts_.get(key); }
  void add(uint64_t key) { ++counts_.slot(key); }
  // Drops one count; true when it was the last one. Does nothing for a node without a handle.
  bool remove(uint64_t key) {
    uint32_t* count = counts_.find(key);
    if (!count) return false;
    if (*count > 1) {
      --*count;
      return false;
    }
    counts_.erase(key);
    return true;
  }
  bool empty() const { return counts_.empty(); }
  std::size_t size() const { return counts_.size(); }

 private:
  engine_core::NodeTable<uint32_t> counts_;
};

}  // namespace engine_py
