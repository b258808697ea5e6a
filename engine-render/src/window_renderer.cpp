// The window renderer's frame: cache refresh and damage in `prepare`, the scene build and render
// (into the persistent target when there is one, then copied into the surface) in `draw`, and
// the damage overlay drawn over the presented pixels.
#include "engine-render/src/window_renderer.h"

#include <algorithm>
#include <cmath>

#include "engine-core/src/log.h"

namespace engine_render {

namespace {

constexpr std::string_view kLogTarget = "engine_render::window_renderer";

uint16_t to_u16(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
}

uint16_t side_u16(uint32_t v) {
  return static_cast<uint16_t>(std::min<uint32_t>(v, kMaxTargetSide));
}

vector::Path rect_outline(double x0, double y0, double x1, double y1) {
  vector::Path p;
  p.move_to(x0, y0).line_to(x1, y0).line_to(x1, y1).line_to(x0, y1).close();
  return p;
}

const vector::Stroke kOverlayStroke4{4, vector::Join::Round, vector::Cap::Round, vector::Cap::Round,
                                     4};
const vector::Stroke kOverlayStroke2{2, vector::Join::Round, vector::Cap::Round, vector::Cap::Round,
                                     4};

}  // namespace

Rect widen_to_pixels(const Rect& r) {
  auto axis = [](double a, double b, double& out_a, double& out_b) {
    if (a <= b) {
      out_a = std::floor(a);
      out_b = std::ceil(b);
    } else {
      out_a = std::ceil(a);
      out_b = std::floor(b);
    }
  };
  Rect out;
  axis(r.x0, r.x1, out.x0, out.x1);
  axis(r.y0, r.y1, out.y0, out.y1);
  return out;
}

vector::DirtyRect dirty_rect(const Rect& r) {
  Rect w = widen_to_pixels(r);
  return {to_u16(w.x0), to_u16(w.y0), to_u16(w.x1), to_u16(w.y1)};
}

namespace {

// The whole pixels a frame of rectangles changes: the rectangles, and where pixels moved to.
std::vector<gpu::PixelRect> pixel_rects(const DamageRects& damage) {
  std::vector<gpu::PixelRect> pixels;
  auto add = [&](const Rect& r) {
    const vector::DirtyRect d = dirty_rect(r);
    pixels.push_back({d.x0, d.y0, d.x1, d.y1});
  };
  for (const Rect& r : damage.rects) add(r);
  if (damage.moved) add(damage.moved->to);
  return pixels;
}

}  // namespace

std::optional<std::string> FrameRenderer::render_into(const vector::Scene& scene,
                                                      gpu::Device& device, gpu::Queue& queue,
                                                      gpu::CommandEncoder& encoder, uint16_t width,
                                                      uint16_t height,
                                                      const gpu::TextureView& target,
                                                      const std::vector<Rect>* dirty) {
  vector::RenderMode mode = vector::RenderWhole{};
  if (dirty) {
    vector::RenderDirty rects;
    rects.rects.reserve(dirty->size());
    for (const Rect& r : *dirty) rects.rects.push_back(dirty_rect(r));
    mode = std::move(rects);
  }
  auto failure = renderer.render(scene, device, queue, encoder, target, width, height, mode,
                                 images.external());
  if (!failure && renderer.last_stats().glyphs_skipped > 0) {
    warn_glyphs_not_drawn(renderer.last_stats().glyph_error);
  }
  return failure;
}

vector::Scene build_scene(const engine_core::Tree& tree, NodeId root, uint16_t width,
                          uint16_t height, const std::vector<Rect>* damage, const ReadyMap& ready,
                          std::optional<NodeId> effect_root, SceneFonts& fonts, TextRenderer& text,
                          GeometryCache& geometry) {
  vector::Scene scene(width, height);
  scene.set_transform({});
  if (damage) {
    vector::Path clip;
    for (const Rect& r : *damage) {
      Rect w = widen_to_pixels(r);
      clip.move_to(w.x0, w.y0).line_to(w.x1, w.y0).line_to(w.x1, w.y1).line_to(w.x0, w.y1).close();
    }
    scene.push_clip_layer(std::move(clip));
  }
  std::optional<std::vector<Rect>> rects;
  if (damage) rects = *damage;
  ScenePainter painter(tree, ready, scene, fonts, text, geometry, std::move(rects), effect_root);
  if (effect_root) {
    if (const engine_core::Node* node = tree.get(*effect_root)) {
      auto l = tree.layout(*effect_root);
      const double w = l.size.width, h = l.size.height;
      const Rect box{0, 0, w, h};
      WalkContext ctx{*effect_root, *node, Affine::identity(),         w, h, box, box, 1.0,
                      std::nullopt, 0,     tree.depth_of(*effect_root)};
      descend(tree, ctx, painter);
    }
  } else {
    visit(tree, root, Affine::identity(),
          {0, 0, static_cast<double>(width), static_cast<double>(height)}, std::nullopt, 0, 1.0,
          painter);
  }
  if (damage) scene.pop_layer();
  return scene;
}

vector::Scene damage_overlay_scene(const Damage& damage, uint32_t width, uint32_t height) {
  vector::Scene scene(width, height);
  const double w = width, h = height;
  if (std::holds_alternative<DamageFull>(damage)) {
    scene.stroke(kOverlayStroke4, vector::Color::rgba8(255, 144, 0, 192),
                 rect_outline(2, 2, w - 2, h - 2));
  } else if (const auto* rects = damage_rects(damage)) {
    for (const Rect& r : *rects) {
      scene.fill(vector::FillRule::NonZero, vector::Color::rgba8(255, 0, 200, 64),
                 rect_outline(r.x0, r.y0, r.x1, r.y1));
      const double x0 = std::min(r.x0, r.x1) + 1, x1 = std::max(r.x0, r.x1) - 1;
      const double y0 = std::min(r.y0, r.y1) + 1, y1 = std::max(r.y0, r.y1) - 1;
      scene.stroke(kOverlayStroke2, vector::Color::rgba8(255, 0, 200, 192),
                   rect_outline(x0, y0, x1, y1));
    }
  }
  return scene;
}

WindowRenderer::WindowRenderer(gpu::Device& device, const gpu::SurfaceConfiguration& config,
                               uint32_t width, uint32_t height, bool with_persistent)
    : frame{vector::Renderer(device, config.format), {}, {}}, shaders(config.format) {
  if (with_persistent) {
    persistent = PersistentTarget::make(device, config.format, width, height);
  }
}

Damage WindowRenderer::prepare(const engine_core::Tree& tree, NodeId root, uint32_t width,
                               uint32_t height, bool partial_redraw, gpu::Device& device,
                               gpu::Queue& queue) {
  frame.images.sync(tree, device, queue);
  text.evict_stale_layouts(tree);
  geometry.prune(tree);
  direct_ = !(partial_redraw && persistent);
  if (!direct_) return damage.damage(tree, root, side_u16(width), side_u16(height), text);
  damage.clear();
  return DamageFull{};
}

std::optional<std::string> WindowRenderer::draw(const engine_core::Tree& tree, NodeId root,
                                                uint32_t width, uint32_t height,
                                                const Damage& frame_damage, gpu::Device& device,
                                                gpu::Queue& queue, gpu::CommandEncoder& encoder,
                                                const gpu::Texture& surface,
                                                const gpu::TextureView& surface_view) {
  std::optional<std::string> failure;
  Damage drawn = frame_damage;
  changed_.reset();
  if (std::holds_alternative<DamageNone>(frame_damage)) {
    shaders.skip_frame();
    changed_.emplace();
  } else {
    const ReadyMap ready =
        shaders.run(tree, root, width, height, device, queue, time, {frame, text, geometry});
    const std::vector<Rect>* rects = damage_rects(frame_damage);
    // Without partial redraw every frame is whole: it goes straight into the surface, when there
    // is one to draw into.
    const bool through_persistent = persistent && (!direct_ || !surface.valid());
    // Pixels that moved are moved first; when they can't be, the frame is drawn whole.
    const std::optional<Moved> moved =
        rects ? std::get<DamageRects>(frame_damage).moved : std::nullopt;
    if (moved && !(through_persistent && move_persistent(device, encoder, *moved))) {
      rects = nullptr;
      drawn = DamageFull{};
    }
    const uint16_t w = side_u16(width), h = side_u16(height);
    vector::Scene scene =
        build_scene(tree, root, w, h, rects, ready, std::nullopt, frame.fonts, text, geometry);
    failure = frame.render_into(scene, device, queue, encoder, w, h,
                                through_persistent ? persistent->view : surface_view, rects);
    // Rectangles redrawn over a target that held no frame leave it holding none.
    kept_ = through_persistent && !failure && (kept_ || !rects);
    if (failure) {
      engine_core::log::emit(engine_core::log::Level::Warn, kLogTarget,
                             "a frame could not be rendered; the next is drawn in full",
                             {{"error", *failure}});
      reset();
    }
    if (!through_persistent) {
      copied_to_.reset();
      return failure;
    }
  }
  if (persistent && surface.valid()) present_persistent(encoder, drawn, !failure, surface);
  if (const auto* redrawn = std::get_if<DamageRects>(&drawn); redrawn && !failure) {
    changed_ = pixel_rects(*redrawn);
  }
  return failure;
}

bool WindowRenderer::move_persistent(gpu::Device& device, gpu::CommandEncoder& encoder,
                                     const Moved& moved) {
  const vector::DirtyRect to = dirty_rect(moved.to);
  auto whole = [](double v) { return static_cast<int64_t>(std::clamp(v, -65536.0, 65536.0)); };
  return persistent->move(device, encoder, {to.x0, to.y0, to.x1, to.y1}, whole(moved.dx),
                          whole(moved.dy));
}

void WindowRenderer::present_persistent(gpu::CommandEncoder& encoder, const Damage& frame_damage,
                                        bool drawn, const gpu::Texture& surface) {
  // A surface nothing wrote into since it got the last copy only needs this frame's damage; any
  // other gets the whole target, also without damage: an operating-system redraw presents last
  // frame's pixels.
  const bool holds_last = drawn && surface.keeps_content() && !copied_to_.expired() &&
                          copied_to_.lock() == surface.state() &&
                          surface.writes() == copied_writes_;
  if (!holds_last || !std::holds_alternative<DamageNone>(frame_damage)) {
    const auto* changed = std::get_if<DamageRects>(&frame_damage);
    const std::vector<gpu::PixelRect> pixels =
        holds_last && changed ? pixel_rects(*changed) : std::vector<gpu::PixelRect>{};
    copy_to_surface(encoder, *persistent, surface, pixels);  // empty: the whole target
  }
  // A window surface may keep this copy too: whether it did is known at the next frame.
  copied_to_ = surface.state();
  copied_writes_ = surface.writes();
}

std::optional<std::string> WindowRenderer::draw_damage_overlay(
    const Damage& frame_damage, uint32_t width, uint32_t height, gpu::Device& device,
    gpu::Queue& queue, const gpu::TextureView& surface_view) {
  if (std::holds_alternative<DamageNone>(frame_damage)) return std::nullopt;
  vector::Scene scene = damage_overlay_scene(frame_damage, width, height);
  gpu::CommandEncoder encoder = device.create_command_encoder();
  auto failure = frame.renderer.render(scene, device, queue, encoder, surface_view, width, height,
                                       vector::RenderOver{}, frame.images.external());
  if (failure) {
    engine_core::log::emit(engine_core::log::Level::Warn, kLogTarget,
                           "the damage overlay could not be rendered", {{"error", *failure}});
    return failure;
  }
  queue.submit(encoder.finish());
  return std::nullopt;
}

const gpu::Texture& WindowRenderer::overlaid(const Damage& frame_damage, uint32_t width,
                                             uint32_t height, gpu::Device& device,
                                             gpu::Queue& queue) {
  if (!overlay_) {
    overlay_ =
        PersistentTarget::make(device, persistent->format, persistent->width, persistent->height);
  } else {
    overlay_->ensure_size(device, persistent->width, persistent->height);
  }
  gpu::CommandEncoder encoder = device.create_command_encoder("vyr damage overlay copy");
  copy_to_surface(encoder, *persistent, overlay_->texture);
  queue.submit(encoder.finish());
  draw_damage_overlay(frame_damage, width, height, device, queue, overlay_->view);
  return overlay_->texture;
}

void WindowRenderer::resize(gpu::Device& device, uint32_t width, uint32_t height) {
  if (!persistent) return;
  if (persistent->ensure_size(device, std::max<uint32_t>(width, 1),
                              std::max<uint32_t>(height, 1))) {
    reset();
  }
}

}  // namespace engine_render
