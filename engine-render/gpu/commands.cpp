// Command encoders and render passes: recording checks what WebGPU would refuse, and a queue
// submission replays the commands in GL, turning top-down pixel rectangles into GL's bottom-up
// ones where the target is a window.
#include <algorithm>

#include "engine-render/gpu/state.h"

namespace engine_render::gpu {

using namespace detail;

// Marks the encoder invalid but does not stop recording: later commands are still checked and may
// still be appended. The flag reaches the command buffer in finish().
void detail::EncoderState::fail(std::string message) {
  valid = false;
  core->report(ErrorFilter::Validation,
               (label.empty() ? std::string("command encoder") : "\"" + label + "\"") + ": " +
                   std::move(message));
}

namespace {

// Common gate of the RenderPass methods. A null or finished encoder is ignored silently, while an
// open encoder with no pass gets a validation error.
bool recording(EncoderState* encoder) {
  if (!encoder || encoder->finished) return false;
  if (!encoder->pass) {
    encoder->fail("render pass command outside a render pass");
    return false;
  }
  return true;
}

// The return after the switch is reached only by a value outside the listed factors.
GLenum gl_factor(BlendFactor factor) {
  switch (factor) {
    case BlendFactor::Zero:
      return GL_ZERO;
    case BlendFactor::One:
      return GL_ONE;
    case BlendFactor::Src:
      return GL_SRC_COLOR;
    case BlendFactor::OneMinusSrc:
      return GL_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SrcAlpha:
      return GL_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha:
      return GL_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::Dst:
      return GL_DST_COLOR;
    case BlendFactor::OneMinusDst:
      return GL_ONE_MINUS_DST_COLOR;
    case BlendFactor::DstAlpha:
      return GL_DST_ALPHA;
    case BlendFactor::OneMinusDstAlpha:
      return GL_ONE_MINUS_DST_ALPHA;
  }
  return GL_ONE;
}

GLenum gl_blend_op(BlendOperation op) {
  switch (op) {
    case BlendOperation::Add:
      return GL_FUNC_ADD;
    case BlendOperation::Subtract:
      return GL_FUNC_SUBTRACT;
    case BlendOperation::ReverseSubtract:
      return GL_FUNC_REVERSE_SUBTRACT;
    case BlendOperation::Min:
      return GL_MIN;
    case BlendOperation::Max:
      return GL_MAX;
  }
  return GL_FUNC_ADD;
}

GLenum gl_topology(PrimitiveTopology topology) {
  switch (topology) {
    case PrimitiveTopology::TriangleList:
      return GL_TRIANGLES;
    case PrimitiveTopology::TriangleStrip:
      return GL_TRIANGLE_STRIP;
    case PrimitiveTopology::LineList:
      return GL_LINES;
    case PrimitiveTopology::PointList:
      return GL_POINTS;
  }
  return GL_TRIANGLES;
}

// How one vertex format is described to GL; apply_vertex_buffers turns it into an attribute
// pointer call.
struct AttributeFormat {
  GLint components;
  GLenum type;
  // Integer data is scaled to the unit range, so a byte of 255 reads as 1.0 in the shader.
  bool normalized;
  // Selects glVertexAttribIPointer, which hands the shader integers without converting them to
  // float.
  bool integer;
};

AttributeFormat attribute_format(VertexFormat format) {
  switch (format) {
    case VertexFormat::Float32:
      return {1, GL_FLOAT, false, false};
    case VertexFormat::Float32x2:
      return {2, GL_FLOAT, false, false};
    case VertexFormat::Float32x3:
      return {3, GL_FLOAT, false, false};
    case VertexFormat::Float32x4:
      return {4, GL_FLOAT, false, false};
    case VertexFormat::Uint32:
      return {1, GL_UNSIGNED_INT, false, true};
    case VertexFormat::Unorm8x4:
      return {4, GL_UNSIGNED_BYTE, true, false};
  }
  return {4, GL_FLOAT, false, false};
}

// GL state of one pass being replayed.
struct Replay {
  // Empty outside a pass and in a pass whose attachment was refused; execute skips pass commands
  // while it is empty.
  std::shared_ptr<TextureState> target;
  std::shared_ptr<PipelineState> pipeline;
  std::map<uint32_t, std::shared_ptr<BindGroupState>> groups;
  // By slot, the buffer and the byte offset at which its vertex data starts.
  std::map<uint32_t, std::pair<std::shared_ptr<BufferState>, uint64_t>> vertex_buffers;
  std::shared_ptr<BufferState> index_buffer;
  IndexFormat index_format = IndexFormat::Uint16;
  // In bytes, not in indices; the draw adds the first index on top of it.
  uint64_t index_offset = 0;
};

// A top-down rectangle as GL's y for the target.
GLint gl_y(const TextureState& target, double y, double height) {
  // In a window 600 high, a rectangle at y 10 with height 100 starts at GL row 490. Other textures
  // keep their rows top-down, so y passes through.
  double flipped = target.surface ? target.size.height - y - height : y;
  // Converting a double that does not fit GLint is undefined behaviour, so the value is first held
  // within a range that fits.
  return static_cast<GLint>(std::clamp(flipped, -1e9, 1e9));
}

// Connects the pipeline's uniform slots and texture units to the resources in the current bind
// groups. It runs for each draw, since groups may be set before or after the pipeline.
void apply_bindings(Replay& replay) {
  auto& pipeline = *replay.pipeline;
  // Finds a resource by group and binding, or gives null when either is absent. The pointer leads
  // into the bind group's own map, so nothing is copied.
  auto resource =
      [&](uint32_t group,
          uint32_t binding) -> const std::variant<BufferBinding, TextureView, Sampler>* {
    auto found = replay.groups.find(group);
    if (found == replay.groups.end()) return nullptr;
    auto entry = found->second->resources.find(binding);
    return entry == found->second->resources.end() ? nullptr : &entry->second;
  };
  for (auto& uniform : pipeline.uniforms) {
    auto* bound = resource(uniform.group, uniform.binding);
    if (!bound) continue;
    // std::get throws when the entry holds another kind of resource, so the pipeline's bindings
    // and the group's contents must agree.
    auto& buffer = std::get<BufferBinding>(*bound);
    // Without an explicit size the range runs to the end of the buffer: 256 bytes with offset 64
    // binds 192.
    uint64_t size = buffer.size.value_or(buffer.buffer.size() - buffer.offset);
    glBindBufferRange(GL_UNIFORM_BUFFER, uniform.slot, buffer.buffer.state()->name,
                      static_cast<GLintptr>(buffer.offset), static_cast<GLsizeiptr>(size));
  }
  for (auto& sampler : pipeline.samplers) {
    auto* texture = resource(sampler.group, sampler.texture_binding);
    auto* filter = resource(sampler.group, sampler.sampler_binding);
    // glBindTexture acts on the active unit, so the unit is chosen first; glBindSampler takes the
    // unit as an argument. A missing resource binds 0, which clears what an earlier draw left
    // there.
    glActiveTexture(GL_TEXTURE0 + sampler.unit);
    glBindTexture(GL_TEXTURE_2D, texture ? std::get<TextureView>(*texture).state()->name : 0);
    glBindSampler(sampler.unit, filter ? std::get<Sampler>(*filter).state()->name : 0);
  }
  glActiveTexture(GL_TEXTURE0);
}

// Points the pipeline's vertex array at the buffers of the pass. The offset depends on
// first_instance, so the attributes are set again for each draw.
void apply_vertex_buffers(Replay& replay, uint32_t first_instance) {
  auto& pipeline = *replay.pipeline;
  // Must come first: the attribute pointers, divisors and element buffer set below are stored in
  // the bound vertex array.
  glBindVertexArray(pipeline.vao);
  for (uint32_t slot = 0; slot < pipeline.buffers.size(); ++slot) {
    auto& layout = pipeline.buffers[slot];
    // Indexing the map would insert a null buffer for an unset slot. draw_ready prevents that by
    // requiring each of the pipeline's slots at recording time.
    auto& [buffer, offset] = replay.vertex_buffers[slot];
    glBindBuffer(GL_ARRAY_BUFFER, buffer->name);
    // GL 3.3 has no base instance: start instance-rate attributes at the first instance.
    uint64_t base = offset;
    // With a stride of 16 and first_instance 3, the attribute starts 48 bytes later.
    if (layout.step_mode == VertexStepMode::Instance) base += first_instance * layout.array_stride;
    for (auto& attribute : layout.attributes) {
      auto format = attribute_format(attribute.format);
      // With a buffer bound to GL_ARRAY_BUFFER, GL reads this pointer argument as a byte offset
      // into it.
      auto pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(base + attribute.offset));
      auto stride = static_cast<GLsizei>(layout.array_stride);
      glEnableVertexAttribArray(attribute.shader_location);
      if (format.integer) {
        glVertexAttribIPointer(attribute.shader_location, format.components, format.type, stride,
                               pointer);
      } else {
        glVertexAttribPointer(attribute.shader_location, format.components, format.type,
                              format.normalized ? GL_TRUE : GL_FALSE, stride, pointer);
      }
      // Divisor 1 advances the attribute once per instance and 0 once per vertex. Both cases are
      // written out because the vertex array keeps its previous value.
      glVertexAttribDivisor(attribute.shader_location,
                            layout.step_mode == VertexStepMode::Instance ? 1 : 0);
    }
  }
  // The element buffer binding belongs to the vertex array, so binding it before glBindVertexArray
  // would attach it to the wrong one.
  if (replay.index_buffer) glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, replay.index_buffer->name);
}

