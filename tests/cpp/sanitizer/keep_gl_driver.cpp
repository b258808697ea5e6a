// Keeps Mesa's driver loaded for the whole test process in the sanitizer build. Closing the last
// window's X display unloads it, and with it the globals that hold what it allocated once for the
// process (the CPU's cache layout on some processors, for one): the leak checker then reports those
// blocks as leaked by a module that is gone, which no suppression can name. Loaded from the start
// and never unloaded, they stay reachable, and the leak checker keeps watching everything else.
#include <dlfcn.h>

namespace {

[[maybe_unused]] const bool kept = dlopen(VYR_GL_DRIVER, RTLD_LAZY | RTLD_NODELETE) != nullptr;

}  // namespace
