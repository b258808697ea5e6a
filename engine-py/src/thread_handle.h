// The call-soon queue: the one way other Python threads reach a running app.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "engine-py/src/py.h"

namespace engine_platform {
class EventLoopWaker;
}  // namespace engine_platform

namespace engine_py {

struct CallQueue {
  std::mutex mutex;
  std::shared_ptr<engine_platform::EventLoopWaker> waker;  // only while a run is in progress
  std::deque<PyRef> queue;

  void set_waker(std::shared_ptr<engine_platform::EventLoopWaker> new_waker);
  // Runs everything queued so far on the loop thread; a callable queued meanwhile waits for
  // the next drain. Exceptions are logged.
  void drain();
};

PyRef make_loop_handle(std::shared_ptr<CallQueue> queue);

}  // namespace engine_py
