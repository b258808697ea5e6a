// The Painter handed to a canvas's draw callback: it records drawing commands and a hit shape.
#pragma once

#include <vector>

#include "engine-core/src/canvas.h"
#include "engine-py/src/py.h"

namespace engine_py {

struct PainterState {
  std::vector<engine_core::DrawCommand> commands;
  engine_core::HitShape hit_shape;
};

PyRef make_painter();
// The painter's recording; `painter` must be a Painter.
const PainterState& painter_state(PyObject* painter);

}  // namespace engine_py
