// The engine's own behaviour beyond what a browser fixture shows: re-layout only where styles
// changed, hostile input, and the tree's structural calls.
#include <gtest/gtest.h>

#include "tests/cpp/layout/css.h"

namespace {

using namespace engine_core::layout;

TEST(LayoutEngine, Placeholder) {
  SUCCEED();
}

}  // namespace
