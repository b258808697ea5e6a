// The platform event loop on a private Xvfb display: windows opened from requests, wake-ups and
// closes posted from another thread, keys typed with xdotool, wakers that outlive the loop, and
// a loop without a display. The loop can be built once per process, so CTest runs each test in
// its own process; XSETTINGS is read from a settings manager the test plays itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine-platform/src/event_loop.h"
#include "engine-platform/src/titlebar.h"
#include "engine-platform/src/x11.h"

// Last: Xlib defines macros (None, Window) that engine names would trip over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ep = engine_platform;
namespace in = engine_core::input;
using namespace std::chrono_literals;

namespace {

// An Xvfb of our own on a display number it picks itself, named in DISPLAY while it runs.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test killed on timeout leaves no server behind
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      dup2(null, STDOUT_FILENO);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

std::string describe(const engine_core::InputEvent& event) {
  if (auto* e = std::get_if<in::RawKey>(&event)) {
    return std::string(e->pressed ? "raw " : "raw-up ") + e->name + (e->repeat ? " repeat" : "");
  }
  if (auto* e = std::get_if<in::KeyDown>(&event)) return "keydown " + std::to_string(e->key);
  if (auto* e = std::get_if<in::KeyUp>(&event)) return "keyup " + std::to_string(e->key);
  if (auto* e = std::get_if<in::TextInput>(&event)) return "text " + e->text;
  if (std::holds_alternative<in::Copy>(event)) return "copy";
  if (std::holds_alternative<in::Cut>(event)) return "cut";
  if (std::holds_alternative<in::Paste>(event)) return "paste";
  if (auto* e = std::get_if<in::Shortcut>(&event)) return std::string("shortcut ") + e->letter;
  auto at = [](double x, double y) {
    return " " + std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y));
  };
  if (auto* e = std::get_if<in::PointerMoved>(&event)) return "move" + at(e->x, e->y);
  if (auto* e = std::get_if<in::PointerDown>(&event)) {
    return "down " + std::to_string(e->button) + at(e->x, e->y);
  }
  if (auto* e = std::get_if<in::PointerUp>(&event)) {
    return "up " + std::to_string(e->button) + at(e->x, e->y);
  }
  if (auto* e = std::get_if<in::Wheel>(&event)) {
    return std::string("wheel ") + (e->unit == engine_core::WheelUnit::Line ? "lines" : "pixels") +
           at(e->dx, e->dy) + at(e->x, e->y);
  }
  if (auto* e = std::get_if<in::Resized>(&event)) {
    return "resized " + std::to_string(static_cast<int>(e->width)) + "x" +
           std::to_string(static_cast<int>(e->height));
  }
  if (auto* e = std::get_if<in::ModifiersChanged>(&event)) {
    return std::string("modifiers") + (e->modifiers.shift ? " shift" : "") +
           (e->modifiers.ctrl ? " ctrl" : "") + (e->modifiers.alt ? " alt" : "") +
           (e->modifiers.meta ? " meta" : "");
  }
  return "other";
}

// What the loop thread saw, read by the test's driving thread.
struct Record {
  std::mutex mutex;
  std::vector<std::pair<size_t, ep::WindowId>> created;
  std::vector<std::pair<ep::WindowId, bool>> frames;  // (window, exposed)
  std::vector<std::pair<ep::WindowId, std::string>> inputs;
  std::vector<std::pair<ep::WindowId, bool>> closes;  // (window, closing)
  std::vector<ep::OsWindow> windows;
  bool gl_ok = true;

  size_t count_frames(ep::WindowId id, std::optional<bool> exposed = {}) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto& [w, e] : frames) n += w == id && (!exposed || e == *exposed);
    return n;
  }
  bool saw_input(ep::WindowId id, const std::string& text) {
    std::lock_guard lock(mutex);
    for (auto& [w, t] : inputs) {
      if (w == id && t == text) return true;
    }
    return false;
  }
  std::vector<std::string> keys_of(ep::WindowId id) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [w, t] : inputs) {
      bool key = t.rfind("raw ", 0) == 0 || t.rfind("keydown", 0) == 0 || t.rfind("text", 0) == 0 ||
                 t == "copy";
      if (w == id && key) out.push_back(t);
    }
    return out;
  }
};

