// The run's event loop over the windowing system: opens windows from requests, turns their
// events into engine input, drives frames on redraw requests and carries out events posted from
// other threads. Built once per process, on the main thread; every callback runs there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine-core/src/input.h"
#include "engine-core/src/node.h"
#include "engine-platform/src/access.h"

namespace engine_platform {

// The windowing library's settings, made before each start of its video part.
void set_sdl_hints();

// The windowing system's id of an open window; never reused within a run.
using WindowId = uint32_t;

struct Icon {
  std::vector<uint8_t> rgba;  // rows top first, 4 bytes a pixel
  uint32_t width = 0;
  uint32_t height = 0;
};

// What the loop needs to open one window. Sizes are logical pixels.
struct WindowRequest {
  std::string title;
  uint32_t width = 800;
  uint32_t height = 600;
  std::optional<std::pair<double, double>> min_size;
  std::optional<Icon> icon;
  bool decorations = true;
  bool maximized = false;
  bool fullscreen = false;
  size_t index = 0;  // the window's place in the run's window list
  std::optional<uint32_t> max_frames;
  // Set for tests: the window's accessibility adapter is this in-process stand-in instead of
  // the desktop's.
  std::shared_ptr<access::Probe> access_probe;
};

// The loop's own events, posted from any thread.
namespace platform_event {
struct Accessibility {
  WindowId window = 0;
  access::Event event;
};
struct OpenWindow {
  WindowRequest request;
};
struct Wake {};
struct CloseWindow {
  WindowId window = 0;
};
struct ReportSize {
  WindowId window = 0;
};
}  // namespace platform_event
using PlatformEvent =
    std::variant<platform_event::Accessibility, platform_event::OpenWindow, platform_event::Wake,
                 platform_event::CloseWindow, platform_event::ReportSize>;

namespace detail {
struct LoopShared;
struct WindowCore;
}  // namespace detail

// A thread-safe handle to the running loop. Copies are cheap; each thread or owner keeps its
// own. Posting returns at once; a post after the loop has ended is dropped.
class EventLoopWaker {
 public:
  explicit EventLoopWaker(std::shared_ptr<detail::LoopShared> shared)
      : shared_(std::move(shared)) {}
  void wake() const;
  void close_window(WindowId window) const;
  void report_size(WindowId window) const;
  void post(PlatformEvent event) const;
  // Whether the loop still takes posts.
  bool alive() const;

 private:
  std::shared_ptr<detail::LoopShared> shared_;
};

// Lent to the run's setup: windows open in the order they were requested.
class WindowOpener {
 public:
  explicit WindowOpener(std::shared_ptr<detail::LoopShared> shared) : shared_(std::move(shared)) {}
  void open_window(WindowRequest request) const;
  EventLoopWaker waker() const { return EventLoopWaker(shared_); }

 private:
  std::shared_ptr<detail::LoopShared> shared_;
};

enum class WindowState : uint8_t { Normal, Maximized, Minimized };

// A shared handle on an operating-system window and its GL context. Used on the loop thread
// only. It may outlive the loop: once the loop has ended every operation does nothing and every
// query answers as for a closed window.
class OsWindow {
 public:
  explicit OsWindow(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}

  WindowId id() const;
  bool is_open() const;

  // The window's GL context, for the GPU layer's surface hooks. `make_current` is false once
  // the window or its context is gone.
  bool make_current() const;
  void swap_buffers() const;
  // Shows only these rectangles of the back buffer, (x0, y0, x1, y1) in pixels, y down, and
  // keeps the back buffer as it is. False, with nothing shown, where the windowing system has no
  // such present; the caller swaps instead. Needs the context current.
  bool present_rects(std::span<const std::array<uint32_t, 4>> rects) const;
  // Shows these rectangles from memory, not from GL: `fill` writes each one's pixels, rows top
  // first, `stride` bytes apart, as B, G, R, A bytes. False, with nothing shown, where the
  // windowing system can't take pixels that way, or when it told of a new size of the window by
  // the time the pixels were written: they are held back as `frame_outdated` tells.
  using FillRect =
      std::function<void(const std::array<uint32_t, 4>& rect, uint8_t* rows, size_t stride)>;
  bool put_rects(std::span<const std::array<uint32_t, 4>> rects, const FillRect& fill) const;
  // The next put of some rectangles fails, as where the window can't take them (a test hook).
  void refuse_next_put() const;
  std::function<bool()> make_current_hook() const;
  std::function<void()> swap_buffers_hook() const;
  std::function<bool(std::span<const std::array<uint32_t, 4>>)> present_rects_hook() const;
  std::function<bool(std::span<const std::array<uint32_t, 4>>, const FillRect&)> put_rects_hook()
      const;

