// Placeholder until the phases land: every source parses to an empty module.
#include "engine-core/src/wgsl/wgsl.h"

namespace engine_core::wgsl {

struct Module {
  std::string source;
};

Location locate(std::string_view source, std::uint32_t offset) {
  Location at;
  for (std::uint32_t i = 0; i < offset && i < source.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(source[i]);
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++at.column;
    }
  }
  return at;
}

std::variant<ModulePtr, Error> parse(std::string_view source) {
  auto module = std::make_shared<Module>();
  module->source = std::string(source);
  return ModulePtr(std::move(module));
}
std::optional<Error> validate(const Module&) {
  return std::nullopt;
}
std::vector<EntryPoint> entry_points(const Module&) {
  return {};
}
std::optional<FunctionInfo> find_function(const Module&, std::string_view) {
  return std::nullopt;
}
std::variant<GlslProgram, Error> emit_glsl(const Module&, std::string_view, std::string_view) {
  return Error{"the GLSL emitter is not built yet", {}, std::nullopt};
}

}  // namespace engine_core::wgsl
