// X11 beneath SDL2: the window manager's move request, the window title, cursors from the cursor
// theme, the GLX sub-buffer copy, the image that puts pixels from memory and shows them again
// where the server lost them, sizes told but not yet read, and the XSETTINGS reader and watch.
#include "engine-platform/src/x11.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine-core/src/log.h"

namespace engine_platform::x11 {

namespace {

// From the Extended Window Manager Hints.
constexpr long kMoveResizeMove = 8;
constexpr long kSourceApplication = 1;
constexpr long kPrimaryButton = 1;

// XSETTINGS value types.
constexpr uint8_t kTypeInteger = 0;
constexpr uint8_t kTypeString = 1;
constexpr uint8_t kTypeColor = 2;

struct Reader {
  std::span<const uint8_t> data;
  bool big_endian = false;
  size_t pos = 0;

  bool has(size_t n) const { return pos <= data.size() && data.size() - pos >= n; }
  bool skip(size_t n) {
    if (!has(n)) return false;
    pos += n;
    return true;
  }
  std::optional<uint32_t> u32() {
    if (!has(4)) return std::nullopt;
    const uint8_t* p = data.data() + pos;
    pos += 4;
    if (big_endian) return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
  std::optional<uint16_t> u16() {
    if (!has(2)) return std::nullopt;
    const uint8_t* p = data.data() + pos;
    pos += 2;
    return static_cast<uint16_t>(big_endian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
  }
};

size_t padded(size_t n) {
  return (n + 3) & ~size_t{3};
}

// A property whose owner vanished between two requests raises an X error; Xlib's default
// handler would end the process.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

// The X11 display and window behind an SDL window; none when it is not an X11 window.
struct Native {
  Display* display;
  ::Window window;
};

std::optional<Native> native(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
    return std::nullopt;
  }
  return Native{info.info.x11.display, info.info.x11.window};
}

int log_x_error(Display* display, XErrorEvent* error) {
  char text[160] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  engine_core::log::emit(engine_core::log::Level::Warn, "engine_platform::x11", "X error ignored",
                         {{"error", text},
                          {"request", std::to_string(error->request_code)},
                          {"resource", std::to_string(error->resourceid)}});
  return 0;
}

int log_lost_connection(Display* display) {
  engine_core::log::emit(engine_core::log::Level::Warn, "engine_platform::x11",
                         "the connection to the X server was lost",
                         {{"display", DisplayString(display)}});
  return 0;
}

// The theme's cursors loaded so far on the windowing library's display, by name; 0 marks a name
// the theme lacks. Lives as long as one loop.
struct ThemeCursors {
  Display* display = nullptr;
  std::map<std::string, Cursor, std::less<>> by_name;
};
ThemeCursors g_theme_cursors;

}  // namespace

bool define_theme_cursor(SDL_Window* window, const char* name) {
  const std::optional<Native> xw = native(window);
  if (!xw) return false;
  Display* display = xw->display;
  if (g_theme_cursors.display != display) {
    free_theme_cursors();
    g_theme_cursors.display = display;
  }
  auto it = g_theme_cursors.by_name.find(name);
  if (it == g_theme_cursors.by_name.end()) {
    it = g_theme_cursors.by_name.emplace(name, XcursorLibraryLoadCursor(display, name)).first;
  }
  if (it->second == 0) return false;
  XDefineCursor(display, xw->window, it->second);
  XFlush(display);
  return true;
}

void free_theme_cursors() {
  if (g_theme_cursors.display) {
    for (const auto& [name, cursor] : g_theme_cursors.by_name) {
      if (cursor) XFreeCursor(g_theme_cursors.display, cursor);
    }
  }
  g_theme_cursors = {};
}

void log_x_errors() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::string_view(driver) != "x11") return;
  XSetErrorHandler(log_x_error);
  XSetIOErrorHandler(log_lost_connection);
}

struct WindowLossWatch::State {
  Display* display = nullptr;
  std::vector<::Window> destroyed;
  bool lost = false;
};

