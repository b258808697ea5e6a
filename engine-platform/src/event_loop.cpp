// The event loop over SDL2. SDL has one event queue per process, so the loop owns it while it
// runs; other threads reach it only through the loop's own queue of posted events, nudged awake
// with an SDL user event.
#include "engine-platform/src/event_loop.h"

#include <SDL.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "engine-platform/src/atspi.h"
#include "engine-platform/src/cursors.h"
#include "engine-platform/src/desktop.h"
#include "engine-platform/src/keys.h"
#include "engine-platform/src/x11.h"

namespace engine_platform {

namespace detail {

// Readable from a post until the loop clears it: while the loop sleeps on the display
// connection itself, outside SDL, a post wakes it through this.
class WakeFd {
 public:
  WakeFd() = default;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  void signal() const {
    const uint64_t one = 1;
    if (fd_ >= 0) [[maybe_unused]]
      auto written = write(fd_, &one, sizeof one);
  }
  void clear() const {
    uint64_t count = 0;
    if (fd_ >= 0) [[maybe_unused]]
      auto read_back = read(fd_, &count, sizeof count);
  }

 private:
  int fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

struct LoopShared {
  std::mutex mutex;
  bool alive = true;
  uint32_t nudge_type = 0;
  std::deque<PlatformEvent> queue;
  WakeFd wake;
};

struct WindowCore {
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  WindowId id = 0;
  bool open = true;
  // The server destroyed the window (another client asked, or it lost our connection): nothing
  // may wait on it any more.
  bool gone = false;
  std::shared_ptr<desktop::ColorSchemeWatch> scheme;
  // How part of the back buffer reaches the window, looked up at the first partial present.
  std::optional<std::optional<x11::SubBufferCopy>> sub_buffer_copy;
  // The X11 window, to find the window an X event is for.
  unsigned long native = 0;
  // The image that puts pixels from memory, made at the first put, and again at a new size that
  // doesn't fit in it; `no_image` once the window turned out unable to take one.
  std::unique_ptr<x11::WindowImage> image;
  bool no_image = false;
  bool refuse_put = false;  // a test hook: the next put fails
  // Since when frames have been held back for being of a size the window had left; none once
  // a frame shows.
  std::optional<std::chrono::steady_clock::time_point> held_since;

  WindowCore() = default;
  WindowCore(const WindowCore&) = delete;
  WindowCore& operator=(const WindowCore&) = delete;
  ~WindowCore() { destroy(); }
  void destroy() {
    image.reset();  // before the window it shows on
    if (gl) SDL_GL_DeleteContext(gl);
    if (window && gone) {
      x11::destroy_gone_window(window);
    } else if (window) {
      SDL_DestroyWindow(window);
    }
    gl = nullptr;
    window = nullptr;
    open = false;
    scheme.reset();
    sub_buffer_copy.reset();
  }
  // Whether to hold back a frame of a size the window has left: yes, for up to
  // kHoldFrameMillis in a row.
  bool hold_frame() {
    const auto now = std::chrono::steady_clock::now();
    if (!held_since) held_since = now;
    return now - *held_since < std::chrono::milliseconds(kHoldFrameMillis);
  }
  // A frame reached the window: GL's when `from_gl`, which the image then no longer holds.
  void shown(bool from_gl) {
    held_since.reset();
    if (from_gl && image) image->forget();
  }
  // Shows a rectangle the server lost again from the image of the frames put, when that image
  // holds the whole window at its size, and that size is still the window's; false otherwise.
  bool show_again(const std::array<uint32_t, 4>& rect, bool flush) const {
    if (!image || !window) return false;
    int width = 0, height = 0;
    SDL_GetWindowSizeInPixels(window, &width, &height);
    return image->width() == static_cast<uint32_t>(width) &&
           image->height() == static_cast<uint32_t>(height) && !x11::resize_pending(window) &&
           image->show_again(rect, flush);
  }
};

}  // namespace detail

namespace {

using detail::LoopShared;
using detail::WindowCore;
namespace in = engine_core::input;
using Clock = std::chrono::steady_clock;

// The modifier bits a window remembers, laid out as the run reads them.
constexpr uint32_t kShiftBit = 1u << 2;
constexpr uint32_t kControlBit = 1u << 5;
constexpr uint32_t kAltBit = 1u << 8;
constexpr uint32_t kMetaBit = 1u << 11;

// A flood of system events still leaves room for frames and posted events every turn.
constexpr int kEventsPerTurn = 1024;

// SDL refuses windows beyond its coordinate range.
constexpr int kMaxWindowSide = 16384;

// A display that does not tell its refresh rate is taken to show 60 frames a second; a rate
// beyond the range is taken as unknown.
constexpr int kDefaultRefreshHz = 60;
constexpr int kMaxRefreshHz = 1000;

std::atomic<bool> g_loop_built{false};

// Mesa's software rasteriser starts a thread per core and wakes every one of them for each
// frame. A window that redraws small damaged areas spends more on waking them than they save,
// in CPU and in time to the frame alike (a spinning square took a third more CPU, a keystroke's
// frame a quarter longer), and even a whole large window drew as fast without them. Unless the
// user chose a number, the windows' GL rasterises on the thread that draws; other drivers
// ignore the setting. It is read when the driver starts, as the first window is made, and is
// set only meanwhile, so that processes started later (a terminal's shell) don't inherit it.
class RasteriseOnTheDrawingThread {
 public:
  RasteriseOnTheDrawingThread() {
    if (!chosen_) setenv(kThreads, "0", 0);
  }
  RasteriseOnTheDrawingThread(const RasteriseOnTheDrawingThread&) = delete;
  RasteriseOnTheDrawingThread& operator=(const RasteriseOnTheDrawingThread&) = delete;
  ~RasteriseOnTheDrawingThread() {
    if (!chosen_) unsetenv(kThreads);
  }

