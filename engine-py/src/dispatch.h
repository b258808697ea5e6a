// Completion callbacks of animations, and the one policy for exceptions raised by Python
// callbacks: log them with their traceback and carry on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine-core/src/animation.h"
#include "engine-core/src/input.h"
#include "engine-core/src/tree/mod.h"
#include "engine-py/src/py.h"
#include "engine-py/src/shared.h"

namespace engine_py {

struct CompletionRegistry {
  engine_core::CompletionHandle next = 0;
  std::unordered_map<engine_core::CompletionHandle, PyRef> callbacks;
};

}  // namespace engine_py

namespace engine_py {

// The loop thread's current keyboard modifiers.
engine_core::Modifiers& modifiers();
// Whether the latest input that decides it came from the keyboard (true at first).
bool& keyboard_modality();

// Installs the process's log output once, from SPDLOG_LEVEL and NO_COLOR.
void ensure_log_output();
// Logs the Python exception currently set (and clears it) as an uncaught callback exception.
void log_uncaught_exception();
// The system clipboard's text through the calling thread's handle, always valid UTF-8 (what
// another program put there that is not reads as U+FFFD); nothing when it holds no text or
// can't be reached (failures are logged). Both clipboard calls wait on the X server and other
// programs with the interpreter lock released; the caller holds it.
std::optional<std::string> read_clipboard();
// Puts the whole text on the clipboard, NUL bytes included; false when it can't be reached or
// refuses (logged).
bool write_clipboard(std::string_view text);

struct WindowHandles;

// The one road of every input event of a window: terminal input, modality, target choice, the
// tree's dispatch, routing to listeners, window chrome, dismissals, outcomes, clipboard
// shortcuts, key scrolling and scroll events.
engine_core::DispatchOutcome process_input(const WindowHandles& handles, engine_core::NodeId root,
                                           const engine_core::InputEvent& event);
// `old_text` is what a text change's `change` event reports as the old value.
void run_dispatch_outcome(const WindowHandles& handles, const engine_core::DispatchOutcome& outcome,
                          const engine_core::InputEvent* event,
                          std::optional<std::string> old_text = std::nullopt);
void deliver_change(const WindowHandles& handles, engine_core::NodeId node,
                    std::optional<std::string> old_text);

// Calls the `on_complete` callables of finished animations, in order.
void run_completions(const Shared<CompletionRegistry>& registry,
                     std::vector<engine_core::CompletionHandle> handles);
// Drops the callables of animations whose nodes were freed before they finished.
void release_abandoned_completions(const Shared<engine_core::Tree>& tree,
                                   const Shared<CompletionRegistry>& registry);

}  // namespace engine_py
