// Hints for memory that is about to be written whole. Only hints: the memory reads and writes
// the same either way.
#pragma once

#include <cstddef>

namespace engine_core::layout {

// Where the system can, makes the block's pages resident in one call rather than faulting them
// in one at a time.
void prefault_for_write(void* start, std::size_t bytes);

// A block of `kBytes` aligned to its size, which the system may back with one large page: one
// fault and one page-table entry for what would otherwise take hundreds. For tables that have
// already grown large; the whole block may become resident at its first write.
class LargeBlock {
 public:
  static constexpr std::size_t kBytes = std::size_t{2} << 20;

  LargeBlock();
  ~LargeBlock();
  LargeBlock(LargeBlock&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  LargeBlock& operator=(LargeBlock&&) = delete;
  LargeBlock(const LargeBlock&) = delete;
  LargeBlock& operator=(const LargeBlock&) = delete;

  std::byte* data() const { return data_; }

 private:
  std::byte* data_ = nullptr;
};

}  // namespace engine_core::layout
