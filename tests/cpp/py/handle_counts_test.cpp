#include "engine-py/src/handle_counts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace engine_py {
namespace {

// Random churn over a small key space against a reference map: long probe runs that wrap
// around the table, and removals from their middles, must keep every count findable.
TEST(HandleCounts, MatchesAReferenceMapUnderChurn) {
  HandleCounts counts;
  std::map<uint64_t, uint32_t> reference;
  std::mt19937_64 random(7);
  for (int step = 0; step < 200000; ++step) {
    // Keys shaped like packed node ids: a version in the high half, a slot in the low half.
    const uint64_t key = (uint64_t{1 + random() % 3} << 32) | (random() % 400);
    if (random() % 5 < 3) {
      counts.add(key);
      ++reference[key];
    } else {
      auto it = reference.find(key);
      const bool last = it != reference.end() && it->second == 1;
      EXPECT_EQ(counts.remove(key), last);
      if (it != reference.end() && --it->second == 0) reference.erase(it);
    }
    if (step % 997 == 0) {
      for (uint64_t slot = 0; slot < 400; ++slot) {
        for (uint64_t version = 1; version <= 3; ++version) {
          const uint64_t k = (version << 32) | slot;
          auto it = reference.find(k);
          ASSERT_EQ(counts.get(k), it == reference.end() ? 0u : it->second) << step;
        }
      }
    }
  }
  EXPECT_EQ(counts.size(), reference.size());
  for (const auto& [key, count] : reference) {
    for (uint32_t i = 0; i < count; ++i) counts.remove(key);
  }
  EXPECT_TRUE(counts.empty());
  EXPECT_FALSE(counts.remove(42));
}

}  // namespace
}  // namespace engine_py
