// Animated values: a current value plus, while an animation runs, its curve, timing and end
// points. The tree ticks them to the window clock; the renderer reads only `value`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace engine_core {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
using CompletionHandle = uint64_t;

struct LinearCurve {
  friend bool operator==(const LinearCurve&, const LinearCurve&) = default;
};

// The CSS cubic-bezier timing function with end points (0, 0) and (1, 1).
struct CubicBezierCurve {
  double x1 = 0, y1 = 0, x2 = 1, y2 = 1;
  friend bool operator==(const CubicBezierCurve&, const CubicBezierCurve&) = default;
};

using MotionCurve = std::variant<LinearCurve, CubicBezierCurve>;

double ease(const MotionCurve& curve, double t);

struct TickResult {
  bool changed = false;
  bool running = false;
  TickResult& operator|=(TickResult other) {
    changed |= other.changed;
    running |= other.running;
    return *this;
  }
};

double interpolate(double from, double to, double t);

template <typename T>
struct Animated {
  std::optional<MotionCurve> curve;  // none: idle, the value is settled
  std::optional<CompletionHandle> completion;
  Instant start{};
  Duration duration{};
  T from{};
  T to{};
  T value{};

  Animated() = default;
  explicit Animated(T v) : value(std::move(v)) {}

  bool running() const { return curve.has_value(); }

  // Writes a settled value, dropping a running animation without reporting it.
  void set(T v) {
    stop();
    value = std::move(v);
  }

  void animate(const MotionCurve& c, Instant now, Duration d, T target,
               std::optional<CompletionHandle> handle) {
    curve = c;
    completion = handle;
    start = now;
    duration = d;
    from = value;
    to = std::move(target);
  }

  void stop() {
    curve.reset();
    completion.reset();
    from = T{};
    to = T{};
  }

  TickResult tick(Instant now, std::vector<CompletionHandle>& completions) {
    if (!curve) return {};
    Duration elapsed = now > start ? std::chrono::duration_cast<Duration>(now - start) : Duration{};
    if (elapsed < duration) {
      double t = std::chrono::duration<double>(elapsed).count() /
                 std::chrono::duration<double>(duration).count();
      value = interpolate(from, to, ease(*curve, t));
      return {true, true};
    }
    value = std::move(to);
    if (completion) completions.push_back(*completion);
    stop();
    return {true, false};
  }
};

}  // namespace engine_core