template <class F>
bool wait_for(F&& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

ep::WindowRequest request(std::string title, size_t index) {
  ep::WindowRequest r;
  r.title = std::move(title);
  r.width = 320;
  r.height = 200;
  r.index = index;
  return r;
}

ep::LoopCallbacks recording_callbacks(Record& record, std::atomic<int>& refusals) {
  ep::LoopCallbacks callbacks;
  callbacks.on_window_created = [&record](size_t index, ep::WindowId id, const ep::OsWindow& w) {
    bool gl = w.make_current();
    if (gl) w.swap_buffers();
    std::lock_guard lock(record.mutex);
    record.created.emplace_back(index, id);
    record.windows.push_back(w);
    record.gl_ok = record.gl_ok && gl;
    return true;
  };
  // Every frame shows what it drew, as a window's would.
  callbacks.on_redraw = [&record](ep::WindowId id, bool exposed) {
    std::lock_guard lock(record.mutex);
    record.frames.emplace_back(id, exposed);
    return ep::FrameResult{false, true};
  };
  callbacks.on_input = [&record](ep::WindowId id, const engine_core::InputEvent& event) {
    std::lock_guard lock(record.mutex);
    record.inputs.emplace_back(id, describe(event));
  };
  // The first window refuses its first close request, as a cancelling listener would.
  callbacks.on_close = [&record, &refusals](ep::WindowId id, bool closing) {
    std::lock_guard lock(record.mutex);
    record.closes.emplace_back(id, closing);
    bool first = !record.created.empty() && record.created.front().second == id;
    if (!closing && first && refusals.fetch_add(1) == 0) return false;
    return true;
  };
  return callbacks;
}

TEST(EventLoop, OpensWindowsWakesTranslatesKeysAndClosesOnRequest) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  Record record;
  std::atomic<int> refusals{0};
  std::atomic<bool> idle{false};
  std::atomic<int> hook_faults{0};
  ep::IdleHooks hooks;
  hooks.on_idle = [&] { hook_faults += idle.exchange(true); };
  hooks.on_wake = [&] { hook_faults += !idle.exchange(false); };

  std::optional<ep::EventLoopWaker> waker;
  std::thread driver;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) { failures.push_back(std::move(what)); };

  auto setup = [&](ep::WindowOpener& opener) {
    opener.open_window(request("vyr loop one", 0));
    opener.open_window(request("vyr loop two", 1));
    waker = opener.waker();
    driver = std::thread([&, w = opener.waker()] {
      ep::WindowId one = 0, two = 0;
      if (!wait_for([&] {
            std::lock_guard lock(record.mutex);
            return record.created.size() == 2;
          })) {
        return fail("the windows were not created");
      }
      {
        std::lock_guard lock(record.mutex);
        one = record.created[0].second;
        two = record.created[1].second;
      }
      if (!wait_for([&] { return record.count_frames(one) && record.count_frames(two); })) {
        return fail("no first frames");
      }
      std::this_thread::sleep_for(200ms);  // let the loop fall asleep
      size_t one_before = record.count_frames(one, false);
      size_t two_before = record.count_frames(two, false);
      w.wake();
      if (!wait_for([&] {
            return record.count_frames(one, false) > one_before &&
                   record.count_frames(two, false) > two_before;
          })) {
        fail("a wake-up did not give every window a requested frame");
      }

      size_t exposed_before = record.count_frames(one, true);
      w.report_size(one);
      if (!wait_for([&] { return record.saw_input(one, "resized 320x200"); })) {
        fail("report_size gave no resize");
      }
      if (!wait_for([&] { return record.count_frames(one, true) > exposed_before; })) {
        fail("report_size did not redraw the whole window");
      }

      int typed = std::system(
          "xdotool search --sync --name '^vyr loop one$' windowfocus --sync "
          "key --delay 40 a shift+b Return ctrl+c Left");
      if (typed != 0) fail("xdotool failed");
      if (!wait_for([&] { return record.saw_input(one, "keydown 6"); })) {
        fail("the typed keys did not all arrive");
      }

      w.close_window(two);
      w.close_window(one);  // refused
      if (!wait_for([&] { return refusals.load() == 1; })) fail("the close was not asked");
      std::this_thread::sleep_for(100ms);
      w.close_window(one);
    });
  };

  auto error = ep::run_windowed_multi_with(setup, recording_callbacks(record, refusals), hooks);
  if (driver.joinable()) driver.join();
  if (error && error->kind == ep::LoopError::Kind::AlreadyBuilt) {
    GTEST_SKIP() << "the loop was built earlier in this process; run each test on its own";
  }
  ASSERT_FALSE(error) << error->message;
  for (auto& f : failures) ADD_FAILURE() << f;

  EXPECT_EQ(hook_faults.load(), 0) << "idle and wake must alternate";
  EXPECT_FALSE(idle.load()) << "the loop returns with the lock taken back";

  std::vector<std::pair<size_t, ep::WindowId>> created;
  std::vector<std::pair<ep::WindowId, bool>> seen_closes;
  std::vector<ep::OsWindow> windows;
  bool gl_ok = false;
  {
    std::lock_guard lock(record.mutex);
    created = record.created;
    seen_closes = record.closes;
    windows = record.windows;
    gl_ok = record.gl_ok;
  }
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].first, 0u);
  EXPECT_EQ(created[1].first, 1u);
  EXPECT_NE(created[0].second, created[1].second);
  EXPECT_TRUE(gl_ok) << "each window has a GL context that can be made current";
  ep::WindowId one = created[0].second, two = created[1].second;

  std::vector<std::string> expected = {"raw a",  "text a",    "raw shift",      "raw B",
                                       "text B", "raw enter", "keydown 1",      "raw control",
                                       "raw c",  "copy",      "raw arrow_left", "keydown 6"};
  EXPECT_EQ(record.keys_of(one), expected);

  std::vector<std::pair<ep::WindowId, bool>> closes = {
      {two, false}, {two, true}, {one, false}, {one, false}, {one, true}};
  EXPECT_EQ(seen_closes, closes);

  // Handles and wakers outlive the loop as harmless leftovers.
  ASSERT_TRUE(waker);
  EXPECT_FALSE(waker->alive());
  waker->wake();
  waker->close_window(one);
  waker->report_size(one);
  for (auto& w : windows) {
    EXPECT_FALSE(w.is_open());
    EXPECT_FALSE(w.make_current());
    EXPECT_EQ(w.inner_size(), (std::pair<uint32_t, uint32_t>{0, 0}));
    w.swap_buffers();
    w.set_title("after");
    w.drag_window();
  }
}

