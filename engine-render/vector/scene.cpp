// Recording scene operations with the transform current at each call.
#include "engine-render/vector/scene.h"

namespace engine_render::vector {

void Scene::fill(FillRule rule, Brush brush, Path path, const Affine& brush_transform) {
  ops_.push_back(FillOp{transform_, rule, std::move(brush), brush_transform, std::move(path)});
}

void Scene::stroke(const Stroke& style, Brush brush, Path path, const Affine& brush_transform) {
  ops_.push_back(StrokeOp{transform_, style, std::move(brush), brush_transform, std::move(path)});
}

void Scene::push_layer(float alpha, std::optional<Path> clip) {
  ops_.push_back(PushLayerOp{transform_, alpha, std::move(clip)});
  ++depth_;
}

void Scene::pop_layer() {
  if (depth_ == 0) return;
  --depth_;
  ops_.push_back(PopLayerOp{});
}

void Scene::draw_blurred_rounded_rect(const Rect& rect, Color color, double radius,
                                      double std_dev) {
  ops_.push_back(BlurredRoundedRectOp{transform_, rect, color, radius, std_dev});
}

void Scene::draw_glyphs(GlyphRun run) {
  ops_.push_back(GlyphRunOp{transform_, std::move(run)});
}

}  // namespace engine_render::vector