// Sets the program and fixed-function state as soon as the pipeline command is replayed. Bindings
// and vertex buffers wait for the draw.
void apply_pipeline(Replay& replay) {
  auto& pipeline = *replay.pipeline;
  glUseProgram(pipeline.program);
  // A negative location means the program has no such uniform. The sign differs between windows
  // and textures to match gl_y, which turns rows over only for a window.
  if (pipeline.flip_location >= 0) {
    glUniform1f(pipeline.flip_location, replay.target->surface ? 1.0f : -1.0f);
  }
  if (pipeline.blend) {
    glEnable(GL_BLEND);
    glBlendFuncSeparate(
        gl_factor(pipeline.blend->color.src_factor), gl_factor(pipeline.blend->color.dst_factor),
        gl_factor(pipeline.blend->alpha.src_factor), gl_factor(pipeline.blend->alpha.dst_factor));
    glBlendEquationSeparate(gl_blend_op(pipeline.blend->color.operation),
                            gl_blend_op(pipeline.blend->alpha.operation));
  } else {
    // Blending is global GL state, so a pipeline without it must switch off what the previous one
    // enabled.
    glDisable(GL_BLEND);
  }
  glColorMask(
      has(pipeline.write_mask, ColorWrites::Red), has(pipeline.write_mask, ColorWrites::Green),
      has(pipeline.write_mask, ColorWrites::Blue), has(pipeline.write_mask, ColorWrites::Alpha));
}

