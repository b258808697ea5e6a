// A hint that a fresh block of memory is about to be written whole: where the system can, its
// pages are made resident in one call rather than faulted in one at a time. Only a hint; the
// memory reads and writes the same either way.
#pragma once

#include <cstddef>

namespace engine_core::layout {

void prefault_for_write(void* start, std::size_t bytes);

}  // namespace engine_core::layout
