// Custom shader passes: before a frame's scene is built, every visible shader node gets one GPU
// pass rendering its shader into a texture of the node's size, which the scene painter then
// paints (under the node in fill mode, instead of its subtree in effect mode). Effect content,
// image inputs and other shader nodes' outputs are resolved first; a pass re-runs only when
// something it reads changed, and pipelines are compiled once per assembled text.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine-core/src/log.h"
#include "engine-core/src/shader.h"
#include "engine-core/src/tree/mod.h"
#include "engine-render/gpu/gpu.h"
#include "engine-render/src/walk.h"
#include "engine-render/vector/renderer.h"

namespace engine_render {

struct FrameRenderer;

// Shaders nest (through inputs and effect content) at most this deep.
inline constexpr std::size_t kMaxShaderDepth = 16;
// Compiled pipelines are kept up to this many before those no live shader uses are dropped.
inline constexpr std::size_t kMaxPipelines = 64;
// Texts the GPU refused are remembered up to this many, the oldest forgotten first.
inline constexpr std::size_t kMaxRefusedTexts = 256;

// What rendering an effect's content takes from the window renderer.
struct ShaderRendererParts {
  FrameRenderer& frame;
  TextRenderer& text;
  GeometryCache& geometry;
};

class ShaderPasses {
 public:
  explicit ShaderPasses(gpu::TextureFormat surface_format) : format_(surface_format) {}

  // Renders the passes of the visible shader nodes under `root` and returns the nodes whose
  // output is ready this frame.
  ReadyMap run(const engine_core::Tree& tree, NodeId root, uint32_t width, uint32_t height,
               gpu::Device& device, gpu::Queue& queue, float time, ShaderRendererParts parts);

  // A frame with nothing to redraw runs no passes; an animated shader would have been damaged,
  // so none is on screen.
  void skip_frame() {
    passes_this_frame_ = 0;
    animated_ = false;
  }
  // Whether the last run resolved an animated shader, so the window must keep drawing.
  bool animated() const { return animated_; }
  uint64_t pass_serial() const { return pass_serial_; }
  uint64_t passes_this_frame() const { return passes_this_frame_; }
  std::size_t pipeline_count() const { return pipelines_.size(); }
  std::size_t target_count() const { return targets_.size(); }

 private:
  struct Content {
    gpu::Texture texture;
    gpu::TextureView view;
    std::optional<uint64_t> fingerprint;
  };
  struct PassKey {
    uint64_t uniforms = 0;
    uint64_t source = 0;
    uint32_t time_bits = 0;
    uint64_t content = 0;
    std::shared_ptr<const engine_core::Shader> shader;  // identity: versions start alike
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint64_t> inputs;
    bool operator==(const PassKey&) const = default;
  };
  // Which uniform values a uniforms buffer holds: the shader and its two version counters.
  struct UniformStamp {
    std::shared_ptr<const engine_core::Shader> shader;
    uint64_t uniforms = 0;
    uint64_t source = 0;
    bool operator==(const UniformStamp&) const = default;
  };
  // The uniform bytes a pass must upload; none when the target's buffer already holds them.
  struct Uniforms {
    UniformStamp stamp;
    std::optional<std::vector<uint8_t>> bytes;
  };
  struct Target {
    gpu::Texture output;
    gpu::TextureView output_view;
    std::optional<Content> content;
    gpu::Buffer frame_block;
    gpu::Buffer uniforms;
    uint32_t width = 0;
    uint32_t height = 0;
    std::size_t uniform_length = 0;
    std::optional<UniformStamp> written;  // what the uniforms buffer holds
    uint64_t version = 0;
    std::optional<PassKey> key;
  };
  struct Pipeline {
    gpu::RenderPipeline pipeline;
    gpu::BindGroupLayout layout;
  };
  struct Ready {
    gpu::TextureView view;
    uint32_t width = 0;
    uint32_t height = 0;
    bool effect = false;
    uint64_t version = 0;
  };
  struct Frame;

  std::optional<Ready> ensure(Frame& frame, NodeId node);
  void prepare_target(Frame& frame, NodeId node, uint32_t width, uint32_t height,
                      std::size_t uniform_length, bool effect);
  bool render_content(Frame& frame, NodeId node, uint32_t width, uint32_t height,
                      std::size_t uniform_length, uint64_t fingerprint);
  bool reusable(NodeId node, uint32_t width, uint32_t height, std::size_t uniform_length) const;
  std::optional<Ready> run_pass(Frame& frame, NodeId node, const engine_core::Shader& shader,
                                uint32_t width, uint32_t height,
                                const std::vector<gpu::TextureView>& inputs,
                                const std::vector<uint64_t>& input_versions, uint64_t fingerprint,
                                Uniforms uniforms);
  const Pipeline* pipeline(gpu::Device& device, const engine_core::Shader& shader);
  void evict(const engine_core::Tree& tree, vector::ExternalTextures& registry);
  void prune_pipelines(const engine_core::Tree& tree);
  void warn_once(NodeId node, std::string_view message,
                 std::initializer_list<engine_core::log::Field> fields);

  std::unordered_map<NodeId, Target, engine_core::NodeIdHash> targets_;
  std::unordered_map<std::string, Pipeline> pipelines_;
  std::unordered_set<NodeId, engine_core::NodeIdHash> warned_;
  std::optional<gpu::Sampler> sampler_;
  uint64_t pass_serial_ = 0;
  uint64_t passes_this_frame_ = 0;
  gpu::TextureFormat format_;
  bool animated_ = false;
  std::unordered_set<std::string> refused_;
  std::deque<std::string> refused_order_;
};

}  // namespace engine_render
