// LoopHandle: a share of an app's call queue, usable from any thread.
#include "engine-py/src/thread_handle.h"

#include <array>
#include <new>
#include <utility>

#include "engine-platform/src/event_loop.h"
#include "engine-py/src/dispatch.h"

namespace engine_py {

namespace {

struct PyLoopHandle {
  PyObject_HEAD bool ready;
  union {
    std::shared_ptr<CallQueue> queue;
  };
};

PyLoopHandle* as_handle(PyObject* self) {
  return reinterpret_cast<PyLoopHandle*>(self);
}

PyObject* call_soon(PyObject* self, CallArgs call) {
  std::array<PyObject*, 1> a;
  parse_args("call_soon", call, {"callback"}, 1, a);
  if (!PyCallable_Check(a[0])) {
    PyObject* name = PyType_GetName(Py_TYPE(a[0]));
    if (!name) throw PyErrorSet{};
    const char* s = PyUnicode_AsUTF8(name);
    std::string text = s ? s : "";
    Py_DECREF(name);
    if (!s) throw PyErrorSet{};
    raise(PyExc_TypeError, "call_soon() needs a callable, got " + text);
  }
  CallQueue& q = *as_handle(self)->queue;
  std::shared_ptr<engine_platform::EventLoopWaker> waker;
  {
    std::lock_guard lock(q.mutex);
    q.queue.push_back(PyRef::borrow(a[0]));
    waker = q.waker;
  }
  if (waker) waker->wake();
  return none().release();
}

void handle_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyLoopHandle* h = as_handle(self);
  if (h->ready) {
    h->ready = false;
    h->queue.~shared_ptr();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

const RegisterMethods kLoopHandleTable(
    ClassId::LoopHandle,
    MethodTable{
        .methods = {method_fast("call_soon", fastcall<call_soon>,
                                "call_soon($self, callback)\n--\n\nQueues `callback` to run on "
                                "the loop thread and wakes the loop. Safe from any thread.")},
        .slots = {{Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)}},
        .name = "vyr._core.LoopHandle",
        .doc = "A way into a running app from other threads; made by App.thread_handle().",
        .basicsize = sizeof(PyLoopHandle),
        .flags = Py_TPFLAGS_DISALLOW_INSTANTIATION,
    });

}  // namespace

void CallQueue::set_waker(std::shared_ptr<engine_platform::EventLoopWaker> new_waker) {
  std::shared_ptr<engine_platform::EventLoopWaker> old;
  {
    std::lock_guard lock(mutex);
    old = std::exchange(waker, std::move(new_waker));
  }
}

void CallQueue::drain() {
  std::deque<PyRef> taken;
  {
    std::lock_guard lock(mutex);
    std::swap(taken, queue);
  }
  for (const PyRef& callable : taken) {
    PyObject* result = PyObject_CallNoArgs(callable.get());
    if (result) {
      Py_DECREF(result);
    } else {
      log_uncaught_exception();
    }
  }
  if (taken.empty()) return;
  std::shared_ptr<engine_platform::EventLoopWaker> current;
  {
    std::lock_guard lock(mutex);
    current = waker;
  }
  if (current) current->wake();
}

PyRef make_loop_handle(std::shared_ptr<CallQueue> queue) {
  PyTypeObject* type = type_object(ClassId::LoopHandle);
  PyRef obj = check(type->tp_alloc(type, 0));
  PyLoopHandle* h = as_handle(obj.get());
  new (&h->queue) std::shared_ptr<CallQueue>(std::move(queue));
  h->ready = true;
  return obj;
}

}  // namespace engine_py