 private:
  static constexpr const char* kThreads = "LP_NUM_THREADS";
  bool chosen_ = std::getenv(kThreads) != nullptr;
};

void post_to(const std::shared_ptr<LoopShared>& shared, PlatformEvent event) {
  if (!shared) return;
  // Held across the push so that the loop cannot shut SDL down between the check and the push.
  std::lock_guard lock(shared->mutex);
  if (!shared->alive) return;
  bool first = shared->queue.empty();
  shared->queue.push_back(std::move(event));
  // One nudge wakes the loop for everything posted before it drains. A full SDL queue drops the
  // nudge; the events then run on the loop's next turn, at most one sleep later.
  if (!first) return;
  SDL_Event nudge{};
  nudge.type = shared->nudge_type;
  SDL_PushEvent(&nudge);
  shared->wake.signal();
}

// A closed window's GL context and the renderer's GPU objects, tens of megabytes, are freed at
// once. The allocator would keep that memory for later allocations, so a program that once had
// many windows open would hold on to its peak: it goes back to the system now.
void return_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

bool is_main_thread() {
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

int clamp_to_int(double v, int lo, int hi) {
  if (std::isnan(v)) return std::clamp(0, lo, hi);
  if (v <= lo) return lo;
  if (v >= hi) return hi;
  return static_cast<int>(v);
}

int window_side(uint32_t v) {
  return static_cast<int>(std::clamp<uint32_t>(v, 1, kMaxWindowSide));
}

uint32_t modifier_bits(uint16_t mod) {
  uint32_t bits = 0;
  if (mod & KMOD_SHIFT) bits |= kShiftBit;
  if (mod & KMOD_CTRL) bits |= kControlBit;
  if (mod & KMOD_ALT) bits |= kAltBit;
  if (mod & KMOD_GUI) bits |= kMetaBit;
  return bits;
}

engine_core::Modifiers modifiers_of(uint32_t bits) {
  return {(bits & kShiftBit) != 0, (bits & kControlBit) != 0, (bits & kAltBit) != 0,
          (bits & kMetaBit) != 0};
}

std::optional<uint8_t> button_of(uint8_t sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT:
      return engine_core::button::kPrimary;
    case SDL_BUTTON_RIGHT:
      return engine_core::button::kSecondary;
    case SDL_BUTTON_MIDDLE:
      return engine_core::button::kMiddle;
    case SDL_BUTTON_X1:
      return engine_core::button::kBack;
    case SDL_BUTTON_X2:
      return engine_core::button::kForward;
    default:
      return std::nullopt;
  }
}

access::WindowEvent::Kind access_kind(uint8_t sdl_event) {
  using K = access::WindowEvent::Kind;
  switch (sdl_event) {
    case SDL_WINDOWEVENT_SHOWN:
      return K::Shown;
    case SDL_WINDOWEVENT_HIDDEN:
      return K::Hidden;
    case SDL_WINDOWEVENT_MOVED:
      return K::Moved;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      return K::Resized;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      return K::Focused;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      return K::Unfocused;
    default:
      return K::Other;
  }
}

// The window an event of the windowing system belongs to, if any.
std::optional<WindowId> window_of(const SDL_Event& event) {
  switch (event.type) {
    case SDL_WINDOWEVENT:
      return event.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return event.key.windowID;
    case SDL_TEXTINPUT:
      return event.text.windowID;
    case SDL_TEXTEDITING:
      return event.edit.windowID;
    case SDL_MOUSEMOTION:
      return event.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return event.button.windowID;
    case SDL_MOUSEWHEEL:
      return event.wheel.windowID;
    default:
      return std::nullopt;
  }
}

// SDL has fewer shapes than the engine; the missing ones take the nearest it has.
SDL_SystemCursor system_cursor(engine_core::Cursor cursor) {
  using C = engine_core::Cursor;
  switch (cursor) {
    case C::Default:
    case C::Help:
    case C::Copy:
    case C::ContextMenu:
    case C::ZoomIn:
    case C::ZoomOut:
      return SDL_SYSTEM_CURSOR_ARROW;
    case C::Pointer:
    case C::Grab:
    case C::Grabbing:
      return SDL_SYSTEM_CURSOR_HAND;
    case C::Text:
      return SDL_SYSTEM_CURSOR_IBEAM;
    case C::Move:
    case C::AllScroll:
      return SDL_SYSTEM_CURSOR_SIZEALL;
    case C::NotAllowed:
      return SDL_SYSTEM_CURSOR_NO;
    case C::Wait:
      return SDL_SYSTEM_CURSOR_WAIT;
    case C::Progress:
      return SDL_SYSTEM_CURSOR_WAITARROW;
    case C::Crosshair:
    case C::Cell:
      return SDL_SYSTEM_CURSOR_CROSSHAIR;
    case C::ColResize:
    case C::EwResize:
      return SDL_SYSTEM_CURSOR_SIZEWE;
    case C::RowResize:
    case C::NsResize:
      return SDL_SYSTEM_CURSOR_SIZENS;
    case C::NeswResize:
      return SDL_SYSTEM_CURSOR_SIZENESW;
    case C::NwseResize:
      return SDL_SYSTEM_CURSOR_SIZENWSE;
  }
  return SDL_SYSTEM_CURSOR_ARROW;
}

// Cursors made by the running loop, freed when it ends.
std::array<SDL_Cursor*, SDL_NUM_SYSTEM_CURSORS> g_cursors{};

SDL_Cursor* cursor_for(SDL_SystemCursor id) {
  auto& slot = g_cursors[static_cast<size_t>(id)];
  if (!slot) slot = SDL_CreateSystemCursor(id);
  if (!slot && id != SDL_SYSTEM_CURSOR_ARROW) return cursor_for(SDL_SYSTEM_CURSOR_ARROW);
  return slot;
}

void free_cursors() {
  for (auto& cursor : g_cursors) {
    if (cursor) SDL_FreeCursor(cursor);
    cursor = nullptr;
  }
  x11::free_theme_cursors();
}

void apply_icon(SDL_Window* window, const Icon& icon) {
  uint64_t expected = uint64_t{icon.width} * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxWindowSide ||
      icon.height > kMaxWindowSide || icon.rgba.size() != expected) {
    return;
  }
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<uint8_t*>(icon.rgba.data()), static_cast<int>(icon.width),
      static_cast<int>(icon.height), 32, static_cast<int>(icon.width * 4), SDL_PIXELFORMAT_RGBA32);
  if (!surface) return;
  SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
}

// One refresh of the display the window is on.
Clock::duration refresh_interval(SDL_Window* window) {
  SDL_DisplayMode mode{};
  int display = SDL_GetWindowDisplayIndex(window);
  int hz = display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 ? mode.refresh_rate : 0;
  if (hz <= 0 || hz > kMaxRefreshHz) hz = kDefaultRefreshHz;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
}

void apply_min_size(SDL_Window* window, std::optional<std::pair<double, double>> size) {
  int w = size ? clamp_to_int(std::ceil(size->first), 0, kMaxWindowSide) : 0;
  int h = size ? clamp_to_int(std::ceil(size->second), 0, kMaxWindowSide) : 0;
  SDL_SetWindowMinimumSize(window, w, h);
}

// The platform's record of one open window.
struct PerWindow {
  std::shared_ptr<WindowCore> core;
  std::unique_ptr<access::Adapter> adapter;
  double pointer_x = 0;
  double pointer_y = 0;
  uint32_t modifiers = 0;
  uint32_t frames = 0;
  std::optional<uint32_t> max_frames;
  // SDL has no redraw request of its own: a frame is due while this is set.
  bool frame_due = true;
  // The server lost some of the window's pixels since a frame last presented (it keeps no copy
  // without a compositor): the window was just mapped, or uncovered, moved back on screen or
  // resized since. Kept apart from the program's own requests, which may coincide with it.
  bool exposed = true;
  // Of those, the window took a new size: the whole of it shows garbage until a frame presents.
  bool resized = false;
  // Frames are paced by time, not by waiting on the display (several windows would wait on
  // each other): a frame runs no sooner than one refresh after the last one that presented. A
  // frame of a new size waits for nothing: each resize of a drag gets one, as it comes.
  Clock::duration refresh = Clock::duration::zero();
  std::optional<Clock::time_point> last_present;

