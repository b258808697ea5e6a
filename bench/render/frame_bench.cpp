// Frame cost of a 1,000-node window at 1280 x 800 (rounded boxes with shadows, text, images):
// a full frame, then a frame after one node's fill changed, drawn as a partial redraw; and the
// full frame of a window of large cards with wide, soft shadows. Each time is the median of
// several frames including GPU completion; the partial frame is printed as a ratio of the full
// frame measured in the same run, and the full frame's draws, quads and CPU time beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "bench/render/bench_gpu.h"
#include "engine-render/src/window_renderer.h"
#include "tests/cpp/core/styles.h"

namespace {

using engine_core::NodeId;
using engine_core::layout::AvailableSpace;
using engine_core::layout::Dimension;
using engine_core::layout::Position;
using engine_core::layout::Style;
using engine_render::Damage;
using engine_render::WindowRenderer;
namespace gpu = engine_render::gpu;
using Clock = std::chrono::steady_clock;
using bench::median;
using engine_core::testing::placed;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 800;
constexpr int kColumns = 40;
constexpr int kRows = 25;  // 40 x 25 cells of 32 x 32: 1,000 nodes under the root
constexpr int kFrames = 9;

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

engine_core::PaintProperties paint(engine_core::Color fill) {
  engine_core::PaintProperties p;
  p.scale.set(1);
  p.opacity.set(1);
  p.fill.set(fill);
  return p;
}

std::shared_ptr<const engine_core::ImageData> checker(uint32_t side, int seed) {
  std::vector<uint8_t> px(std::size_t{side} * side * 4);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      uint8_t* p = &px[(std::size_t{y} * side + x) * 4];
      const bool on = ((x / 4) + (y / 4) + static_cast<uint32_t>(seed)) % 2 == 0;
      p[0] = on ? 230 : 40;
      p[1] = static_cast<uint8_t>(seed * 37);
      p[2] = on ? 60 : 200;
      p[3] = 255;
    }
  }
  return engine_core::ImageData::make(std::move(px), side, side);
}

struct Window {
  engine_core::Tree tree;
  NodeId root = tree.insert(engine_core::BoxKind{}, placed(0, 0, kWidth, kHeight),
                            paint({0.96f, 0.96f, 0.97f, 1}));
  std::vector<NodeId> boxes;

  Window() {
    for (int i = 0; i < kColumns * kRows; ++i) {
      const float x = 32.0f * (i % kColumns) + 3, y = 32.0f * (i / kColumns) + 3;
      const auto hue = static_cast<float>(i % 7) / 7;
      NodeId id;
      if (i % 5 == 3) {
        engine_core::TextContent text;
        char label[16];
        std::snprintf(label, sizeof label, "n%d", i);
        text.text = label;
        text.font_size = 10;
        id = tree.insert(std::move(text), placed(x, y, 26, 26), paint({0.1f, 0.1f, 0.2f, 1}));
      } else if (i % 5 == 4) {
        id = tree.insert(engine_core::ImageState{checker(16, i % 3), engine_core::ContentFit::Fill},
                         placed(x, y, 26, 26), paint({0, 0, 0, 0}));
      } else {
        auto p = paint({hue, 0.5f, 1 - hue, 1});
        p.corner_radius.set(6);
        p.shadows.edit().set({{{0, 0, 0, 0.3f}, 0, 2, 3, 0}});
        p.stroke_width.edit().set(1);
        p.stroke_color.edit().set({0, 0, 0, 0.4f});
        id = tree.insert(engine_core::BoxKind{}, placed(x, y, 26, 26), p);
        boxes.push_back(id);
      }
      tree.add_child(root, id);
    }
    tree.compute_layout(root,
                        {AvailableSpace::definite(kWidth), AvailableSpace::definite(kHeight)});
  }
};

// 20 cards of 220 x 160 in a 5 x 4 grid, each with a wide soft shadow under a close one, a
// corner radius of 12 and a hairline border: shadows far larger than the boxes of `Window`.
struct Cards {
  engine_core::Tree tree;
  NodeId root = tree.insert(engine_core::BoxKind{}, placed(0, 0, kWidth, kHeight),
                            paint({0.93f, 0.94f, 0.96f, 1}));

