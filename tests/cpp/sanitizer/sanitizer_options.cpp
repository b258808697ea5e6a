// What every C++ test starts with in the sanitizer build, so a test run by hand or one at a time
// by CTest checks the same way as the whole run. ASAN_OPTIONS and LSAN_OPTIONS still win. The
// runtime looks these hooks up by name, so they stay visible whatever the build hides.

// The runtime guesses where each dynamic TLS block starts, and a block that happens to sit 16
// bytes into a page is taken for an old glibc layout: the allocator's chunk header in front of it
// is read as a range, and the leak checker's tracer dies scanning it. Mesa's software driver and
// LLVM make such blocks on every thread, so that run would pass or crash by where the heap put
// them. Untracked, the blocks are still found: they are heap chunks reached from each thread's
// vector of TLS blocks, so what they point to stays reachable.
extern "C" [[gnu::visibility("default")]] const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}

extern "C" [[gnu::visibility("default")]] const char* __lsan_default_options() {
  return "suppressions=" VYR_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