TEST(EventLoop, PointerButtonsAndWheelLandAtTheLastPointerPosition) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  Record record;
  std::atomic<int> refusals{1};
  std::thread driver;
  std::string failure;
  auto setup = [&](ep::WindowOpener& opener) {
    opener.open_window(request("vyr loop pointer", 0));
    driver = std::thread([&, w = opener.waker()] {
      if (!wait_for([&] {
            std::lock_guard lock(record.mutex);
            return !record.frames.empty();
          })) {
        failure = "no first frame";
        return;
      }
      ep::WindowId id = record.frames.front().first;
      int done = std::system(
          "xdotool search --sync --name '^vyr loop pointer$' windowfocus --sync "
          "mousemove --window %1 --sync 30 40 keydown ctrl click 3 click 5 keyup ctrl "
          "click --repeat 1 8");
      if (done != 0) failure = "xdotool failed";
      if (!wait_for([&] { return record.saw_input(id, "up 3 30,40"); })) {
        failure = "the clicks did not all arrive";
      }
      w.close_window(id);
    });
  };
  auto error = ep::run_windowed_multi_with(setup, recording_callbacks(record, refusals));
  if (driver.joinable()) driver.join();
  if (error && error->kind == ep::LoopError::Kind::AlreadyBuilt) GTEST_SKIP();
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(failure, "");

  std::vector<std::string> pointer;
  {
    std::lock_guard lock(record.mutex);
    for (auto& [w, t] : record.inputs) {
      if (t.rfind("move", 0) == 0 || t.rfind("down", 0) == 0 || t.rfind("up", 0) == 0 ||
          t.rfind("wheel", 0) == 0 || t.rfind("modifiers", 0) == 0) {
        pointer.push_back(t);
      }
    }
  }
  // The window opens centred under the pointer, which may report its place there first.
  auto from = std::find(pointer.begin(), pointer.end(), "move 30,40");
  pointer.erase(pointer.begin(), from);
  // Wheel button 5 turns down (towards the user): negative lines; X1 (8) is back (3).
  std::vector<std::string> expected = {
      "move 30,40", "modifiers ctrl", "down 1 30,40", "up 1 30,40", "wheel lines 0,-1 30,40",
      "modifiers",  "down 3 30,40",   "up 3 30,40"};
  EXPECT_EQ(pointer, expected);
}

