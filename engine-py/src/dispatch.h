// Completion callbacks of animations, and the one policy for exceptions raised by Python
// callbacks: log them with their traceback and carry on.
#pragma once

#include <unordered_map>
#include <vector>

#include "engine-core/src/animation.h"
#include "engine-py/src/py.h"
#include "engine-py/src/shared.h"

namespace engine_py {

struct CompletionRegistry {
  engine_core::CompletionHandle next = 0;
  std::unordered_map<engine_core::CompletionHandle, PyRef> callbacks;
};

}  // namespace engine_py

namespace engine_py {

// Installs the process's log output once, from SPDLOG_LEVEL and NO_COLOR.
void ensure_log_output();
// Logs the Python exception currently set (and clears it) as an uncaught callback exception.
void log_uncaught_exception();
// Calls the `on_complete` callables of finished animations, in order.
void run_completions(const Shared<CompletionRegistry>& registry,
                     std::vector<engine_core::CompletionHandle> handles);

}  // namespace engine_py