namespace {

// Sees every event of the windowing system as SDL hands it on, on the thread that reads the
// display, and keeps all but Expose from the queue: the loop asks the watch for destroyed
// windows, and reads the rectangles of Expose events itself. Other threads' posts pass through
// here as well and go on untouched.
int note_destroyed(void* state, SDL_Event* event) {
  if (event->type != SDL_SYSWMEVENT) return 1;
  const SDL_SysWMmsg* message = event->syswm.msg;
  if (!message || message->subsystem != SDL_SYSWM_X11) return 0;
  const XEvent& x = message->msg.x11.event;
  if (x.type == DestroyNotify) {
    static_cast<WindowLossWatch::State*>(state)->destroyed.push_back(x.xdestroywindow.window);
  }
  return x.type == Expose ? 1 : 0;
}

// Called once Xlib has given up on a connection; returning leaves the display dead, every later
// request on it doing nothing, where Xlib's own handler would end the process.
void note_lost(Display*, void* state) {
  static_cast<WindowLossWatch::State*>(state)->lost = true;
}

void ignore_lost(Display*, void*) {}

}  // namespace

std::unique_ptr<WindowLossWatch> WindowLossWatch::start() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::string_view(driver) != "x11") return nullptr;
  auto watch = std::unique_ptr<WindowLossWatch>(new WindowLossWatch(std::make_unique<State>()));
  SDL_SetEventFilter(note_destroyed, watch->state_.get());
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  return watch;
}

WindowLossWatch::WindowLossWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

WindowLossWatch::~WindowLossWatch() {
  SDL_EventState(SDL_SYSWMEVENT, SDL_DISABLE);
  SDL_SetEventFilter(nullptr, nullptr);
  // The display outlives the watch until the windowing library closes it.
  if (state_->display) XSetIOErrorExitHandler(state_->display, ignore_lost, nullptr);
}

void WindowLossWatch::follow(SDL_Window* window) {
  const std::optional<Native> xw = native(window);
  if (!xw || xw->display == state_->display) return;
  state_->display = xw->display;
  XSetIOErrorExitHandler(xw->display, note_lost, state_.get());
}

bool WindowLossWatch::any() const {
  return state_->lost || !state_->destroyed.empty();
}

bool WindowLossWatch::destroyed(SDL_Window* window) const {
  if (state_->lost) return true;
  const std::optional<Native> xw = native(window);
  return xw && std::find(state_->destroyed.begin(), state_->destroyed.end(), xw->window) !=
                   state_->destroyed.end();
}

void WindowLossWatch::forget() {
  state_->destroyed.clear();
}

void destroy_gone_window(SDL_Window* window) {
  const std::optional<Native> xw = native(window);
  if (!xw) {
    SDL_DestroyWindow(window);
    return;
  }
  // SDL hides a window it thinks shown before destroying it, and waits for the server to report
  // it unmapped: a destroyed window, or one whose connection was lost, may never be.
  XEvent unmapped{};
  unmapped.xunmap.type = UnmapNotify;
  unmapped.xunmap.display = xw->display;
  unmapped.xunmap.event = xw->window;
  unmapped.xunmap.window = xw->window;
  XPutBackEvent(xw->display, &unmapped);
  // Its requests about a window that isn't there fail, which tells nothing new.
  auto previous = XSetErrorHandler(ignore_x_error);
  SDL_DestroyWindow(window);
  XSync(xw->display, False);
  XSetErrorHandler(previous);
}

bool start_window_move(SDL_Window* window) {
  const std::optional<Native> xw = native(window);
  if (!xw) return false;
  Display* display = xw->display;
  int x = 0, y = 0;
  SDL_GetGlobalMouseState(&x, &y);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xw->window;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_MOVERESIZE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = x;
  event.xclient.data.l[1] = y;
  event.xclient.data.l[2] = kMoveResizeMove;
  event.xclient.data.l[3] = kPrimaryButton;
  event.xclient.data.l[4] = kSourceApplication;
  // The window manager can only take the pointer once nobody holds it.
  XUngrabPointer(display, CurrentTime);
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
  return true;
}

std::optional<SubBufferCopy> SubBufferCopy::find(SDL_Window* window) {
  const std::optional<Native> xw = native(window);
  if (!xw) return std::nullopt;
  // SDL may run GL on EGL instead: then no GLX context is current.
  using CurrentContextFn = void* (*)();
  using ExtensionsFn = const char* (*)(Display*, int);
  auto current = reinterpret_cast<CurrentContextFn>(SDL_GL_GetProcAddress("glXGetCurrentContext"));
  auto extensions =
      reinterpret_cast<ExtensionsFn>(SDL_GL_GetProcAddress("glXQueryExtensionsString"));
  if (!current || !extensions || !current()) return std::nullopt;
  Display* display = xw->display;
  const char* names = extensions(display, DefaultScreen(display));
  std::string_view list = names ? names : "";
  constexpr std::string_view kName = "GLX_MESA_copy_sub_buffer";
  bool listed = false;
  for (size_t at = list.find(kName); at != std::string_view::npos; at = list.find(kName, at + 1)) {
    size_t end = at + kName.size();
    if ((at == 0 || list[at - 1] == ' ') && (end == list.size() || list[end] == ' ')) {
      listed = true;
      break;
    }
  }
  auto fn = reinterpret_cast<CopyFn>(SDL_GL_GetProcAddress("glXCopySubBufferMESA"));
  if (!listed || !fn) return std::nullopt;
  return SubBufferCopy(display, xw->window, fn);
}