TEST(EventLoop, WakersFromManyThreadsRaceTheLoopsEnd) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  std::atomic<int> frames{0};
  ep::LoopCallbacks callbacks;
  callbacks.on_redraw = [&](ep::WindowId, bool) { return ep::FrameResult{++frames < 50}; };
  auto r = request("vyr loop race", 0);
  r.max_frames = 200;
  auto error = ep::run_windowed_multi_with(
      [&](ep::WindowOpener& opener) {
        opener.open_window(r);
        for (int i = 0; i < 4; ++i) {
          posters.emplace_back([&stop, w = opener.waker()] {
            while (!stop) {
              w.wake();
              w.report_size(12345);
              w.close_window(12345);
              std::this_thread::yield();
            }
          });
        }
      },
      callbacks);
  std::this_thread::sleep_for(50ms);  // posts after the end are dropped
  stop = true;
  for (auto& t : posters) t.join();
  if (error && error->kind == ep::LoopError::Kind::AlreadyBuilt) GTEST_SKIP();
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(frames.load(), 200) << "max_frames ends the window after exactly that many frames";
}

TEST(EventLoop, PresentingFramesWaitARefreshWithoutWindowsWaitingOnEachOther) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kFrames = 12;
  std::map<ep::WindowId, std::vector<Clock::time_point>> starts;
  ep::LoopCallbacks callbacks;
  callbacks.on_redraw = [&](ep::WindowId id, bool) {
    starts[id].push_back(Clock::now());
    return ep::FrameResult{true, true};  // an animation: every frame shows something new
  };
  auto error = ep::run_windowed_multi_with(
      [&](ep::WindowOpener& opener) {
        for (size_t i = 0; i < 2; ++i) {
          auto r = request("vyr paced " + std::to_string(i), i);
          r.max_frames = kFrames;
          opener.open_window(r);
        }
      },
      callbacks);
  if (error && error->kind == ep::LoopError::Kind::AlreadyBuilt) GTEST_SKIP();
  ASSERT_FALSE(error) << error->message;
  ASSERT_EQ(starts.size(), 2u);
  // Xvfb names no refresh rate: a display of 60 Hz is assumed. Frame starts are taken a little
  // after the loop's own, so the bound allows a little less than a refresh.
  for (auto& [id, times] : starts) {
    ASSERT_EQ(times.size(), kFrames);
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], 16ms) << "frame " << i << " of window " << id;
    }
  }
  // Both windows drew all along, neither after the other had finished.
  auto first = starts.begin()->second, second = std::next(starts.begin())->second;
  EXPECT_LT(second.front(), first.back());
  EXPECT_LT(first.front(), second.back());
}

// A frame that showed nothing takes no time on the display: the next one may run at once, while
// frames that present keep a refresh apart.
TEST(EventLoop, OnlyFramesThatPresentArePaced) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  constexpr uint32_t kShown = 12;
  std::map<size_t, ep::WindowId> ids;
  std::map<ep::WindowId, uint32_t> frames;
  std::optional<ep::EventLoopWaker> waker;
  uint32_t blank_frames_while_showing = 0;
  ep::LoopCallbacks callbacks;
  callbacks.on_window_created = [&](size_t index, ep::WindowId id, const ep::OsWindow&) {
    ids[index] = id;
    return true;
  };
  // Window 0 presents every frame; window 1 wants frames all along and shows none of them.
  callbacks.on_redraw = [&](ep::WindowId id, bool) {
    frames[id] += 1;
    if (id == ids[0]) return ep::FrameResult{true, true};
    if (frames[ids[0]] < kShown) {
      blank_frames_while_showing += 1;
    } else {
      waker->close_window(id);
    }
    return ep::FrameResult{true, false};
  };
  auto error = ep::run_windowed_multi_with(
      [&](ep::WindowOpener& opener) {
        waker = opener.waker();
        auto shown = request("vyr paced shown", 0);
        shown.max_frames = kShown;
        opener.open_window(shown);
        opener.open_window(request("vyr paced blank", 1));
      },
      callbacks);
  if (error && error->kind == ep::LoopError::Kind::AlreadyBuilt) GTEST_SKIP();
  ASSERT_FALSE(error) << error->message;
  ASSERT_EQ(frames[ids[0]], kShown);
  // Paced like the presenting window, the blank one would have run about as many frames; unpaced
  // it runs many in each refresh the other waits out.
  EXPECT_GT(blank_frames_while_showing, 4 * kShown);
}

