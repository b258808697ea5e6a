// Image-node textures: one upload per distinct pixel buffer, the texture reused while the size
// holds, and oversize buffers reported once and left undrawn.
#include "engine-render/src/image_cache.h"

#include <algorithm>
#include <span>
#include <string>

#include "engine-core/src/log.h"

namespace engine_render {

// The result has width * height * 4 bytes whatever the length of `pixels`: surplus bytes are
// ignored, and pixels the buffer doesn't fully supply stay zero, which is transparent.
std::vector<uint8_t> premultiplied_rgba(const engine_core::ImageData& image) {
  std::size_t count = std::size_t{image.width} * image.height * 4;
  std::vector<uint8_t> out(count, 0);
  std::size_t n = std::min(count, image.pixels.size());
  for (std::size_t i = 0; i + 3 < n; i += 4) {
    unsigned a = image.pixels[i + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      // Adding 127 before the division rounds to the nearest value: 200 at alpha 128 gives (25600
      // + 127) / 255 = 100, and at alpha 255 it stays 200.
      out[i + c] = static_cast<uint8_t>((image.pixels[i + c] * a + 127) / 255);
    }
    out[i + 3] = static_cast<uint8_t>(a);
  }
  return out;
}

std::optional<std::pair<gpu::TextureView, uint64_t>> ImageInputs::get(
    engine_core::NodeId node) const {
  auto t = cache_->textures_.find(node);
  auto v = cache_->versions_.find(node);
  if (t == cache_->textures_.end() || v == cache_->versions_.end()) return std::nullopt;
  return std::pair{t->second.create_view(), v->second};
}

void ImageTextureCache::sync(const engine_core::Tree& tree, gpu::Device& device,
                             gpu::Queue& queue) {
  // Textures of live image nodes: when that is all of them, none is to be released.
  std::size_t kept = 0;
  // `refresh` runs before the count, so a texture made during this walk is counted as kept.
  tree.for_each_node([&](engine_core::NodeId id, const engine_core::Node& node) {
    const auto* state = kind_if<engine_core::ImageState>(&node.kind);
    if (!state) return;
    if (state->image) refresh(id, *state->image, device, queue);
    kept += textures_.contains(id);
  });
  // `kept` counts distinct nodes that own an entry, so equal numbers mean no entry is stale; 3
  // textures with 2 kept leave one to release.
  if (kept == textures_.size()) return;
  std::erase_if(textures_, [&](const auto& entry) {
    const engine_core::Node* node = tree.get(entry.first);
    if (node && kind_is<engine_core::ImageState>(node->kind)) return false;
    external_.erase(image_key(entry.first));
    // If the version stayed behind, a node that became an image again with the same data would be
    // skipped by `refresh` and have no texture.
    versions_.erase(entry.first);
    return true;
  });
}

void ImageTextureCache::refresh(engine_core::NodeId id, const engine_core::ImageData& data,
                                gpu::Device& device, gpu::Queue& queue) {
  auto known = versions_.find(id);
  if (known != versions_.end() && known->second == data.id) return;
  if (data.width > kMaxImageSide || data.height > kMaxImageSide) {
    // Keyed by the pixel data and not the node, so nodes sharing one oversize buffer warn once
    // between them, however many frames ask for it.
    if (warned_.insert(data.id).second) {
      engine_core::log::emit(engine_core::log::Level::Warn, "engine_render::image_cache",
                             "an image is larger than the GPU's textures can be; not drawn",
                             {{"width", std::to_string(data.width)},
                              {"height", std::to_string(data.height)},
                              {"max", std::to_string(kMaxImageSide)}});
    }
    return;
  }
  if (data.width == 0 || data.height == 0) return;
  std::vector<uint8_t> pixels = premultiplied_rgba(data);
  auto existing = textures_.find(id);
  if (existing == textures_.end() || existing->second.width() != data.width ||
      existing->second.height() != data.height) {
    using U = gpu::TextureUsage;
    gpu::Texture texture = device.create_texture({"engine-render Image node texture",
                                                  {data.width, data.height},
                                                  gpu::TextureFormat::Rgba8Unorm,
                                                  U::CopyDst | U::TextureBinding});
    // The registry's view must change together with the texture. When the size holds, the pixels
    // are written in place and the registered view stays good.
    external_[image_key(id)] = texture.create_view();
    textures_[id] = std::move(texture);
  }
  queue.write_texture({textures_[id], {0, 0}}, std::as_bytes(std::span(pixels)),
                      {0, data.width * 4, data.height}, {data.width, data.height});
  // Recorded only after the upload, so the early returns above never mark pixels as present that
  // were not written.
  versions_[id] = data.id;
  ++uploads_;
}

}  // namespace engine_render
