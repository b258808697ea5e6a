// Frame cost of a window with 20 shader nodes (fill, effect over a child, and shaders reading
// another shader node) against the same window without shaders, measured in the same run: with
// nothing changed (every pass reused) and with one uniform changing every frame. Every frame is
// drawn in full so that the scenes compare; times are medians including GPU completion.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/render/bench_gpu.h"
#include "engine-core/src/shader.h"
#include "engine-render/src/window_renderer.h"
#include "tests/cpp/core/styles.h"

namespace {

using engine_core::NodeId;
using engine_core::layout::AvailableSpace;
using engine_core::layout::Dimension;
using engine_core::layout::Position;
using engine_core::layout::Style;
namespace gpu = engine_render::gpu;
using Clock = std::chrono::steady_clock;
using bench::median;
using engine_core::testing::placed;

constexpr uint32_t kWidth = 800;
constexpr uint32_t kHeight = 480;
constexpr int kNodes = 20;
constexpr int kFrames = 31;

engine_core::PaintProperties paint(engine_core::Color fill) {
  engine_core::PaintProperties p;
  p.scale.set(1);
  p.opacity.set(1);
  p.fill.set(fill);
  return p;
}

std::shared_ptr<engine_core::Shader> shader(const std::string& body,
                                            std::vector<engine_core::ShaderInput> inputs,
                                            bool effect) {
  auto made = engine_core::Shader::create("fn shade(p: Pixel) -> vec4<f32> {\n" + body + "\n}\n",
                                          {{"level", 0.5f}}, std::move(inputs), effect, false);
  return std::get<std::shared_ptr<engine_core::Shader>>(made);
}

struct Window {
  engine_core::Tree tree;
  NodeId root = tree.insert(engine_core::BoxKind{}, placed(0, 0, kWidth, kHeight),
                            paint({0.96f, 0.96f, 0.97f, 1}));
  std::vector<std::shared_ptr<engine_core::Shader>> shaders;

  explicit Window(bool with_shaders) {
    std::vector<NodeId> fills;
    for (int i = 0; i < kNodes; ++i) {
      const float x = 160.0f * float(i % 5) + 8, y = 120.0f * float(i / 5) + 8;
      NodeId id = tree.insert(engine_core::BoxKind{}, placed(x, y, 144, 104),
                              paint({0.2f, 0.4f, 0.8f, with_shaders ? 0.0f : 1.0f}));
      tree.add_child(root, id);
      NodeId child =
          tree.insert(engine_core::BoxKind{}, placed(12, 12, 80, 60), paint({0.9f, 0.3f, 0.2f, 1}));
      tree.add_child(id, child);
      if (!with_shaders) continue;
      std::shared_ptr<engine_core::Shader> s;
      if (i < 8) {
        s = shader("return vec4<f32>(p.uv, u.level, 1.0);", {}, false);
        fills.push_back(id);
      } else if (i < 14) {
        s = shader("let c = content(p.uv);\nreturn vec4<f32>(1.0 - c.rgb * u.level, c.a);", {},
                   true);
      } else {
        s = shader("return input_src(p.uv.yx) * u.level;", {{"src", fills[std::size_t(i) % 8]}},
                   false);
      }
      tree.set_shader(id, s);
      shaders.push_back(s);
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

  // The three cases take turns frame by frame, so that load elsewhere on the machine falls on
  // all of them alike.
  struct Case {
    Window window;
    engine_render::WindowRenderer renderer;
    std::vector<double> times;
    uint64_t passes = 0;
  };
  auto make = [&](bool with_shaders) {
    return Case{Window(with_shaders),
                engine_render::WindowRenderer(device,
                                              {U::RenderAttachment | U::CopyDst,
                                               gpu::TextureFormat::Rgba8Unorm, kWidth, kHeight},
                                              kWidth, kHeight, true),
                {},
                0};
  };
  Case plain = make(false), unchanged = make(true), changing = make(true);
  auto frame = [&](Case& c, int i) {
    c.renderer.reset();
    auto start = Clock::now();
    auto damage =
        c.renderer.prepare(c.window.tree, c.window.root, kWidth, kHeight, true, device, queue);
    auto encoder = device.create_command_encoder("vyr bench frame");
    if (auto failure = c.renderer.draw(c.window.tree, c.window.root, kWidth, kHeight, damage,
                                       device, queue, encoder, gpu_state.surface, view)) {
      std::fprintf(stderr, "frame failed: %s\n", failure->c_str());
    }
    queue.submit(encoder.finish());
    device.poll(true);
    if (i < 2) return;  // the first frames compile pipelines and fill caches
    c.times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    c.passes += c.renderer.shaders.passes_this_frame();
  };
  for (int i = 0; i < kFrames + 2; ++i) {
    frame(plain, i);
    frame(unchanged, i);
    (void)changing.window.shaders.front()->set_uniforms({{"level", 0.25f + 0.01f * float(i)}});
    frame(changing, i);
  }
  const double base = median(plain.times);
  const double same = median(unchanged.times), moving = median(changing.times);
  std::printf("no shaders, full frame:                 %8.2f ms\n", base);
  std::printf("20 shader nodes, nothing changed:       %8.2f ms  ratio %.3f  (%llu passes in %d)\n",
              same, same / base, static_cast<unsigned long long>(unchanged.passes), kFrames);
  std::printf("20 shader nodes, one uniform per frame: %8.2f ms  ratio %.3f  (%llu passes in %d)\n",
              moving, moving / base, static_cast<unsigned long long>(changing.passes), kFrames);
  return 0;
}