// Without a compositor the server keeps none of a window's pixels that were covered, off screen
// or added by a resize: the frame after such an exposure is told so, also when the program's
// own requests (an animation here) coincide with it, and until a frame has presented.
TEST(EventLoop, ExposuresReachTheNextFrameThatPresents) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  std::mutex mutex;
  std::vector<bool> exposed;  // per frame
  bool presenting = true;
  std::optional<ep::WindowId> id;
  std::thread driver;
  std::vector<std::string> failures;
  ep::LoopCallbacks callbacks;
  callbacks.on_window_created = [&](size_t, ep::WindowId made, const ep::OsWindow&) {
    std::lock_guard lock(mutex);
    id = made;
    return true;
  };
  callbacks.on_redraw = [&](ep::WindowId, bool e) {
    std::lock_guard lock(mutex);
    exposed.push_back(e);
    return ep::FrameResult{true, presenting};
  };
  auto frame_count = [&] {
    std::lock_guard lock(mutex);
    return exposed.size();
  };
  // The exposure of each frame from `from` on, once frames have run a while after it.
  auto frames_since = [&](size_t from) {
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(mutex);
    return std::vector<bool>(exposed.begin() + static_cast<std::ptrdiff_t>(from), exposed.end());
  };
  auto count = [](const std::vector<bool>& frames) {
    return std::count(frames.begin(), frames.end(), true);
  };
  auto setup = [&](ep::WindowOpener& opener) {
    opener.open_window(request("vyr exposed", 0));
    driver = std::thread([&, w = opener.waker()] {
      auto fail = [&](std::string what) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(what));
      };
      if (!wait_for([&] { return frame_count() > 0; })) return fail("no first frame");
      auto run = [&](const std::string& command) {
        if (std::system(("xdotool search --sync --name '^vyr exposed$' " + command).c_str()) != 0) {
          fail("xdotool failed: " + command);
        }
      };
      run("windowmove --sync 100 100");
      std::vector<bool> settled = frames_since(0);
      if (settled.empty() || !settled.front()) fail("the first frame, at the map, is not exposed");
      if (!settled.empty() && settled.back()) fail("exposure outlived the frame that presented");

      size_t before = frame_count();
      run("windowmove --sync %1 -450 100 windowmove --sync %1 100 100");
      std::vector<bool> moved = frames_since(before);
      if (count(moved) == 0 || moved.back()) fail("a move back on screen exposed no frame");

      before = frame_count();
      Display* display = XOpenDisplay(nullptr);
      ::Window cover = XCreateSimpleWindow(display, DefaultRootWindow(display), 150, 150, 200, 120,
                                           0, 0, 0xffffff);
      XMapWindow(display, cover);
      XSync(display, False);
      std::this_thread::sleep_for(200ms);
      {
        std::lock_guard lock(mutex);
        presenting = false;
      }
      XDestroyWindow(display, cover);
      XCloseDisplay(display);
      std::this_thread::sleep_for(200ms);
      std::vector<bool> refused = frames_since(before);
      if (refused.empty() || !refused.back()) fail("an exposure was dropped unpresented");
      before = frame_count();
      {
        std::lock_guard lock(mutex);
        presenting = true;
      }
      std::vector<bool> shown = frames_since(before);
      if (shown.empty() || !shown.front() || count(shown) != 1) {
        fail("an uncovered window's exposure did not reach exactly the next frame that presented");
      }

      before = frame_count();
      run("windowsize --sync 400 300");
      std::vector<bool> resized = frames_since(before);
      if (count(resized) == 0 || resized.back()) fail("a resize exposed no frame");
      w.close_window(*id);
    });
  };
  auto error = ep::run_windowed_multi_with(setup, callbacks);
  if (driver.joinable()) driver.join();
  if (error && error->kind == ep::LoopError::Kind::AlreadyBuilt) GTEST_SKIP();
  ASSERT_FALSE(error) << error->message;
  for (auto& f : failures) ADD_FAILURE() << f;
}

