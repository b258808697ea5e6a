// Lays out every fixture recorded from a browser (fixtures/data, made by fixtures/generate.py)
// and compares each box with the browser's, to within a small tolerance for its fixed-point
// rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/cpp/layout/css.h"

namespace {

using namespace engine_core::layout;

// Browsers lay out in 1/64 px units and round a little differently at every step.
constexpr float kTolerance = 0.1f;

struct Box {
  int depth = 0;
  float x = 0, y = 0, width = 0, height = 0;
  std::string style;
};

struct Fixture {
  std::string name;
  float viewport_width = 800;
  float viewport_height = 600;
  std::vector<Box> boxes;
};

Fixture load(const std::filesystem::path& path) {
  Fixture f;
  f.name = path.stem().string();
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    if (line.rfind("viewport", 0) == 0) {
      std::string word;
      ls >> word >> f.viewport_width >> f.viewport_height;
      continue;
    }
    Box b;
    ls >> b.depth >> b.x >> b.y >> b.width >> b.height;
    std::getline(ls, b.style);
    f.boxes.push_back(b);
  }
  return f;
}

std::vector<std::filesystem::path> fixture_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(VYR_LAYOUT_FIXTURES)) {
    if (e.path().extension() == ".txt") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class BrowserFixture : public testing::TestWithParam<std::filesystem::path> {};

TEST_P(BrowserFixture, MatchesTheBrowsersBoxes) {
  Fixture f = load(GetParam());
  ASSERT_FALSE(f.boxes.empty());
  LayoutTree tree;
  std::vector<NodeHandle> nodes;
  std::vector<NodeHandle> open;  // the last node seen at each depth
  for (const Box& b : f.boxes) {
    NodeHandle n = tree.new_leaf(vyr_test::parse_style(b.style));
    nodes.push_back(n);
    open.resize(static_cast<std::size_t>(b.depth));
    if (b.depth > 0) {
      NodeHandle parent = open.back();
      ASSERT_TRUE(tree.insert_child_at(parent, tree.children(parent)->size(), n));
    }
    open.push_back(n);
  }
  tree.compute(nodes[0], {AvailableSpace::definite(f.viewport_width),
                          AvailableSpace::definite(f.viewport_height)});
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Layout* l = tree.layout(nodes[i]);
    const Box& b = f.boxes[i];
    SCOPED_TRACE("box " + std::to_string(i) + " (depth " + std::to_string(b.depth) + ", style \"" +
                 b.style + "\")");
    EXPECT_NEAR(l->location.x, b.x, kTolerance);
    EXPECT_NEAR(l->location.y, b.y, kTolerance);
    EXPECT_NEAR(l->size.width, b.width, kTolerance);
    EXPECT_NEAR(l->size.height, b.height, kTolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Layout, BrowserFixture, testing::ValuesIn(fixture_files()),
                         [](const testing::TestParamInfo<std::filesystem::path>& param) {
                           return param.param.stem().string();
                         });

}  // namespace