  // Physical pixels (the scale factor is 1 here).
  std::pair<uint32_t, uint32_t> inner_size() const;
  // Whether to hold back a frame drawn now: the windowing system told of a new size that the
  // loop hasn't handled yet, so the frame would be of a size the window has left. Frames are
  // held back for a moment at most, so that the window still follows a drag quicker than it
  // draws.
  bool frame_outdated() const;
  // Asks for a new inner size; the result arrives as a resize.
  void request_inner_size(uint32_t width, uint32_t height) const;
  void set_min_inner_size(std::optional<std::pair<double, double>> size) const;
  void set_title(const std::string& title) const;
  void set_decorations(bool on) const;
  void set_icon(const Icon& icon) const;
  void set_maximized(bool on) const;
  void set_minimized(bool on) const;
  void set_fullscreen(bool on) const;
  void focus() const;
  WindowState state() const;
  bool is_fullscreen() const;
  double scale_factor() const { return 1.0; }
  // Shows the cursor theme's cursor of that shape over the window, or the windowing library's
  // nearest one when the theme has none.
  void set_cursor(engine_core::Cursor cursor) const;
  // Whether the desktop prefers a dark appearance: the desktop portal's colour scheme, else
  // whether the XSETTINGS theme's name ends in "-dark"; nothing when neither tells, or once the
  // window has closed. A change of the portal's scheme arrives as `ThemeChanged`.
  std::optional<bool> dark() const;
  // Starts moving the window with the pointer, as a drag on a title bar does.
  void drag_window() const;
  // Nothing to show on this platform.
  void show_window_menu() const {}
  // Whether the system draws its title-bar buttons over an undecorated window's content. An
  // undecorated X11 window is borderless: it has none, and no title-bar inset either.
  bool has_native_controls() const { return false; }

 private:
  std::shared_ptr<detail::WindowCore> core_;
};

// What one frame of a window did.
struct FrameResult {
  bool wants_more = false;  // the window wants another frame (an animation runs, ...)
  // It showed new pixels, the whole window when it was exposed; the next frame waits for the
  // display. An exposure stays pending until a frame presents.
  bool presented = false;
};

// The run's side of the loop. Every callback runs on the loop thread.
struct LoopCallbacks {
  // A window has been created and shown; false when its GPU set-up failed, which ends the run.
  std::function<bool(size_t index, WindowId id, const OsWindow& window)> on_window_created;
  // One frame. `exposed` when the window system lost pixels of the window since a frame last
  // presented (it was mapped, uncovered, moved back on screen or resized): without a compositor
  // nothing else restores them, so the frame presents the whole window, whatever else asked for
  // it and even when nothing changed.
  std::function<FrameResult(WindowId id, bool exposed)> on_redraw;
  std::function<void(WindowId id, const engine_core::InputEvent& event)> on_input;
  // The whole tree of the window for its accessibility adapter; nothing when it failed.
  std::function<std::optional<engine_core::AccessUpdate>(WindowId id)> build_access_update;
  std::function<void(WindowId id, const access::ActionRequest& request)> on_access_action;
  // `closing` false: may the window close? `closing` true: it closes now.
  std::function<bool(WindowId id, bool closing)> on_close;
};

// Around every sleep of the loop: `on_idle` before it sleeps, `on_wake` on the first event
// after, so the caller can release its interpreter lock while nothing runs; both are needed, or
// neither runs. The loop wakes at least every `kInterruptCheckMillis` and after every turn asks
// `interrupted`, with the lock held again: true ends the run at once, and the open windows go
// without any `on_close` (a pending Ctrl+C should not run more Python code first).
struct IdleHooks {
  std::function<void()> on_idle;
  std::function<void()> on_wake;
  std::function<bool()> interrupted;
};

inline constexpr int kInterruptCheckMillis = 100;

// Frames of a size the window has left already are held back (`OsWindow::frame_outdated`), but
// for no longer than this in a row: a window still follows a resize drag quicker than it draws,
// a few frames a second.
inline constexpr int kHoldFrameMillis = 200;

struct LoopError {
  enum class Kind : uint8_t {
    AlreadyBuilt,   // the process's one loop was already built
    NoDisplay,      // the windowing system could not start
    NotMainThread,  // an internal error: the loop belongs to the main thread
    WindowRefused,  // an internal error: "failed to create window"
  };
  Kind kind = Kind::NoDisplay;
  std::string message;
};

// Builds the loop, runs `setup`, then runs until no window is left. Returns an error at once,
// before any callback, when the loop can't be built; `WindowRefused` ends a run early. A process
// builds one loop: once it was built, or tried on another thread, every later call is refused;
// a call that found no display built nothing.
std::optional<LoopError> run_windowed_multi_with(const std::function<void(WindowOpener&)>& setup,
                                                 LoopCallbacks callbacks, IdleHooks hooks = {});

}  // namespace engine_platform
