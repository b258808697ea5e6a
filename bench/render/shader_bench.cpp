// Frame cost of a window with 20 shader nodes (fill, effect over a child, and shaders reading
// another shader node), measured in the same run against two windows of the same tree: one
// without shaders, and one showing each shader's output as a still image of the node's size (the
// painting a reused pass leaves). The shaded window is timed with nothing changed (every pass
// reused) and with one uniform changing every frame. Those frames are drawn in full so that the
// scenes compare; a last pair of windows, with and without shaders, is left to damage tracking,
// which is what an unchanged window costs in the frame loop. Times are medians including GPU
// completion.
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
namespace gpu = engine_render::gpu;
using Clock = std::chrono::steady_clock;
using bench::median;
using engine_core::testing::paint;
using engine_core::testing::placed;

constexpr uint32_t kWidth = 800;
constexpr uint32_t kHeight = 480;
constexpr uint32_t kNodeWidth = 144;
constexpr uint32_t kNodeHeight = 104;
constexpr int kNodes = 20;
constexpr int kFrames = 31;
// Nodes 0-7 shade in fill mode, 8-13 are effects over their child, 14-19 read a fill node.
constexpr int kFirstEffect = 8;
constexpr int kFirstReader = 14;
const engine_core::Color kBoxFill{0.2f, 0.4f, 0.8f, 0.5f};

std::shared_ptr<engine_core::Shader> shader(const std::string& body,
                                            std::vector<engine_core::ShaderInput> inputs,
                                            bool effect) {
  auto made = engine_core::Shader::create("fn shade(p: Pixel) -> vec4<f32> {\n" + body + "\n}\n",
                                          {{"level", 0.5f}}, std::move(inputs), effect, false);
  return std::get<std::shared_ptr<engine_core::Shader>>(made);
}

std::shared_ptr<const engine_core::ImageData> still_image() {
  std::vector<uint8_t> pixels(std::size_t{kNodeWidth} * kNodeHeight * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = uint8_t(i / 4 % kNodeWidth);
    pixels[i + 1] = uint8_t(i / 4 / kNodeWidth);
    pixels[i + 2] = 128;
    pixels[i + 3] = 255;
  }
  return engine_core::ImageData::make(std::move(pixels), kNodeWidth, kNodeHeight);
}

enum class Scene { Plain, Shaded, Images };

// The same boxes, fills and children in every scene; only the shader outputs differ.
struct Window {
  engine_core::Tree tree;
  NodeId root = tree.insert(engine_core::BoxKind{}, placed(0, 0, kWidth, kHeight),
                            paint({0.96f, 0.96f, 0.97f, 1}));
  std::vector<std::shared_ptr<engine_core::Shader>> shaders;

  explicit Window(Scene scene) {
    auto image = still_image();
    std::vector<NodeId> fills;
    for (int i = 0; i < kNodes; ++i) {
      const float x = 160.0f * float(i % 5) + 8, y = 120.0f * float(i / 5) + 8;
      const bool effect = i >= kFirstEffect && i < kFirstReader;
      // An effect's output stands for the node and its subtree, so its image is all it shows.
      const bool bare = scene == Scene::Images && effect;
      NodeId id = tree.insert(engine_core::BoxKind{}, placed(x, y, kNodeWidth, kNodeHeight),
                              paint(bare ? engine_core::Color{} : kBoxFill));
      tree.add_child(root, id);
      if (scene == Scene::Images) {
        NodeId still = tree.insert(engine_core::ImageState{image, engine_core::ContentFit::Fill},
                                   placed(0, 0, kNodeWidth, kNodeHeight), paint({}));
        tree.add_child(id, still);
      }
      if (!bare) {
        NodeId child = tree.insert(engine_core::BoxKind{}, placed(12, 12, 80, 60),
                                   paint({0.9f, 0.3f, 0.2f, 1}));
        tree.add_child(id, child);
      }
      if (scene != Scene::Shaded) continue;
      std::shared_ptr<engine_core::Shader> s;
      if (i < kFirstEffect) {
        s = shader("return vec4<f32>(p.uv, u.level, 1.0);", {}, false);
        fills.push_back(id);
      } else if (effect) {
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

  // The cases take turns frame by frame, so that load elsewhere on the machine falls on all of
  // them alike.
  struct Case {
    Window window;
    engine_render::WindowRenderer renderer;
    std::vector<double> times;
    uint64_t passes = 0;
  };
  auto make = [&](Scene scene) {
    return Case{Window(scene),
                engine_render::WindowRenderer(device,
                                              {U::RenderAttachment | U::CopyDst,
                                               gpu::TextureFormat::Rgba8Unorm, kWidth, kHeight},
                                              kWidth, kHeight, true),
                {},
                0};
  };
  Case plain = make(Scene::Plain), images = make(Scene::Images);
  Case unchanged = make(Scene::Shaded), changing = make(Scene::Shaded);
  Case plain_tracked = make(Scene::Plain), shaded_tracked = make(Scene::Shaded);
  auto frame = [&](Case& c, int i, bool full = true) {
    if (full) c.renderer.reset();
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
    frame(images, i);
    frame(unchanged, i);
    (void)changing.window.shaders.front()->set_uniforms({{"level", 0.25f + 0.01f * float(i)}});
    frame(changing, i);
    frame(plain_tracked, i, false);
    frame(shaded_tracked, i, false);
  }
  const double base = median(plain.times), still = median(images.times);
  const double same = median(unchanged.times), moving = median(changing.times);
  std::printf("                                          frame   / no shaders  / still images\n");
  std::printf("same tree, no shaders:                 %8.2f ms\n", base);
  std::printf("same tree, outputs as still images:    %8.2f ms  %8.3f\n", still, still / base);
  auto shaded = [&](const char* name, double t, const Case& c) {
    std::printf("%s %8.2f ms  %8.3f      %8.3f   (%llu passes in %d frames)\n", name, t, t / base,
                t / still, static_cast<unsigned long long>(c.passes), kFrames);
  };
  shaded("20 shader nodes, nothing changed:      ", same, unchanged);
  shaded("20 shader nodes, one uniform per frame:", moving, changing);
  const double idle = median(plain_tracked.times);
  std::printf("\nwith damage tracking, nothing changed:\n");
  std::printf("same tree, no shaders:                 %8.3f ms\n", idle);
  std::printf(
      "20 shader nodes:                       %8.3f ms  %8.3f   (%llu passes in %d frames)\n",
      median(shaded_tracked.times), median(shaded_tracked.times) / idle,
      static_cast<unsigned long long>(shaded_tracked.passes), kFrames);
  return 0;
}
