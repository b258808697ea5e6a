// Custom WGSL shaders from Python, and the ShaderError they raise.
#pragma once

#include <memory>

#include "engine-core/src/shader.h"
#include "engine-py/src/listeners.h"
#include "engine-py/src/py.h"

namespace engine_py {

// `ShaderError`, a ValueError with `line`, `column` and `source_line`; created on first use.
PyObject* shader_error_type();
// Raises the model's error as a `ShaderError` carrying its position.
[[noreturn]] void raise_shader_error(const engine_core::ShaderError& error);

bool is_shader(PyObject* obj);
// The compiled shader a Python `Shader` shares.
const std::shared_ptr<engine_core::Shader>& shader_compiled(PyObject* shader);
// Whether every input node of the Python `Shader` belongs to `tree`.
bool shader_inputs_in(PyObject* shader, const Shared<engine_core::Tree>& tree);
// A new Python `Shader` for a compiled one, its inputs as new handles into the window.
PyRef shader_wrap(std::shared_ptr<engine_core::Shader> compiled, const NodeHandles& handles);

}  // namespace engine_py