// Copies by blitting between framebuffers. Both rectangles have the same size, so no scaling takes
// place.
void copy_texture(DeviceCore& core, const CmdCopy& copy) {
  auto& source = *copy.source;
  auto& destination = *copy.destination;
  auto sx = static_cast<GLint>(copy.source_origin.x);
  auto sy = gl_y(source, copy.source_origin.y, copy.size.height);
  auto dx = static_cast<GLint>(copy.destination_origin.x);
  auto dy = gl_y(destination, copy.destination_origin.y, copy.size.height);
  auto w = static_cast<GLint>(copy.size.width);
  auto h = static_cast<GLint>(copy.size.height);
  // GL clips a blit with the scissor test, so it has to be off for the whole region to arrive.
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // Making a framebuffer binds it to both targets, so both exist before either is bound.
  GLuint read = source.framebuffer();
  GLuint draw = destination.framebuffer();
  glBindFramebuffer(GL_READ_FRAMEBUFFER, read);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw);
  // A copy between a top-down texture and a bottom-up window turns the rows over.
  if (source.surface == destination.surface) {
    glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
  } else {
    // Swapping the destination's y edges mirrors the rows: with dy 0 and h 4, the source's lowest
    // row lands in destination row 3.
    glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy + h, dx + w, dy, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
  }
  core.check_gl("copy_texture_to_texture");
}

}  // namespace

