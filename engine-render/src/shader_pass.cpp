// Shader passes in the order a frame needs them: stale targets evicted, the visible shader nodes
// collected in paint order, each resolved after its inputs (and, in effect mode, after the scene
// of its own subtree has been rendered as its content), and every pass of the frame recorded
// into one encoder submitted ahead of the frame's own commands.
#include "engine-render/src/shader_pass.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

#include "engine-core/src/log.h"
#include "engine-core/src/wgsl/wgsl.h"
#include "engine-render/src/glsl_bindings.h"
#include "engine-render/src/image_cache.h"
#include "engine-render/src/window_renderer.h"

namespace engine_render {

namespace {

constexpr std::string_view kLogTarget = "engine_render::shader_pass";
// Size of the buffer at binding 0; the layout in `pipeline` and the buffer in `prepare_target`
// both use it and have to agree.
constexpr uint64_t kFrameBlockSize = 16;

using engine_core::Node;
using engine_core::Shader;
using engine_core::Tree;

using PathSet = std::unordered_set<NodeId, engine_core::NodeIdHash>;

// The tree's shader nodes and all their ancestors: the walk looking for shader nodes goes down
// only these, leaving every subtree without a shader unvisited.
PathSet shader_paths(const Tree& tree) {
  PathSet paths;
  for (NodeId id : tree.shader_nodes()) {
    // The climb stops at the first node already in the set, because the ancestors of that one were
    // added when it was. Shared ancestors are therefore walked once, however many shader nodes lie
    // below them.
    for (std::optional<NodeId> at = id; at && paths.insert(*at).second;) {
      at = tree.get(*at)->parent;
    }
  }
  return paths;
}

// Lists the shader nodes the walk reaches, in paint order, leaving one node out.
class Collect : public Visitor {
 public:
  // Holds `paths` by reference, so the set has to outlive the visitor.
  Collect(const PathSet& paths, std::optional<NodeId> skip) : paths_(paths), skip_(skip) {}
  bool enter(const WalkContext& context) override {
    if (!paths_.contains(context.id)) return false;
    // The skipped node is still entered, so shader nodes below it are found; only the node itself
    // is left out of the list.
    if (context.node.shader && context.id != skip_) found.push_back(context.id);
    return true;
  }
  void leave(const WalkContext&) override {}

  std::vector<NodeId> found;

 private:
  const PathSet& paths_;
  std::optional<NodeId> skip_;
};

uint32_t ceil_side(double v) {
  if (!(v > 0)) return 0;
  return static_cast<uint32_t>(std::min(std::ceil(v), 4294967295.0));
}

// The pipeline's text as the GL layer takes it: the emitted GLSL and its bindings.
std::variant<engine_core::wgsl::GlslProgram, std::string> to_glsl(const std::string& text) {
  namespace wgsl = engine_core::wgsl;
  // Parsing, validation and GLSL emission each stop the chain on failure. The caller gets either
  // the program or the message of the first step that failed.
  auto parsed = wgsl::parse(text);
  if (auto* error = std::get_if<wgsl::Error>(&parsed)) return error->message;
  const wgsl::Module& module = *std::get<wgsl::ModulePtr>(parsed);
  if (auto error = wgsl::validate(module)) return error->message;
  auto program = wgsl::emit_glsl(module, "vyr_vertex", "vyr_fragment");
  if (auto* error = std::get_if<wgsl::Error>(&program)) return error->message;
  return std::get<wgsl::GlslProgram>(std::move(program));
}

}  // namespace

// The state of one `run`. `stack` holds the nodes being resolved now, to find cycles and limit
// depth, while `memo` holds the nodes already finished, failures included. It refers to locals of
// `run` and must not outlive it.
struct ShaderPasses::Frame {
  const Tree& tree;
  const PathSet& paths;
  gpu::Device& device;
  gpu::Queue& queue;
  float time;
  ImageInputs images;
  vector::ExternalTextures& registry;
  ShaderRendererParts parts;
  std::vector<NodeId> stack;
  std::unordered_map<NodeId, std::optional<Ready>, engine_core::NodeIdHash> memo;
  // Opened by the first pass that needs it and closed by `submit`, so a frame whose outputs are
  // all reused records nothing.
  std::optional<gpu::CommandEncoder> encoder;