// A shared-memory put's completion comes while the loop sleeps: it is read there, so that the next
// put need not wait for the server, without ending the sleep nor keeping the loop awake.
TEST(EventLoop, PutCompletionsAreReadWhileTheLoopSleeps) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::optional<ep::OsWindow> window;
  std::vector<Clock::time_point> puts, turns;
  std::vector<std::chrono::nanoseconds> turn_cpu;  // the loop thread's CPU time at each turn
  bool put_refused = false;
  std::thread driver;
  ep::LoopCallbacks callbacks;
  callbacks.on_window_created = [&](size_t, ep::WindowId, const ep::OsWindow& w) {
    window = w;
    return true;
  };
  callbacks.on_redraw = [&](ep::WindowId, bool) {
    const std::array<uint32_t, 4> rect{10, 10, 60, 40};
    bool shown = window->put_rects(std::span(&rect, 1), [](const auto&, uint8_t* rows, size_t) {
      std::fill_n(rows, 4 * 50, uint8_t{0x80});  // the first row is enough to tell
    });
    std::lock_guard lock(mutex);
    put_refused = put_refused || !shown;
    puts.push_back(Clock::now());
    return ep::FrameResult{false, true};
  };
  ep::IdleHooks hooks;
  hooks.on_idle = [] {};
  hooks.on_wake = [] {};
  hooks.interrupted = [&] {
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    std::lock_guard lock(mutex);
    turns.push_back(Clock::now());
    turn_cpu.push_back(std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec));
    return false;
  };
  constexpr int kPuts = 5;
  auto setup = [&](ep::WindowOpener& opener) {
    opener.open_window(request("vyr puts", 0));
    driver = std::thread([&, w = opener.waker()] {
      wait_for([&] {
        std::lock_guard lock(mutex);
        return !puts.empty();
      });
      std::this_thread::sleep_for(300ms);  // the window's own events come and go
      for (int i = 0; i < kPuts; ++i) {
        w.wake();
        std::this_thread::sleep_for(250ms);
      }
      w.close_window(window->id());
    });
  };
  auto error = ep::run_windowed_multi_with(setup, callbacks, hooks);
  if (driver.joinable()) driver.join();
  if (error && error->kind == ep::LoopError::Kind::AlreadyBuilt) GTEST_SKIP();
  ASSERT_FALSE(error) << error->message;
  ASSERT_FALSE(put_refused) << "the window took no pixels from memory";
  ASSERT_GE(puts.size(), size_t{kPuts + 1});
  // After each woken put, nothing but the next wake-up or the loop's interrupt check ends its
  // sleep (the check comes every kInterruptCheckMillis, the wake-ups farther apart).
  for (size_t i = puts.size() - kPuts; i < puts.size(); ++i) {
    auto next = std::upper_bound(turns.begin(), turns.end(), puts[i]);
    ASSERT_NE(next, turns.end());
    EXPECT_GE(*next - puts[i], std::chrono::milliseconds(ep::kInterruptCheckMillis / 2))
        << "the loop woke for put " << i << "'s completion";
  }
  // A completion left unread would keep the connection readable: the loop would spin where it
  // sleeps, from each put to the next interrupt check. Measured on the loop thread from the turn
  // before the first woken put.
  const size_t first = static_cast<size_t>(
      std::lower_bound(turns.begin(), turns.end(), puts[puts.size() - kPuts]) - turns.begin() - 1);
  const auto cpu = turn_cpu.back() - turn_cpu[first];
  const auto wall = turns.back() - turns[first];
  EXPECT_LT(cpu * 10, wall) << "the loop kept busy between puts";
}

// A frame whose window another client resized meanwhile, the loop not knowing it yet, is of a
// size the window has left: it is held back, both before it is drawn and once its pixels are
// ready, until the loop has taken the new size; but not for long, so that a window slower than a
// drag still follows it.
TEST(EventLoop, FramesOfASizeTheWindowHasLeftAreHeldBackForAMomentAtMost) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  std::mutex mutex;
  std::optional<ep::OsWindow> window;
  std::optional<ep::EventLoopWaker> waker;
  Display* display = nullptr;  // the other client, used by the loop thread once set
  ::Window target = 0;
  std::vector<std::string> seen;
  std::thread driver;
  const std::array<uint32_t, 4> rect{0, 0, 40, 30};
  auto put = [&] {
    return window->put_rects(std::span(&rect, 1), [](const auto&, uint8_t* rows, size_t stride) {
      for (int y = 0; y < 30; ++y) std::fill_n(rows + y * stride, 4 * 40, uint8_t{0x80});
    });
  };
  auto resize = [&](unsigned width, unsigned height) {
    XResizeWindow(display, target, width, height);
    XSync(display, False);  // the server has sent the loop's connection the new size
  };
  ep::LoopCallbacks callbacks;
  callbacks.on_window_created = [&](size_t, ep::WindowId, const ep::OsWindow& w) {
    window = w;
    return true;
  };
  callbacks.on_redraw = [&](ep::WindowId, bool) {
    std::lock_guard lock(mutex);
    auto frame = [&] {
      const bool held = window->frame_outdated();
      seen.push_back(std::string(held ? "held" : "drawn") + (put() ? " shown" : " refused"));
    };
    if (!display || target == 0) return ep::FrameResult{false, true};
    if (!seen.empty()) {
      frame();
      return ep::FrameResult{false, true};
    }
    resize(400, 300);
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(ep::kHoldFrameMillis + 50));
    resize(420, 310);
    frame();
    return ep::FrameResult{true, false};
  };
  auto setup = [&](ep::WindowOpener& opener) {
    opener.open_window(request("vyr held", 0));
    waker = opener.waker();
    driver = std::thread([&] {
      FILE* found = popen("xdotool search --sync --name '^vyr held$'", "r");
      unsigned long id = 0;
      if (found) {
        if (fscanf(found, "%lu", &id) != 1) id = 0;
        pclose(found);
      }
      {
        std::lock_guard lock(mutex);
        display = XOpenDisplay(nullptr);
        target = id;
      }
      waker->wake();
      wait_for([&] {
        std::lock_guard lock(mutex);
        return seen.size() >= 3;
      });
      waker->close_window(window->id());
    });
  };
  auto error = ep::run_windowed_multi_with(setup, callbacks);
  if (driver.joinable()) driver.join();
  if (display) XCloseDisplay(display);
  if (error && error->kind == ep::LoopError::Kind::AlreadyBuilt) GTEST_SKIP();
  ASSERT_FALSE(error) << error->message;
  ASSERT_NE(target, 0u) << "xdotool found no window";
  // Held back before drawing and after; past the moment, shown all the same; then, at the size
  // the loop has taken meanwhile, shown.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"held refused", "drawn shown", "drawn shown"}));
}

