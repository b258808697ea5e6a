// Layout engine benchmarks: a full layout of a 10,000-node tree of nested flex rows and columns
// and of a 100 x 100 grid (time per node), and the re-layout after one leaf's width changes,
// as a ratio of the full layout measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "engine-core/src/layout/layout.h"

namespace {

using namespace engine_core::layout;
using Clock = std::chrono::steady_clock;

constexpr int kRepeats = 15;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Style flex_container(FlexDirection direction) {
  Style s;
  s.flex_direction = direction;
  s.padding = {LengthPercentage::px(2), LengthPercentage::px(2), LengthPercentage::px(2),
               LengthPercentage::px(2)};
  s.gap = {LengthPercentage::px(1), LengthPercentage::px(1)};
  return s;
}

// Leaves cycle through a fixed width, a percentage width and a flexible one.
Style leaf(int i) {
  Style s;
  s.size.height = Dimension::px(10);
  switch (i % 3) {
    case 0:
      s.size.width = Dimension::px(static_cast<float>(8 + i % 5));
      break;
    case 1:
      s.size.width = Dimension::percent(0.05f);
      break;
    default:
      s.flex_grow = static_cast<float>(1 + i % 2);
      s.flex_basis = Dimension::px(0);
      break;
  }
  return s;
}

struct Built {
  LayoutTree tree;
  NodeHandle root = 0;
  NodeHandle some_leaf = 0;
  std::size_t nodes = 0;
};

// 1 root column, 10 rows, 10 columns each, 10 rows each, 9 leaves each: 10,111 nodes.
void build_flex_tree(Built& b) {
  Style root = flex_container(FlexDirection::Column);
  root.size = {Dimension::px(1600), Dimension::automatic()};
  b.root = b.tree.new_leaf(root);
  b.nodes = 1;
  int leaf_index = 0;
  auto add = [&](NodeHandle parent, const Style& s) {
    NodeHandle n = b.tree.new_leaf(s);
    b.tree.insert_child_at(parent, b.tree.children(parent)->size(), n);
    ++b.nodes;
    return n;
  };
  for (int i = 0; i < 10; ++i) {
    NodeHandle section = add(b.root, flex_container(FlexDirection::Row));
    for (int j = 0; j < 10; ++j) {
      Style column = flex_container(FlexDirection::Column);
      column.flex_grow = 1;
      column.flex_basis = Dimension::px(0);
      NodeHandle col = add(section, column);
      for (int k = 0; k < 10; ++k) {
        Style row = flex_container(FlexDirection::Row);
        if (k % 4 == 0) row.size.height = Dimension::px(14);
        NodeHandle r = add(col, row);
        for (int m = 0; m < 9; ++m) {
          NodeHandle l = add(r, leaf(leaf_index++));
          if (i == 5 && j == 5 && k == 5 && m == 0) b.some_leaf = l;
        }
      }
    }
  }
}

void build_grid(Built& b) {
  Style root;
  root.display = Display::Grid;
  root.size.width = Dimension::px(2000);
  std::vector<TrackSize> tracks;
  for (int i = 0; i < 4; ++i) {
    tracks.push_back(i == 0   ? TrackSize::px(20)
                     : i == 1 ? TrackSize::automatic()
                     : i == 2 ? TrackSize::fr(1)
                              : TrackSize::minmax({MinTrackSizing::Kind::Length, 10},
                                                  {MaxTrackSizing::Kind::Fraction, 2}));
  }
  root.grid.edit().grid_template_columns = {TrackRepetition{RepeatCount::times(25), tracks}};
  root.grid.edit().grid_auto_rows = {TrackSize::automatic()};
  root.gap = {LengthPercentage::px(1), LengthPercentage::px(1)};
  b.root = b.tree.new_leaf(root);
  b.nodes = 1;
  for (int i = 0; i < 100 * 100; ++i) {
    Style s;
    s.size.height = Dimension::px(static_cast<float>(5 + i % 7));
    if (i % 5 == 0) s.size.width = Dimension::px(static_cast<float>(4 + i % 9));
    NodeHandle n = b.tree.new_leaf(s);
    b.tree.insert_child_at(b.root, b.tree.children(b.root)->size(), n);
    ++b.nodes;
    if (i == 5050) b.some_leaf = n;
  }
}

constexpr Size<AvailableSpace> kWindow{AvailableSpace::definite(1600),
                                       AvailableSpace::definite(1200)};

struct Result {
  double full_ms = 0;
  double relayout_ms = 0;
  std::size_t nodes = 0;
};

Result measure(const std::function<void(Built&)>& build) {
  std::vector<double> full;
  std::vector<double> relayout;
  Result r;
  for (int rep = 0; rep < kRepeats; ++rep) {
    Built b;
    build(b);
    r.nodes = b.nodes;
    auto t0 = Clock::now();
    b.tree.compute(b.root, kWindow);
    auto t1 = Clock::now();
    full.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    Style s = *b.tree.style(b.some_leaf);
    s.size.width = Dimension::px(rep % 2 ? 13.0f : 17.0f);
    auto t2 = Clock::now();
    b.tree.set_style(b.some_leaf, s);
    b.tree.compute(b.root, kWindow);
    auto t3 = Clock::now();
    relayout.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  r.full_ms = median_ms(full);
  r.relayout_ms = median_ms(relayout);
  return r;
}

void report(const char* name, const Result& r) {
  std::printf("%-34s %6zu nodes  full %8.3f ms  %7.1f ns/node  relayout %7.3f ms  ratio %5.2f%%\n",
              name, r.nodes, r.full_ms, r.full_ms * 1e6 / static_cast<double>(r.nodes),
              r.relayout_ms, 100.0 * r.relayout_ms / r.full_ms);
}

}  // namespace

int main() {
  std::printf("median of %d runs; relayout = set one leaf's width, then compute again\n", kRepeats);
  report("nested flex rows and columns", measure(build_flex_tree));
  report("100 x 100 grid", measure(build_grid));
  return 0;
}