  void submit() {
    if (!encoder) return;
    queue.submit(encoder->finish());
    // With the encoder gone, the next pass opens a new one; one `run` may submit several times
    // when effects are involved.
    encoder.reset();
  }
};

ReadyMap ShaderPasses::run(const Tree& tree, NodeId root, uint32_t width, uint32_t height,
                           gpu::Device& device, gpu::Queue& queue, float time,
                           ShaderRendererParts parts) {
  passes_this_frame_ = 0;
  animated_ = false;
  vector::ExternalTextures& registry = parts.frame.images.external();
  // Comes before the early return, so a tree that has just lost its last shader still gives up its
  // targets and registry entries.
  evict(tree, registry);
  if (!tree.has_shaders()) return {};
  // Runs before any node is resolved, so no pipeline pointer handed out during this frame can be
  // invalidated by the pruning.
  prune_pipelines(tree);

  const PathSet paths = shader_paths(tree);
  Collect collect(paths, std::nullopt);
  visit(tree, root, engine_core::Affine::identity(), {0, 0, double(width), double(height)},
        std::nullopt, 0, 1.0, collect);
  Frame frame{tree,     paths, device, queue, time, parts.frame.images.inputs(),
              registry, parts, {},     {},    {}};
  ReadyMap ready;
  for (NodeId id : collect.found) {
    // Inputs need no place in the collected list: `ensure` resolves them on demand. Nodes without
    // an output are left out of the map.
    if (auto r = ensure(frame, id)) ready[id] = {r->width, r->height, r->effect};
  }
  // Sends the passes recorded since the last effect content was rendered; without it those outputs
  // would never be drawn.
  frame.submit();
  return ready;
}

void ShaderPasses::evict(const Tree& tree, vector::ExternalTextures& registry) {
  auto gone = [&](NodeId id) {
    const Node* node = tree.get(id);
    return !node || !node->shader;
  };
  for (auto it = targets_.begin(); it != targets_.end();) {
    if (gone(it->first)) {
      // The registry entry goes with the target, or the vector renderer would still find the view
      // of a dropped output.
      registry.erase(shader_output_key(it->first));
      it = targets_.erase(it);
    } else {
      ++it;
    }
  }
  // A node that loses its shader and gets one again later may warn anew.
  std::erase_if(warned_, gone);
}

// Programs that keep making new shader texts would otherwise grow the cache without end.
void ShaderPasses::prune_pipelines(const Tree& tree) {
  if (pipelines_.size() <= kMaxPipelines) return;
  std::unordered_set<std::string> live;
  // Pipelines are keyed by the full assembled text, so texts still used by the tree are kept even
  // when they alone exceed the limit.
  for (NodeId id : tree.shader_nodes()) live.insert(*tree.get(id)->shader->assembled());
  std::erase_if(pipelines_, [&](const auto& entry) { return !live.contains(entry.first); });
}

// The message is not part of the key: after one warning a node stays silent about other problems
// too, until `ensure` or `evict` clears its entry.
void ShaderPasses::warn_once(NodeId node, std::string_view message,
                             std::initializer_list<engine_core::log::Field> fields) {
  if (!warned_.insert(node).second) return;
  engine_core::log::emit(engine_core::log::Level::Warn, kLogTarget, message, fields);
}

// Resolves one node to its output, at most once a frame: checks the size, resolves the inputs
// recursively, readies the target (with its content in effect mode) and lets `run_pass` draw or
// reuse the output. An empty result means the node paints without its shader.
std::optional<ShaderPasses::Ready> ShaderPasses::ensure(Frame& f, NodeId id) {
  if (auto found = f.memo.find(id); found != f.memo.end()) return found->second;
  // A node reading itself through its inputs, or nesting past the limit, has no output.
  if (std::find(f.stack.begin(), f.stack.end(), id) != f.stack.end()) return std::nullopt;
  // This refusal isn't put in the memo for the node itself, so a shorter path to it may still
  // resolve it in the same frame.
  if (f.stack.size() >= kMaxShaderDepth) return std::nullopt;
  f.stack.push_back(id);
  // A lambda, so that each early return inside it still reaches the pop of the stack and the memo
  // entry below.
  auto resolve = [&]() -> std::optional<Ready> {
    const Node* node = f.tree.get(id);
    if (!node || !node->shader) return std::nullopt;
    std::shared_ptr<Shader> shader = node->shader;  // the node may be read again below
    if (shader->animated()) animated_ = true;
    auto layout = f.tree.layout(id);
    uint32_t width = ceil_side(layout.size.width), height = ceil_side(layout.size.height);
    // An empty node is skipped without a warning, unlike an oversize one.
    if (width == 0 || height == 0) return std::nullopt;
    if (width > kMaxImageSide || height > kMaxImageSide) {
      warn_once(id,
                "a shader node is larger than the GPU's textures can be; painted without its "
                "shader",
                {{"width", std::to_string(width)},
                 {"height", std::to_string(height)},
                 {"max", std::to_string(kMaxImageSide)}});
      return std::nullopt;
    }
    std::vector<gpu::TextureView> views;
    std::vector<uint64_t> versions;
    for (const engine_core::ShaderInput& input : shader->inputs()) {
      std::optional<std::pair<gpu::TextureView, uint64_t>> got;
      if (const Node* in = f.tree.get(input.node)) {
        // An image input comes from the texture cache with its pixel identity as version. For
        // other nodes the recursion gives a shader's output with the serial of its last pass. An
        // input node that is gone leaves `got` empty.
        if (kind_is<engine_core::ImageState>(in->kind)) {
          got = f.images.get(input.node);
        } else if (auto ready = ensure(f, input.node)) {
          got = {{ready->view, ready->version}};
        }
      }
      if (!got) {
        warn_once(id,
                  "a shader's input has no texture (not an image, or a shader that can't be "
                  "drawn); painted without the shader",
                  {{"input", input.name}});
        return std::nullopt;
      }
      views.push_back(got->first);
      versions.push_back(got->second);
    }
    // Size and inputs are in order at this point, so if either goes wrong later it is reported
    // again.
    warned_.erase(id);
    // Uniforms are packed only when their values changed since the target's buffer got them.
    // The versions are read first, so bytes newer than them are packed again next frame.
    const Shader::Versions stamp_versions = shader->versions();
    Uniforms uniforms{{shader, stamp_versions.uniforms, stamp_versions.source}, std::nullopt};
    std::size_t length = 0;
    // A matching stamp means the target's buffer already holds these values, so its known length
    // is used and nothing is packed. Otherwise the bytes are packed here, since the length decides
    // whether the target can be kept.
    if (auto t = targets_.find(id); t != targets_.end() && t->second.written == uniforms.stamp) {
      length = t->second.uniform_length;
    } else {
      uniforms.bytes = shader->uniform_bytes();
      // The buffer has at least 16 bytes, the same floor the layout in `pipeline` uses; 4 bytes of
      // uniforms still get a 16-byte buffer.
      length = std::max<std::size_t>(uniforms.bytes->size(), 16);
    }
    uint64_t fingerprint = 0;
    if (shader->effect()) {
      // Stands for what the subtree looks like at this time. While it and the target's shape hold,
      // the content texture is reused instead of being rendered again.
      fingerprint = effect_content_fingerprint(f.tree, id, f.time);
      auto target = targets_.find(id);
      bool current =
          reusable(id, width, height, length) && target->second.content->fingerprint == fingerprint;
      if (!current && !render_content(f, id, width, height, length, fingerprint)) {
        return std::nullopt;
      }
    } else {
      // Passing false also replaces a target that still has a content texture from when the shader
      // was an effect.
      prepare_target(f, id, width, height, length, false);
    }
    return run_pass(f, id, *shader, width, height, views, versions, fingerprint,
                    std::move(uniforms));
  };
  std::optional<Ready> result = resolve();
  f.stack.pop_back();
  // Failures are remembered too, so several nodes reading the same broken input don't each try it
  // again.
  f.memo[id] = result;
  return result;
}

bool ShaderPasses::reusable(NodeId node, uint32_t width, uint32_t height,
                            std::size_t uniform_length) const {
  auto found = targets_.find(node);
  if (found == targets_.end()) return false;
  const Target& t = found->second;
  return t.width == width && t.height == height && t.uniform_length == uniform_length &&
         t.content.has_value();
}

// Keeps the node's target when size, uniform length and mode all match, and otherwise replaces it
// whole. A new target has neither a pass key nor a uniform stamp, which makes `run_pass` upload
// the uniforms and draw.
void ShaderPasses::prepare_target(Frame& f, NodeId node, uint32_t width, uint32_t height,
                                  std::size_t uniform_length, bool effect) {
  if (auto found = targets_.find(node); found != targets_.end()) {
    const Target& t = found->second;
    if (t.width == width && t.height == height && t.uniform_length == uniform_length &&
        t.content.has_value() == effect) {
      return;
    }
  }
  using U = gpu::TextureUsage;
  Target t;
  t.output = f.device.create_texture({"vyr shader node texture",
                                      {width, height},
                                      gpu::TextureFormat::Rgba8Unorm,
                                      U::TextureBinding | U::RenderAttachment});
  t.output_view = t.output.create_view();
  if (effect) {
    Content content;
    content.texture = f.device.create_texture({"vyr effect content texture",
                                               {width, height},
                                               format_,
                                               U::TextureBinding | U::RenderAttachment});
    content.view = content.texture.create_view();
    t.content = std::move(content);
  }
  using B = gpu::BufferUsage;
  t.frame_block =
      f.device.create_buffer({"vyr shader frame", kFrameBlockSize, B::Uniform | B::CopyDst});
  t.uniforms =
      f.device.create_buffer({"vyr shader uniforms", uniform_length, B::Uniform | B::CopyDst});
  t.width = width;
  t.height = height;
  t.uniform_length = uniform_length;
  // Replaces the view of an earlier target, so that the scene samples the new texture.
  f.registry[shader_output_key(node)] = t.output_view;
  targets_[node] = std::move(t);
}

bool ShaderPasses::render_content(Frame& f, NodeId id, uint32_t width, uint32_t height,
                                  std::size_t uniform_length, uint64_t fingerprint) {
  const Node* node = f.tree.get(id);
  if (!node) return false;
  // Shaders inside the subtree are painted into the content, so they are made ready first.
  const engine_core::Rect box{0, 0, double(width), double(height)};
  // Leaves out the node itself, which is the one being resolved; only the shaders below it are
  // wanted.
  Collect nested(f.paths, id);
  descend(f.tree,
          {id, *node, engine_core::Affine::identity(), double(width), double(height), box, box, 1.0,
           std::nullopt, 0},
          nested);
  // The results are not checked: a nested shader that can't be drawn is just missing from `ready`
  // and doesn't stop the content from being rendered.
  for (NodeId inner : nested.found) ensure(f, inner);
  prepare_target(f, id, width, height, uniform_length, true);
  // Outputs recorded so far must be complete before the content samples them.
  f.submit();

  // Built from the memo, so it also holds outputs resolved outside this subtree. The node itself
  // isn't in it, since its entry is written only when `ensure` finishes.
  ReadyMap ready;
  for (const auto& [n, r] : f.memo) {
    if (r) ready[n] = {r->width, r->height, r->effect};
  }
  // `ensure` has already refused sides above kMaxImageSide, so the limit here only keeps the
  // narrowing to 16 bits exact.
  auto side = [](uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 65535)); };
  vector::Scene scene = build_scene(f.tree, id, side(width), side(height), nullptr, ready, id,
                                    f.parts.frame.fonts, f.parts.text, f.parts.geometry);
  Target& target = targets_.at(id);
  gpu::CommandEncoder encoder = f.device.create_command_encoder("vyr effect content");
  auto failure = f.parts.frame.render_into(scene, f.device, f.queue, encoder, side(width),
                                           side(height), target.content->view, nullptr);
  // On failure the encoder is dropped without being submitted and the stored fingerprint stays as
  // it was, so this content is not taken for current.
  if (failure) {
    warn_once(id, "an effect's content could not be rendered; painted without its shader",
              {{"error", *failure}});
    return false;
  }
  // Submitted at once, ahead of the node's own pass, which samples this texture and is recorded
  // into the frame's encoder afterwards.
  f.queue.submit(encoder.finish());
  target.content->fingerprint = fingerprint;
  return true;
}