TEST(EventLoop, InterruptEndsTheRunWithoutClosingQuestions) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  std::atomic<int> frames{0};
  int closes = 0;
  ep::LoopCallbacks callbacks;
  callbacks.on_redraw = [&](ep::WindowId, bool) {
    ++frames;
    return ep::FrameResult{};
  };
  callbacks.on_close = [&](ep::WindowId, bool) {
    ++closes;
    return true;
  };
  ep::IdleHooks hooks;
  int checks_while_asleep = 0;
  hooks.on_idle = [] {};
  hooks.on_wake = [] {};
  hooks.interrupted = [&] { return frames > 0 && ++checks_while_asleep > 3; };
  auto error = ep::run_windowed_multi_with(
      [&](ep::WindowOpener& opener) { opener.open_window(request("vyr loop interrupt", 0)); },
      callbacks, hooks);
  if (error && error->kind == ep::LoopError::Kind::AlreadyBuilt) GTEST_SKIP();
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(closes, 0);
  // The sleeping loop checks in often: the interrupt hook ran several times while it slept
  // (a loop that never woke would hang here until the test's timeout).
  EXPECT_GT(checks_while_asleep, 3);
}

TEST(EventLoop, WithoutADisplayFailsBeforeAnyCallbackEveryTime) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("SDL_VIDEODRIVER");
  bool ran = false;
  auto setup = [&](ep::WindowOpener&) { ran = true; };
  auto first = ep::run_windowed_multi_with(setup, {});
  ASSERT_TRUE(first);
  if (first->kind == ep::LoopError::Kind::AlreadyBuilt) GTEST_SKIP();
  EXPECT_EQ(first->kind, ep::LoopError::Kind::NoDisplay);
  EXPECT_FALSE(first->message.empty());
  // Nothing was built: the next calls look for a display again.
  for (int i = 0; i < 2; ++i) {
    auto again = ep::run_windowed_multi_with(setup, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, ep::LoopError::Kind::NoDisplay);
  }
  EXPECT_FALSE(ran);
}

TEST(EventLoop, AnAttemptOnAnotherThreadSpendsTheProcesssOneLoop) {
  unsetenv("DISPLAY");
  bool ran = false;
  auto setup = [&](ep::WindowOpener&) { ran = true; };
  std::optional<ep::LoopError> off_main;
  std::thread([&] { off_main = ep::run_windowed_multi_with(setup, {}); }).join();
  ASSERT_TRUE(off_main);
  if (off_main->kind == ep::LoopError::Kind::AlreadyBuilt) GTEST_SKIP();
  EXPECT_EQ(off_main->kind, ep::LoopError::Kind::NotMainThread);
  auto on_main = ep::run_windowed_multi_with(setup, {});
  ASSERT_TRUE(on_main);
  EXPECT_EQ(on_main->kind, ep::LoopError::Kind::AlreadyBuilt);
  EXPECT_FALSE(ran);
}

// ---- XSETTINGS ----------------------------------------------------------------------------------

