// Custom WGSL shaders from Python, and the ShaderError they raise.
#pragma once

#include "engine-py/src/py.h"

namespace engine_py {

// `ShaderError`, a ValueError with `line`, `column` and `source_line`; created on first use.
PyObject* shader_error_type();

}  // namespace engine_py
