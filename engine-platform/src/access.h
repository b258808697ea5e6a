// The accessibility adapter of a window: it publishes the window's node tree to assistive
// technologies and hands their requests back to the run through the event loop. One adapter per
// open window, attached before the window is first shown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine-core/src/access.h"

namespace engine_platform {

using WindowId = uint32_t;

namespace access {

enum class Action : uint8_t {
  Click,
  Focus,
  Blur,
  Collapse,
  Expand,
  Decrement,
  Increment,
  ScrollIntoView,
  SetValue,
  Other,
};

struct InitialTreeRequested {};
struct ActionRequest {
  Action action = Action::Other;
  uint64_t target = 0;  // the node's accessibility id
  // A text, a number, or nothing the run uses.
  std::variant<std::monostate, std::string, double> data;
};
struct Deactivated {};
using Event = std::variant<InitialTreeRequested, ActionRequest, Deactivated>;

// What an adapter hears of its window's own events.
struct WindowEvent {
  enum class Kind : uint8_t { Shown, Hidden, Moved, Resized, Focused, Unfocused, Other };
  Kind kind = Kind::Other;
};

// Posts one adapter event through the loop; callable from any thread.
using Post = std::function<void(Event)>;
// The whole tree of the window; nothing when it couldn't be built.
using BuildUpdate = std::function<std::optional<engine_core::AccessUpdate>()>;

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Every event of the window, before the loop handles it, whether or not anyone listens.
  virtual void window_event(const WindowEvent& event) = 0;
  // Takes a fresh tree from `build` when an assistive technology is active; costs nothing
  // otherwise.
  virtual void update_if_active(const BuildUpdate& build) = 0;
};

// The in-process adapter of tests: the probe stands in for an assistive technology. It makes
// the adapter active, posts requests as a real one would, and sees what was published.
struct Probe {
  bool active = false;
  Post post;  // set when the adapter is attached
  uint64_t window_events = 0;
  uint64_t builds = 0;
  std::optional<engine_core::AccessUpdate> last;
};

class ProbeAdapter final : public Adapter {
 public:
  ProbeAdapter(std::shared_ptr<Probe> probe, Post post) : probe_(std::move(probe)) {
    probe_->post = std::move(post);
  }
  ~ProbeAdapter() override { probe_->post = nullptr; }
  void window_event(const WindowEvent&) override { ++probe_->window_events; }
  void update_if_active(const BuildUpdate& build) override {
    if (!probe_->active) return;
    ++probe_->builds;
    probe_->last = build();
  }

 private:
  std::shared_ptr<Probe> probe_;
};

}  // namespace access

}  // namespace engine_platform