// One XSETTINGS property value, in the byte order the first argument names.
class SettingsBlob {
 public:
  explicit SettingsBlob(bool big_endian) : big_(big_endian) {
    bytes_ = {static_cast<uint8_t>(big_ ? MSBFirst : LSBFirst), 0, 0, 0};
    u32(7);  // serial
    u32(0);  // count, patched by each setting
  }
  SettingsBlob& integer(const std::string& name, int32_t value) {
    head(0, name);
    u32(static_cast<uint32_t>(value));
    return *this;
  }
  SettingsBlob& text(const std::string& name, const std::string& value) {
    head(1, name);
    u32(static_cast<uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    pad();
    return *this;
  }
  SettingsBlob& color(const std::string& name) {
    head(2, name);
    bytes_.insert(bytes_.end(), 8, 0xff);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      int shift = big_ ? 24 - 8 * i : 8 * i;
      bytes_.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  void pad() {
    while (bytes_.size() % 4) bytes_.push_back(0);
  }
  void head(uint8_t type, const std::string& name) {
    uint32_t count = ++count_;
    for (int i = 0; i < 4; ++i) {
      int shift = big_ ? 24 - 8 * i : 8 * i;
      bytes_[8 + i] = static_cast<uint8_t>(count >> shift);
    }
    bytes_.push_back(type);
    bytes_.push_back(0);
    auto len = static_cast<uint16_t>(name.size());
    bytes_.push_back(static_cast<uint8_t>(big_ ? len >> 8 : len & 0xff));
    bytes_.push_back(static_cast<uint8_t>(big_ ? len & 0xff : len >> 8));
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    pad();
    u32(3);  // last-change serial
  }
  bool big_;
  uint32_t count_ = 0;
  std::vector<uint8_t> bytes_;
};

TEST(XSettings, FindsIntegerAndTextSettingsAndRejectsTheRest) {
  constexpr std::string_view kName = "Net/DoubleClickTime";
  for (bool big : {false, true}) {
    auto blob = SettingsBlob(big)
                    .text("Gtk/FontName", "Sans 10")
                    .color("Net/Accent")
                    .integer("Net/DoubleClickTimeout", 1)
                    .integer(std::string(kName), 321)
                    .bytes();
    EXPECT_EQ(ep::x11::xsettings_int(blob, kName), 321) << (big ? "MSB" : "LSB");
    EXPECT_EQ(ep::x11::xsettings_int(blob, "Net/Missing"), std::nullopt);
    EXPECT_EQ(ep::x11::xsettings_int(blob, "Gtk/FontName"), std::nullopt) << "not an integer";
    EXPECT_EQ(ep::x11::xsettings_value(blob, "Gtk/FontName"), ep::x11::XSetting("Sans 10"));
    EXPECT_EQ(ep::x11::xsettings_value(blob, "Net/Accent"), std::nullopt) << "colours are not read";
    for (size_t cut = 0; cut < blob.size(); cut += 3) {
      auto part = std::span<const uint8_t>(blob).first(cut);
      auto got = ep::x11::xsettings_int(part, kName);
      EXPECT_TRUE(!got || *got == 321) << "truncated at " << cut;
      auto text = ep::x11::xsettings_value(part, "Gtk/FontName");
      EXPECT_TRUE(!text || *text == ep::x11::XSetting("Sans 10")) << "truncated at " << cut;
    }
  }
  auto bad_type = SettingsBlob(false).integer(std::string(kName), 5).bytes();
  bad_type[12] = 9;
  EXPECT_EQ(ep::x11::xsettings_int(bad_type, kName), std::nullopt);
  auto lying_count = SettingsBlob(false).integer("A", 1).bytes();
  lying_count[8] = 0xff;
  EXPECT_EQ(ep::x11::xsettings_int(lying_count, kName), std::nullopt);
}

TEST(XSettings, DoubleClickTimeComesFromTheSettingsManager) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  EXPECT_EQ(ep::double_click_time(), 500ms) << "no settings manager";

  // Under a loaded machine the new server can refuse a connection for a moment.
  Display* display = nullptr;
  for (int attempt = 0; attempt < 50 && !display; ++attempt) {
    display = XOpenDisplay(nullptr);
    if (!display) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(display, nullptr);
  Window owner = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
  auto publish = [&](int32_t ms) {
    auto blob = SettingsBlob(false).integer("Net/DoubleClickTime", ms).bytes();
    XChangeProperty(display, owner, settings, settings, 8, PropModeReplace, blob.data(),
                    static_cast<int>(blob.size()));
    XSetSelectionOwner(display, XInternAtom(display, "_XSETTINGS_S0", False), owner, CurrentTime);
    XSync(display, False);
  };
  publish(321);
  EXPECT_EQ(ep::double_click_time(), 321ms);
  publish(0);
  EXPECT_EQ(ep::double_click_time(), 500ms) << "a zero interval is no interval";
  publish(-40);
  EXPECT_EQ(ep::double_click_time(), 500ms);
  XDestroyWindow(display, owner);
  XCloseDisplay(display);
  EXPECT_EQ(ep::title_bar_double_click(), ep::TitleBarAction::Zoom);
}

}  // namespace
