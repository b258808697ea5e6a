// Rendering and text: the window renderer and the scene painter over the tree.
#pragma once

namespace engine_render {}  // namespace engine_render
