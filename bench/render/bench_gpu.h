// The GPU device and offscreen surface the render benchmarks draw into, and the median they
// report.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine-render/gpu/gpu.h"

namespace bench {

namespace gpu = engine_render::gpu;

struct BenchGpu {
  gpu::Instance instance;
  gpu::Device device;
  gpu::Queue queue;
  gpu::Texture surface;
  gpu::TextureView view;
};

// Opens the first adapter and an RGBA surface of the given size; false, with the reason on
// stderr, when there is no adapter.
inline bool open_gpu(BenchGpu& g, uint32_t width, uint32_t height) {
  auto adapter = g.instance.request_adapter();
  if (!adapter) {
    std::fprintf(stderr, "no GPU adapter: %s\n", adapter.error.c_str());
    return false;
  }
  g.device = *adapter->request_device({"vyr bench device"});
  g.queue = g.device.queue();
  std::printf("adapter: %s\n", adapter->info().name.c_str());
  using U = gpu::TextureUsage;
  // Stands for a window's framebuffer, byte order included.
  g.surface = g.device.create_texture({"vyr bench surface",
                                       {width, height},
                                       gpu::TextureFormat::Rgba8Unorm,
                                       U::CopyDst | U::RenderAttachment,
                                       true});
  g.view = g.surface.create_view();
  return true;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
