// The GPU watch. A frame's work-done callback owns a ticket for it: whether the callback runs or
// is dropped unrun (its device went away with the work pending), the frame leaves the in-flight
// counts exactly once.
#include "engine-render/src/gpu_watch.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "engine-core/src/log.h"
#include "engine-core/src/strings.h"

namespace engine_render {

namespace {

constexpr std::string_view kTarget = "engine_render::gpu_watch";

// The process-wide total over every watch. It moves together with each watch's own in_flight
// count.
std::atomic<uint64_t> g_in_flight{0};

// Gives the shortest text that reads back as the same double, independent of locale. to_chars
// writes no terminator, so the end comes from result.ptr.
std::string number(double v) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, result.ptr);
}

// The loop never takes the count below zero, and the global count drops only when this watch's
// count did. A failed exchange reloads current before the next try.
void release_one(GpuWatchShared& shared) {
  uint64_t current = shared.in_flight.load();
  while (current > 0) {
    if (shared.in_flight.compare_exchange_weak(current, current - 1)) {
      g_in_flight.fetch_sub(1);
      return;
    }
  }
}

// The shared_ptr keeps the counters alive for callbacks that outlast the watch. The destructor
// covers a callback dropped without running.
struct FrameTicket {
  std::shared_ptr<GpuWatchShared> shared;
  uint64_t index = 0;
  std::atomic<bool> retired{false};

  FrameTicket(std::shared_ptr<GpuWatchShared> s, uint64_t i) : shared(std::move(s)), index(i) {}
  FrameTicket(const FrameTicket&) = delete;
  FrameTicket& operator=(const FrameTicket&) = delete;
  ~FrameTicket() { retire(false); }

  void retire(bool done) {
    // The first call wins, so the destructor after a normal completion does not release the frame
    // again.
    if (retired.exchange(true)) return;
    if (done) {
      // Raises completed to this index but never lowers it: if 5 is already recorded, ticket 3
      // finishing late leaves it at 5. A dropped ticket skips this, since its work was not
      // reported done.
      uint64_t seen = shared->completed.load();
      while (seen < index && !shared->completed.compare_exchange_weak(seen, index)) {
      }
    }
    release_one(*shared);
  }
};

// Takes the same mutex under which collect() swaps the list out.
void append(GpuWatchShared& shared, GpuReport report) {
  std::lock_guard lock(shared.mutex);
  shared.reports.push_back(std::move(report));
}

}  // namespace

std::string describe(const GpuReport& report) {
  if (auto* lost = std::get_if<gpu_report::Lost>(&report)) {
    return std::string("Lost { destroyed: ") + (lost->destroyed ? "true" : "false") +
           ", message: " + engine_core::quoted(lost->message) + " }";
  }
  if (auto* error = std::get_if<gpu_report::Error>(&report)) {
    return "Error { message: " + engine_core::quoted(error->message) + " }";
  }
  // The remaining alternative is assumed to be Stalled; std::get throws for anything else, so a
  // new report type needs its own branch above.
  return "Stalled { seconds: " + number(std::get<gpu_report::Stalled>(report).seconds) + " }";
}

GpuWatch GpuWatch::install(gpu::Device& device) {
  // The callbacks capture this shared state rather than the watch, so they stay valid when the
  // returned GpuWatch is moved or destroyed.
  auto shared = std::make_shared<GpuWatchShared>();
  device.set_device_lost_callback([shared](gpu::DeviceLostReason reason,
                                           const std::string& message) {
    bool destroyed = reason == gpu::DeviceLostReason::Destroyed;
    // The window event and the run's error both show this text, so it must say something.
    std::string text = message.empty()
                           ? std::string("the device was ") + (destroyed ? "destroyed" : "unknown")
                           : message;
    append(*shared, gpu_report::Lost{destroyed, std::move(text)});
  });
  device.set_uncaptured_error_callback(
      [shared](const gpu::Error& error) { append(*shared, gpu_report::Error{error.message}); });
  return GpuWatch(std::move(shared));
}

