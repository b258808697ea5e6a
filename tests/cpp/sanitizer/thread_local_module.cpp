// A module the leak check test loads at run time: its one thread-local lives in each thread's
// dynamic TLS block, as the GL driver's do.
thread_local void* slot;

extern "C" [[gnu::visibility("default")]] void** thread_local_slot() {
  return &slot;
}