// ---- recording --------------------------------------------------------------------------------

RenderPass CommandEncoder::begin_render_pass(const RenderPassDescriptor& descriptor) {
  auto* encoder = state_.get();
  // The returned pass has no encoder, so calls on it do nothing and report nothing.
  if (!encoder || encoder->finished) return RenderPass(nullptr);
  if (encoder->pass) {
    // The pass already open is left as it was and can go on recording.
    encoder->fail("a render pass is already open");
    return RenderPass(nullptr);
  }
  PassRecording pass;
  if (descriptor.color_attachments.size() != 1) {
    encoder->fail("render pass \"" + descriptor.label + "\": exactly one colour attachment");
  } else {
    auto& attachment = descriptor.color_attachments[0];
    if (!attachment.view.valid()) {
      encoder->fail("render pass \"" + descriptor.label + "\": invalid attachment");
    } else if (!has(attachment.view.state()->usage, TextureUsage::RenderAttachment)) {
      encoder->fail("render pass \"" + descriptor.label + "\": \"" +
                    attachment.view.state()->label + "\" lacks the render-attachment usage");
    } else {
      pass.target = attachment.view.state();
      // Counted when the pass is recorded, not when it is submitted.
      ++pass.target->writes;
      encoder->commands.push_back(CmdBeginPass{pass.target, attachment.load});
    }
  }
  // The pass opens even when its attachment was refused, with an empty target. Its later calls are
  // then still checked, instead of each one reporting a command outside a pass.
  encoder->pass = std::move(pass);
  return RenderPass(encoder);
}

// Checks usage, format and bounds while recording; whether the textures still exist is checked
// again at replay.
void CommandEncoder::copy_texture_to_texture(const TexelCopyTexture& source,
                                             const TexelCopyTexture& destination, Extent2d size) {
  auto* encoder = state_.get();
  if (!encoder || encoder->finished) return;
  if (encoder->pass) return encoder->fail("copy inside a render pass");
  if (!source.texture.valid() || !destination.texture.valid()) {
    return encoder->fail("copy with an invalid texture");
  }
  auto& from = *source.texture.state();
  auto& to = *destination.texture.state();
  if (!has(from.usage, TextureUsage::CopySrc)) {
    return encoder->fail("copy from \"" + from.label + "\", which lacks copy-source");
  }
  if (!has(to.usage, TextureUsage::CopyDst)) {
    return encoder->fail("copy into \"" + to.label + "\", which lacks copy-destination");
  }
  if (from.format != to.format) return encoder->fail("copy between different formats");
  if (&from == &to) return encoder->fail("copy within one texture");
  // The sums are made in 64 bits because 32-bit ones could wrap: origin 4294967295 plus width 2
  // would give 1 and pass the test.
  if (uint64_t{source.origin.x} + size.width > from.size.width ||
      uint64_t{source.origin.y} + size.height > from.size.height ||
      uint64_t{destination.origin.x} + size.width > to.size.width ||
      uint64_t{destination.origin.y} + size.height > to.size.height) {
    return encoder->fail("copy region outside a texture");
  }
  // An empty copy records nothing, but it comes after the checks, so a wrong usage or format is
  // still reported.
  if (size.width == 0 || size.height == 0) return;
  ++to.writes;
  encoder->commands.push_back(CmdCopy{source.texture.state(), source.origin,
                                      destination.texture.state(), destination.origin, size});
}

