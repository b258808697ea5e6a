// The offscreen texture that keeps last frame's pixels when the surface accepts copies: frames
// redraw only their damage into it, then copy it into the surface texture (only the damage when
// the surface still holds the last copy).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine-render/gpu/gpu.h"

namespace engine_render {

// The renderer's own targets are limited to this many pixels a side.
inline constexpr uint32_t kMaxTargetSide = 65535;

struct PersistentTarget {
  gpu::Texture texture;
  gpu::TextureView view;
  gpu::TextureFormat format = gpu::TextureFormat::Rgba8Unorm;
  uint32_t width = 0;
  uint32_t height = 0;

  // Sized max(side, 1), at most kMaxTargetSide; its content is undefined until drawn.
  static PersistentTarget make(gpu::Device& device, gpu::TextureFormat format, uint32_t width,
                               uint32_t height);
  // Replaces the texture when the size differs; true when it did.
  bool ensure_size(gpu::Device& device, uint32_t width, uint32_t height);
  // Gives the pixel rectangle `to` (x0, y0, x1, y1) what lies (dx, dy) before it. False, with
  // nothing recorded, when either rectangle leaves the target.
  bool move(gpu::Device& device, gpu::CommandEncoder& encoder, std::array<uint32_t, 4> to,
            int64_t dx, int64_t dy);

 private:
  gpu::Texture scratch_;  // a copy can't overlap itself, so a move goes through here
};

// Copies the area the target and the surface texture have in common, from the top-left corner;
// with `only`, just those pixel rectangles (x0, y0, x1, y1) of it.
void copy_to_surface(gpu::CommandEncoder& encoder, const PersistentTarget& target,
                     const gpu::Texture& surface,
                     std::span<const std::array<uint32_t, 4>> only = {});

}  // namespace engine_render
