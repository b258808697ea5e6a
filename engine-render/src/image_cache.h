// GPU textures mirroring the pixels of every image node, re-uploaded only when a node gets new
// pixel data, and the window's external-texture registry through which the vector renderer
// finds them (image nodes under their node key; shader outputs under the key with bit 63 set).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine-core/src/node.h"
#include "engine-core/src/tree/mod.h"
#include "engine-render/gpu/gpu.h"
#include "engine-render/vector/renderer.h"

namespace engine_render {

// Image textures and shader targets are limited to this many pixels a side.
inline constexpr uint32_t kMaxImageSide = 8192;

// The top bit marks a shader output's registry key.
inline constexpr uint64_t kShaderOutputKeyBit = uint64_t{1} << 63;

inline uint64_t image_key(engine_core::NodeId node) {
  return node.key();
}
inline uint64_t shader_output_key(engine_core::NodeId node) {
  return node.key() | kShaderOutputKeyBit;
}

// Straight 8-bit RGBA rows made premultiplied, as the vector renderer samples them.
std::vector<uint8_t> premultiplied_rgba(const engine_core::ImageData& image);

class ImageTextureCache;

// A read-only view of the cache's textures and the pixel identities they were made from.
class ImageInputs {
 public:
  explicit ImageInputs(const ImageTextureCache& cache) : cache_(&cache) {}
  // A view of the node's texture and its pixel identity; none without both.
  std::optional<std::pair<gpu::TextureView, uint64_t>> get(engine_core::NodeId node) const;

 private:
  const ImageTextureCache* cache_;
};

class ImageTextureCache {
 public:
  // Brings the textures in line with the tree's image nodes: uploads new pixel data (reusing a
  // texture of the same size), warns once per oversize pixel buffer, releases the textures of
  // nodes that are gone or no longer images.
  void sync(const engine_core::Tree& tree, gpu::Device& device, gpu::Queue& queue);

  const vector::ExternalTextures& external() const { return external_; }
  vector::ExternalTextures& external() { return external_; }
  ImageInputs inputs() const { return ImageInputs(*this); }

  std::size_t texture_count() const { return textures_.size(); }
  // Counts uploads, so tests can tell a re-upload from a no-op.
  uint64_t uploads() const { return uploads_; }

 private:
  // Uploads the node's pixels unless its texture holds them already.
  void refresh(engine_core::NodeId id, const engine_core::ImageData& data, gpu::Device& device,
               gpu::Queue& queue);
  friend class ImageInputs;
  using NodeMap = std::unordered_map<engine_core::NodeId, gpu::Texture, engine_core::NodeIdHash>;

  NodeMap textures_;
  vector::ExternalTextures external_;
  std::unordered_map<engine_core::NodeId, uint64_t, engine_core::NodeIdHash> versions_;
  std::unordered_set<uint64_t> warned_;
  uint64_t uploads_ = 0;
};

}  // namespace engine_render
