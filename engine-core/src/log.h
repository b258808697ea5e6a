// The logging facade every engine writes through: leveled events with a target (the module path,
// such as "engine_py::app"), a message and fields. Nothing is written until an output is
// installed; events before that are dropped.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  std::string value;
};

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// A span encloses the events of its thread while it lives; they print it with its fields.
class Span {
 public:
  Span(Level level, std::string_view name, std::initializer_list<Field> fields = {});
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

 private:
  bool entered_ = false;
};

// Installs the process's output on standard error, filtered by `filter` (directives "level" or
// "target=level", comma-separated; a target covers the targets below it; no valid directive
// means ERROR only). Returns false, changing nothing, when an output is already installed.
bool install(std::string_view filter, bool color);

}  // namespace engine_core::log