// Moves the recorded commands into a buffer and closes the encoder. A buffer object is returned on
// each path, even when finishing fails.
CommandBuffer CommandEncoder::finish() {
  auto buffer = std::make_shared<CommandBufferState>();
  auto* encoder = state_.get();
  if (!encoder) return CommandBuffer(buffer);
  buffer->core = encoder->core;
  if (encoder->finished) {
    encoder->fail("finished twice");
    // This second buffer carries no commands. The first one took its own copy of the valid flag
    // and is not affected by the error.
    return CommandBuffer(buffer);
  }
  // Must run before the valid flag is copied below, or the buffer would miss this error.
  if (encoder->pass) encoder->fail("finished with a render pass still open");
  encoder->finished = true;
  buffer->commands = std::move(encoder->commands);
  buffer->valid = encoder->valid;
  return CommandBuffer(buffer);
}

void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
  if (!recording(encoder_)) return;
  if (!pipeline.valid()) return encoder_->fail("set_pipeline with an invalid pipeline");
  auto& target = encoder_->pass->target;
  // With no target the attachment was already refused and reported, so there is no format to
  // compare.
  if (target && pipeline.state()->target_format != target->format) {
    return encoder_->fail("pipeline \"" + pipeline.state()->label +
                          "\" targets another format than the attachment");
  }
  // Stored twice for two readers: the pass keeps what draw_ready checks, and the command list
  // keeps what replay applies.
  encoder_->pass->pipeline = pipeline.state();
  encoder_->commands.push_back(CmdSetPipeline{pipeline.state()});
}

// The layout is not compared here but in draw_ready, so groups can be set before the pipeline that
// uses them.
void RenderPass::set_bind_group(uint32_t index, const BindGroup& group) {
  if (!recording(encoder_)) return;
  if (!group.valid()) return encoder_->fail("set_bind_group with an invalid bind group");
  encoder_->pass->groups[index] = group.state();
  encoder_->commands.push_back(CmdSetBindGroup{index, group.state()});
}

void RenderPass::set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset) {
  if (!recording(encoder_)) return;
  // An offset equal to the buffer size is accepted, although it leaves no bytes to read.
  if (!buffer.valid() || !has(buffer.usage(), BufferUsage::Vertex) || offset > buffer.size()) {
    return encoder_->fail("set_vertex_buffer needs a vertex buffer and an offset inside it");
  }
  encoder_->pass->vertex_buffers[slot] = buffer.state();
  encoder_->commands.push_back(CmdSetVertexBuffer{slot, buffer.state(), offset});
}

void RenderPass::set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset) {
  if (!recording(encoder_)) return;
  if (!buffer.valid() || !has(buffer.usage(), BufferUsage::Index) || offset > buffer.size()) {
    return encoder_->fail("set_index_buffer needs an index buffer and an offset inside it");
  }
  // Recording needs only the fact that an index buffer was set; buffer, format and offset travel
  // in the command.
  encoder_->pass->has_index_buffer = true;
  encoder_->commands.push_back(CmdSetIndexBuffer{buffer.state(), format, offset});
}

void RenderPass::set_viewport(float x, float y, float width, float height) {
  if (!recording(encoder_)) return;
  // Written as a negation so that NaN, which fails each comparison, is refused too.
  if (!(width >= 0 && height >= 0)) return encoder_->fail("set_viewport with a negative size");
  encoder_->commands.push_back(CmdViewport{x, y, width, height});
}

void RenderPass::set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (!recording(encoder_)) return;
  auto& target = encoder_->pass->target;
  // Added in 64 bits to avoid wrapping. On a target 800 wide, x 700 with width 100 passes and
  // width 101 fails.
  if (target &&
      (uint64_t{x} + width > target->size.width || uint64_t{y} + height > target->size.height)) {
    return encoder_->fail("set_scissor_rect outside the attachment");
  }
  encoder_->commands.push_back(CmdScissor{x, y, width, height});
}