  Clock::time_point earliest_frame() const {
    return last_present && !resized ? *last_present + refresh : Clock::time_point::min();
  }
};

class MultiWindowApp {
 public:
  MultiWindowApp(std::shared_ptr<LoopShared> shared, LoopCallbacks callbacks, IdleHooks hooks)
      : shared_(std::move(shared)), callbacks_(std::move(callbacks)), hooks_(std::move(hooks)) {}

  std::optional<LoopError> run();
  void shutdown();

 private:
  PerWindow* find(WindowId id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : &it->second;
  }
  bool has_hooks() const { return hooks_.on_idle && hooks_.on_wake; }
  void about_to_wait() {
    if (idle_ || !has_hooks()) return;
    idle_ = true;
    hooks_.on_idle();
  }
  void resume() {
    if (!idle_) return;
    idle_ = false;
    hooks_.on_wake();
  }
  void input(WindowId id, const engine_core::InputEvent& event) {
    if (callbacks_.on_input) callbacks_.on_input(id, event);
  }
  void request_redraw(WindowId id) {
    if (PerWindow* w = find(id)) w->frame_due = true;
  }
  void expose(WindowId id, bool resized = false) {
    if (PerWindow* w = find(id)) {
      w->exposed = true;
      w->resized = w->resized || resized;
      w->frame_due = true;
    }
  }
  bool queue_empty() {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.empty();
  }
  // When the next due frame may run; nothing while no frame is due.
  std::optional<Clock::time_point> next_frame_at() const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, w] : windows_) {
      if (w.frame_due && (!next || w.earliest_frame() < *next)) next = w.earliest_frame();
    }
    return next;
  }
  bool wait_for_event(SDL_Event& event);
  std::optional<bool> sleep_on_connection(Clock::time_point until);

  void handle(const SDL_Event& event);
  void handle_window_event(const SDL_WindowEvent& event);
  void handle_exposure(const x11::Exposure& exposure);
  void handle_key(const SDL_KeyboardEvent& event);
  void deliver_key(WindowId id, const KeyEvent& key);
  void sync_modifiers(WindowId id, uint16_t mod);
  void sync_pointer_modifiers(WindowId id);
  std::optional<std::string> take_paired_text(WindowId id);
  void drain_posted();
  void handle_posted(PlatformEvent event);
  void open_window(const WindowRequest& request);
  void close_window(WindowId id, bool ask);
  void run_frames();
  void run_frame(WindowId id);
  std::unique_ptr<access::Adapter> attach_adapter(const WindowRequest& request,
                                                  const std::shared_ptr<WindowCore>& core);
  void publish_access(WindowId id);
  void report_theme_change();
  void close_destroyed_windows();

  std::shared_ptr<LoopShared> shared_;
  LoopCallbacks callbacks_;
  IdleHooks hooks_;
  bool idle_ = false;
  bool exit_ = false;
  std::optional<LoopError> error_;
  std::map<WindowId, PerWindow> windows_;
  // Whether the server's Expose events come with their rectangles, so that what it lost can be
  // shown again from what the window was last given, without a frame.
  bool exposures_from_x11_ = x11::follow_exposures();
  // Every window the loop made, so that its SDL objects go before SDL does.
  std::vector<std::weak_ptr<WindowCore>> made_;
  // The logical key of each held key, so that its release carries the name its press had.
  std::map<SDL_Scancode, LogicalKey> held_;
  // The desktop's accessibility connection, made with the first window.
  std::shared_ptr<atspi::Bridge> access_bridge_;
  // The desktop's colour scheme, while a session bus is there to tell it, and its theme.
  std::shared_ptr<desktop::ColorSchemeWatch> scheme_ = desktop::ColorSchemeWatch::start();
  std::unique_ptr<x11::SettingsWatch> xsettings_ = x11::SettingsWatch::start();
  std::unique_ptr<x11::WindowLossWatch> lost_ = x11::WindowLossWatch::start();
  // The look last reported to the windows, and when to look again.
  std::optional<bool> dark_ = desktop::prefers_dark(scheme_.get());
  Clock::time_point next_theme_check_;
};

