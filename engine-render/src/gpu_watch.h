// Watches one window's GPU device: loss, asynchronous errors and frames that take too long,
// collected from the GPU layer's callbacks and handed to the frame loop once a frame. Also keeps
// the process-wide count of submitted, unfinished frames that the GPU wake thread polls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine-render/gpu/gpu.h"

namespace engine_render {

namespace gpu_report {
struct Lost {
  bool destroyed = false;  // the program destroyed the device
  std::string message;     // never empty
  friend bool operator==(const Lost&, const Lost&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Stalled {
  double seconds = 0;
  friend bool operator==(const Stalled&, const Stalled&) = default;
};
}  // namespace gpu_report
using GpuReport = std::variant<gpu_report::Lost, gpu_report::Error, gpu_report::Stalled>;

std::string describe(const GpuReport& report);

// What the GPU layer's callbacks write; they may run on driver threads and after the watcher is
// gone, so they hold it by reference count and touch nothing else.
struct GpuWatchShared {
  std::mutex mutex;
  std::vector<GpuReport> reports;
  std::atomic<uint64_t> in_flight{0};
  std::atomic<uint64_t> completed{0};
};

class GpuWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Registers the device-lost and uncaptured-error callbacks on `device`.
  static GpuWatch install(gpu::Device& device);

  // Finite positive seconds set the watchdog; anything else turns it off.
  void set_watchdog(std::optional<double> seconds);
  // Right after each submission of this window's work.
  void submitted(gpu::Queue& queue);
  // Once a frame: polls the device without blocking, then `collect`s.
  std::vector<GpuReport> poll(gpu::Device& device);
  // Retires finished frames and turns the callbacks' reports and a stall, judged at `now`, into
  // the frame's reports.
  std::vector<GpuReport> collect(Clock::time_point now);

  bool lost() const { return lost_; }
  std::optional<std::chrono::nanoseconds> watchdog() const { return watchdog_; }
  // This window's submitted, unfinished frames.
  uint64_t in_flight() const { return shared_->in_flight.load(); }

 private:
  explicit GpuWatch(std::shared_ptr<GpuWatchShared> shared) : shared_(std::move(shared)) {}

  uint64_t submitted_ = 0;
  std::deque<std::pair<uint64_t, Clock::time_point>> pending_;
  std::optional<std::chrono::nanoseconds> watchdog_;
  std::optional<uint64_t> last_stalled_;
  std::set<std::string> errors_seen_;
  bool lost_ = false;
  std::shared_ptr<GpuWatchShared> shared_;
};

// Distinct error texts a watcher reports before it stays silent.
inline constexpr size_t kMaxReportedErrors = 64;

// Whether any window's submitted frame is still unfinished.
bool any_in_flight();
uint64_t frames_in_flight();

}  // namespace engine_render
