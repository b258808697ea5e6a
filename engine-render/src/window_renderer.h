// The GPU side of one open window: the vector renderer with the window's caches, its text and
// geometry, the optional persistent target that makes partial redraw possible, and the damage
// tracker. The frame loop prepares each frame (damage), draws it, and may add the damage overlay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine-core/src/tree/mod.h"
#include "engine-render/gpu/gpu.h"
#include "engine-render/src/damage.h"
#include "engine-render/src/geometry_cache.h"
#include "engine-render/src/image_cache.h"
#include "engine-render/src/persistent_target.h"
#include "engine-render/src/shader_pass.h"
#include "engine-render/src/text_draw.h"
#include "engine-render/src/text_renderer.h"
#include "engine-render/src/walk.h"
#include "engine-render/vector/renderer.h"

namespace engine_render {

// The vector renderer and what it draws from: fonts handed to scenes, and the image cache with
// the window's external-texture registry.
struct FrameRenderer {
  vector::Renderer renderer;
  SceneFonts fonts;
  ImageTextureCache images;

  // Renders into the top-left width x height pixels of `target`. With `dirty`, only the
  // rectangles (widened to whole pixels) are cleared and redrawn and every other pixel keeps
  // its content; without, the whole target is cleared first. Returns why nothing was recorded.
  std::optional<std::string> render_into(const vector::Scene& scene, gpu::Device& device,
                                         gpu::Queue& queue, gpu::CommandEncoder& encoder,
                                         uint16_t width, uint16_t height,
                                         const gpu::TextureView& target,
                                         const std::vector<Rect>* dirty);
};

// A damage rectangle widened outward to whole pixels, each axis about its own orientation.
Rect widen_to_pixels(const Rect& r);
// The renderer's dirty rectangle for a damage rectangle: widened, clamped to 0..65535.
vector::DirtyRect dirty_rect(const Rect& r);

// The window's scene: the tree under `root`, or with `effect_root` that node's content alone in
// its own coordinates. With `damage`, everything is clipped to the rectangles and nodes that
// miss them are not painted.
vector::Scene build_scene(const engine_core::Tree& tree, NodeId root, uint16_t width,
                          uint16_t height, const std::vector<Rect>* damage, const ReadyMap& ready,
                          std::optional<NodeId> effect_root, SceneFonts& fonts, TextRenderer& text,
                          GeometryCache& geometry);

// The show_damage visualisation: an orange frame for a full redraw, a translucent magenta
// rectangle per damage rectangle, nothing when nothing was redrawn.
vector::Scene damage_overlay_scene(const Damage& damage, uint32_t width, uint32_t height);

class WindowRenderer {
 public:
  // `persistent`: whether the surface accepts copies, so frames can go through a persistent
  // target and redraw only their damage.
  WindowRenderer(gpu::Device& device, const gpu::SurfaceConfiguration& config, uint32_t width,
                 uint32_t height, bool persistent);

  // Refreshes the caches and tells what this frame must redraw: always `Full` without partial
  // redraw or without a persistent target.
  Damage prepare(const engine_core::Tree& tree, NodeId root, uint32_t width, uint32_t height,
                 bool partial_redraw, gpu::Device& device, gpu::Queue& queue);
  // Records the frame into `encoder`; the caller submits and presents. A frame the vector
  // renderer refuses is skipped (and the next one drawn in full); the reason is returned. With
  // a persistent target and no `surface` (an invalid texture) the frame stays in the target, for
  // the caller to show from there, also without partial redraw.
  std::optional<std::string> draw(const engine_core::Tree& tree, NodeId root, uint32_t width,
                                  uint32_t height, const Damage& damage, gpu::Device& device,
                                  gpu::Queue& queue, gpu::CommandEncoder& encoder,
                                  const gpu::Texture& surface,
                                  const gpu::TextureView& surface_view);
  // A frame that draws nothing: the window keeps showing what it shows.
  void skip_frame() { shaders.skip_frame(); }
  // What the last `draw` changed of the window's pixels: the rectangles it redrew, none when it
  // redrew nothing, nothing when it may have changed any pixel.
  const std::optional<std::vector<gpu::PixelRect>>& changed() const { return changed_; }
  // Draws the overlay over the surface's content and submits it on its own.
  std::optional<std::string> draw_damage_overlay(const Damage& damage, uint32_t width,
                                                 uint32_t height, gpu::Device& device,
                                                 gpu::Queue& queue,
                                                 const gpu::TextureView& surface_view);
  // The last frame, from the persistent target, with the overlay drawn over it in a texture of
  // its own (the target keeps the frame alone), submitted; for showing from memory. Needs the
  // persistent target.
  const gpu::Texture& overlaid(const Damage& damage, uint32_t width, uint32_t height,
                               gpu::Device& device, gpu::Queue& queue);
  // The next frame is drawn in full.
  void reset() {
    damage.clear();
    kept_ = false;
  }
  void resize(gpu::Device& device, uint32_t width, uint32_t height);
  bool has_persistent_target() const { return persistent.has_value(); }
  // Whether the persistent target holds the last frame drawn, whole: showing it again shows
  // that frame.
  bool holds_frame() const { return kept_; }
  // Seconds since the window opened, on the window's clock; read by animated shaders.
  void set_time(float seconds) {
    time = seconds;
    damage.time = seconds;
  }

  FrameRenderer frame;
  TextRenderer text;
  GeometryCache geometry;
  std::optional<PersistentTarget> persistent;
  DamageTracker damage;
  ShaderPasses shaders;
  float time = 0;

 private:
  void present_persistent(gpu::CommandEncoder& encoder, const Damage& damage, bool drawn,
                          const gpu::Texture& surface);
  bool move_persistent(gpu::Device& device, gpu::CommandEncoder& encoder, const Moved& moved);

  bool direct_ = false;  // this frame skips the persistent target (no partial redraw)
  bool kept_ = false;
  std::optional<PersistentTarget> overlay_;  // the frame under the damage overlay
  std::optional<std::vector<gpu::PixelRect>> changed_;
  // The surface that received the last copy of the persistent target and its write count just
  // after that copy; the copy still counts at the next frame only if the surface kept it.
  std::weak_ptr<gpu::detail::TextureState> copied_to_;
  uint64_t copied_writes_ = 0;
};

}  // namespace engine_render