std::optional<LoopError> MultiWindowApp::run() {
  {
    std::lock_guard lock(shared_->mutex);
    bool any_window = std::any_of(shared_->queue.begin(), shared_->queue.end(), [](auto& e) {
      return std::holds_alternative<platform_event::OpenWindow>(e);
    });
    if (!any_window) exit_ = true;
  }
  while (!exit_) {
    SDL_Event event;
    bool got = wait_for_event(event);
    if (hooks_.interrupted && hooks_.interrupted()) break;
    if (got) {
      handle(event);
      for (int n = 1; n < kEventsPerTurn && !exit_ && SDL_PollEvent(&event); ++n) handle(event);
    }
    if (!exit_) close_destroyed_windows();
    if (!exit_) drain_posted();
    if (!exit_) report_theme_change();
    if (!exit_) run_frames();
  }
  resume();
  return error_;
}

// Sleeps until an event comes or the next frame may run, at most `kInterruptCheckMillis`;
// without sleeping when posted events wait or a frame may run now.
bool MultiWindowApp::wait_for_event(SDL_Event& event) {
  std::optional<Clock::time_point> frame_at = next_frame_at();
  Clock::time_point now = Clock::now();
  about_to_wait();
  bool got = false;
  std::optional<bool> woke;
  if (!queue_empty() || (frame_at && *frame_at <= now)) {
    got = SDL_PollEvent(&event) != 0;
  } else if ((woke = sleep_on_connection(
                  std::min(frame_at.value_or(Clock::time_point::max()),
                           now + std::chrono::milliseconds(kInterruptCheckMillis))))) {
    // Between frames and while idle: only what came is read. SDL's own wait is left for windows
    // without an X11 connection: while it waits, a post from another thread makes SDL send an
    // event to a window of ours over a second connection, which the server refuses when the
    // window is being destroyed meanwhile.
    if (*woke) got = SDL_PollEvent(&event) != 0;
  } else {
    int wait_ms = kInterruptCheckMillis;
    if (frame_at) {
      auto left = std::chrono::floor<std::chrono::milliseconds>(*frame_at - now).count();
      wait_ms = static_cast<int>(std::min<int64_t>(left, kInterruptCheckMillis));
    }
    if (wait_ms > 0) got = SDL_WaitEventTimeout(&event, wait_ms) != 0;
    // SDL waits in whole milliseconds; the rest of one is slept here.
    if (!got && frame_at && *frame_at - Clock::now() < std::chrono::milliseconds(1)) {
      std::this_thread::sleep_until(*frame_at);
      got = SDL_PollEvent(&event) != 0;
    }
  }
  resume();
  return got;
}

// Sleeps on the display connection and the posts' wake-up until a post or events come (true) or
// `until` does (false); true at once while events already read wait. A put's completion alone
// doesn't wake it. SDL's own wait polls the connection several times around each sleep: between
// the frames of an animation, where most sleeps end with nothing to read, that was most of the
// loop's cost. Nothing without an X11 window.
std::optional<bool> MultiWindowApp::sleep_on_connection(Clock::time_point until) {
  if (windows_.empty() || !windows_.begin()->second.core) return std::nullopt;
  SDL_Window* window = windows_.begin()->second.core->window;
  for (bool read = false;; read = true) {
    std::optional<x11::Connection> connection = x11::connection(window, read);
    if (!connection) return std::nullopt;
    // A lost connection reads as ready forever; its windows close on waking.
    if (connection->queued || SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) ||
        (lost_ && lost_->any())) {
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000),
                           static_cast<long>(left % 1'000'000'000)};
    std::array<pollfd, 2> fds{{{connection->fd, POLLIN, 0}, {shared_->wake.fd(), POLLIN, 0}}};
    const int ready = ppoll(fds.data(), shared_->wake.fd() >= 0 ? 2 : 1, &timeout, nullptr);
    if (ready == 0) return false;
    // A post or a signal is looked at now; what the display sent, once read, unless it was only
    // the completion of a put.
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
      shared_->wake.clear();
      return true;
    }
  }
}

void MultiWindowApp::shutdown() {
  windows_.clear();
  access_bridge_.reset();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
    shared_->queue.clear();
  }
  for (auto& weak : made_) {
    if (auto core = weak.lock()) core->destroy();
  }
  made_.clear();
  free_cursors();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

void MultiWindowApp::report_theme_change() {
  // Asking both sources costs system calls; a change of look may wait for the next check.
  Clock::time_point now = Clock::now();
  if (now < next_theme_check_) return;
  next_theme_check_ = now + std::chrono::milliseconds(kInterruptCheckMillis);
  bool portal = scheme_ && scheme_->poll();
  bool settings = xsettings_ && xsettings_->poll();
  if (!portal && !settings) return;
  std::optional<bool> dark = desktop::prefers_dark(scheme_.get());
  if (!dark || dark == dark_) return;
  dark_ = dark;
  std::vector<WindowId> ids;
  for (const auto& [id, w] : windows_) ids.push_back(id);
  for (WindowId id : ids) {
    if (!find(id)) continue;
    input(id, in::ThemeChanged{*dark});
    request_redraw(id);
  }
}

