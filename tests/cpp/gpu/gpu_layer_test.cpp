// The GPU layer on EGL's surfaceless platform: clears, uploads, copies and draws read back with
// the top row first; errors land in the right scope; loss and work-done callbacks fire.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "engine-render/gpu/gpu.h"
#include "tests/cpp/gpu/headless.h"

namespace gpu = engine_render::gpu;

namespace {

struct Headless : gpu_test::HeadlessDevice {
  gpu::Texture texture(uint32_t w, uint32_t h,
                       gpu::TextureFormat format = gpu::TextureFormat::Rgba8Unorm) {
    using U = gpu::TextureUsage;
    return device.create_texture(
        {"vyr test texture",
         {w, h},
         format,
         U::CopySrc | U::CopyDst | U::TextureBinding |
             (format == gpu::TextureFormat::R8Unorm ? U::None : U::RenderAttachment)});
  }

  std::vector<uint8_t> read(const gpu::Texture& t) {
    return queue.read_texture({t, {0, 0}}, {t.width(), t.height()})
        .value_or(std::vector<uint8_t>{});
  }

  void upload(const gpu::Texture& t, const std::vector<uint8_t>& pixels) {
    queue.write_texture({t, {0, 0}}, std::as_bytes(std::span(pixels)),
                        {0, t.width() * gpu::bytes_per_texel(t.format()), t.height()},
                        {t.width(), t.height()});
  }

