// The few X11 calls SDL2 does not make for us, or not as we need them: moving a window with the
// pointer through the window manager, a window title every client can read, cursors from the
// cursor theme, copying part of a GL window's back buffer onto it, showing pixels from memory,
// the rectangles of Expose events, sizes the server told of that SDL hasn't read yet, and reading
// and following the desktop's XSETTINGS. Kept apart because Xlib's macros (None, Window, Status)
// clash with the engine's names.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

struct SDL_Window;
struct SDL_SysWMmsg;

namespace engine_platform::x11 {

// Keeps X errors from ending the process while the windowing library runs on X11: Xlib's default
// handler exits on any error, and some come of races no caller can rule out (a wake-up another
// thread sends to a window the loop is destroying). Each is logged and the program goes on; so is
// a lost connection, which a `WindowLossWatch` following it survives. Call after the windowing
// library's video start-up, which installs a handler of its own.
void log_x_errors();

// Notes the windows the X server destroyed at another client's word (xdotool windowclose) and the
// loss of the connection, which takes every window with it (another client killed ours: xdotool
// windowkill). SDL2 reports neither: the windows would stay open with nothing on screen, and Xlib
// would end the process at the loss. Notes from `start` until it is destroyed; one at a time, on
// the loop thread, while the windowing library's video part runs.
class WindowLossWatch {
 public:
  // Nothing when the windowing library does not run on X11.
  static std::unique_ptr<WindowLossWatch> start();
  WindowLossWatch(const WindowLossWatch&) = delete;
  WindowLossWatch& operator=(const WindowLossWatch&) = delete;
  ~WindowLossWatch();
  // Watches the connection `window` is on.
  void follow(SDL_Window* window);
  // Whether a window was destroyed since the last `forget`, or the connection lost.
  bool any() const;
  // Whether the X11 window behind `window` is one of those.
  bool destroyed(SDL_Window* window) const;
  void forget();

  struct State;

 private:
  explicit WindowLossWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// SDL_DestroyWindow for a window the server destroyed already, or whose connection was lost:
// without waiting on the server, and without logging the errors its requests meet.
void destroy_gone_window(SDL_Window* window);

// Asks the window manager to move `window` with the pointer (_NET_WM_MOVERESIZE), as a press on
// its title bar would. False when the window is not an X11 window.
bool start_window_move(SDL_Window* window);

// Stores `title` (UTF-8) as the window's name and icon name, both the ICCCM and the EWMH
// properties, typed UTF8_STRING: SDL types the ICCCM ones after the locale's encoding name, which
// under some locales ("UTF-8" under C.UTF-8) no other X client can decode. False when the window
// is not an X11 window.
bool set_window_title(SDL_Window* window, std::string_view title);

// Shows the cursor theme's cursor `name` over `window`; false when the theme has no cursor of
// that name (or the window is not an X11 window). Cursors are loaded once and kept until
// `free_theme_cursors`, which runs before the display closes.
bool define_theme_cursor(SDL_Window* window, const char* name);
void free_theme_cursors();

// The display connection `window` is on, to sleep on without SDL's rounds of polling: its
// descriptor, and whether events already read from it wait in its queue (it won't turn readable
// for those). Requests not yet sent are sent first, and with `read` what the server sent since
// is read. A shared-memory put's completion at the head of the queue is dropped: it only tells
// the image that the server is done with its pixels, which Xlib notes as it reads the event.
// Nothing when the window is not an X11 window.
struct Connection {
  int fd = -1;
  bool queued = false;
};
std::optional<Connection> connection(SDL_Window* window, bool read = false);

// Copies rectangles of a GL window's back buffer onto the window and leaves the back buffer as it
// was (GLX_MESA_copy_sub_buffer): presenting a small change costs a small copy, where a swap
// sends the whole window to the server.
class SubBufferCopy {
 public:
  // Nothing when the window's GL context, current now, offers no such copy (not GLX, or GLX
  // without the extension).
  static std::optional<SubBufferCopy> find(SDL_Window* window);
  // Rectangles are (x0, y0, x1, y1) in pixels of a drawable `height` pixels high, y down.
  // Needs the window's context current.
  void copy(std::span<const std::array<uint32_t, 4>> rects, uint32_t height) const;