// A window the server destroyed is gone already: it closes as at `max_frames`, since nobody can
// keep it open.
void MultiWindowApp::close_destroyed_windows() {
  if (!lost_ || !lost_->any()) return;
  std::vector<WindowId> gone;
  for (const auto& [id, w] : windows_) {
    if (!lost_->destroyed(w.core->window)) continue;
    w.core->gone = true;
    gone.push_back(id);
  }
  lost_->forget();
  for (WindowId id : gone) close_window(id, false);
}

void MultiWindowApp::handle(const SDL_Event& event) {
  if (event.type == shared_->nudge_type) return;  // the posted events are drained every turn
  // Reading this event may have told of windows destroyed since: their events go unheard.
  close_destroyed_windows();
  if (std::optional<WindowId> id = window_of(event)) {
    PerWindow* w = find(*id);
    if (w && w->adapter) {
      w->adapter->window_event({event.type == SDL_WINDOWEVENT ? access_kind(event.window.event)
                                                              : access::WindowEvent::Kind::Other});
    }
  }
  switch (event.type) {
    case SDL_WINDOWEVENT:
      handle_window_event(event.window);
      break;
    case SDL_SYSWMEVENT:
      if (std::optional<x11::Exposure> exposure = x11::exposure(event.syswm.msg)) {
        handle_exposure(*exposure);
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      handle_key(event.key);
      break;
    case SDL_TEXTINPUT:
      // Text no key press claimed: an input method's commit.
      if (find(event.text.windowID)) {
        input(event.text.windowID, in::TextInput{event.text.text});
        request_redraw(event.text.windowID);
      }
      break;
    case SDL_TEXTEDITING:
      if (find(event.edit.windowID)) {
        input(event.edit.windowID, in::ImePreedit{event.edit.text});
        request_redraw(event.edit.windowID);
      }
      break;
    case SDL_MOUSEMOTION: {
      WindowId id = event.motion.windowID;
      if (!find(id)) break;
      sync_pointer_modifiers(id);
      PerWindow* w = find(id);
      if (!w) break;
      w->pointer_x = event.motion.x;
      w->pointer_y = event.motion.y;
      input(id, in::PointerMoved{w->pointer_x, w->pointer_y});
      request_redraw(id);
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      WindowId id = event.button.windowID;
      if (!find(id)) break;
      sync_pointer_modifiers(id);
      PerWindow* w = find(id);
      if (!w) break;
      double x = w->pointer_x, y = w->pointer_y;
      if (auto button = button_of(event.button.button)) {
        if (event.type == SDL_MOUSEBUTTONDOWN) {
          input(id, in::PointerDown{x, y, *button});
        } else {
          input(id, in::PointerUp{x, y, *button});
        }
      }
      request_redraw(id);
      break;
    }
    case SDL_MOUSEWHEEL: {
      WindowId id = event.wheel.windowID;
      if (!find(id)) break;
      sync_pointer_modifiers(id);
      PerWindow* w = find(id);
      if (!w) break;
      double sign = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
      // SDL counts a turn to the right as positive x; the run takes positive x as a turn
      // towards the start, like positive y (away from the user).
      in::Wheel wheel{engine_core::WheelUnit::Line, -sign * event.wheel.preciseX,
                      sign * event.wheel.preciseY, w->pointer_x, w->pointer_y};
      input(id, wheel);
      request_redraw(id);
      break;
    }
    default:
      break;  // SDL_QUIT included: a run ends when its windows close, never on SDL's say
  }
}

void MultiWindowApp::handle_window_event(const SDL_WindowEvent& event) {
  WindowId id = event.windowID;
  PerWindow* w = find(id);
  if (!w) return;
  switch (event.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED: {
      int width = 0, height = 0;
      SDL_GetWindowSizeInPixels(w->core->window, &width, &height);
      input(id, in::Resized{static_cast<float>(width), static_cast<float>(height)});
      expose(id, true);
      break;
    }
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_FOCUS_LOST:
      input(id, in::WindowFocused{event.event == SDL_WINDOWEVENT_FOCUS_GAINED});
      request_redraw(id);
      break;
    case SDL_WINDOWEVENT_LEAVE:
      input(id, in::PointerLeft{});
      request_redraw(id);
      break;
    // A map, and every Expose: uncovered by another window, or back on screen after a move.
    // Where the server's Expose events come with their rectangles, they were handled already.
    case SDL_WINDOWEVENT_SHOWN:
      expose(id);
      break;
    case SDL_WINDOWEVENT_EXPOSED:
      if (!exposures_from_x11_) expose(id);
      break;
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:
      w->refresh = refresh_interval(w->core->window);
      break;
    case SDL_WINDOWEVENT_CLOSE:
      close_window(id, true);
      break;
    default:
      break;
  }
}

// What the server lost of a window is shown again at once from the pixels the window was last
// given, when they are all at hand: nothing is drawn, and no frame waits for its turn. Otherwise
// the next frame presents the whole window.
void MultiWindowApp::handle_exposure(const x11::Exposure& exposure) {
  for (auto& [id, w] : windows_) {
    if (w.core->native != exposure.window) continue;
    if (!w.core->show_again(exposure.rect, exposure.last)) expose(id);
    return;
  }
}

void MultiWindowApp::sync_modifiers(WindowId id, uint16_t mod) {
  PerWindow* w = find(id);
  uint32_t bits = modifier_bits(mod);
  if (!w || w->modifiers == bits) return;
  w->modifiers = bits;
  input(id, in::ModifiersChanged{modifiers_of(bits)});
}

// SDL's modifier state already counts the key events still waiting in its queue. While any
// wait, the state as of the last key event handled is the one this pointer event happened in.
void MultiWindowApp::sync_pointer_modifiers(WindowId id) {
  SDL_Event pending;
  if (SDL_PeepEvents(&pending, 1, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_KEYUP) > 0) return;
  sync_modifiers(id, static_cast<uint16_t>(SDL_GetModState()));
}

std::optional<std::string> MultiWindowApp::take_paired_text(WindowId id) {
  SDL_Event next;
  if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1) {
    return std::nullopt;
  }
  if (next.type != SDL_TEXTINPUT || next.text.windowID != id) return std::nullopt;
  SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_TEXTINPUT, SDL_TEXTINPUT);
  return std::string(next.text.text);
}

