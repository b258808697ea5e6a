// A GL device on EGL's surfaceless platform for tests that render without a display; errors
// that no scope catches are collected in `uncaptured`.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "engine-render/gpu/gpu.h"

namespace gpu_test {

namespace gpu = engine_render::gpu;

struct HeadlessDevice {
  gpu::Instance instance;
  gpu::Device device;
  gpu::Queue queue;
  std::vector<gpu::Error> uncaptured;

  HeadlessDevice() {
    auto adapter = instance.request_adapter();
    if (!adapter) {
      ADD_FAILURE() << "no headless GL adapter: " << adapter.error;
      return;
    }
    auto made = adapter->request_device({"vyr test device"});
    if (!made) {
      ADD_FAILURE() << "no device: " << made.error;
      return;
    }
    device = *made;
    queue = device.queue();
    device.set_uncaptured_error_callback([this](const gpu::Error& e) { uncaptured.push_back(e); });
  }
};

}  // namespace gpu_test
