// Where the GLSL our WGSL front end emits expects its uniform blocks and combined samplers, in the
// form the GPU layer binds them.
#pragma once

#include <variant>
#include <vector>

#include "engine-core/src/wgsl/wgsl.h"
#include "engine-render/gpu/gpu.h"

namespace engine_render {

inline std::vector<std::variant<gpu::GlslUniformBlock, gpu::GlslCombinedSampler>> glsl_bindings(
    const engine_core::wgsl::GlslProgram& program) {
  std::vector<std::variant<gpu::GlslUniformBlock, gpu::GlslCombinedSampler>> bindings;
  for (auto& b : program.uniform_blocks) {
    bindings.push_back(gpu::GlslUniformBlock{b.block_name, b.group, b.binding});
  }
  for (auto& s : program.samplers) {
    bindings.push_back(
        gpu::GlslCombinedSampler{s.uniform_name, s.group, s.texture_binding, s.sampler_binding});
  }
  return bindings;
}

}  // namespace engine_render