void MultiWindowApp::handle_key(const SDL_KeyboardEvent& event) {
  WindowId id = event.windowID;
  if (!find(id)) return;
  sync_modifiers(id, event.keysym.mod);
  bool pressed = event.type == SDL_KEYDOWN;
  KeyEvent key;
  key.pressed = pressed;
  key.repeat = event.repeat != 0;
  if (pressed) {
    key.text = take_paired_text(id);
    key.key = logical_key_from_keycode(event.keysym.sym, key.text.value_or(""));
    held_[event.keysym.scancode] = key.key;
  } else if (auto it = held_.find(event.keysym.scancode); it != held_.end()) {
    key.key = std::move(it->second);
    held_.erase(it);
  } else {
    key.key = logical_key_from_keycode(event.keysym.sym);
  }
  deliver_key(id, key);
  request_redraw(id);
}

void MultiWindowApp::deliver_key(WindowId id, const KeyEvent& key) {
  if (auto name = key_name(key.key)) input(id, in::RawKey{*name, key.pressed, key.repeat});
  PerWindow* w = find(id);
  uint32_t bits = w ? w->modifiers : 0;
  bool shift = (bits & kShiftBit) != 0;
  if (auto code = editing_key_code(key.key)) {
    if (key.pressed) {
      input(id, in::KeyDown{*code, shift});
    } else {
      input(id, in::KeyUp{*code, shift});
    }
    return;
  }
  if (!key.pressed) return;
  if (bits & kControlBit) {
    if (auto chord = translate_clipboard_shortcut(key, shift)) {
      using K = ClipboardShortcut::Kind;
      switch (chord->kind) {
        case K::Copy:
          input(id, in::Copy{});
          break;
        case K::Cut:
          input(id, in::Cut{});
          break;
        case K::Paste:
          input(id, in::Paste{});
          break;
        case K::TerminalCopy:
          input(id, in::TerminalCopy{});
          break;
        case K::Shortcut:
          input(id, in::Shortcut{chord->letter});
          break;
      }
      return;
    }
  }
  if (key.text && !key.text->empty()) input(id, in::TextInput{*key.text});
}

// Only what was posted before the drain began: threads that keep posting must not keep the loop
// from its frames.
void MultiWindowApp::drain_posted() {
  std::deque<PlatformEvent> taken;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->queue.empty()) return;  // most turns: nothing posted, nothing to make
    taken.swap(shared_->queue);
  }
  for (auto& event : taken) {
    handle_posted(std::move(event));
    if (exit_) return;
  }
}

void MultiWindowApp::handle_posted(PlatformEvent event) {
  if (auto* open = std::get_if<platform_event::OpenWindow>(&event)) {
    open_window(open->request);
  } else if (auto* posted = std::get_if<platform_event::Accessibility>(&event)) {
    if (!find(posted->window)) return;
    if (std::holds_alternative<access::InitialTreeRequested>(posted->event)) {
      publish_access(posted->window);
    } else if (auto* action = std::get_if<access::ActionRequest>(&posted->event)) {
      if (callbacks_.on_access_action) callbacks_.on_access_action(posted->window, *action);
      request_redraw(posted->window);
    }
  } else if (std::holds_alternative<platform_event::Wake>(event)) {
    for (auto& [id, w] : windows_) w.frame_due = true;
  } else if (auto* close = std::get_if<platform_event::CloseWindow>(&event)) {
    close_window(close->window, true);
  } else if (auto* report = std::get_if<platform_event::ReportSize>(&event)) {
    PerWindow* w = find(report->window);
    if (!w) return;
    int width = 0, height = 0;
    SDL_GetWindowSizeInPixels(w->core->window, &width, &height);
    input(report->window, in::Resized{static_cast<float>(width), static_cast<float>(height)});
    // The size may be new to the frame: it presents the whole window, as after a resize.
    expose(report->window, true);
  }
}