// Gives the pipeline for the shader's assembled text, building it on first use; nodes with the
// same text share one. The pointer leads into `pipelines_` and is null when the text was refused.
const ShaderPasses::Pipeline* ShaderPasses::pipeline(gpu::Device& device, const Shader& shader) {
  std::shared_ptr<const std::string> text = shader.assembled();
  if (auto found = pipelines_.find(*text); found != pipelines_.end()) return &found->second;
  // A remembered refusal is neither compiled nor logged again, which would otherwise happen each
  // frame.
  if (refused_.contains(*text)) return nullptr;

  using gpu::ShaderStage;
  // The binding numbers and kinds here have to match the entries `run_pass` puts into its bind
  // group.
  std::vector<gpu::BindGroupLayoutEntry> entries = {
      {0, ShaderStage::Fragment, gpu::BufferBindingType{kFrameBlockSize}},
      {1, ShaderStage::Fragment,
       gpu::BufferBindingType{std::max<uint64_t>(shader.uniform_bytes().size(), 16)}}};
  // Bindings 2 and 3 stay unused without an effect, so the inputs have the same numbers in both
  // modes.
  if (shader.effect()) {
    entries.push_back({2, ShaderStage::Fragment, gpu::TextureBindingType{}});
    entries.push_back({3, ShaderStage::Fragment, gpu::SamplerBindingType{}});
  }
  for (uint32_t i = 0; i < shader.inputs().size(); ++i) {
    // Each input takes a texture and a sampler binding: input 0 gets 4 and 5, input 2 gets 8 and
    // 9.
    entries.push_back({4 + 2 * i, ShaderStage::Fragment, gpu::TextureBindingType{}});
    entries.push_back({5 + 2 * i, ShaderStage::Fragment, gpu::SamplerBindingType{}});
  }

  std::optional<std::string> refusal;
  Pipeline built;
  auto glsl = to_glsl(*text);
  if (auto* message = std::get_if<std::string>(&glsl)) {
    refusal = *message;
  } else {
    auto& program = std::get<engine_core::wgsl::GlslProgram>(glsl);
    // The scope gathers validation errors from the module, the layout and the pipeline together.
    // It must be popped on each path, so nothing between here and the pop may return.
    device.push_error_scope(gpu::ErrorFilter::Validation);
    auto module =
        device.create_shader_module({"vyr shader",
                                     {{"vyr_vertex", ShaderStage::Vertex, program.vertex},
                                      {"vyr_fragment", ShaderStage::Fragment, program.fragment}},
                                     glsl_bindings(program)});
    built.layout = device.create_bind_group_layout({"vyr shader bind group layout", entries});
    gpu::RenderPipelineDescriptor descriptor;
    descriptor.label = "vyr fill shader pipeline";
    descriptor.bind_group_layouts = {built.layout};
    descriptor.vertex = {module, "vyr_vertex", {}};
    descriptor.fragment =
        gpu::FragmentState{module, "vyr_fragment", {{gpu::TextureFormat::Rgba8Unorm}}};
    built.pipeline = device.create_render_pipeline(descriptor);
    if (auto error = device.pop_error_scope()) {
      // An invalid pipeline without a validation error is put down to a lost device; it is refused
      // like the others and never reaches the cache.
      refusal = error->message;
    } else if (!built.pipeline.valid()) {
      refusal = "the device is lost";
    }
  }
  if (refusal) {
    engine_core::log::emit(engine_core::log::Level::Warn, kLogTarget,
                           "a shader was refused by the GPU; its nodes paint without it",
                           {{"error", *refusal}});
    // Drops the oldest refusal when the list is full. A text forgotten this way is compiled, and
    // if need be logged, again the next time it is asked for.
    if (refused_order_.size() >= kMaxRefusedTexts) {
      refused_.erase(refused_order_.front());
      refused_order_.pop_front();
    }
    refused_.insert(*text);
    // The set answers lookups and the queue remembers the age, so both have to change together.
    refused_order_.push_back(*text);
    return nullptr;
  }
  return &pipelines_.emplace(*text, std::move(built)).first->second;
}