void SubBufferCopy::copy(std::span<const std::array<uint32_t, 4>> rects, uint32_t height) const {
  for (const auto& [x0, y0, x1, y1] : rects) {
    uint32_t bottom = std::min(y1, height);
    if (x1 <= x0 || bottom <= y0) continue;
    // GLX counts rows from the bottom of the drawable.
    fn_(display_, drawable_, static_cast<int>(std::min<uint32_t>(x0, INT_MAX)),
        static_cast<int>(height - bottom), static_cast<int>(std::min<uint32_t>(x1 - x0, INT_MAX)),
        static_cast<int>(bottom - y0));
  }
  XFlush(static_cast<Display*>(display_));
}

namespace {

// Whether the server sent a size of `window` other than `width` x `height` that the windowing
// library hasn't read yet. Reads what came without waiting (the search reads when the queue has
// no match), and takes nothing out of the queue.
bool other_size_told(Display* display, ::Window window, int width, int height) {
  struct Look {
    ::Window window;
    int width;
    int height;
    bool found = false;
  } look{window, width, height};
  const auto other_size = [](Display*, XEvent* event, XPointer arg) -> Bool {
    auto& l = *reinterpret_cast<Look*>(arg);
    const XConfigureEvent& c = event->xconfigure;
    if (event->type == ConfigureNotify && c.window == l.window &&
        (c.width != l.width || c.height != l.height)) {
      l.found = true;
    }
    return False;
  };
  XEvent unused;
  XCheckIfEvent(display, &unused, other_size, reinterpret_cast<XPointer>(&look));
  return look.found;
}

}  // namespace

struct WindowImage::State {
  Display* display = nullptr;
  ::Window window = 0;
  Visual* visual = nullptr;
  unsigned depth = 0;
  GC gc = nullptr;
  // The pixels at the window's size, over memory that may be larger: a window that changes size
  // within it keeps its memory, and the server its attachment.
  XImage* image = nullptr;
  // Shared with the server when `attached`; otherwise the pixels live in `memory`.
  XShmSegmentInfo segment{};
  bool attached = false;
  std::unique_ptr<uint8_t[]> memory;
  size_t capacity = 0;
  // Every pixel of the image went to the window since it took its size, and nothing else drew
  // there since: the image holds what the window shows.
  bool whole = false;
  // The request number of the last shared put; the server may still be reading its pixels until
  // it has answered a request at least this far on (its completion event does, when it comes).
  unsigned long last_put = 0;
  bool pending = false;