void MultiWindowApp::open_window(const WindowRequest& request) {
  RasteriseOnTheDrawingThread rasterise;
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE;
  if (!request.decorations) flags |= SDL_WINDOW_BORDERLESS;
  if (request.maximized) flags |= SDL_WINDOW_MAXIMIZED;
  if (request.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  auto core = std::make_shared<WindowCore>();
  core->window =
      SDL_CreateWindow(request.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                       window_side(request.width), window_side(request.height), flags);
  if (!core->window) {
    error_ = LoopError{LoopError::Kind::WindowRefused, "failed to create window"};
    exit_ = true;
    return;
  }
  x11::set_window_title(core->window, request.title);
  core->id = SDL_GetWindowID(core->window);
  core->native = x11::window_id(core->window);
  core->scheme = scheme_;
  made_.push_back(core);
  if (lost_) lost_->follow(core->window);
  if (request.min_size) apply_min_size(core->window, request.min_size);
  if (request.icon) apply_icon(core->window, *request.icon);
  // Attached while the window is still hidden, so that it is there from the window's first event.
  std::unique_ptr<access::Adapter> adapter = attach_adapter(request, core);
  // Without a context the window still opens; the GPU set-up then reports that it has none.
  core->gl = SDL_GL_CreateContext(core->window);
  if (core->gl) SDL_GL_SetSwapInterval(0);  // several windows must not wait on each other's vsync
  SDL_ShowWindow(core->window);
  OsWindow handle(core);
  if (callbacks_.on_window_created &&
      !callbacks_.on_window_created(request.index, core->id, handle)) {
    core->destroy();
    exit_ = true;
    return;
  }
  PerWindow w;
  w.refresh = refresh_interval(core->window);
  w.core = std::move(core);
  w.adapter = std::move(adapter);
  w.max_frames = request.max_frames;
  windows_.emplace(w.core->id, std::move(w));
}

void MultiWindowApp::close_window(WindowId id, bool ask) {
  if (!find(id)) return;
  if (ask && callbacks_.on_close && !callbacks_.on_close(id, false)) return;
  if (!find(id)) return;
  if (callbacks_.on_close) callbacks_.on_close(id, true);
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  // Other handles may keep the window alive; it leaves the screen now all the same.
  if (it->second.core->window && !it->second.core->gone) SDL_HideWindow(it->second.core->window);
  it->second.core->open = false;
  windows_.erase(it);
  return_freed_memory();
  if (windows_.empty()) exit_ = true;
}

void MultiWindowApp::run_frames() {
  std::vector<WindowId> due;
  Clock::time_point now = Clock::now();
  for (auto& [id, w] : windows_) {
    if (w.frame_due && w.earliest_frame() <= now) due.push_back(id);
  }
  for (WindowId id : due) {
    if (exit_) return;
    run_frame(id);
  }
}

void MultiWindowApp::run_frame(WindowId id) {
  PerWindow* w = find(id);
  if (!w) return;
  const bool exposed = std::exchange(w->exposed, false);
  const bool resized = std::exchange(w->resized, false);
  w->frame_due = false;
  Clock::time_point started = Clock::now();
  FrameResult result = callbacks_.on_redraw ? callbacks_.on_redraw(id, exposed) : FrameResult{};
  bool wants = result.wants_more;
  w = find(id);
  if (!w) return;
  // Only a present paces the next frame: one that showed nothing takes no time on the display.
  if (result.presented) w->last_present = started;
  // What the frame didn't show is still lost; the next frame tries again.
  if (exposed && !result.presented) {
    w->exposed = true;
    w->resized = resized;
  }
  publish_access(id);
  w = find(id);
  if (!w) return;
  w->frames += 1;
  if (w->max_frames && w->frames >= *w->max_frames) {
    close_window(id, false);
    return;
  }
  if (wants) request_redraw(id);
}

std::unique_ptr<access::Adapter> MultiWindowApp::attach_adapter(
    const WindowRequest& request, const std::shared_ptr<WindowCore>& core) {
  access::Post post = [waker = EventLoopWaker(shared_), id = core->id](access::Event event) {
    waker.post(platform_event::Accessibility{id, std::move(event)});
  };
  if (request.access_probe) {
    return std::make_unique<access::ProbeAdapter>(request.access_probe, std::move(post));
  }
  if (!access_bridge_) access_bridge_ = atspi::start_bridge();
  std::weak_ptr<WindowCore> weak = core;
  atspi::WindowInfo info{
      [weak] {
        auto c = weak.lock();
        const char* title = c && c->window ? SDL_GetWindowTitle(c->window) : nullptr;
        return std::string(title ? title : "");
      },
      [weak] {
        auto c = weak.lock();
        int x = 0, y = 0;
        if (c && c->window) SDL_GetWindowPosition(c->window, &x, &y);
        return std::pair{x, y};
      },
  };
  return atspi::attach(access_bridge_, core->id, std::move(info), std::move(post));
}

void MultiWindowApp::publish_access(WindowId id) {
  PerWindow* w = find(id);
  if (!w || !w->adapter) return;
  w->adapter->update_if_active([this, id]() -> std::optional<engine_core::AccessUpdate> {
    if (!callbacks_.build_access_update) return std::nullopt;
    return callbacks_.build_access_update(id);
  });
}

}  // namespace

void EventLoopWaker::wake() const {
  post_to(shared_, platform_event::Wake{});
}
void EventLoopWaker::close_window(WindowId window) const {
  post_to(shared_, platform_event::CloseWindow{window});
}
void EventLoopWaker::report_size(WindowId window) const {
  post_to(shared_, platform_event::ReportSize{window});
}
void EventLoopWaker::post(PlatformEvent event) const {
  post_to(shared_, std::move(event));
}
bool EventLoopWaker::alive() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->alive;
}

void WindowOpener::open_window(WindowRequest request) const {
  post_to(shared_, platform_event::OpenWindow{std::move(request)});
}

