// The clipboard over XCB: a hidden window of our own owns the CLIPBOARD selection and serves its
// text, and reads ask the selection's owner for it. One thread owns the connection and does all
// the talking; callers hand it a request and wait for the answer. Text travels as UTF8_STRING
// bytes, counted, never ended by a NUL; large text goes in increments (the ICCCM's INCR). Other
// programs are peers we don't control: every read has a deadline and a size cap whatever its
// owner sends, and no transfer's bytes or event mask reach another's.
#include "engine-platform/src/clipboard.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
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
// How long a read may take in all, however often its owner speaks: one that trickles its text
// would otherwise hold the caller, and a window's every frame, for as long as it likes.
constexpr auto kReadDeadline = std::chrono::seconds(4);
// The most text a read takes; past it the read fails, so an owner that never ends its text
// costs no more memory than this.
constexpr std::size_t kReadCap = 32 * 1024 * 1024;
// The most of an owner's TARGETS list we look at.
constexpr std::size_t kTargetsCap = 4096;
// How long a program taking large text from us in increments may stay silent before we give up.
constexpr auto kRequestorTimeout = std::chrono::seconds(5);
// Text up to this size is served in one property, larger text in increments of it (less when the
// server takes smaller requests).
constexpr std::size_t kIncrement = 256 * 1024;
// Room for a ChangeProperty request's own fields within the server's maximum request size.
constexpr std::size_t kRequestHeader = 64;

// The X protocol's BadWindow error code.
constexpr uint8_t kBadWindow = 3;

constexpr std::array<const char*, 7> kAtomNames{
    "CLIPBOARD",     "UTF8_STRING", "text/plain;charset=utf-8", "TARGETS", "INCR",
    "VYR_CLIPBOARD", "VYR_TARGETS"};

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

// The process's clipboard connection and the thread that serves it. Never destroyed: the text it
// owns outlives the thread that wrote it, and a caller may still wait on it while the process
// exits; the connection ends with the process.
class ClipboardService {
 public:
  static std::variant<std::unique_ptr<ClipboardService>, PlatformError> connect();
  ClipboardService(const ClipboardService&) = delete;
  ClipboardService& operator=(const ClipboardService&) = delete;

  std::variant<std::optional<std::string>, PlatformError> read();
  std::optional<PlatformError> write(std::string_view text);
  // Closes this process's copies of the connection's descriptors, touching nothing else: for a
  // child made by fork, whose copy of the service has no thread and may have locks held by
  // threads it doesn't have.
  void forsake() const;

 private:
  enum Atom { kClipboard, kUtf8String, kTextPlain, kTargets, kIncr, kProperty, kTargetsProperty };

  // A read in progress, from a caller's request to its answer.
  struct Read {
    enum class Stage { Asked, Converting, Incremental, Done } stage = Stage::Asked;
    // A window of this read's own: an owner we gave up on writes into a window that is gone,
    // never into a later read's.
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_atom_t asked = XCB_ATOM_NONE;
    std::vector<xcb_atom_t> untried;  // text targets to ask for should the owner refuse
    Clock::time_point silence;        // renewed by each answer and increment
    Clock::time_point deadline;       // the whole read's
    std::string text;                 // as UTF-8, not yet checked
    std::optional<PlatformError> error;
  };

  // A caller's text waiting to be put on the clipboard, and then the outcome.
  struct Write {
    std::shared_ptr<const std::string> text;
    bool done = false;
    std::optional<PlatformError> error;
  };

  // Large text going to another program in increments; one per (requestor, property).
  struct Send {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t target;
    std::shared_ptr<const std::string> text;
    std::size_t offset;
    Clock::time_point deadline;
  };

  ClipboardService(xcb_connection_t* connection, xcb_window_t window, xcb_window_t root,
                   std::array<xcb_atom_t, kAtomNames.size()> atoms, int wake);