  ~State() {
    if (attached) {
      XShmDetach(display, &segment);
      XSync(display, False);
    }
    drop_image(image);
    drop_segment();
    if (gc) XFreeGC(display, gc);
  }
  void drop_segment() {
    if (segment.shmaddr && segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
    segment = {};
  }
  static void drop_image(XImage*& header) {
    if (!header) return;
    header->data = nullptr;  // neither the segment nor `memory` is the image's to free
    XDestroyImage(header);
    header = nullptr;
  }
  char* pixels() const {
    return attached ? segment.shmaddr : reinterpret_cast<char*>(memory.get());
  }
  // Whether the server may still be reading the last shared put's pixels, as far as the events
  // read from it so far tell.
  bool put_pending() const {
    return pending && static_cast<long>(LastKnownRequestProcessed(display) - last_put) < 0;
  }
  bool make_shared();
  void make_plain();
  bool take_size(uint32_t width, uint32_t height);
  void send(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
};

namespace {

bool g_attach_failed = false;
int note_attach_error(Display*, XErrorEvent*) {
  g_attach_failed = true;
  return 0;
}

// An image whose pixels are 32 bits, B, G, R, A bytes in memory.
bool usable(const XImage* image) {
  return image && image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
}

}  // namespace

bool WindowImage::State::make_shared() {
  if (!XShmQueryExtension(display)) return false;
  segment.shmid = shmget(IPC_PRIVATE, capacity, IPC_CREAT | 0600);
  if (segment.shmid < 0) return false;
  segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  // Marked for removal now: it goes when both sides have let go of it, even after a crash.
  shmctl(segment.shmid, IPC_RMID, nullptr);
  if (segment.shmaddr == reinterpret_cast<char*>(-1)) return false;
  segment.readOnly = False;
  // A server that can't reach this memory (another host) refuses the attachment with an error.
  XSync(display, False);
  g_attach_failed = false;
  auto previous = XSetErrorHandler(note_attach_error);
  Status done = XShmAttach(display, &segment);
  XSync(display, False);
  XSetErrorHandler(previous);
  attached = done && !g_attach_failed;
  return attached;
}

void WindowImage::State::make_plain() {
  // Pages of it are the system's only once written: room for larger sizes costs nothing before.
  memory = std::make_unique_for_overwrite<uint8_t[]>(capacity);
}

// A new image of the window's new size over the same memory, without a word to the server; false
// when the memory is too small. Its pixels are undefined until put.
bool WindowImage::State::take_size(uint32_t width, uint32_t height) {
  XImage* made =
      attached ? XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &segment, width, height)
               : XCreateImage(display, visual, depth, ZPixmap, 0, nullptr, width, height, 32, 0);
  if (!usable(made) || static_cast<size_t>(made->bytes_per_line) * height > capacity) {
    drop_image(made);
    return false;
  }
  made->data = pixels();
  drop_image(image);
  image = made;
  whole = false;
  return true;
}

// Sends a rectangle of the image, already clipped to it, to the same place in the window.
void WindowImage::State::send(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  const int x = static_cast<int>(x0), y = static_cast<int>(y0);
  if (!attached) {
    XPutImage(display, window, gc, image, x, y, x, y, x1 - x0, y1 - y0);
    return;
  }
  last_put = NextRequest(display);
  pending = true;
  XShmPutImage(display, window, gc, image, x, y, x, y, x1 - x0, y1 - y0, True);
}

std::unique_ptr<WindowImage> WindowImage::make(SDL_Window* window, uint32_t width,
                                               uint32_t height) {
  const std::optional<Native> xw = width == 0 || height == 0 ? std::nullopt : native(window);
  if (!xw) return nullptr;
  auto state = std::make_unique<State>();
  state->display = xw->display;
  state->window = xw->window;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(state->display, state->window, &attributes) || !attributes.visual ||
      attributes.visual->red_mask != 0xff0000 || attributes.visual->green_mask != 0xff00 ||
      attributes.visual->blue_mask != 0xff) {
    return nullptr;
  }
  state->visual = attributes.visual;
  state->depth = static_cast<unsigned>(attributes.depth);
  // Room for the screen's size from the start, so that a window resized on the screen keeps
  // this memory: a new size is then a new header alone, where new memory costs the server two
  // round trips to attach it.
  const size_t screen = static_cast<size_t>(std::max(WidthOfScreen(attributes.screen), 0)) *
                        static_cast<size_t>(std::max(HeightOfScreen(attributes.screen), 0));
  state->capacity = std::max(size_t{width} * height, screen) * 4;
  if (!state->make_shared()) {
    state->drop_segment();
    state->make_plain();
  }
  if (!state->take_size(width, height)) return nullptr;
  state->gc = XCreateGC(state->display, state->window, 0, nullptr);
  if (!state->gc) return nullptr;
  return std::unique_ptr<WindowImage>(new WindowImage(std::move(state)));
}

WindowImage::WindowImage(std::unique_ptr<State> state) : state_(std::move(state)) {}
WindowImage::~WindowImage() = default;

uint32_t WindowImage::width() const {
  return static_cast<uint32_t>(state_->image->width);
}
uint32_t WindowImage::height() const {
  return static_cast<uint32_t>(state_->image->height);
}

bool WindowImage::fit(uint32_t width, uint32_t height) {
  if (width == this->width() && height == this->height()) return true;
  return width != 0 && height != 0 && state_->take_size(width, height);
}