// Draws the node's output unless the stored key shows it is current. The memo in `ensure` allows
// at most one pass per node a frame, so the target's own buffers are not overwritten for a second
// pass.
std::optional<ShaderPasses::Ready> ShaderPasses::run_pass(
    Frame& f, NodeId id, const Shader& shader, uint32_t width, uint32_t height,
    const std::vector<gpu::TextureView>& inputs, const std::vector<uint64_t>& input_versions,
    uint64_t fingerprint, Uniforms uniforms) {
  // Made once and shared by the effect content and all inputs of each pass.
  if (!sampler_) {
    sampler_ = f.device.create_sampler(
        {"vyr shader input sampler", gpu::AddressMode::ClampToEdge, gpu::AddressMode::ClampToEdge,
         gpu::AddressMode::ClampToEdge, gpu::FilterMode::Linear, gpu::FilterMode::Linear,
         gpu::FilterMode::Nearest, 0.0f, 32.0f, 1});
  }
  // Relies on `ensure` having prepared the target; `at` throws if there is none.
  Target& t = targets_.at(id);
  // A shader that isn't animated gets time 0, so the advancing clock doesn't change its key and
  // its output can be reused.
  const float time = shader.animated() ? f.time : 0.0f;
  // Holds what the output depends on. Time is compared by its bits, and the input versions make
  // the pass run again when an input's pixels changed even though this node did not.
  PassKey key{uniforms.stamp.uniforms,
              uniforms.stamp.source,
              std::bit_cast<uint32_t>(time),
              fingerprint,
              uniforms.stamp.shader,
              width,
              height,
              input_versions};
  // A stored key means this text once made a pipeline, so an unchanged pass needs no lookup.
  if (t.key && *t.key == key)
    return Ready{t.output_view, width, height, shader.effect(), t.version};
  const Pipeline* p = pipeline(f.device, shader);
  if (!p) return std::nullopt;

  auto block = engine_core::shader::frame_block(float(width), float(height), time);
  f.queue.write_buffer(t.frame_block, 0, std::as_bytes(std::span(block)));
  // An animated pass keeps its uniforms; a target made anew this frame has none yet.
  if (t.written != uniforms.stamp) {
    // The bytes are missing when `ensure` found the stamp current but the target was then
    // replaced, for instance after a resize; they are packed here instead.
    std::vector<uint8_t> bytes =
        uniforms.bytes ? std::move(*uniforms.bytes) : shader.uniform_bytes();
    // Fills up to the buffer's size with zeros, so 4 bytes of uniforms become 16.
    bytes.resize(t.uniform_length, 0);
    f.queue.write_buffer(t.uniforms, 0, std::as_bytes(std::span(bytes)));
    t.written = uniforms.stamp;
  }
  std::vector<gpu::BindGroupEntry> entries = {{0, gpu::BufferBinding{t.frame_block}},
                                              {1, gpu::BufferBinding{t.uniforms}}};
  if (shader.effect()) {
    // Present because effect mode goes through `render_content` or `reusable`, both of which leave
    // a target with content.
    entries.push_back({2, t.content->view});
    entries.push_back({3, *sampler_});
  }
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    entries.push_back({4 + 2 * i, inputs[i]});
    entries.push_back({5 + 2 * i, *sampler_});
  }
  auto group = f.device.create_bind_group({"vyr shader bind group", p->layout, entries});
  // Checked for each pass, since rendering an effect's content may have submitted the previous
  // encoder.
  if (!f.encoder) f.encoder = f.device.create_command_encoder("vyr shader passes");
  auto pass =
      f.encoder->begin_render_pass({"vyr shader", {{t.output_view, gpu::LoadClear{{0, 0, 0, 0}}}}});
  pass.set_pipeline(p->pipeline);
  pass.set_bind_group(0, group);
  // One triangle without vertex buffers, so the vertex stage has to produce the three positions by
  // itself.
  pass.draw(3, 1);
  pass.end();
  // Each drawn pass gets a new serial. Shaders reading this output have it in their key and
  // therefore run again; a reused output keeps its old version and leaves them alone.
  t.version = ++pass_serial_;
  ++passes_this_frame_;
  // Stored only once the pass is recorded, so a refused pipeline above doesn't leave a key for a
  // picture that was never drawn.
  t.key = std::move(key);
  return Ready{t.output_view, width, height, shader.effect(), t.version};
}

}  // namespace engine_render