  void run();
  void wake() const;
  // Handles every event the connection has queued or can read now.
  void take_events();
  void take_event(const xcb_generic_event_t& event);
  void start_write();
  void start_read();
  // Asks the owner for the next text target it hasn't refused; the read ends without text when
  // none is left.
  void ask_next();
  void ask(xcb_atom_t target);
  void take_answer(const xcb_selection_notify_event_t& event);
  void take_targets(bool answered);
  void take_increment();
  // Appends a property's text, decoded by its type; false (the read failed) past the cap.
  bool append_text(xcb_get_property_reply_t& reply);
  // The read's property `property`, at most `most` bytes of it, deleted when that is all of it:
  // that tells an owner sending in increments to go on.
  Freed<xcb_get_property_reply_t> take_property(xcb_atom_t property, std::size_t most);
  void finish_read(std::optional<PlatformError> error = std::nullopt);
  bool ours(xcb_window_t window) const;
  void serve(const xcb_selection_request_event_t& request);
  void send_increment(std::vector<Send>::iterator it);
  // Stops sending, and returns the send after it.
  std::vector<Send>::iterator end_send(std::vector<Send>::iterator it);
  void expire();
  // Ends the read when its time is up, silent owner or not; true when it did.
  bool read_expired(Clock::time_point now);
  int poll_timeout() const;
  bool owns_selection();

  xcb_connection_t* connection_;
  xcb_window_t window_;
  xcb_window_t root_;
  std::array<xcb_atom_t, kAtomNames.size()> atoms_;
  int wake_;
  std::size_t increment_;
  uint32_t id_base_;
  uint32_t id_mask_;

  // Callers one at a time: one read or write in flight.
  std::mutex access_;
  // What follows is shared between the callers and the thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<PlatformError> broken_;
  std::optional<Read> read_;
  std::optional<Write> write_;
  std::shared_ptr<const std::string> owned_;  // the text we serve while we own the selection
  std::vector<Send> sends_;
};

std::variant<std::unique_ptr<ClipboardService>, PlatformError> ClipboardService::connect() {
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
  // Never mapped; it owns the selection. Reads have windows of their own.
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_flush(c);
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const bool atoms_known = std::find(atoms.begin(), atoms.end(), XCB_ATOM_NONE) == atoms.end();
  if (wake < 0 || !atoms_known || xcb_connection_has_error(c)) {
    if (wake >= 0) close(wake);
    const int code = xcb_connection_has_error(c);
    xcb_disconnect(c);
    return PlatformError{code ? connection_error(code) : "can't set up the clipboard window"};
  }
  return std::unique_ptr<ClipboardService>(
      new ClipboardService(c, window, screens.data->root, atoms, wake));
}

ClipboardService::ClipboardService(xcb_connection_t* connection, xcb_window_t window,
                                   xcb_window_t root,
                                   std::array<xcb_atom_t, kAtomNames.size()> atoms, int wake)
    : connection_(connection), window_(window), root_(root), atoms_(atoms), wake_(wake) {
  const std::size_t most = std::size_t{xcb_get_maximum_request_length(connection)} * 4;
  increment_ = std::min(kIncrement, most - std::min(most, kRequestHeader));
  const xcb_setup_t* setup = xcb_get_setup(connection);
  id_base_ = setup->resource_id_base;
  id_mask_ = setup->resource_id_mask;
  std::thread([this] { run(); }).detach();
}