 private:
  using CopyFn = void (*)(void* display, unsigned long drawable, int x, int y, int width,
                          int height);
  SubBufferCopy(void* display, unsigned long drawable, CopyFn fn)
      : display_(display), drawable_(drawable), fn_(fn) {}
  void* display_;
  unsigned long drawable_;
  CopyFn fn_;
};

// Shows rectangles of pixels from memory on a window: when GL runs in software the frame is in
// memory already, and putting the changed rectangles costs a copy of them alone, where GL's own
// present goes through the window's back buffer. The pixels go through memory shared with the
// server (MIT-SHM) where it offers that, else within the requests themselves.
class WindowImage {
 public:
  // Writes one rectangle's pixels at `rows` (top row first, `stride` bytes apart) as B, G, R, A
  // bytes.
  using Fill =
      std::function<void(const std::array<uint32_t, 4>& rect, uint8_t* rows, size_t stride)>;

  // Nothing when the window is not an X11 window or its pixels are not 32 bits laid out as those
  // bytes.
  static std::unique_ptr<WindowImage> make(SDL_Window* window, uint32_t width, uint32_t height);
  WindowImage(const WindowImage&) = delete;
  WindowImage& operator=(const WindowImage&) = delete;
  ~WindowImage();
  uint32_t width() const;
  uint32_t height() const;
  // Takes the window's new size, keeping its memory where the size fits in it; false when it
  // doesn't (make a new image then). Its pixels are undefined until put.
  bool fit(uint32_t width, uint32_t height);
  // Rectangles are (x0, y0, x1, y1) in pixels, y down, clipped to the image. False, with
  // nothing shown, when the server told of a new size of the window by the time the pixels were
  // written (they are a frame of a size the window has left) and `hold_outdated` says to hold
  // them back.
  bool put(std::span<const std::array<uint32_t, 4>> rects, const Fill& fill,
           const std::function<bool()>& hold_outdated);
  // Shows a rectangle of the window again as it was last put, the server having lost it, when
  // the image holds the whole window: every pixel was put since it took its size, and nothing
  // else drew there since (see `forget`). False when it doesn't. `flush` sends it at once.
  bool show_again(const std::array<uint32_t, 4>& rect, bool flush);
  // Something other than this image drew into the window.
  void forget();

  struct State;

 private:
  explicit WindowImage(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Has the windowing library hand over every X event it reads as well (false where it doesn't
// run on X11): an Expose event tells which rectangle of a window the server lost, where the
// library only tells that something was.
bool follow_exposures();
struct Exposure {
  unsigned long window = 0;
  std::array<uint32_t, 4> rect{};  // (x0, y0, x1, y1) in pixels, y down
  bool last = true;                // no more Expose events of this series follow
};
// The Expose event among the events handed over, if it is one.
std::optional<Exposure> exposure(const SDL_SysWMmsg* message);
// The X11 window behind `window`; 0 when it is not an X11 window.
unsigned long window_id(SDL_Window* window);

// Whether the server has told of a size of `window` other than the windowing library's, in
// events the library has not read yet: a frame of the size the program knows is out of date.
// Reads what the server sent without waiting, and leaves it for the library.
bool resize_pending(SDL_Window* window);

// One XSETTINGS value: an integer or a text (colours are not read).
using XSetting = std::variant<int32_t, std::string>;

// The setting `name` of an XSETTINGS property value, as the desktop's settings manager
// publishes it; nothing when it is absent, a colour or the data is malformed.
std::optional<XSetting> xsettings_value(std::span<const uint8_t> data, std::string_view name);
// The same, only when the setting is an integer.
std::optional<int32_t> xsettings_int(std::span<const uint8_t> data, std::string_view name);

// The setting `name` published on the display named by DISPLAY; nothing without a display or a
// settings manager.
std::optional<XSetting> read_xsettings(std::string_view name);

// Follows the display's XSETTINGS on a connection of its own, so that the windowing library's
// event queue is left alone. Used on the loop thread only.
class SettingsWatch {
 public:
  // Nothing without a display.
  static std::unique_ptr<SettingsWatch> start();
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;
  ~SettingsWatch();
  // Whether the settings, or the manager publishing them, changed since the last call. Never
  // waits.
  bool poll();

  struct State;

 private:
  explicit SettingsWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace engine_platform::x11
