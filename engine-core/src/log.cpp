// Log output over spdlog: one line per event on standard error, with the enclosing spans.
#include "engine-core/src/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace engine_core::log {

namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct Output {
  std::shared_ptr<spdlog::logger> logger;
  std::vector<Directive> directives;  // most specific first
};

// Set once and never freed: other threads may log while the process exits.
std::atomic<Output*> output{nullptr};

std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<Directive> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  while (!filter.empty()) {
    std::size_t comma = filter.find(',');
    std::string_view item = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) out.push_back({"", *level});
    } else {
      std::string_view target = trim(item.substr(0, eq));
      auto level = parse_level(trim(item.substr(eq + 1)));
      if (!target.empty() && level) out.push_back({std::string(target), *level});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  return out;
}

bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::err;
}

struct SpanFrame {
  std::string text;
};

std::vector<SpanFrame>& spans() {
  thread_local std::vector<SpanFrame> s;
  return s;
}

std::string with_fields(std::string text, std::initializer_list<Field> fields, char open,
                        char close) {
  if (fields.size() == 0) return text;
  text += open;
  bool first = true;
  for (const Field& f : fields) {
    if (!first) text += ' ';
    first = false;
    text += f.name;
    text += '=';
    text += f.value;
  }
  text += close;
  return text;
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  Output* out = output.load(std::memory_order_acquire);
  if (!out) return false;
  for (const Directive& d : out->directives) {
    if (covers(d.target, target)) return level <= d.level;
  }
  return level == Level::Error;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line;
  for (const SpanFrame& s : spans()) line += s.text + ": ";
  line += target;
  line += ": ";
  line += message;
  for (const Field& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  output.load(std::memory_order_acquire)->logger->log(spdlog_level(level), line);
}

Span::Span(Level level, std::string_view name, std::initializer_list<Field> fields) {
  Output* out = output.load(std::memory_order_acquire);
  if (!out) return;
  (void)level;
  spans().push_back({with_fields(std::string(name), fields, '{', '}')});
  entered_ = true;
}

Span::~Span() {
  if (entered_ && !spans().empty()) spans().pop_back();
}

bool install(std::string_view filter, bool color) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (output.load(std::memory_order_acquire)) return false;
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (color) {
    auto colored = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    colored->set_color_mode(spdlog::color_mode::always);
    sink = colored;
  } else {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  auto logger = std::make_shared<spdlog::logger>("vyr", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  output.store(new Output{std::move(logger), parse_filter(filter)}, std::memory_order_release);
  return true;
}

}  // namespace engine_core::log
