// Small style and paint builders shared by the tree, render and benchmark scenes.
#pragma once

#include "engine-core/src/node.h"

namespace engine_core::testing {

inline layout::Style sized(float w, float h) {
  layout::Style s;
  s.size = {layout::Dimension::px(w), layout::Dimension::px(h)};
  return s;
}

// A box of the given size, absolutely placed at (x, y) in its parent.
inline layout::Style placed(float x, float y, float w, float h) {
  layout::Style s = sized(w, h);
  s.position = layout::Position::Absolute;
  s.inset = {layout::Dimension::px(x), layout::Dimension::automatic(), layout::Dimension::px(y),
             layout::Dimension::automatic()};
  return s;
}

inline PaintProperties plain_paint() {
  PaintProperties p;
  p.scale.set(1);
  p.opacity.set(1);
  return p;
}

inline PaintProperties paint(Color fill) {
  PaintProperties p = plain_paint();
  p.fill.set(fill);
  return p;
}

}  // namespace engine_core::testing
