// A growing array kept in fixed-size chunks: elements never move once made, growing allocates
// one chunk at a time and copies nothing, and the first chunk's memory is touched only as its
// elements are made. Indexing is a shift and a mask.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "engine-core/src/layout/prefault.h"

namespace engine_core::layout {

template <typename T, std::size_t kChunkBits = 8>
class ChunkedStore {
 public:
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;

  ChunkedStore() = default;
  ChunkedStore(const ChunkedStore&) = delete;
  ChunkedStore& operator=(const ChunkedStore&) = delete;
  ~ChunkedStore() {
    for (std::size_t i = size_; i > 0; --i) std::destroy_at(&(*this)[i - 1]);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return chunks_[i >> kChunkBits][i & (kChunk - 1)].value; }
  const T& operator[](std::size_t i) const {
    return chunks_[i >> kChunkBits][i & (kChunk - 1)].value;
  }

  T& emplace_back() {
    if (size_ == chunks_.size() * kChunk) {
      // Raw storage: the first chunk's pages stay untouched until elements are made in them, so
      // a small store stays small. A store that outgrew it will likely fill the next ones too,
      // and making their pages resident in one call is cheaper than a fault per page.
      chunks_.push_back(std::unique_ptr<Cell[]>(new Cell[kChunk]));
      if (chunks_.size() > 1) prefault_for_write(chunks_.back().get(), sizeof(Cell) * kChunk);
    }
    T* made = std::construct_at(&chunks_[size_ >> kChunkBits][size_ & (kChunk - 1)].value);
    ++size_;
    return *made;
  }

  template <typename Store, typename V>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;
    Iterator(Store* store, std::size_t i) : store_(store), i_(i) {}
    V& operator*() const { return (*store_)[i_]; }
    V* operator->() const { return &(*store_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(store_, i_++); }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

   private:
    Store* store_;
    std::size_t i_;
  };
  using iterator = Iterator<ChunkedStore, T>;
  using const_iterator = Iterator<const ChunkedStore, const T>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  // Storage for one element, constructed and destroyed by hand.
  union Cell {
    Cell() {}
    ~Cell() {}
    T value;
  };

  std::vector<std::unique_ptr<Cell[]>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace engine_core::layout