void ClipboardService::forsake() const {
  close(xcb_get_file_descriptor(connection_));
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
  if (done.text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(engine_core::valid_utf8(done.text));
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
  for (;;) {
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
      if (read_ && read_->stage == Read::Stage::Converting && notify.requestor == read_->window &&
          notify.selection == atoms_[kClipboard]) {
        take_answer(notify);
      }
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (read_ && change.window == read_->window) {
        if (read_->stage == Read::Stage::Incremental && change.atom == atoms_[kProperty] &&
            change.state == XCB_PROPERTY_NEW_VALUE) {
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
  read_->window = xcb_generate_id(connection_);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, read_->window, root_, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  read_->deadline = Clock::now() + kReadDeadline;
  // What the owner offers decides between UTF8_STRING and STRING.
  ask(atoms_[kTargets]);
}

void ClipboardService::ask(xcb_atom_t target) {
  const xcb_atom_t property =
      target == atoms_[kTargets] ? atoms_[kTargetsProperty] : atoms_[kProperty];
  xcb_convert_selection(connection_, read_->window, atoms_[kClipboard], target, property,
                        XCB_CURRENT_TIME);
  read_->asked = target;
  read_->stage = Read::Stage::Converting;
  read_->silence = Clock::now() + kOwnerTimeout;
}

void ClipboardService::ask_next() {
  if (read_->untried.empty()) {
    finish_read();  // no text
    return;
  }
  const xcb_atom_t target = read_->untried.front();
  read_->untried.erase(read_->untried.begin());
  ask(target);
}

void ClipboardService::take_answer(const xcb_selection_notify_event_t& event) {
  if (read_expired(Clock::now())) return;
  const bool answered = event.property != XCB_ATOM_NONE;
  if (read_->asked == atoms_[kTargets]) {
    take_targets(answered);
    return;
  }
  if (!answered) {
    ask_next();  // refused: there may be another form of the text
    return;
  }
  auto r = take_property(atoms_[kProperty], kReadCap);
  if (!r) {
    finish_read(PlatformError{"can't read the text the clipboard's owner sent"});
  } else if (r->type == atoms_[kIncr]) {
    read_->stage = Read::Stage::Incremental;
    read_->silence = Clock::now() + kOwnerTimeout;
  } else if (append_text(*r)) {
    finish_read();
  }
}

void ClipboardService::take_targets(bool answered) {
  const xcb_atom_t utf8 = atoms_[kUtf8String];
  // An owner without a usable list may still have text in either form.
  read_->untried = {utf8, XCB_ATOM_STRING};
  auto r = answered ? take_property(atoms_[kTargetsProperty], kTargetsCap)
                    : freed<xcb_get_property_reply_t>(nullptr);
  if (r && r->type == XCB_ATOM_ATOM && r->format == 32) {
    const auto* offered = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    const auto* end = offered + xcb_get_property_value_length(r.get()) / 4;
    const bool has_utf8 = std::find(offered, end, utf8) != end;
    const bool has_string = std::find(offered, end, xcb_atom_t{XCB_ATOM_STRING}) != end;
    read_->untried = {has_string && !has_utf8 ? xcb_atom_t{XCB_ATOM_STRING} : utf8};
  }
  ask_next();
}

Freed<xcb_get_property_reply_t> ClipboardService::take_property(xcb_atom_t property,
                                                                std::size_t most) {
  // One word past `most`, so that a longer value shows.
  const auto words = static_cast<uint32_t>(most / 4 + 1);
  return freed(xcb_get_property_reply(connection_,
                                      xcb_get_property(connection_, 1, read_->window, property,
                                                       XCB_GET_PROPERTY_TYPE_ANY, 0, words),
                                      nullptr));
}

bool ClipboardService::append_text(xcb_get_property_reply_t& reply) {
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(&reply));
  if (reply.bytes_after > 0 || read_->text.size() + length > kReadCap) {
    finish_read(PlatformError{"the clipboard's text is too large: more than " +
                              std::to_string(kReadCap / (1024 * 1024)) + " MiB"});
    return false;
  }
  if (reply.format != 8) return true;
  const std::string_view bytes(static_cast<const char*>(xcb_get_property_value(&reply)), length);
  if (reply.type == XCB_ATOM_STRING) {
    // STRING is Latin-1: each byte is the code point of its value.
    for (char c : bytes) engine_core::append_utf8(read_->text, static_cast<unsigned char>(c));
  } else {
    read_->text.append(bytes);
  }
  return true;
}

void ClipboardService::take_increment() {
  // Checked here too: an owner that writes without waiting for us keeps events coming.
  if (read_expired(Clock::now())) return;
  auto r = take_property(atoms_[kProperty], kReadCap - read_->text.size());
  if (!r) {
    finish_read(PlatformError{"can't read the text the clipboard's owner sent"});
    return;
  }
  if (xcb_get_property_value_length(r.get()) == 0) {
    finish_read();  // an empty increment ends the text
    return;
  }
  if (append_text(*r)) read_->silence = Clock::now() + kOwnerTimeout;
}

void ClipboardService::finish_read(std::optional<PlatformError> error) {
  if (error) read_->text.clear();
  if (read_->window != XCB_WINDOW_NONE) xcb_destroy_window(connection_, read_->window);
  read_->error = std::move(error);
  read_->stage = Read::Stage::Done;
  changed_.notify_all();
}

bool ClipboardService::ours(xcb_window_t window) const {
  return (window & ~id_mask_) == id_base_;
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
  // We never ask ourselves: a request naming one of our windows comes from another program, and
  // serving it would write into, and then stop hearing, a window a read of ours listens on.
  if (request.owner == window_ && request.selection == atoms_[kClipboard] && owned_ &&
      !ours(request.requestor)) {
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
  const xcb_window_t requestor = it->requestor;
  auto next = sends_.erase(it);
  // Another send to the same window still listens for its deletes.
  const bool live = std::any_of(sends_.begin(), sends_.end(),
                                [&](const Send& s) { return s.requestor == requestor; });
  if (!live) {
    const uint32_t events = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(connection_, requestor, XCB_CW_EVENT_MASK, &events);
  }
  return next;
}

void ClipboardService::expire() {
  const Clock::time_point now = Clock::now();
  for (auto it = sends_.begin(); it != sends_.end();) {
    it = it->deadline <= now ? end_send(it) : it + 1;
  }
  if (read_) read_expired(now);
}

bool ClipboardService::read_expired(Clock::time_point now) {
  if (read_->stage != Read::Stage::Converting && read_->stage != Read::Stage::Incremental) {
    return false;
  }
  if (read_->deadline <= now) {
    finish_read(PlatformError{"the clipboard's owner is too slow: its text took more than " +
                              std::to_string(kReadDeadline.count()) + " s"});
  } else if (read_->silence <= now) {
    finish_read(PlatformError{"the clipboard's owner did not answer in time"});
  } else {
    return false;
  }
  return true;
}

int ClipboardService::poll_timeout() const {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
  for (const Send& s : sends_) consider(s.deadline);
  if (read_ && read_->stage != Read::Stage::Asked && read_->stage != Read::Stage::Done) {
    consider(std::min(read_->silence, read_->deadline));
  }
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

namespace {

// The process's clipboard, connected on first use. Never destroyed (see ClipboardService); a
// child made by fork replaces it.
struct ProcessClipboard {
  std::mutex mutex;
  std::unique_ptr<ClipboardService> service;
};

ProcessClipboard*& process_clipboard() {
  static ProcessClipboard* current = new ProcessClipboard;
  return current;
}

// A forked child shares the parent's connection, which no thread of the child serves, and may
// hold copies of locks taken by threads it doesn't have: it leaves all of that alone, closing
// only its copies of the descriptors (the parent's connection ends when the parent's does), and
// connects anew when it first uses the clipboard.
void forget_after_fork() {
  ProcessClipboard*& current = process_clipboard();
  if (current->service) current->service->forsake();
  current = new ProcessClipboard;
}

std::variant<ClipboardService*, PlatformError> process_service() {
  ProcessClipboard& p = *process_clipboard();
  std::lock_guard lock(p.mutex);
  if (!p.service) {
    auto connected = ClipboardService::connect();
    if (auto* error = std::get_if<PlatformError>(&connected)) return *error;
    p.service = std::get<std::unique_ptr<ClipboardService>>(std::move(connected));
    [[maybe_unused]] static const int handler =
        pthread_atfork(nullptr, nullptr, &forget_after_fork);
  }
  return p.service.get();
}

}  // namespace

std::variant<Clipboard, PlatformError> Clipboard::open() {
  auto service = process_service();
  if (auto* error = std::get_if<PlatformError>(&service)) return *error;
  return Clipboard();
}

std::variant<std::optional<std::string>, PlatformError> Clipboard::read() {
  auto service = process_service();
  if (auto* error = std::get_if<PlatformError>(&service)) return *error;
  return std::get<ClipboardService*>(service)->read();
}

std::optional<PlatformError> Clipboard::write(std::string_view text) {
  auto service = process_service();
  if (auto* error = std::get_if<PlatformError>(&service)) return *error;
  return std::get<ClipboardService*>(service)->write(text);
}

}  // namespace engine_platform
