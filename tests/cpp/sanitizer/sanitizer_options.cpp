// What every C++ test starts with in the sanitizer build, so a test run by hand or one at a time
// by CTest checks the same way as the whole run. ASAN_OPTIONS and LSAN_OPTIONS still win. The
// runtime looks these hooks up by name, so they stay visible whatever the build hides.

// The runtime guesses where each dynamic TLS block starts, and a block that happens to sit 16
// bytes into a page is taken for an old glibc layout: the allocator's chunk header in front of it
// is read as a range, and the leak checker's tracer dies scanning it. The GL driver and the
// libraries it loads make such blocks on the threads that use them, so a run would pass or crash
// by where the heap put them. Untracked, the blocks are still scanned: they are heap chunks that
// each thread's table of TLS blocks points to, so what they hold stays reachable.
extern "C" [[gnu::visibility("default")]] const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}

extern "C" [[gnu::visibility("default")]] const char* __lsan_default_options() {
  return "suppressions=" VYR_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
