// The clipboard over XCB: a hidden window of our own owns the CLIPBOARD selection and serves its
// text, and reads ask the selection's owner for it. One thread owns the connection and does all
// the talking; callers hand it a request and wait for the answer. Text travels as UTF8_STRING
// bytes, counted, never ended by a NUL; large text goes in increments (the ICCCM's INCR).
#include "engine-platform/src/clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine-core/src/strings.h"

namespace engine_platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long the clipboard's owner may stay silent while we read, before the read fails.
constexpr auto kOwnerTimeout = std::chrono::seconds(1);
// How long a program taking large text from us in increments may stay silent before we give up.
constexpr auto kRequestorTimeout = std::chrono::seconds(5);
// Text up to this size is served in one property, larger text in increments of it (less when the
// server takes smaller requests).
constexpr std::size_t kIncrement = 256 * 1024;
// Room for a ChangeProperty request's own fields within the server's maximum request size.
constexpr std::size_t kRequestHeader = 64;

// The X protocol's BadWindow error code.
constexpr uint8_t kBadWindow = 3;

constexpr std::array<const char*, 6> kAtomNames{
    "CLIPBOARD", "UTF8_STRING", "text/plain;charset=utf-8", "TARGETS", "INCR", "VYR_CLIPBOARD"};

// XCB's replies and events are the caller's to free.
template <typename T>
using Freed = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Freed<T> freed(T* raw) {
  return Freed<T>(raw, &std::free);
}

std::string connection_error(int code) {
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR: {
      const char* display = std::getenv("DISPLAY");
      if (!display || !*display) return "no X display (DISPLAY is not set)";
      return std::string("can't connect to the X display \"") + display + "\"";
    }
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the X display names a screen it doesn't have";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory for the X connection";
    default:
      return "the connection to the X server failed";
  }
}

}  // namespace

// The process's clipboard connection and the thread that serves it.
class ClipboardService {
 public:
  static std::variant<std::shared_ptr<ClipboardService>, PlatformError> connect();
  ClipboardService(const ClipboardService&) = delete;
  ClipboardService& operator=(const ClipboardService&) = delete;
  ~ClipboardService();

  std::variant<std::optional<std::string>, PlatformError> read();
  std::optional<PlatformError> write(std::string_view text);

 private:
  enum Atom { kClipboard, kUtf8String, kTextPlain, kTargets, kIncr, kProperty };

  // A read in progress, from a caller's request to its answer.
  struct Read {
    enum class Stage { Asked, Converting, Incremental, Done } stage = Stage::Asked;
    Clock::time_point deadline;
    std::optional<std::string> text;  // the bytes received, once there are any
    std::optional<PlatformError> error;
  };

  // A caller's text waiting to be put on the clipboard, and then the outcome.
  struct Write {
    std::shared_ptr<const std::string> text;
    bool done = false;
    std::optional<PlatformError> error;
  };

  // Large text going to another program in increments.
  struct Send {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t target;
    std::shared_ptr<const std::string> text;
    std::size_t offset;
    Clock::time_point deadline;
  };

  ClipboardService(xcb_connection_t* connection, xcb_window_t window,
                   std::array<xcb_atom_t, kAtomNames.size()> atoms, int wake);

  void run();
  void wake() const;
  // Handles every event the connection has queued or can read now.
  void take_events();
  void take_event(const xcb_generic_event_t& event);
  void start_write();
  void start_read();
  void take_answer(const xcb_selection_notify_event_t& event);
  void take_increment();
  // Our property's value, deleting it: that tells an owner sending in increments to go on.
  Freed<xcb_get_property_reply_t> take_property();
  void finish_read(std::optional<PlatformError> error = std::nullopt);
  void serve(const xcb_selection_request_event_t& request);
  void send_increment(std::vector<Send>::iterator it);
  // Stops sending, and returns the send after it.
  std::vector<Send>::iterator end_send(std::vector<Send>::iterator it);
  void expire();
  int poll_timeout() const;
  bool owns_selection();

  xcb_connection_t* connection_;
  xcb_window_t window_;
  std::array<xcb_atom_t, kAtomNames.size()> atoms_;
  int wake_;
  std::size_t increment_;

