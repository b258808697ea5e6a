// The leak checker of the sanitizer build: it still reports a block vyr's code loses, and it gets
// through the end of a process whose threads hold thread-locals of a module loaded at run time,
// as the GL driver's threads do, wherever the heap put them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

TEST(LeakCheck, ReportsABlockNothingPointsTo) {
  // Allocated on a thread that then ends, and kept only scrambled, so no stack, register or
  // word in memory still points to it.
  constexpr std::uintptr_t kScramble = 0x5a5a5a5a5a5a5a5a;
  std::uintptr_t scrambled = 0;
  std::thread([&] { scrambled = reinterpret_cast<std::uintptr_t>(new int[8]) ^ kScramble; }).join();
  EXPECT_NE(__lsan_do_recoverable_leak_check(), 0);
  delete[] reinterpret_cast<int*>(scrambled ^ kScramble);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}

// Decided by the process's exit: the leak check then must end cleanly and report nothing.
TEST(LeakCheck, ThreadLocalsOfALoadedModuleAreScannedSafelyAtExit) {
  // The sanitizer runtime takes a dynamic TLS block 16 bytes into a page for an old glibc layout
  // and would scan a made-up range. Threads are started until one's block lands there; that one
  // parks until exit holding a block only its thread-local points to.
  void* module = dlopen(VYR_TEST_THREAD_LOCAL_MODULE, RTLD_NOW);
  ASSERT_NE(module, nullptr) << dlerror();
  auto slot = reinterpret_cast<void** (*)()>(dlsym(module, "thread_local_slot"));
  ASSERT_NE(slot, nullptr);
  static std::atomic<int> verdict;  // 0 pending, 1 elsewhere, 2 parked
  for (int tries = 0; tries < 5000; ++tries) {
    verdict = 0;
    std::thread thread([slot] {
      void** mine = slot();
      if (reinterpret_cast<std::uintptr_t>(mine) % 4096 != 16) {
        verdict = 1;
        return;
      }
      *mine = new int[8];
      verdict = 2;
      for (;;) pause();
    });
    while (verdict == 0) std::this_thread::yield();
    if (verdict == 2) {
      thread.detach();
      return;
    }
    thread.join();
  }
  FAIL() << "no thread's TLS block landed 16 bytes into a page";
}

}  // namespace
