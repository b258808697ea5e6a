// The platform layer: windows, the event loop and the clipboard over the windowing system.
#include "engine-platform/src/lib.h"
