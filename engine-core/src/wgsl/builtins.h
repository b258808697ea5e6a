// Predeclared names: the types WGSL spells without a template list, the enumerants, and the
// overloads of every built-in function a fragment shader can call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine-core/src/wgsl/types.h"

namespace engine_core::wgsl {

bool is_predeclared(std::string_view name);
bool is_builtin_function(std::string_view name);
// Built-ins whose result is a constant when their arguments are.
bool is_const_builtin(std::string_view name);
// `f32`, `vec3f`, `mat4x4h`, `sampler`, `texture_depth_2d`...: the type, or kInvalid.
TypeId plain_type(TypeTable& types, std::string_view name);
// Type generators that take a template list: vecN, matCxR, array, ptr, atomic, sampled and
// storage textures.
bool is_type_generator(std::string_view name);

struct Overload {
  TypeId result = kInvalid;
  std::vector<TypeId> params;  // what each argument converts to
  std::string error;           // why no overload fits, when result is kInvalid
};
// The overload of built-in `name` for arguments of these types.
Overload builtin_overload(TypeTable& types, std::string_view name, const std::vector<TypeId>& args);

}  // namespace engine_core::wgsl
