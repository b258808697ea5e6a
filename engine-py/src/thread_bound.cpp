// Thread identities and the process-wide orphan list of values dropped on foreign threads.
#include "engine-py/src/thread_bound.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace engine_py {

namespace {

struct Orphans {
  std::mutex mutex;
  std::vector<std::pair<ThreadId, Orphan>> list;
};

Orphans& orphans() {
  // Never destroyed: foreign threads may still append while the process exits.
  static auto* o = new Orphans();
  return *o;
}

std::atomic<bool> orphans_pending{false};

}  // namespace

ThreadId current_thread_id() noexcept {
  static std::atomic<ThreadId> next{1};
  // Zero until first asked: a constant start needs no per-call initialisation check.
  thread_local ThreadId id = 0;
  if (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void wrong_thread(const char* type_path) {
  throw InternalError{std::string(type_path) +
                      " belongs to the thread that created it -- reach it from another thread "
                      "through App.thread_handle().call_soon(...)"};
}

void push_orphan(ThreadId owner, Orphan orphan) {
  {
    std::lock_guard lock(orphans().mutex);
    orphans().list.emplace_back(owner, std::move(orphan));
  }
  orphans_pending.store(true, std::memory_order_seq_cst);
}

void reclaim_orphans() {
  if (!orphans_pending.load(std::memory_order_acquire)) return;
  ThreadId me = current_thread_id();
  std::vector<std::pair<ThreadId, Orphan>> mine;
  {
    std::lock_guard lock(orphans().mutex);
    std::vector<std::pair<ThreadId, Orphan>> others;
    for (auto& entry : orphans().list) {
      (entry.first == me ? mine : others).push_back(std::move(entry));
    }
    orphans().list = std::move(others);
    orphans_pending.store(!orphans().list.empty(), std::memory_order_seq_cst);
  }
  // Destroyed outside the lock, oldest first: destructors may drop more handles or run Python.
  for (auto& entry : mine) {
    Orphan doomed = std::move(entry.second);
  }
}

}  // namespace engine_py
