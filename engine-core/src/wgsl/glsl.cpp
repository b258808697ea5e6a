// GLSL 3.30 core for a checked module's vertex and fragment entry points.
#include "engine-core/src/wgsl/ast.h"

namespace engine_core::wgsl {

std::variant<GlslProgram, Error> emit_glsl(const Module&, std::string_view, std::string_view) {
  return Error{"the GLSL emitter is not built yet", {}, std::nullopt};
}

}  // namespace engine_core::wgsl
