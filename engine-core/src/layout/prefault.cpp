#include "engine-core/src/layout/prefault.h"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace engine_core::layout {

void prefault_for_write(void* start, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Only whole pages inside the block: its edges may share pages with other allocations.
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
  // Kernels without the advice refuse it; the pages then fault in as they are touched.
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)bytes;
#endif
}

#if defined(__linux__)

LargeBlock::LargeBlock() {
  // Twice the size, then the unaligned ends given back: what is left is aligned to its size.
  void* raw = mmap(nullptr, 2 * kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const auto aligned = (start + kBytes - 1) & ~(uintptr_t{kBytes} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  if (aligned + kBytes < start + 2 * kBytes) {
    munmap(reinterpret_cast<void*>(aligned + kBytes), start + 2 * kBytes - aligned - kBytes);
  }
  data_ = reinterpret_cast<std::byte*>(aligned);
#if defined(MADV_HUGEPAGE)
  madvise(data_, kBytes, MADV_HUGEPAGE);
#endif
}

LargeBlock::~LargeBlock() {
  if (data_) munmap(data_, kBytes);
}

#else

LargeBlock::LargeBlock()
    : data_(static_cast<std::byte*>(::operator new (kBytes, std::align_val_t{kBytes}))) {}

LargeBlock::~LargeBlock() {
  if (data_) ::operator delete (data_, std::align_val_t{kBytes});
}

#endif

}  // namespace engine_core::layout
