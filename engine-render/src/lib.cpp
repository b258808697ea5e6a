// Rendering and text: the window renderer and the scene painter over the tree.
#include "engine-render/src/lib.h"
