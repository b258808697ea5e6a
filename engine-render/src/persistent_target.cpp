// The persistent target and the per-frame copy into the surface.
#include "engine-render/src/persistent_target.h"

#include <algorithm>

namespace engine_render {

namespace {

// A side of 0 becomes 1 and 70000 becomes 65535, so a window of no size still gets a texture.
uint32_t target_side(uint32_t side) {
  return std::clamp<uint32_t>(side, 1, kMaxTargetSide);
}

}  // namespace

PersistentTarget PersistentTarget::make(gpu::Device& device, gpu::TextureFormat format,
                                        uint32_t width, uint32_t height) {
  PersistentTarget target;
  target.format = format;
  target.width = target_side(width);
  target.height = target_side(height);
  target.texture = device.create_texture({
      .label = "vyr persistent target",
      .size = {target.width, target.height},
      .format = format,
      .usage = gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst |
               gpu::TextureUsage::RenderAttachment,
      .window_order = true,
  });
  target.view = target.texture.create_view();
  return target;
}

bool PersistentTarget::ensure_size(gpu::Device& device, uint32_t new_width, uint32_t new_height) {
  // The clamped sides are compared, since those are what `make` stored; a request for width 0
  // matches a target of width 1 and doesn't replace it each time.
  if (target_side(new_width) == width && target_side(new_height) == height) return false;
  // The assignment below replaces the whole struct, `scratch_` included, so the next `move` makes
  // its scratch texture at the new size.
  texture.destroy();
  *this = make(device, format, new_width, new_height);
  return true;
}

bool PersistentTarget::move(gpu::Device& device, gpu::CommandEncoder& encoder,
                            std::array<uint32_t, 4> to, int64_t dx, int64_t dy) {
  const auto [x0, y0, x1, y1] = to;
  // Signed 64-bit arithmetic keeps a source left of the target negative instead of wrapping: x0 =
  // 10 with dx = 20 gives -10, which is refused.
  const int64_t from_x = int64_t{x0} - dx, from_y = int64_t{y0} - dy;
  // The order matters: x0 < x1 and y0 < y1 are tested first, so the unsigned differences further
  // on can't wrap.
  const bool fits = x0 < x1 && y0 < y1 && x1 <= width && y1 <= height && from_x >= 0 &&
                    from_y >= 0 && from_x + (x1 - x0) <= width && from_y + (y1 - y0) <= height;
  if (!fits) return false;
  if (!scratch_.valid()) {
    scratch_ = device.create_texture({
        .label = "vyr persistent target move",
        .size = {width, height},
        .format = format,
        .usage = gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst,
        .window_order = true,
    });
  }
  const gpu::Extent2d size{x1 - x0, y1 - y0};
  const gpu::Origin2d from{static_cast<uint32_t>(from_x), static_cast<uint32_t>(from_y)};
  // The pixels keep their source position in the scratch texture. With `to` {0, 0, 100, 80} and dy
  // = -20, rows 20 to 99 go to the same rows there, then back to rows 0 to 79.
  encoder.copy_texture_to_texture({texture, from}, {scratch_, from}, size);
  encoder.copy_texture_to_texture({scratch_, from}, {texture, {x0, y0}}, size);
  return true;
}

void copy_to_surface(gpu::CommandEncoder& encoder, const PersistentTarget& target,
                     const gpu::Texture& surface, std::span<const std::array<uint32_t, 4>> only) {
  const gpu::Extent2d common{std::min(target.width, surface.width()),
                             std::min(target.height, surface.height())};
  if (common.width == 0 || common.height == 0) return;
  // An empty list asks for the whole common area, not for no copy.
  if (only.empty()) {
    encoder.copy_texture_to_texture({target.texture, {0, 0}}, {surface, {0, 0}}, common);
    return;
  }
  for (const auto& [x0, y0, x1, y1] : only) {
    // Clamping trims a rectangle to the common area: in 800 by 600, {700, 500, 900, 700} copies
    // 100 by 100 pixels, while one starting at x 850 collapses to no width and is skipped.
    const uint32_t left = std::min(x0, common.width), top = std::min(y0, common.height);
    const uint32_t right = std::min(x1, common.width), bottom = std::min(y1, common.height);
    if (right <= left || bottom <= top) continue;
    encoder.copy_texture_to_texture({target.texture, {left, top}}, {surface, {left, top}},
                                    {right - left, bottom - top});
  }
}

}  // namespace engine_render