WindowId OsWindow::id() const {
  return core_ ? core_->id : 0;
}
bool OsWindow::is_open() const {
  return core_ && core_->window && core_->open;
}
bool OsWindow::make_current() const {
  return core_ && core_->window && core_->gl && SDL_GL_MakeCurrent(core_->window, core_->gl) == 0;
}
void OsWindow::swap_buffers() const {
  if (!core_ || !core_->window || !core_->gl) return;
  SDL_GL_SwapWindow(core_->window);
  core_->shown(true);
}
bool OsWindow::present_rects(std::span<const std::array<uint32_t, 4>> rects) const {
  if (!core_ || !core_->window || !core_->gl) return false;
  if (!core_->sub_buffer_copy) core_->sub_buffer_copy = x11::SubBufferCopy::find(core_->window);
  const std::optional<x11::SubBufferCopy>& copy = *core_->sub_buffer_copy;
  if (!copy) return false;
  int width = 0, height = 0;
  SDL_GL_GetDrawableSize(core_->window, &width, &height);
  copy->copy(rects, static_cast<uint32_t>(std::max(height, 0)));
  core_->shown(true);
  return true;
}
bool OsWindow::put_rects(std::span<const std::array<uint32_t, 4>> rects,
                         const FillRect& fill) const {
  if (!core_ || !core_->window || core_->no_image) return false;
  if (!rects.empty() && std::exchange(core_->refuse_put, false)) return false;
  auto [width, height] = inner_size();
  if (width == 0 || height == 0) return false;
  auto& image = core_->image;
  if (!image || !image->fit(width, height)) {
    image.reset();
    image = x11::WindowImage::make(core_->window, width, height);
    core_->no_image = !image;
    if (!image) return false;
  }
  if (rects.empty()) return true;
  const bool shown = image->put(rects, fill, [core = core_.get()] { return core->hold_frame(); });
  if (shown) core_->shown(false);
  return shown;
}
void OsWindow::refuse_next_put() const {
  if (core_) core_->refuse_put = true;
}
std::function<bool()> OsWindow::make_current_hook() const {
  return [window = *this] { return window.make_current(); };
}
std::function<void()> OsWindow::swap_buffers_hook() const {
  return [window = *this] { window.swap_buffers(); };
}
std::function<bool(std::span<const std::array<uint32_t, 4>>)> OsWindow::present_rects_hook() const {
  return [window = *this](std::span<const std::array<uint32_t, 4>> rects) {
    return window.present_rects(rects);
  };
}
std::function<bool(std::span<const std::array<uint32_t, 4>>, const OsWindow::FillRect&)>
OsWindow::put_rects_hook() const {
  return [window = *this](std::span<const std::array<uint32_t, 4>> rects, const FillRect& fill) {
    return window.put_rects(rects, fill);
  };
}
std::pair<uint32_t, uint32_t> OsWindow::inner_size() const {
  if (!core_ || !core_->window) return {0, 0};
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(core_->window, &w, &h);
  return {static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0))};
}
bool OsWindow::frame_outdated() const {
  return core_ && core_->window && x11::resize_pending(core_->window) && core_->hold_frame();
}
void OsWindow::request_inner_size(uint32_t width, uint32_t height) const {
  if (core_ && core_->window)
    SDL_SetWindowSize(core_->window, window_side(width), window_side(height));
}
void OsWindow::set_min_inner_size(std::optional<std::pair<double, double>> size) const {
  if (core_ && core_->window) apply_min_size(core_->window, size);
}
void OsWindow::set_title(const std::string& title) const {
  if (!core_ || !core_->window) return;
  SDL_SetWindowTitle(core_->window, title.c_str());
  x11::set_window_title(core_->window, title);
}
void OsWindow::set_decorations(bool on) const {
  if (core_ && core_->window) SDL_SetWindowBordered(core_->window, on ? SDL_TRUE : SDL_FALSE);
}
void OsWindow::set_icon(const Icon& icon) const {
  if (core_ && core_->window) apply_icon(core_->window, icon);
}
void OsWindow::set_maximized(bool on) const {
  if (!core_ || !core_->window) return;
  if (on) {
    SDL_MaximizeWindow(core_->window);
  } else {
    SDL_RestoreWindow(core_->window);
  }
}
void OsWindow::set_minimized(bool on) const {
  if (!core_ || !core_->window) return;
  if (on) {
    SDL_MinimizeWindow(core_->window);
  } else {
    SDL_RestoreWindow(core_->window);
  }
}
void OsWindow::set_fullscreen(bool on) const {
  if (core_ && core_->window) {
    SDL_SetWindowFullscreen(core_->window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  }
}
void OsWindow::focus() const {
  if (core_ && core_->window) SDL_RaiseWindow(core_->window);
}
WindowState OsWindow::state() const {
  if (!core_ || !core_->window) return WindowState::Normal;
  Uint32 flags = SDL_GetWindowFlags(core_->window);
  if (flags & SDL_WINDOW_MINIMIZED) return WindowState::Minimized;
  if (flags & SDL_WINDOW_MAXIMIZED) return WindowState::Maximized;
  return WindowState::Normal;
}
bool OsWindow::is_fullscreen() const {
  return core_ && core_->window && (SDL_GetWindowFlags(core_->window) & SDL_WINDOW_FULLSCREEN);
}
void OsWindow::set_cursor(engine_core::Cursor cursor) const {
  if (!core_ || !core_->window) return;
  for (const char* name : theme_cursor_names(cursor)) {
    if (name && x11::define_theme_cursor(core_->window, name)) return;
  }
  if (SDL_Cursor* c = cursor_for(system_cursor(cursor))) SDL_SetCursor(c);
}
std::optional<bool> OsWindow::dark() const {
  if (!core_ || !core_->window) return std::nullopt;
  return desktop::prefers_dark(core_->scheme.get());
}
void OsWindow::drag_window() const {
  if (core_ && core_->window) x11::start_window_move(core_->window);
}

void set_sdl_hints() {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  // X11 skips a click that comes within a few milliseconds of the window gaining focus; a
  // toolkit gets every click, including the one that activates its window.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // X11 unless the environment asks for another driver.
  SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_DEFAULT);
}

std::optional<LoopError> run_windowed_multi_with(const std::function<void(WindowOpener&)>& setup,
                                                 LoopCallbacks callbacks, IdleHooks hooks) {
  if (g_loop_built.load()) {
    return LoopError{LoopError::Kind::AlreadyBuilt,
                     "an event loop was already created in this process"};
  }
  if (!is_main_thread()) {
    g_loop_built = true;  // the attempt spends the process's one loop all the same
    return LoopError{LoopError::Kind::NotMainThread,
                     "the event loop must be built on the main thread"};
  }
  set_sdl_hints();
  // Without a display nothing was built: a later run tries again.
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    return LoopError{LoopError::Kind::NoDisplay, SDL_GetError()};
  }
  g_loop_built = true;
  x11::log_x_errors();
  uint32_t nudge = SDL_RegisterEvents(1);
  if (nudge == static_cast<uint32_t>(-1)) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return LoopError{LoopError::Kind::NoDisplay, "no user event type left for the event loop"};
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_StartTextInput();

  auto shared = std::make_shared<LoopShared>();
  shared->nudge_type = nudge;
  std::optional<LoopError> result;
  {
    MultiWindowApp app(shared, std::move(callbacks), std::move(hooks));
    WindowOpener opener(shared);
    setup(opener);
    result = app.run();
    app.shutdown();
  }
  SDL_StopTextInput();
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return result;
}

}  // namespace engine_platform