  // Callers one at a time: one read or write in flight.
  std::mutex access_;
  // What follows is shared between the callers and the thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::optional<PlatformError> broken_;
  std::optional<Read> read_;
  std::optional<Write> write_;
  std::shared_ptr<const std::string> owned_;  // the text we serve while we own the selection
  std::vector<Send> sends_;

  std::thread thread_;
};

std::variant<std::shared_ptr<ClipboardService>, PlatformError> ClipboardService::connect() {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (int code = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return PlatformError{connection_error(code)};
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(c);
    return PlatformError{connection_error(XCB_CONN_CLOSED_INVALID_SCREEN)};
  }
  std::array<xcb_intern_atom_cookie_t, kAtomNames.size()> cookies;
  for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
    cookies[i] = xcb_intern_atom(
        c, 0, static_cast<uint16_t>(std::string_view(kAtomNames[i]).size()), kAtomNames[i]);
  }
  std::array<xcb_atom_t, kAtomNames.size()> atoms{};
  for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
    auto r = freed(xcb_intern_atom_reply(c, cookies[i], nullptr));
    atoms[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  // Never mapped; property changes on it carry what the owners we read from send.
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  xcb_flush(c);
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const bool atoms_known = std::find(atoms.begin(), atoms.end(), XCB_ATOM_NONE) == atoms.end();
  if (wake < 0 || !atoms_known || xcb_connection_has_error(c)) {
    if (wake >= 0) close(wake);
    const int code = xcb_connection_has_error(c);
    xcb_disconnect(c);
    return PlatformError{code ? connection_error(code) : "can't set up the clipboard window"};
  }
  return std::shared_ptr<ClipboardService>(new ClipboardService(c, window, atoms, wake));
}

ClipboardService::ClipboardService(xcb_connection_t* connection, xcb_window_t window,
                                   std::array<xcb_atom_t, kAtomNames.size()> atoms, int wake)
    : connection_(connection), window_(window), atoms_(atoms), wake_(wake) {
  const std::size_t most = std::size_t{xcb_get_maximum_request_length(connection)} * 4;
  increment_ = std::min(kIncrement, most - std::min(most, kRequestHeader));
  thread_ = std::thread([this] { run(); });
}

ClipboardService::~ClipboardService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  xcb_destroy_window(connection_, window_);
  xcb_disconnect(connection_);
  close(wake_);
}

void ClipboardService::wake() const {
  const uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
}

std::variant<std::optional<std::string>, PlatformError> ClipboardService::read() {
  std::lock_guard serial(access_);
  std::unique_lock lock(mutex_);
  if (broken_) return *broken_;
  read_.emplace();
  wake();
  changed_.wait(lock, [&] { return read_->stage == Read::Stage::Done || broken_; });
  Read done = *std::exchange(read_, std::nullopt);
  if (done.stage != Read::Stage::Done) return *broken_;
  if (done.error) return *done.error;
  if (!done.text || done.text->empty()) return std::optional<std::string>();
  return std::optional<std::string>(engine_core::valid_utf8(*done.text));
}

std::optional<PlatformError> ClipboardService::write(std::string_view text) {
  std::lock_guard serial(access_);
  std::unique_lock lock(mutex_);
  if (broken_) return *broken_;
  write_.emplace(Write{std::make_shared<const std::string>(text)});
  wake();
  changed_.wait(lock, [&] { return write_->done || broken_; });
  Write done = *std::exchange(write_, std::nullopt);
  if (!done.done) return *broken_;
  return done.error;
}

void ClipboardService::run() {
  const int fd = xcb_get_file_descriptor(connection_);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    take_events();
    if (write_ && !write_->done) start_write();
    if (read_ && read_->stage == Read::Stage::Asked) start_read();
    // Starting a request may have read events while waiting for a reply.
    take_events();
    expire();
    xcb_flush(connection_);
    if (xcb_connection_has_error(connection_)) {
      broken_ = PlatformError{"lost the connection to the X server"};
      changed_.notify_all();
      return;
    }
    // Writing a large request can read events into the queue, where polling won't see them.
    if (xcb_generic_event_t* queued = xcb_poll_for_queued_event(connection_)) {
      take_event(*freed(queued));
      continue;
    }
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake_, POLLIN, 0}}};
    const int timeout = poll_timeout();
    lock.unlock();
    poll(fds.data(), fds.size(), timeout);
    uint64_t count = 0;
    [[maybe_unused]] auto read_back = ::read(wake_, &count, sizeof count);
    lock.lock();
  }
}

