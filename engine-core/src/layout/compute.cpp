// Placeholder pass until the flex and grid algorithms land: definite sizes only.
#include "engine-core/src/layout/layout.h"

namespace engine_core::layout {

void LayoutTree::compute(NodeHandle root, Size<AvailableSpace> available) {
  Entry* e = entry(root);
  if (!e) return;
  auto resolve = [](Dimension d, AvailableSpace a) {
    if (d.unit == Dimension::Unit::Px) return d.value;
    if (d.unit == Dimension::Unit::Percent && a.kind == AvailableSpace::Kind::Definite)
      return d.value / 100.0f * a.value;
    return 0.0f;
  };
  e->layout.size = {resolve(e->style.size.width, available.width),
                    resolve(e->style.size.height, available.height)};
  e->dirty = false;
}

}  // namespace engine_core::layout
