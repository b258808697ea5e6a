// Rendering and text: the window renderer and the scene painter over the tree. The frame loop
// needs only this header: `WindowRenderer` with its frame and damage, and `build_scene`.
#pragma once

#include "engine-render/src/damage.h"
#include "engine-render/src/walk.h"
#include "engine-render/src/window_renderer.h"