  Cards() {
    for (int i = 0; i < 20; ++i) {
      const float x = 24.0f + 252.0f * static_cast<float>(i % 5);
      const float y = 24.0f + 192.0f * static_cast<float>(i / 5);
      auto p = paint({1, 1, 1, 1});
      p.corner_radius.set(12);
      p.shadows.edit().set({{{0, 0, 0, 0.25f}, 0, 1, 2, 0}, {{0, 0, 0, 0.18f}, 0, 4, 16, 0}});
      p.stroke_width.edit().set(1);
      p.stroke_color.edit().set({0, 0, 0, 0.15f});
      tree.add_child(root, tree.insert(engine_core::BoxKind{}, placed(x, y, 220, 160), p));
    }
    tree.compute_layout(root,
                        {AvailableSpace::definite(kWidth), AvailableSpace::definite(kHeight)});
  }
};

}  // namespace

int main() {
  bench::BenchGpu gpu_state;
  if (!bench::open_gpu(gpu_state, kWidth, kHeight)) return 1;
  gpu::Device& device = gpu_state.device;
  gpu::Queue& queue = gpu_state.queue;
  gpu::TextureView& view = gpu_state.view;
  using U = gpu::TextureUsage;
  Window window;
  WindowRenderer renderer(
      device, {U::RenderAttachment | U::CopyDst, gpu::TextureFormat::Rgba8Unorm, kWidth, kHeight},
      kWidth, kHeight, true);

  std::vector<double> recording;  // of each frame: the walk and recording, before the GPU runs
  std::vector<double> cpu;        // of each frame: CPU time of every thread, the software GL's too
  auto frame_of = [&](WindowRenderer& drawer, engine_core::Tree& tree, NodeId root, Damage* out) {
    const double cpu_start = process_cpu_ms();
    auto start = Clock::now();
    Damage damage = drawer.prepare(tree, root, kWidth, kHeight, true, device, queue);
    auto encoder = device.create_command_encoder("vyr bench frame");
    if (auto failure = drawer.draw(tree, root, kWidth, kHeight, damage, device, queue, encoder,
                                   gpu_state.surface, view)) {
      std::fprintf(stderr, "frame failed: %s\n", failure->c_str());
    }
    auto recorded = encoder.finish();
    recording.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    queue.submit(recorded);
    device.poll(true);
    if (out) *out = damage;
    cpu.push_back(process_cpu_ms() - cpu_start);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  auto frame = [&](Damage* out) { return frame_of(renderer, window.tree, window.root, out); };

  frame(nullptr);  // warm caches: glyphs, images, geometry
  std::vector<double> full, partial;
  recording.clear();
  cpu.clear();
  for (int i = 0; i < kFrames; ++i) {
    renderer.reset();
    full.push_back(frame(nullptr));
  }
  const double full_recording = median(recording), full_cpu = median(cpu);
  const engine_render::vector::RenderStats full_stats = renderer.frame.renderer.last_stats();
  std::size_t rects = 0;
  for (int i = 0; i < kFrames; ++i) {
    NodeId target = window.boxes[(static_cast<std::size_t>(i) * 97) % window.boxes.size()];
    const float g = static_cast<float>(i % 2);
    window.tree.get_mut(target)->paint.fill.set({1, g, 0, 1});
    Damage damage;
    partial.push_back(frame(&damage));
    if (auto* r = engine_render::damage_rects(damage)) rects += r->size();
  }
  Cards cards;
  WindowRenderer cards_renderer(
      device, {U::RenderAttachment | U::CopyDst, gpu::TextureFormat::Rgba8Unorm, kWidth, kHeight},
      kWidth, kHeight, true);
  frame_of(cards_renderer, cards.tree, cards.root, nullptr);
  std::vector<double> cards_full;
  for (int i = 0; i < kFrames; ++i) {
    cards_renderer.reset();
    cards_full.push_back(frame_of(cards_renderer, cards.tree, cards.root, nullptr));
  }
  const double f = median(full), p = median(partial);
  std::printf("full frame (1,000 nodes, %ux%u):   %8.2f ms  (%zu draws of %zu quads)\n", kWidth,
              kHeight, f, full_stats.draws, full_stats.instances);
  std::printf("  of which walk and recording:     %8.2f ms\n", full_recording);
  // Unlike the time above, barely moved by other processes sharing the cores.
  std::printf("  CPU time of all threads:         %8.2f ms\n", full_cpu);
  std::printf("one fill changed (partial redraw): %8.2f ms  ratio %.3f  (%zu damage rects in %d)\n",
              p, p / f, rects, kFrames);
  std::printf("cards full frame (20 large shadowed cards): %8.2f ms\n", median(cards_full));
  return 0;
}
