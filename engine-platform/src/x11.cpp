// X11 beneath SDL2: the window manager's move request, the window title and the XSETTINGS reader.
#include "engine-platform/src/x11.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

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

}  // namespace

bool start_window_move(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
    return false;
  }
  Display* display = info.info.x11.display;
  int x = 0, y = 0;
  SDL_GetGlobalMouseState(&x, &y);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = info.info.x11.window;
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

bool set_window_title(SDL_Window* window, std::string_view title) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
    return false;
  }
  Display* display = info.info.x11.display;
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
  const int length = static_cast<int>(std::min<std::size_t>(title.size(), INT_MAX));
  for (const char* name : {"WM_NAME", "WM_ICON_NAME", "_NET_WM_NAME", "_NET_WM_ICON_NAME"}) {
    XChangeProperty(display, info.info.x11.window, XInternAtom(display, name, False), utf8, 8,
                    PropModeReplace, bytes, length);
  }
  XFlush(display);
  return true;
}

std::optional<int32_t> xsettings_int(std::span<const uint8_t> data, std::string_view name) {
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
        if (!len || !r.skip(padded(*len))) return std::nullopt;
        if (setting == name) return std::nullopt;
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

std::optional<int32_t> read_xsettings_int(std::string_view name) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
  std::optional<int32_t> result;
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
      result = xsettings_int(std::span<const uint8_t>(bytes, items), name);
    }
    if (bytes) XFree(bytes);
  }
  XCloseDisplay(display);
  return result;
}

}  // namespace engine_platform::x11