bool WindowImage::put(std::span<const std::array<uint32_t, 4>> rects, const Fill& fill,
                      const std::function<bool()>& hold_outdated) {
  // Shared pixels are written where the server reads them: it must be done with the last put.
  // Each put asks for a completion event, which the loop reads as it sleeps, long before the next
  // frame; only when it hasn't come yet is the server waited for.
  Display* display = state_->display;
  if (state_->put_pending()) XSync(display, False);
  XImage& image = *state_->image;
  const size_t stride = static_cast<size_t>(image.bytes_per_line);
  std::vector<std::array<uint32_t, 4>> inside;
  inside.reserve(rects.size());
  for (const auto& [x0, y0, r, b] : rects) {
    const uint32_t x1 = std::min(r, width()), y1 = std::min(b, height());
    if (x1 <= x0 || y1 <= y0) continue;
    fill({x0, y0, x1, y1}, reinterpret_cast<uint8_t*>(image.data) + y0 * stride + size_t{x0} * 4,
         stride);
    inside.push_back({x0, y0, x1, y1});
  }
  // Asked as late as can be, once the pixels are ready: a resize the server told of meanwhile
  // makes them a frame of a size the window has left. The image no longer holds what the window
  // shows then.
  if (other_size_told(display, state_->window, image.width, image.height) && hold_outdated()) {
    state_->whole = false;
    return false;
  }
  for (const auto& [x0, y0, x1, y1] : inside) {
    state_->send(x0, y0, x1, y1);
    if (x0 == 0 && y0 == 0 && x1 == width() && y1 == height()) state_->whole = true;
  }
  XFlush(display);
  return true;
}

bool WindowImage::show_again(const std::array<uint32_t, 4>& rect, bool flush) {
  if (!state_->whole) return false;
  const uint32_t x1 = std::min(rect[2], width()), y1 = std::min(rect[3], height());
  if (rect[0] < x1 && rect[1] < y1) state_->send(rect[0], rect[1], x1, y1);
  if (flush) XFlush(state_->display);
  return true;
}

void WindowImage::forget() {
  state_->whole = false;
}

std::optional<Exposure> exposure(const SDL_SysWMmsg* message) {
  if (!message || message->subsystem != SDL_SYSWM_X11) return std::nullopt;
  const XEvent& event = message->msg.x11.event;
  if (event.type != Expose) return std::nullopt;
  const XExposeEvent& e = event.xexpose;
  const auto side = [](int v) { return static_cast<uint32_t>(std::max(v, 0)); };
  return Exposure{e.window,
                  {side(e.x), side(e.y), side(e.x) + side(e.width), side(e.y) + side(e.height)},
                  e.count == 0};
}

bool follow_exposures() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::string_view(driver) != "x11") return false;
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  return true;
}

unsigned long window_id(SDL_Window* window) {
  const std::optional<Native> xw = native(window);
  return xw ? xw->window : 0;
}

bool resize_pending(SDL_Window* window) {
  const std::optional<Native> xw = native(window);
  if (!xw) return false;
  int width = 0, height = 0;
  SDL_GetWindowSizeInPixels(window, &width, &height);
  return other_size_told(xw->display, xw->window, width, height);
}

std::optional<Connection> connection(SDL_Window* window, bool read) {
  const std::optional<Native> xw = native(window);
  if (!xw) return std::nullopt;
  Display* display = xw->display;
  XFlush(display);  // what waits to be sent goes before the caller sleeps
  if (read) XEventsQueued(display, QueuedAfterReading);
  const Connection connection{ConnectionNumber(display), true};
  const int completion = XShmGetEventBase(display) + ShmCompletion;
  while (XEventsQueued(display, QueuedAlready) > 0) {
    XEvent event;
    XPeekEvent(display, &event);
    if (event.type != completion) return connection;
    XNextEvent(display, &event);
  }
  return Connection{connection.fd, false};
}

bool set_window_title(SDL_Window* window, std::string_view title) {
  const std::optional<Native> xw = native(window);
  if (!xw) return false;
  Display* display = xw->display;
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
  const int length = static_cast<int>(std::min<std::size_t>(title.size(), INT_MAX));
  for (const char* name : {"WM_NAME", "WM_ICON_NAME", "_NET_WM_NAME", "_NET_WM_ICON_NAME"}) {
    XChangeProperty(display, xw->window, XInternAtom(display, name, False), utf8, 8,
                    PropModeReplace, bytes, length);
  }
  XFlush(display);
  return true;
}