void ClipboardService::take_events() {
  while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
    auto event = freed(raw);
    take_event(*event);
  }
}

void ClipboardService::take_event(const xcb_generic_event_t& event) {
  switch (event.response_type & 0x7F) {
    case 0: {
      // A program that asked for our text went away before it got all of it.
      const auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
      if (error.error_code != kBadWindow) break;
      std::erase_if(sends_, [&](const Send& s) { return s.requestor == error.resource_id; });
      break;
    }
    case XCB_SELECTION_REQUEST:
      serve(reinterpret_cast<const xcb_selection_request_event_t&>(event));
      break;
    case XCB_SELECTION_CLEAR: {
      // Checked with the server: a clear sent before a write we made since is out of date.
      const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
      if (clear.selection == atoms_[kClipboard] && owned_ && !owns_selection()) owned_.reset();
      break;
    }
    case XCB_SELECTION_NOTIFY: {
      const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
      if (notify.requestor == window_ && notify.selection == atoms_[kClipboard] && read_ &&
          read_->stage == Read::Stage::Converting) {
        take_answer(notify);
      }
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (change.window == window_) {
        if (change.atom == atoms_[kProperty] && change.state == XCB_PROPERTY_NEW_VALUE && read_ &&
            read_->stage == Read::Stage::Incremental) {
          take_increment();
        }
      } else if (change.state == XCB_PROPERTY_DELETE) {
        // The requestor took the last increment: the next one follows.
        auto it = std::find_if(sends_.begin(), sends_.end(), [&](const Send& s) {
          return s.requestor == change.window && s.property == change.atom;
        });
        if (it != sends_.end()) send_increment(it);
      }
      break;
    }
    default:
      break;
  }
}

bool ClipboardService::owns_selection() {
  auto r = freed(xcb_get_selection_owner_reply(
      connection_, xcb_get_selection_owner(connection_, atoms_[kClipboard]), nullptr));
  return r && r->owner == window_;
}

void ClipboardService::start_write() {
  xcb_set_selection_owner(connection_, window_, atoms_[kClipboard], XCB_CURRENT_TIME);
  if (owns_selection()) {
    owned_ = write_->text;
  } else {
    write_->error = PlatformError{"the X server gave the clipboard to another program"};
  }
  write_->done = true;
  changed_.notify_all();
}

void ClipboardService::start_read() {
  // Our own text needs no round trip, as long as no other program has taken the selection since.
  if (owned_ && owns_selection()) {
    read_->text = *owned_;
    finish_read();
    return;
  }
  owned_.reset();
  xcb_delete_property(connection_, window_, atoms_[kProperty]);
  xcb_convert_selection(connection_, window_, atoms_[kClipboard], atoms_[kUtf8String],
                        atoms_[kProperty], XCB_CURRENT_TIME);
  read_->stage = Read::Stage::Converting;
  read_->deadline = Clock::now() + kOwnerTimeout;
}

