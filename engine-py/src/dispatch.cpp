// Callback errors, the log output and animation completions.
#include "engine-py/src/dispatch.h"

#include <cstdlib>

#include "engine-core/src/log.h"
#include "engine-platform/src/lib.h"

namespace engine_py {

void ensure_log_output() {
  const char* filter = std::getenv("SPDLOG_LEVEL");
  const char* no_color = std::getenv("NO_COLOR");
  engine_core::log::install(filter ? filter : "", !(no_color && *no_color));
}

namespace {

// "Type: str(exc)", or the name alone with a placeholder when str() fails.
std::string one_line(PyObject* exc) {
  std::string name = "<unknown>";
  if (PyObject* qual = PyType_GetQualName(Py_TYPE(exc))) {
    if (const char* s = PyUnicode_AsUTF8(qual)) name = s;
    Py_DECREF(qual);
  }
  PyErr_Clear();
  PyObject* text = PyObject_Str(exc);
  const char* s = text ? PyUnicode_AsUTF8(text) : nullptr;
  std::string out = name + ": " + (s ? s : "<exception str() failed>");
  Py_XDECREF(text);
  PyErr_Clear();
  return out;
}

// CPython's own rendering of the traceback frames, or nothing when it can't be had.
std::string formatted_traceback(PyObject* tb) {
  if (!tb || tb == Py_None) return {};
  std::string out;
  PyObject* module = PyImport_ImportModule("traceback");
  PyObject* lines = module ? PyObject_CallMethod(module, "format_tb", "O", tb) : nullptr;
  if (lines && PyList_Check(lines)) {
    out = "Traceback (most recent call last):\n";
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
      const char* s = PyUnicode_AsUTF8(PyList_GET_ITEM(lines, i));
      if (!s) {
        out.clear();
        break;
      }
      out += s;
    }
  }
  Py_XDECREF(lines);
  Py_XDECREF(module);
  PyErr_Clear();
  return out;
}

}  // namespace

void log_uncaught_exception() {
  PyObject* exc = fetch_exception().release();
  if (!exc) return;
  ensure_log_output();
  PyObject* tb = PyException_GetTraceback(exc);
  std::string text = formatted_traceback(tb) + one_line(exc);
  Py_XDECREF(tb);
  Py_DECREF(exc);
  engine_core::log::emit(engine_core::log::Level::Error, "engine_py::dispatch",
                         "uncaught exception in a Python callback", {{"traceback", text}});
}

namespace {

constexpr std::string_view kTarget = "engine_py::dispatch";

// The calling thread's clipboard, opened on first use; a failed open is retried next time.
engine_platform::Clipboard* clipboard() {
  thread_local std::optional<engine_platform::Clipboard> cell;
  if (!cell) {
    auto opened = engine_platform::Clipboard::open();
    if (auto* err = std::get_if<engine_platform::PlatformError>(&opened)) {
      engine_core::log::emit(engine_core::log::Level::Warn, kTarget,
                             "no OS clipboard service reachable", {{"error", err->message}});
      return nullptr;
    }
    cell.emplace(std::get<engine_platform::Clipboard>(std::move(opened)));
  }
  return &*cell;
}

}  // namespace

std::optional<std::string> read_clipboard() {
  engine_platform::Clipboard* c = clipboard();
  if (!c) return std::nullopt;
  auto result = c->read();
  if (auto* err = std::get_if<engine_platform::PlatformError>(&result)) {
    engine_core::log::emit(engine_core::log::Level::Warn, kTarget,
                           "failed to read the OS clipboard", {{"error", err->message}});
    return std::nullopt;
  }
  return std::get<std::optional<std::string>>(std::move(result));
}

bool write_clipboard(std::string_view text) {
  engine_platform::Clipboard* c = clipboard();
  if (!c) return false;
  if (auto err = c->write(text)) {
    engine_core::log::emit(engine_core::log::Level::Warn, kTarget,
                           "failed to write to the OS clipboard", {{"error", err->message}});
    return false;
  }
  return true;
}

void run_completions(const Shared<CompletionRegistry>& registry,
                     std::vector<engine_core::CompletionHandle> handles) {
  for (engine_core::CompletionHandle handle : handles) {
    PyRef callable;
    {
      auto reg = registry->borrow_mut();
      auto it = reg->callbacks.find(handle);
      if (it == reg->callbacks.end()) continue;
      callable = std::move(it->second);
      reg->callbacks.erase(it);
    }
    PyObject* result = PyObject_CallNoArgs(callable.get());
    if (result) {
      Py_DECREF(result);
    } else {
      log_uncaught_exception();
    }
  }
}

}  // namespace engine_py