  void clear(const gpu::Texture& t, gpu::Color color) {
    auto encoder = device.create_command_encoder("vyr test clear");
    auto pass = encoder.begin_render_pass({"vyr test", {{t.create_view(), gpu::LoadClear{color}}}});
    pass.end();
    queue.submit(encoder.finish());
  }
};

std::array<uint8_t, 4> pixel(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t x,
                             uint32_t y) {
  size_t i = (size_t{y} * width + x) * 4;
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

using Px = std::array<uint8_t, 4>;

// Blending rounds halves either way; one step of slack.
void expect_near(Px actual, Px expected) {
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(actual[c], expected[c], 1) << "channel " << c;
}

TEST(GpuLayer, OnePixelClearReadsBack) {
  Headless gpu;
  auto target = gpu.texture(1, 1);
  gpu.clear(target, {1.0, 0.5, 0.25, 1.0});
  EXPECT_EQ(gpu.read(target), (std::vector<uint8_t>{255, 128, 64, 255}));
  EXPECT_TRUE(gpu.uncaptured.empty());
}

TEST(GpuLayer, UploadsAndCopiesKeepTheTopRowFirst) {
  Headless gpu;
  // Rows top to bottom: red, green, blue; a copy of the lower two rows lands at the top.
  std::vector<uint8_t> rows = {255, 0,   0, 255, 255, 0, 0,   255, 0, 255, 0,   255,
                               0,   255, 0, 255, 0,   0, 255, 255, 0, 0,   255, 255};
  auto source = gpu.texture(2, 3);
  gpu.upload(source, rows);
  EXPECT_EQ(gpu.read(source), rows);

  auto destination = gpu.texture(2, 3);
  gpu.clear(destination, {0, 0, 0, 0});
  auto encoder = gpu.device.create_command_encoder();
  encoder.copy_texture_to_texture({source, {0, 1}}, {destination, {0, 0}}, {2, 2});
  gpu.queue.submit(encoder.finish());
  auto copied = gpu.read(destination);
  EXPECT_EQ(pixel(copied, 2, 1, 0), (Px{0, 255, 0, 255}));
  EXPECT_EQ(pixel(copied, 2, 0, 1), (Px{0, 0, 255, 255}));
  EXPECT_EQ(pixel(copied, 2, 0, 2), (Px{0, 0, 0, 0}));

  // BGRA keeps its bytes in memory order both ways; R8 keeps one byte a texel.
  auto bgra = gpu.texture(1, 1, gpu::TextureFormat::Bgra8Unorm);
  gpu.upload(bgra, {10, 20, 30, 40});
  EXPECT_EQ(gpu.read(bgra), (std::vector<uint8_t>{10, 20, 30, 40}));
  auto mask = gpu.texture(3, 2, gpu::TextureFormat::R8Unorm);
  gpu.upload(mask, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(gpu.read(mask), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(gpu.uncaptured.empty());
}

constexpr const char* kVertex = R"(#version 330 core
layout(location = 0) in vec2 position;
out vec2 uv;
void main() {
  uv = vec2(position.x * 0.5 + 0.5, 0.5 - position.y * 0.5);
  gl_Position = vec4(position, 0.0, 1.0);
}
)";

constexpr const char* kFragment = R"(#version 330 core
in vec2 uv;
uniform Tint { vec4 tint; };
uniform sampler2D image;
out vec4 color;
void main() { color = texture(image, uv) * tint; }
)";

struct TexturedQuad {
  gpu::BindGroupLayout layout;
  gpu::RenderPipeline pipeline;
  gpu::Buffer vertices;
  gpu::Buffer tint;
  gpu::Sampler sampler;

  explicit TexturedQuad(Headless& gpu) {
    using gpu::ShaderStage;
    layout = gpu.device.create_bind_group_layout(
        {"vyr test layout",
         {{0, ShaderStage::Fragment, gpu::BufferBindingType{16}},
          {1, ShaderStage::Fragment, gpu::TextureBindingType{}},
          {2, ShaderStage::Fragment, gpu::SamplerBindingType{}}}});
    auto module = gpu.device.create_shader_module(
        {"vyr test shader",
         {{"vs", ShaderStage::Vertex, kVertex}, {"fs", ShaderStage::Fragment, kFragment}},
         {gpu::GlslUniformBlock{"Tint", 0, 0}, gpu::GlslCombinedSampler{"image", 0, 1, 2}}});
    gpu::RenderPipelineDescriptor descriptor;
    descriptor.label = "vyr test pipeline";
    descriptor.bind_group_layouts = {layout};
    descriptor.vertex = {
        module, "vs", {{8, gpu::VertexStepMode::Vertex, {{gpu::VertexFormat::Float32x2, 0, 0}}}}};
    descriptor.topology = gpu::PrimitiveTopology::TriangleStrip;
    descriptor.fragment = gpu::FragmentState{
        module,
        "fs",
        {{gpu::TextureFormat::Rgba8Unorm, gpu::BlendState::premultiplied_alpha_blending()}}};
    pipeline = gpu.device.create_render_pipeline(descriptor);
    vertices = gpu.device.create_buffer(
        {"vyr test quad", 32, gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
    const float corners[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    gpu.queue.write_buffer(vertices, 0, std::as_bytes(std::span(corners)));
    tint = gpu.device.create_buffer(
        {"vyr test tint", 16, gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    const float half[] = {0.5f, 0.5f, 0.5f, 0.5f};
    gpu.queue.write_buffer(tint, 0, std::as_bytes(std::span(half)));
    sampler = gpu.device.create_sampler({"vyr test sampler"});
  }
};

TEST(GpuLayer, DrawsSampleTopDownAndHonourScissorAndBlending) {
  Headless gpu;
  TexturedQuad quad(gpu);
  ASSERT_TRUE(quad.pipeline.valid());
  // A 2x2 image: top row white, bottom row opaque red.
  auto image = gpu.texture(2, 2);
  gpu.upload(image, {255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 255, 255, 0, 0, 255});
  auto group = gpu.device.create_bind_group(
      {"vyr test group",
       quad.layout,
       {{0, gpu::BufferBinding{quad.tint}}, {1, image.create_view()}, {2, quad.sampler}}});

  auto target = gpu.texture(4, 4);
  auto encoder = gpu.device.create_command_encoder("vyr test draw");
  auto pass = encoder.begin_render_pass(
      {"vyr test", {{target.create_view(), gpu::LoadClear{{0, 0, 1, 1}}}}});
  pass.set_pipeline(quad.pipeline);
  pass.set_bind_group(0, group);
  pass.set_vertex_buffer(0, quad.vertices);
  pass.set_scissor_rect(0, 0, 3, 4);  // the right column keeps the clear colour
  pass.draw(4);
  pass.end();
  gpu.queue.submit(encoder.finish());

  auto out = gpu.read(target);
  ASSERT_EQ(out.size(), 64u);
  // Half-tinted white over opaque blue, then half-tinted red over blue (premultiplied over).
  expect_near(pixel(out, 4, 0, 0), {128, 128, 255, 255});
  expect_near(pixel(out, 4, 1, 3), {128, 0, 128, 255});
  EXPECT_EQ(pixel(out, 4, 3, 0), (Px{0, 0, 255, 255}));
  EXPECT_TRUE(gpu.uncaptured.empty()) << gpu.uncaptured.front().message;
}

TEST(GpuLayer, ErrorsReachTheInnermostMatchingScopeOrTheCallback) {
  Headless gpu;
  auto no_usage = gpu::TextureDescriptor{"vyr bad", {4, 4}, gpu::TextureFormat::Rgba8Unorm};

  gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
  gpu.device.push_error_scope(gpu::ErrorFilter::OutOfMemory);
  auto bad = gpu.device.create_texture(no_usage);
  EXPECT_FALSE(bad.valid());
  EXPECT_FALSE(gpu.device.pop_error_scope().has_value());
  auto caught = gpu.device.pop_error_scope();
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(caught->kind, gpu::ErrorFilter::Validation);
  EXPECT_NE(caught->message.find("vyr bad"), std::string::npos);

  gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
  auto module = gpu.device.create_shader_module(
      {"vyr broken",
       {{"fs", gpu::ShaderStage::Fragment, "#version 330 core\nvoid main() { nope; }\n"}}});
  EXPECT_FALSE(module.valid());
  auto compile = gpu.device.pop_error_scope();
  ASSERT_TRUE(compile.has_value());
  EXPECT_NE(compile->message.find("vyr broken"), std::string::npos);

  // Outside any scope: uncaptured. Using an invalid object is an error, never a crash.
  auto target = gpu.texture(2, 2);
  auto encoder = gpu.device.create_command_encoder();
  encoder.copy_texture_to_texture({target, {1, 1}}, {bad, {0, 0}}, {2, 2});
  auto pass = encoder.begin_render_pass({"vyr test", {{target.create_view(), gpu::LoadKeep{}}}});
  pass.draw(3);
  pass.end();
  gpu.queue.submit(encoder.finish());
  EXPECT_EQ(gpu.uncaptured.size(), 3u);  // bad copy, draw without pipeline, invalid buffer
  gpu.device.pop_error_scope();
  EXPECT_EQ(gpu.uncaptured.size(), 4u);
}

TEST(GpuLayer, WorkDoneAndDeviceLoss) {
  Headless gpu;
  auto target = gpu.texture(8, 8);
  gpu.clear(target, {1, 1, 1, 1});
  int done = 0;
  gpu.queue.on_submitted_work_done([&] { ++done; });
  EXPECT_TRUE(gpu.device.poll(true));
  EXPECT_EQ(done, 1);

  std::vector<gpu::DeviceLostReason> lost;
  gpu.device.set_device_lost_callback(
      [&](gpu::DeviceLostReason reason, const std::string&) { lost.push_back(reason); });
  gpu.clear(target, {0, 0, 0, 1});
  gpu.queue.on_submitted_work_done([&] { ++done; });
  gpu.device.destroy();
  EXPECT_EQ(lost, std::vector{gpu::DeviceLostReason::Destroyed});
  EXPECT_EQ(done, 2);  // never left waiting
  EXPECT_TRUE(gpu.device.is_lost());

  // Everything after the loss is inert: no errors, no callbacks, no crash.
  auto after = gpu.texture(4, 4);
  EXPECT_FALSE(after.valid());
  gpu.clear(target, {1, 0, 0, 1});
  gpu.device.destroy();
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_TRUE(gpu.uncaptured.empty());
}

}  // namespace
