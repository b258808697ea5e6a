// The GPU watch on a headless device: error reports once per text, stalls once per frame,
// device loss with its message, and the in-flight counts when a device goes away with work
// still pending.
#include "engine-render/src/gpu_watch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace gpu = engine_render::gpu;
namespace report = engine_render::gpu_report;
using engine_render::GpuReport;
using engine_render::GpuWatch;

namespace {

struct Headless {
  gpu::Instance instance;
  gpu::Device device;
  gpu::Queue queue;

  Headless() {
    auto adapter = instance.request_adapter();
    if (!adapter) {
      ADD_FAILURE() << "no headless GL adapter: " << adapter.error;
      return;
    }
    auto made = adapter->request_device({"vyr watch test device"});
    if (!made) {
      ADD_FAILURE() << "no device: " << made.error;
      return;
    }
    device = *made;
    queue = device.queue();
  }

  // An uncaptured validation error whose text names `label`.
  void bad_texture(const std::string& label) {
    device.create_texture(
        {label, {0, 0}, gpu::TextureFormat::Rgba8Unorm, gpu::TextureUsage::CopyDst});
  }
};

std::vector<std::string> error_texts(const std::vector<GpuReport>& reports) {
  std::vector<std::string> out;
  for (auto& r : reports) {
    if (auto* e = std::get_if<report::Error>(&r)) out.push_back(e->message);
  }
  return out;
}

TEST(GpuWatch, ReportsEachErrorTextOnceAndStopsAfterSixtyFour) {
  Headless gpu;
  if (!gpu.device.core()) return;
  auto watch = GpuWatch::install(gpu.device);

  gpu.bad_texture("one");
  gpu.bad_texture("one");
  gpu.bad_texture("two");
  EXPECT_EQ(error_texts(watch.poll(gpu.device)),
            (std::vector<std::string>{"texture \"one\": zero size", "texture \"two\": zero size"}));

  gpu.bad_texture("one");
  EXPECT_TRUE(watch.poll(gpu.device).empty()) << "a text is reported once per watcher";

  for (int i = 0; i < 70; ++i) {
    std::string label = "t";
    label += std::to_string(i);
    gpu.bad_texture(label);
  }
  auto reports = watch.poll(gpu.device);
  ASSERT_EQ(reports.size(), 62u) << "two texts were already seen; 64 distinct texts in all";
  EXPECT_EQ(error_texts(reports).back(), "texture \"t61\": zero size");
  gpu.bad_texture("late");
  EXPECT_TRUE(watch.poll(gpu.device).empty());
}

TEST(GpuWatch, WatchdogValues) {
  using ns = std::chrono::nanoseconds;
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> seconds;
    std::optional<ns> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {0.0, std::nullopt},
      {-1.0, std::nullopt},
      {kInf, std::nullopt},
      {-kInf, std::nullopt},
      {kNan, std::nullopt},
      {1.5, ns(1'500'000'000)},
      {2.6e-9, ns(3)},
      {4e-10, ns(0)},  // under half a nanosecond: any unfinished frame stalls at once
      {1e300, ns(std::numeric_limits<ns::rep>::max())},
  };
  Headless gpu;
  if (!gpu.device.core()) return;
  auto watch = GpuWatch::install(gpu.device);
  for (const Case& c : cases) {
    watch.set_watchdog(1.0);
    watch.set_watchdog(c.seconds);
    EXPECT_EQ(watch.watchdog(), c.expected) << (c.seconds ? std::to_string(*c.seconds) : "none");
  }
}

TEST(GpuWatch, StallsAreReportedOncePerFrameUntilItCompletes) {
  Headless gpu;
  if (!gpu.device.core()) return;
  auto watch = GpuWatch::install(gpu.device);
  auto start = GpuWatch::Clock::now();
  watch.submitted(gpu.queue);
  watch.submitted(gpu.queue);
  EXPECT_EQ(watch.in_flight(), 2u);
  EXPECT_TRUE(engine_render::any_in_flight());

  EXPECT_TRUE(watch.collect(start + std::chrono::seconds(5)).empty()) << "no watchdog, no stall";
  watch.set_watchdog(2.0);
  EXPECT_TRUE(watch.collect(start).empty()) << "not late yet";
  auto reports = watch.collect(start + std::chrono::seconds(5));
  ASSERT_EQ(reports.size(), 1u);
  auto* stalled = std::get_if<report::Stalled>(&reports[0]);
  ASSERT_NE(stalled, nullptr);
  EXPECT_GE(stalled->seconds, 4.9);
  EXPECT_TRUE(watch.collect(start + std::chrono::seconds(9)).empty()) << "the same frame again";

  gpu.device.poll(true);
  EXPECT_EQ(watch.in_flight(), 0u);
  EXPECT_TRUE(watch.collect(GpuWatch::Clock::now() + std::chrono::hours(1)).empty())
      << "finished frames are retired before the watchdog looks";

  watch.submitted(gpu.queue);
  reports = watch.collect(GpuWatch::Clock::now() + std::chrono::seconds(3));
  ASSERT_EQ(reports.size(), 1u) << "a later frame stalls on its own account";
  EXPECT_TRUE(std::holds_alternative<report::Stalled>(reports[0]));
  gpu.device.poll(true);
}

TEST(GpuWatch, DestroyedDeviceWithWorkPendingIsLostAndLeavesNothingInFlight) {
  uint64_t before = engine_render::frames_in_flight();
  Headless gpu;
  if (!gpu.device.core()) return;
  auto watch = GpuWatch::install(gpu.device);
  watch.set_watchdog(1e-12);
  watch.submitted(gpu.queue);
  watch.submitted(gpu.queue);
  EXPECT_EQ(engine_render::frames_in_flight(), before + 2);

  gpu.device.destroy();
  EXPECT_EQ(watch.in_flight(), 0u);
  EXPECT_EQ(engine_render::frames_in_flight(), before);
  auto reports = watch.poll(gpu.device);
  ASSERT_EQ(reports.size(), 1u) << "a lost device never stalls";
  EXPECT_EQ(reports[0], GpuReport(report::Lost{true, "the device was destroyed"}));
  EXPECT_TRUE(watch.lost());

  watch.submitted(gpu.queue);  // a frame submitted to a lost device finishes at once
  EXPECT_EQ(engine_render::frames_in_flight(), before);
  EXPECT_TRUE(watch.poll(gpu.device).empty());
}

TEST(GpuWatch, DeviceDroppedWithWorkPendingLeavesNothingInFlight) {
  uint64_t before = engine_render::frames_in_flight();
  std::optional<GpuWatch> watch;
  {
    Headless gpu;
    if (!gpu.device.core()) return;
    watch = GpuWatch::install(gpu.device);
    watch->submitted(gpu.queue);
    watch->submitted(gpu.queue);
    EXPECT_EQ(engine_render::frames_in_flight(), before + 2);
  }
  EXPECT_EQ(watch->in_flight(), 0u);
  EXPECT_EQ(engine_render::frames_in_flight(), before);
  EXPECT_FALSE(engine_render::any_in_flight());
}

TEST(GpuWatch, DescribesReports) {
  EXPECT_EQ(engine_render::describe(report::Lost{false, "gone \"now\""}),
            "Lost { destroyed: false, message: \"gone \\\"now\\\"\" }");
  EXPECT_EQ(engine_render::describe(report::Error{"bad"}), "Error { message: \"bad\" }");
  EXPECT_EQ(engine_render::describe(report::Stalled{2.5}), "Stalled { seconds: 2.5 }");
}

}  // namespace
