// The persistent target and the per-frame copy into the surface.
#include "engine-render/src/persistent_target.h"

#include <algorithm>

namespace engine_render {

namespace {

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
      .usage = gpu::TextureUsage::CopySrc | gpu::TextureUsage::RenderAttachment,
  });
  target.view = target.texture.create_view();
  return target;
}

bool PersistentTarget::ensure_size(gpu::Device& device, uint32_t new_width, uint32_t new_height) {
  if (target_side(new_width) == width && target_side(new_height) == height) return false;
  texture.destroy();
  *this = make(device, format, new_width, new_height);
  return true;
}

void copy_to_surface(gpu::CommandEncoder& encoder, const PersistentTarget& target,
                     const gpu::Texture& surface, std::span<const std::array<uint32_t, 4>> only) {
  const gpu::Extent2d common{std::min(target.width, surface.width()),
                             std::min(target.height, surface.height())};
  if (common.width == 0 || common.height == 0) return;
  if (only.empty()) {
    encoder.copy_texture_to_texture({target.texture, {0, 0}}, {surface, {0, 0}}, common);
    return;
  }
  for (const auto& [x0, y0, x1, y1] : only) {
    const uint32_t left = std::min(x0, common.width), top = std::min(y0, common.height);
    const uint32_t right = std::min(x1, common.width), bottom = std::min(y1, common.height);
    if (right <= left || bottom <= top) continue;
    encoder.copy_texture_to_texture({target.texture, {left, top}}, {surface, {left, top}},
                                    {right - left, bottom - top});
  }
}

}  // namespace engine_render