void ClipboardService::take_answer(const xcb_selection_notify_event_t& event) {
  if (event.property == XCB_ATOM_NONE) {
    finish_read();  // no owner, or no text
    return;
  }
  auto r = take_property();
  if (!r) {
    finish_read(PlatformError{"can't read the text the clipboard's owner sent"});
  } else if (r->type == atoms_[kIncr]) {
    read_->stage = Read::Stage::Incremental;
    read_->text.emplace();
    read_->deadline = Clock::now() + kOwnerTimeout;
  } else {
    if (r->format == 8) {
      const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
      read_->text.emplace(data, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
    }
    finish_read();
  }
}

Freed<xcb_get_property_reply_t> ClipboardService::take_property() {
  return freed(
      xcb_get_property_reply(connection_,
                             xcb_get_property(connection_, 1, window_, atoms_[kProperty],
                                              XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
                             nullptr));
}

void ClipboardService::take_increment() {
  auto r = take_property();
  if (!r) {
    finish_read(PlatformError{"can't read the text the clipboard's owner sent"});
    return;
  }
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(r.get()));
  if (length == 0) {
    finish_read();  // an empty increment ends the text
    return;
  }
  if (r->format == 8)
    read_->text->append(static_cast<const char*>(xcb_get_property_value(r.get())), length);
  read_->deadline = Clock::now() + kOwnerTimeout;
}

void ClipboardService::finish_read(std::optional<PlatformError> error) {
  if (error) read_->text.reset();
  read_->error = std::move(error);
  read_->stage = Read::Stage::Done;
  changed_.notify_all();
}

void ClipboardService::serve(const xcb_selection_request_event_t& request) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = XCB_ATOM_NONE;  // refused, unless served below
  // Requestors from before the ICCCM name no property: the target serves as one.
  const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
  const bool text_target =
      request.target == atoms_[kUtf8String] || request.target == atoms_[kTextPlain];
  if (request.owner == window_ && request.selection == atoms_[kClipboard] && owned_) {
    if (request.target == atoms_[kTargets]) {
      const std::array<xcb_atom_t, 3> targets{atoms_[kTargets], atoms_[kUtf8String],
                                              atoms_[kTextPlain]};
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                          XCB_ATOM_ATOM, 32, targets.size(), targets.data());
      notify.property = property;
    } else if (text_target && owned_->size() <= increment_) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                          request.target, 8, static_cast<uint32_t>(owned_->size()), owned_->data());
      notify.property = property;
    } else if (text_target) {
      // The requestor deletes the INCR property to ask for the first increment.
      auto it = std::find_if(sends_.begin(), sends_.end(), [&](const Send& s) {
        return s.requestor == request.requestor && s.property == property;
      });
      if (it != sends_.end()) sends_.erase(it);
      const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(connection_, request.requestor, XCB_CW_EVENT_MASK, &events);
      const auto size = static_cast<uint32_t>(std::min<std::size_t>(owned_->size(), UINT32_MAX));
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                          atoms_[kIncr], 32, 1, &size);
      sends_.push_back(Send{request.requestor, property, request.target, owned_, 0,
                            Clock::now() + kRequestorTimeout});
      notify.property = property;
    }
  }
  xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&notify));
}

void ClipboardService::send_increment(std::vector<Send>::iterator it) {
  const std::size_t n = std::min(increment_, it->text->size() - it->offset);
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->target,
                      8, static_cast<uint32_t>(n), it->text->data() + it->offset);
  if (n == 0) {
    end_send(it);  // the empty increment that ends the text is out
    return;
  }
  it->offset += n;
  it->deadline = Clock::now() + kRequestorTimeout;
}

std::vector<ClipboardService::Send>::iterator ClipboardService::end_send(
    std::vector<Send>::iterator it) {
  const uint32_t events = XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(connection_, it->requestor, XCB_CW_EVENT_MASK, &events);
  return sends_.erase(it);
}

void ClipboardService::expire() {
  const Clock::time_point now = Clock::now();
  for (auto it = sends_.begin(); it != sends_.end();) {
    it = it->deadline <= now ? end_send(it) : it + 1;
  }
  if (read_ &&
      (read_->stage == Read::Stage::Converting || read_->stage == Read::Stage::Incremental) &&
      read_->deadline <= now) {
    xcb_delete_property(connection_, window_, atoms_[kProperty]);
    finish_read(PlatformError{"the clipboard's owner did not answer in time"});
  }
}

int ClipboardService::poll_timeout() const {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
  for (const Send& s : sends_) consider(s.deadline);
  if (read_ && read_->stage != Read::Stage::Asked && read_->stage != Read::Stage::Done) {
    consider(read_->deadline);
  }
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

std::variant<Clipboard, PlatformError> Clipboard::open() {
  // The process's one connection, while any handle holds it.
  static std::mutex mutex;
  static std::weak_ptr<ClipboardService> current;
  std::lock_guard lock(mutex);
  if (auto service = current.lock()) return Clipboard(std::move(service));
  auto connected = ClipboardService::connect();
  if (auto* error = std::get_if<PlatformError>(&connected)) return *error;
  auto service = std::get<std::shared_ptr<ClipboardService>>(std::move(connected));
  current = service;
  return Clipboard(std::move(service));
}

std::variant<std::optional<std::string>, PlatformError> Clipboard::read() {
  return service_->read();
}

std::optional<PlatformError> Clipboard::write(std::string_view text) {
  return service_->write(text);
}

}  // namespace engine_platform