void GpuWatch::set_watchdog(std::optional<double> seconds) {
  // No value, NaN, infinity, zero and negative numbers all turn the watchdog off.
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) {
    watchdog_.reset();
    return;
  }
  // Beyond what nanoseconds can count the watchdog could never fire anyway.
  double ns = std::round(*seconds * 1e9);
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // As a double, kMax rounds up to 2^63, so >= also catches the value that would overflow the cast
  // below. A setting of 1.5 becomes 1500000000 ns.
  if (ns >= static_cast<double>(kMax)) {
    watchdog_ = std::chrono::nanoseconds(kMax);
  } else {
    watchdog_ = std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
  }
}

// Call this after the frame's work is submitted, because the done callback covers only work
// already on the queue. Indices rise by one, which keeps pending_ sorted oldest first.
void GpuWatch::submitted(gpu::Queue& queue) {
  submitted_ += 1;
  pending_.emplace_back(submitted_, Clock::now());
  // Both counts go up before the callback is registered, so a callback that runs or is dropped at
  // once finds a count to release.
  shared_->in_flight.fetch_add(1);
  g_in_flight.fetch_add(1);
  auto ticket = std::make_shared<FrameTicket>(shared_, submitted_);
  queue.on_submitted_work_done([ticket] { ticket->retire(true); });
}

std::vector<GpuReport> GpuWatch::poll(gpu::Device& device) {
  // Runs first so that callbacks delivered during the poll are already reflected in what collect()
  // returns.
  device.poll(false);
  return collect(Clock::now());
}

std::vector<GpuReport> GpuWatch::collect(Clock::time_point now) {
  // Completion of a frame retires all earlier ones too: a completed value of 3 removes pending
  // frames 1, 2 and 3.
  uint64_t completed = shared_->completed.load();
  while (!pending_.empty() && pending_.front().first <= completed) pending_.pop_front();

  std::vector<GpuReport> out;
  std::vector<GpuReport> taken;
  {
    std::lock_guard lock(shared_->mutex);
    // Only the swap happens under the lock, so callbacks adding reports never wait for the logging
    // below.
    taken.swap(shared_->reports);
  }
  for (auto& report : taken) {
    if (std::holds_alternative<gpu_report::Lost>(report)) {
      // Stays set for later calls and silences the watchdog, since frames pending on a lost device
      // would otherwise look stalled. The log line must come before the move, which empties the
      // report.
      lost_ = true;
      engine_core::log::emit(engine_core::log::Level::Error, kTarget, "the GPU device was lost",
                             {{"report", describe(report)}});
      out.push_back(std::move(report));
    } else if (auto* error = std::get_if<gpu_report::Error>(&report)) {
      // Checking the cap before inserting bounds the set of remembered messages. Repeats, and new
      // messages past the cap, are neither logged nor returned.
      if (errors_seen_.size() >= kMaxReportedErrors) continue;
      if (!errors_seen_.insert(error->message).second) continue;
      engine_core::log::emit(engine_core::log::Level::Warn, kTarget, "GPU error (reported once)",
                             {{"report", describe(report)}, {"message", error->message}});
      out.push_back(std::move(report));
    } else {
      out.push_back(std::move(report));
    }
  }

  if (watchdog_ && !lost_ && !pending_.empty()) {
    auto [index, submitted_at] = pending_.front();
    auto elapsed = now - submitted_at;
    // Only the oldest pending frame is timed, and it is reported once. With a 2 s limit, frame 7
    // seen at 2.5 s gives one report of 2.5, then silence until another frame becomes the oldest.
    if (elapsed >= *watchdog_ && last_stalled_ != index) {
      last_stalled_ = index;
      double seconds = std::chrono::duration<double>(elapsed).count();
      engine_core::log::emit(engine_core::log::Level::Warn, kTarget,
                             "a submitted GPU frame has not completed",
                             {{"seconds", number(seconds)}});
      out.push_back(gpu_report::Stalled{seconds});
    }
  }
  return out;
}

// Covers all watches in the process; the answer may be outdated as soon as it returns if callbacks
// run on other threads.
bool any_in_flight() {
  return g_in_flight.load() != 0;
}

uint64_t frames_in_flight() {
  return g_in_flight.load();
}

}  // namespace engine_render
