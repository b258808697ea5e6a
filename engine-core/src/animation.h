// Animated values: a current value plus, while an animation runs, its curve, timing and end
// points. The tree ticks them to the window clock; the renderer reads only `value`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

// A settled value costs itself and one pointer: the state of a running animation lives apart,
// allocated while it runs.
template <typename T>
struct Animated {
  struct Motion {
    MotionCurve curve;
    std::optional<CompletionHandle> completion;
    Instant start{};
    Duration duration{};
    T from{};
    T to{};
  };

  T value{};
  std::unique_ptr<Motion> motion;  // none: idle, the value is settled

  Animated() = default;
  explicit Animated(T v) : value(std::move(v)) {}
  Animated(const Animated& other) : value(other.value), motion(copy(other.motion)) {}
  Animated& operator=(const Animated& other) {
    if (this != &other) {
      value = other.value;
      motion = copy(other.motion);
    }
    return *this;
  }
  Animated(Animated&&) noexcept = default;
  Animated& operator=(Animated&&) noexcept = default;

  bool running() const { return motion != nullptr; }
  std::optional<CompletionHandle> completion() const {
    return motion ? motion->completion : std::nullopt;
  }
  // Where a running animation ends, else the value itself.
  const T& target() const { return motion ? motion->to : value; }

  // Writes a settled value, dropping a running animation without reporting it.
  void set(T v) {
    stop();
    value = std::move(v);
  }

  void animate(const MotionCurve& c, Instant now, Duration d, T target,
               std::optional<CompletionHandle> handle) {
    motion = std::make_unique<Motion>(Motion{c, handle, now, d, value, std::move(target)});
  }

  void stop() { motion.reset(); }

  TickResult tick(Instant now, std::vector<CompletionHandle>& completions) {
    if (!motion) return {};
    const Motion& m = *motion;
    Duration elapsed =
        now > m.start ? std::chrono::duration_cast<Duration>(now - m.start) : Duration{};
    if (elapsed < m.duration) {
      double t = std::chrono::duration<double>(elapsed).count() /
                 std::chrono::duration<double>(m.duration).count();
      value = interpolate(m.from, m.to, ease(m.curve, t));
      return {true, true};
    }
    value = std::move(motion->to);
    if (m.completion) completions.push_back(*m.completion);
    stop();
    return {true, false};
  }

 private:
  static std::unique_ptr<Motion> copy(const std::unique_ptr<Motion>& m) {
    return m ? std::make_unique<Motion>(*m) : nullptr;
  }
};

}  // namespace engine_core