namespace {

// Checks that the pass holds what the pipeline needs, so replay can use it without asking again.
// Call it only after recording() succeeded, since it dereferences the open pass.
bool draw_ready(EncoderState* encoder, bool indexed) {
  auto& pass = *encoder->pass;
  if (!pass.pipeline) {
    encoder->fail("draw without a pipeline");
    return false;
  }
  // Group numbers are the positions in the layout list, so they run from 0 without gaps. Extra
  // groups set in the pass do not matter here.
  for (uint32_t group = 0; group < pass.pipeline->layouts.size(); ++group) {
    auto found = pass.groups.find(group);
    if (found == pass.groups.end() || found->second->layout != pass.pipeline->layouts[group]) {
      encoder->fail("draw without a matching bind group " + std::to_string(group));
      return false;
    }
  }
  for (uint32_t slot = 0; slot < pass.pipeline->buffers.size(); ++slot) {
    if (!pass.vertex_buffers.contains(slot)) {
      encoder->fail("draw without vertex buffer " + std::to_string(slot));
      return false;
    }
  }
  if (indexed && !pass.has_index_buffer) {
    encoder->fail("draw_indexed without an index buffer");
    return false;
  }
  return true;
}

}  // namespace

void RenderPass::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                      uint32_t first_instance) {
  // The order matters: recording() establishes that a pass is open before draw_ready reads it.
  // Zero counts are still recorded, and replay skips them.
  if (!recording(encoder_) || !draw_ready(encoder_, false)) return;
  encoder_->commands.push_back(
      CmdDraw{vertex_count, instance_count, first_vertex, first_instance, false, 0});
}

// Shares CmdDraw with draw(): count and first then mean indices instead of vertices, and the flag
// picks the GL call.
void RenderPass::draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                              int32_t base_vertex, uint32_t first_instance) {
  if (!recording(encoder_) || !draw_ready(encoder_, true)) return;
  encoder_->commands.push_back(
      CmdDraw{index_count, instance_count, first_index, first_instance, true, base_vertex});
}

void RenderPass::end() {
  if (!encoder_ || encoder_->finished) return;
  if (!encoder_->pass) return encoder_->fail("end with no render pass open");
  // A begin command was recorded only if there was a target, so the end follows the same test to
  // keep them paired.
  if (encoder_->pass->target) encoder_->commands.push_back(CmdEndPass{});
  encoder_->pass.reset();
  // Lets go of the encoder, so later calls through this object are ignored.
  encoder_ = nullptr;
}

// ---- replay -----------------------------------------------------------------------------------