std::optional<XSetting> xsettings_value(std::span<const uint8_t> data, std::string_view name) {
  Reader r{data};
  if (!r.has(1)) return std::nullopt;
  r.big_endian = data[0] == MSBFirst;
  if (!r.skip(4) || !r.u32()) return std::nullopt;  // byte order, padding, serial
  auto count = r.u32();
  if (!count) return std::nullopt;
  for (uint32_t i = 0; i < *count; ++i) {
    if (!r.has(1)) return std::nullopt;
    uint8_t type = data[r.pos];
    if (!r.skip(2)) return std::nullopt;
    auto name_len = r.u16();
    if (!name_len || !r.has(*name_len)) return std::nullopt;
    std::string_view setting(reinterpret_cast<const char*>(data.data() + r.pos), *name_len);
    if (!r.skip(padded(*name_len)) || !r.u32()) return std::nullopt;  // name, last-change serial
    switch (type) {
      case kTypeInteger: {
        auto value = r.u32();
        if (!value) return std::nullopt;
        if (setting == name) return static_cast<int32_t>(*value);
        break;
      }
      case kTypeString: {
        auto len = r.u32();
        if (!len || !r.has(*len)) return std::nullopt;
        if (setting == name) {
          return std::string(reinterpret_cast<const char*>(data.data() + r.pos), *len);
        }
        if (!r.skip(padded(*len))) return std::nullopt;
        break;
      }
      case kTypeColor:
        if (!r.skip(8)) return std::nullopt;
        if (setting == name) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<int32_t> xsettings_int(std::span<const uint8_t> data, std::string_view name) {
  auto value = xsettings_value(data, name);
  const auto* number = value ? std::get_if<int32_t>(&*value) : nullptr;
  return number ? std::optional(*number) : std::nullopt;
}

std::optional<XSetting> read_xsettings(std::string_view name) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
  std::optional<XSetting> result;
  Atom selection_atom = XInternAtom(display, selection.c_str(), True);
  Window owner = selection_atom != None ? XGetSelectionOwner(display, selection_atom) : None;
  if (owner != None) {
    Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    auto previous = XSetErrorHandler(ignore_x_error);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* bytes = nullptr;
    int status = XGetWindowProperty(display, owner, settings, 0, LONG_MAX / 4, False, settings,
                                    &type, &format, &items, &after, &bytes);
    XSync(display, False);
    XSetErrorHandler(previous);
    if (status == Success && bytes && type == settings && format == 8) {
      result = xsettings_value(std::span<const uint8_t>(bytes, items), name);
    }
    if (bytes) XFree(bytes);
  }
  XCloseDisplay(display);
  return result;
}

struct SettingsWatch::State {
  Display* display = nullptr;
  Atom selection = None;
  Atom settings = None;
  Atom manager = None;
  Window owner = None;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (display) XCloseDisplay(display);
  }

  // Listens to the current manager's window; a manager that is gone already raises an error.
  void follow_owner() {
    owner = XGetSelectionOwner(display, selection);
    if (owner == None) return;
    auto previous = XSetErrorHandler(ignore_x_error);
    XSelectInput(display, owner, PropertyChangeMask | StructureNotifyMask);
    XSync(display, False);
    XSetErrorHandler(previous);
  }
};

std::unique_ptr<SettingsWatch> SettingsWatch::start() {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(nullptr);
  if (!state->display) return nullptr;
  Display* display = state->display;
  std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
  state->selection = XInternAtom(display, selection.c_str(), False);
  state->settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
  state->manager = XInternAtom(display, "MANAGER", False);
  // A new manager announces itself to the root window.
  XSelectInput(display, DefaultRootWindow(display), StructureNotifyMask);
  state->follow_owner();
  return std::unique_ptr<SettingsWatch>(new SettingsWatch(std::move(state)));
}

SettingsWatch::SettingsWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
SettingsWatch::~SettingsWatch() = default;

bool SettingsWatch::poll() {
  State& s = *state_;
  bool changed = false;
  while (XPending(s.display) > 0) {
    XEvent event;
    XNextEvent(s.display, &event);
    if (event.type == PropertyNotify && event.xproperty.window == s.owner &&
        event.xproperty.atom == s.settings) {
      changed = true;
    } else if ((event.type == ClientMessage && event.xclient.message_type == s.manager &&
                static_cast<Atom>(event.xclient.data.l[1]) == s.selection) ||
               (event.type == DestroyNotify && event.xdestroywindow.window == s.owner)) {
      s.follow_owner();
      changed = true;
    }
  }
  return changed;
}

}  // namespace engine_platform::x11
