// The prelude the shader model wraps around an app's `shade` function, rebuilt here so the front
// end's tests see the same assembled text the engine compiles.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace wgsl_test {

struct Uniform {
  std::string name;
  std::string type;  // "f32", "vec2<f32>", ...
};

inline std::string sampling_function(const std::string& name, const std::string& texture,
                                     const std::string& sampler) {
  return "fn " + name + "(uv: vec2<f32>) -> vec4<f32> {\n    let c = textureSampleLevel(" +
         texture + ", " + sampler +
         ", uv, 0.0);\n    if (c.a <= 0.0) {\n        return vec4<f32>(0.0);\n    }\n"
         "    return vec4<f32>(c.rgb / c.a, c.a);\n}\n";
}

// The assembled text and the number of lines before the app's source.
inline std::pair<std::string, int> assemble(const std::string& source,
                                            const std::vector<Uniform>& uniforms = {},
                                            bool effect = false,
                                            const std::vector<std::string>& inputs = {}) {
  std::string s = "// ---- vyr's generated prelude: the app's source follows ----\n";
  s += "struct Pixel {\n    uv: vec2<f32>,\n    px: vec2<f32>,\n}\n";
  s += "struct Frame {\n    size: vec2<f32>,\n    time: f32,\n    pad: f32,\n}\n";
  s += "struct Uniforms {\n";
  for (auto& u : uniforms) s += "    " + u.name + ": " + u.type + ",\n";
  if (uniforms.empty()) s += "    unused: vec4<f32>,\n";
  s += "}\n";
  s += "@group(0) @binding(0) var<uniform> frame: Frame;\n";
  s += "@group(0) @binding(1) var<uniform> u: Uniforms;\n";
  if (effect) {
    s += "@group(0) @binding(2) var content_texture: texture_2d<f32>;\n";
    s += "@group(0) @binding(3) var content_sampler: sampler;\n";
    s += sampling_function("content", "content_texture", "content_sampler");
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string n = "input_" + std::to_string(i);
    s += "@group(0) @binding(" + std::to_string(4 + 2 * i) + ") var " + n +
         "_texture: texture_2d<f32>;\n";
    s += "@group(0) @binding(" + std::to_string(5 + 2 * i) + ") var " + n + "_sampler: sampler;\n";
    s += sampling_function("input_" + inputs[i], n + "_texture", n + "_sampler");
  }
  s += "struct VertexOutput {\n    @builtin(position) position: vec4<f32>,\n"
       "    @location(0) uv: vec2<f32>,\n}\n";
  s += "@vertex\nfn vyr_vertex(@builtin(vertex_index) index: u32) -> VertexOutput {\n"
       "    var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), "
       "vec2<f32>(-1.0, 3.0));\n"
       "    let p = corners[index];\n"
       "    var out: VertexOutput;\n"
       "    out.position = vec4<f32>(p, 0.0, 1.0);\n"
       "    out.uv = vec2<f32>(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);\n"
       "    return out;\n}\n";
  s += "@fragment\nfn vyr_fragment(in: VertexOutput) -> @location(0) vec4<f32> {\n"
       "    let c = shade(Pixel(in.uv, in.uv * frame.size));\n"
       "    return vec4<f32>(c.rgb * c.a, c.a);\n}\n";
  s += "// ---- the app's source ----\n";
  int lines = 0;
  for (char c : s) lines += c == '\n';
  return {s + source, lines};
}

// Wraps a test shader as its "// vyr-test:" lines ask: "// vyr-test: effect",
// "// vyr-test: uniforms a:f32 b:vec3<f32>", "// vyr-test: inputs glow".
inline std::string wrap(const std::string& source) {
  bool effect = false;
  std::vector<Uniform> uniforms;
  std::vector<std::string> inputs;
  std::istringstream lines(source);
  std::string line;
  const std::string tag = "// vyr-test:";
  while (std::getline(lines, line)) {
    if (line.rfind(tag, 0) != 0) continue;
    std::istringstream words(line.substr(tag.size()));
    std::string kind, word;
    words >> kind;
    while (words >> word) {
      if (kind == "uniforms") {
        auto colon = word.find(':');
        uniforms.push_back({word.substr(0, colon), word.substr(colon + 1)});
      } else if (kind == "inputs") {
        inputs.push_back(word);
      }
    }
    if (kind == "effect") effect = true;
  }
  return assemble(source, uniforms, effect, inputs).first;
}

}  // namespace wgsl_test