void detail::execute(DeviceCore& core, const std::vector<Command>& commands) {
  // Carries the state of the current pass from one command to the next; an empty target means pass
  // commands are skipped.
  Replay replay;
  for (auto& command : commands) {
    if (auto* begin = std::get_if<CmdBeginPass>(&command)) {
      // Starts from nothing, so no pipeline, group or buffer carries over from an earlier pass.
      replay = Replay{};
      replay.target = begin->target;
      if (!replay.target->usable()) {
        core.report(ErrorFilter::Validation, "submit: a pass's attachment was destroyed");
        // With the target cleared, the commands of this pass are skipped, while later passes and
        // copies still run.
        replay.target.reset();
        continue;
      }
      glBindFramebuffer(GL_FRAMEBUFFER, replay.target->framebuffer());
      // A pass starts with the full target as viewport and no scissor, whatever the previous pass
      // had set.
      glViewport(0, 0, static_cast<GLsizei>(replay.target->size.width),
                 static_cast<GLsizei>(replay.target->size.height));
      glDisable(GL_SCISSOR_TEST);
      if (auto* clear = std::get_if<LoadClear>(&begin->load)) {
        // glClear obeys the colour mask, so a mask left by an earlier pipeline would keep some
        // channels from clearing. Setting a pipeline puts its own mask in place before a draw.
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glClearColor(static_cast<float>(clear->color.r), static_cast<float>(clear->color.g),
                     static_cast<float>(clear->color.b), static_cast<float>(clear->color.a));
        glClear(GL_COLOR_BUFFER_BIT);
      }
      continue;
    }
    if (auto* copy = std::get_if<CmdCopy>(&command)) {
      // Usability is tested again because a texture can be destroyed between recording and
      // submission. Only this copy is dropped.
      if (!copy->source->usable() || !copy->destination->usable()) {
        core.report(ErrorFilter::Validation, "submit: a copied texture was destroyed");
        continue;
      }
      copy_texture(core, *copy);
      continue;
    }
    if (!replay.target) continue;  // inside a pass whose attachment was refused
    // Begin and copy commands were handled above with continue, so they need no branch here.
    std::visit(
        [&](auto& cmd) {
          using T = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<T, CmdEndPass>) {
            glDisable(GL_SCISSOR_TEST);
            replay = Replay{};
          } else if constexpr (std::is_same_v<T, CmdSetPipeline>) {
            replay.pipeline = cmd.pipeline;
            apply_pipeline(replay);
          } else if constexpr (std::is_same_v<T, CmdSetBindGroup>) {
            // Groups and buffers are only remembered here; the GL calls come at the next draw,
            // when the pipeline is known.
            replay.groups[cmd.index] = cmd.group;
          } else if constexpr (std::is_same_v<T, CmdSetVertexBuffer>) {
            replay.vertex_buffers[cmd.slot] = {cmd.buffer, cmd.offset};
          } else if constexpr (std::is_same_v<T, CmdSetIndexBuffer>) {
            replay.index_buffer = cmd.buffer;
            replay.index_format = cmd.format;
            replay.index_offset = cmd.offset;
          } else if constexpr (std::is_same_v<T, CmdViewport>) {
            // Fractions are cut off by the casts, so a width of 99.8 becomes 99.
            glViewport(static_cast<GLint>(cmd.x), gl_y(*replay.target, cmd.y, cmd.height),
                       static_cast<GLsizei>(cmd.width), static_cast<GLsizei>(cmd.height));
          } else if constexpr (std::is_same_v<T, CmdScissor>) {
            glEnable(GL_SCISSOR_TEST);
            glScissor(static_cast<GLint>(cmd.x), gl_y(*replay.target, cmd.y, cmd.height),
                      static_cast<GLsizei>(cmd.width), static_cast<GLsizei>(cmd.height));
          } else if constexpr (std::is_same_v<T, CmdDraw>) {
            // This return leaves the lambda, not execute, so just this draw is skipped.
            if (cmd.count == 0 || cmd.instances == 0) return;
            // Looks through all groups set in the pass, including any the pipeline does not use;
            // one destroyed texture drops the draw.
            for (auto& [index, group] : replay.groups) {
              for (auto& [binding, resource] : group->resources) {
                if (auto* view = std::get_if<TextureView>(&resource); view && !view->valid()) {
                  core.report(ErrorFilter::Validation, "submit: a bound texture was destroyed");
                  return;
                }
              }
            }
            apply_bindings(replay);
            // Leaves the pipeline's vertex array bound, which the draw calls below read from.
            apply_vertex_buffers(replay, cmd.first_instance);
            GLenum mode = gl_topology(replay.pipeline->topology);
            auto count = static_cast<GLsizei>(cmd.count);
            auto instances = static_cast<GLsizei>(cmd.instances);
            if (cmd.indexed) {
              bool wide = replay.index_format == IndexFormat::Uint32;
              // Byte position of the first index: offset 100 and first index 10 give 120 with
              // 16-bit indices and 140 with 32-bit ones.
              uint64_t offset = replay.index_offset + uint64_t{cmd.first} * (wide ? 4 : 2);
              glDrawElementsInstancedBaseVertex(
                  mode, count, wide ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT,
                  reinterpret_cast<const void*>(static_cast<uintptr_t>(offset)), instances,
                  cmd.base_vertex);
            } else {
              // first_instance is not passed on, because apply_vertex_buffers has already moved
              // the instance-rate attributes.
              glDrawArraysInstanced(mode, static_cast<GLint>(cmd.first), count, instances);
            }
          }
        },
        command);
  }
  // With no vertex array bound, a later element buffer binding cannot alter the last pipeline's
  // array.
  glBindVertexArray(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace engine_render::gpu
