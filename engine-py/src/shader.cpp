// The Shader class and the ShaderError exception: Python arguments become the shader model's
// uniforms and inputs, and the model's errors become ShaderError with their position.
#include "engine-py/src/shader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#include "engine-py/src/node.h"

namespace engine_py {

namespace {

using engine_core::Uniform;
using engine_core::UniformValue;

using Inputs = std::vector<std::pair<std::string, PyRef>>;

struct ShaderData {
  // The input handles, in the order given; they keep their nodes alive.
  Inputs inputs;
  // The inputs' window tree, compared without touching the thread-bound handles.
  std::weak_ptr<Cell<engine_core::Tree>> tree;
  std::shared_ptr<engine_core::Shader> compiled;
};

struct PyShader {
  PyObject_HEAD bool ready;
  union {
    ShaderData data;
  };
};

PyShader* as_shader(PyObject* self) {
  return reinterpret_cast<PyShader*>(self);
}

ShaderData& data(PyObject* self) {
  return as_shader(self)->data;
}

PyObject* dict_arg(PyObject* value, const char* name) {
  if (!PyDict_Check(value)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(value) +
                               "' object cannot be converted to 'dict'");
  }
  return value;
}

PyObject* optional_dict(PyObject* value, const char* name) {
  return !value || value == Py_None ? nullptr : dict_arg(value, name);
}

// Calls `f(name, value)` for each entry of `dict` (null: none) in order; a key that is not a
// `str` raises TypeError `key_error`. The items are copied first, so that nothing the conversions
// run can change what is walked.
template <typename F>
void for_each_named(PyObject* dict, const char* key_error, F f) {
  if (!dict) return;
  PyRef items = check(PyDict_Items(dict));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, key_error);
    f(to_string(key, "name"), PyTuple_GET_ITEM(pair, 1));
  }
}

float number(PyObject* value, const std::string& name) {
  if (PyBool_Check(value) || !(PyFloat_Check(value) || PyLong_Check(value))) {
    raise(PyExc_TypeError, "uniform `" + name + "` must be a number or a tuple of 2 to 4 numbers");
  }
  double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
  if (!std::isfinite(d)) raise(PyExc_ValueError, "uniform `" + name + "` must be finite");
  return static_cast<float>(d);
}

UniformValue vector(PyObject* value, const std::string& name) {
  std::vector<float> parts;
  PyRef it = check(PyObject_GetIter(value));
  while (PyRef item = PyRef::steal(PyIter_Next(it.get())))
    parts.push_back(number(item.get(), name));
  if (PyErr_Occurred()) throw PyErrorSet{};
  switch (parts.size()) {
    case 2:
      return std::array<float, 2>{parts[0], parts[1]};
    case 3:
      return std::array<float, 3>{parts[0], parts[1], parts[2]};
    case 4:
      return std::array<float, 4>{parts[0], parts[1], parts[2], parts[3]};
    default:
      raise(PyExc_ValueError, "uniform `" + name + "` has " + std::to_string(parts.size()) +
                                  " numbers; a vector has 2, 3 or 4");
  }
}

std::vector<Uniform> uniforms_from(PyObject* dict) {
  std::vector<Uniform> out;
  for_each_named(dict, "uniform names must be str", [&](std::string name, PyObject* value) {
    UniformValue v = PyList_Check(value) || PyTuple_Check(value)
                         ? vector(value, name)
                         : UniformValue(number(value, name));
    out.push_back({std::move(name), v});
  });
  return out;
}

struct ConvertedInputs {
  Inputs handles;
  std::vector<engine_core::ShaderInput> model;
  Shared<engine_core::Tree> tree;
};

ConvertedInputs inputs_from(PyObject* dict) {
  ConvertedInputs out;
  bool one_tree = true;
  for_each_named(dict, "input names must be str", [&](std::string name, PyObject* value) {
    if (!is_node(value)) raise(PyExc_TypeError, "input `" + name + "` must be a Node");
    NodeState& st = node_state(value);
    {
      auto t = st.tree->borrow();
      const engine_core::Node* n = t->get(st.id);
      if (!n) throw EngineError{NodeDestroyed{}};
      if (engine_core::kind_tag(n->kind) != engine_core::KindTag::Image && !n->shader) {
        raise(PyExc_ValueError, "input `" + name +
                                    "` must be an image or video node, or a node that has a "
                                    "shader (set one on it first)");
      }
    }
    if (out.tree && out.tree != st.tree) one_tree = false;
    out.tree = st.tree;
    out.model.push_back({name, st.id});
    out.handles.emplace_back(std::move(name), PyRef::borrow(value));
  });
  if (!one_tree) raise(PyExc_ValueError, "a shader's inputs must all be Nodes of one Window");
  return out;
}

PyRef uniform_to_py(const UniformValue& value) {
  std::span<const float> parts = engine_core::components(value);
  if (std::holds_alternative<float>(value)) return check(PyFloat_FromDouble(parts[0]));
  PyRef tuple = check(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i),
                     check(PyFloat_FromDouble(parts[i])).release());
  }
  return tuple;
}

PyRef make(PyTypeObject* type, Inputs inputs, const Shared<engine_core::Tree>& tree,
           std::shared_ptr<engine_core::Shader> compiled) {
  PyRef obj = check(type->tp_alloc(type, 0));
  PyShader* s = as_shader(obj.get());
  new (&s->data) ShaderData{std::move(inputs), tree, std::move(compiled)};
  s->ready = true;
  return obj;
}

PyObject* shader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded(
      [&]() -> PyObject* {
        TupleDictArgs call(args, kwargs);
        std::array<PyObject*, 5> a;
        parse_args("Shader", call.call, {"wgsl", "uniforms", "inputs", "mode", "animated"}, 1, a);
        std::string wgsl = to_string(a[0], "wgsl");
        PyObject* uniforms = optional_dict(a[1], "uniforms");
        PyObject* inputs = optional_dict(a[2], "inputs");
        std::string mode = a[3] ? to_string(a[3], "mode") : "fill";
        bool animated = a[4] ? to_bool(a[4], "animated") : false;
        if (mode != "fill" && mode != "effect") {
          raise(PyExc_ValueError, "`mode` must be \"fill\" or \"effect\", got " + quoted(mode));
        }
        std::vector<Uniform> values = uniforms_from(uniforms);
        ConvertedInputs in = inputs_from(inputs);
        auto made = engine_core::Shader::create(std::move(wgsl), std::move(values),
                                                std::move(in.model), mode == "effect", animated);
        if (auto* e = std::get_if<engine_core::ShaderError>(&made)) raise_shader_error(*e);
        return make(type, std::move(in.handles), in.tree,
                    std::get<std::shared_ptr<engine_core::Shader>>(std::move(made)))
            .release();
      },
      static_cast<PyObject*>(nullptr));
}

int shader_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  PyShader* s = as_shader(self);
  if (!s->ready) return 0;
  for (const auto& [name, node] : s->data.inputs) Py_VISIT(node.get());
  return 0;
}

int shader_clear(PyObject* self) noexcept {
  PyShader* s = as_shader(self);
  if (!s->ready) return 0;
  // Emptied before the handles go: releasing one may run arbitrary Python.
  Inputs inputs;
  std::swap(inputs, s->data.inputs);
  return 0;
}

void shader_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  PyShader* s = as_shader(self);
  if (s->ready) {
    s->ready = false;
    s->data.~ShaderData();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

Py_hash_t shader_hash(PyObject* self) noexcept {
  auto h = static_cast<Py_hash_t>(reinterpret_cast<uintptr_t>(data(self).compiled.get()) >> 4);
  return h == -1 ? -2 : h;
}

PyObject* shader_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  bool equal = is_shader(other) && data(self).compiled == data(other).compiled;
  return PyBool_FromLong((op == Py_EQ) == equal);
}

PyObject* shader_repr(PyObject* self) noexcept {
  return guarded(
      [&] {
        const ShaderData& d = data(self);
        std::string text = std::string("Shader(mode=") +
                           (d.compiled->effect() ? "\"effect\"" : "\"fill\"") +
                           ", animated=" + (d.compiled->animated() ? "true" : "false") +
                           ", uniforms=" + std::to_string(d.compiled->uniforms().size()) +
                           ", inputs=" + std::to_string(d.compiled->inputs().size()) + ")";
        return from_string(text).release();
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* shader_set(PyObject* self, CallArgs call) {
  if (call.nargs > 0) {
    raise(PyExc_TypeError,
          "set() takes 0 positional arguments but " + std::to_string(call.nargs) + " were given");
  }
  std::array<PyObject*, 1> a;
  parse_args("set", call, {"uniforms"}, 1, a);
  std::vector<Uniform> values = uniforms_from(dict_arg(a[0], "uniforms"));
  if (auto e = data(self).compiled->set_uniforms(std::move(values))) raise_shader_error(*e);
  return none().release();
}

PyObject* get_wgsl(PyObject* self) {
  return from_string(data(self).compiled->wgsl()).release();
}

PyObject* get_mode(PyObject* self) {
  return from_string(data(self).compiled->effect() ? "effect" : "fill").release();
}

PyObject* get_animated(PyObject* self) {
  return PyBool_FromLong(data(self).compiled->animated());
}

PyObject* get_uniforms(PyObject* self) {
  PyRef dict = check(PyDict_New());
  for (const Uniform& u : data(self).compiled->uniforms()) {
    check_status(
        PyDict_SetItem(dict.get(), from_string(u.name).get(), uniform_to_py(u.value).get()));
  }
  return dict.release();
}

PyObject* get_inputs(PyObject* self) {
  PyRef dict = check(PyDict_New());
  for (const auto& [name, node] : data(self).inputs) {
    check_status(PyDict_SetItem(dict.get(), from_string(name).get(), node.get()));
  }
  return dict.release();
}

const RegisterMethods kShaderTable(
    ClassId::Shader,
    MethodTable{
        .methods = {method_fast("set", fastcall<shader_set>,
                                "set($self, *, uniforms)\n--\n\nReplaces the uniforms. They "
                                "are checked first and applied all at once: a mistake raises "
                                "and changes nothing. Every node using the shader updates.")},
        .getset = {{"wgsl", getter<get_wgsl>, nullptr, "The WGSL, as given.", nullptr},
                   {"mode", getter<get_mode>, nullptr, "`\"fill\"` or `\"effect\"`.", nullptr},
                   {"animated", getter<get_animated>, nullptr,
                    "Whether the shader redraws every frame.", nullptr},
                   {"uniforms", getter<get_uniforms>, nullptr,
                    "The uniforms and their current values, as a new dict.", nullptr},
                   {"inputs", getter<get_inputs>, nullptr,
                    "The input `Node`s by name, as a new dict.", nullptr}},
        .slots = {{Py_tp_new, reinterpret_cast<void*>(shader_new)},
                  {Py_tp_dealloc, reinterpret_cast<void*>(shader_dealloc)},
                  {Py_tp_traverse, reinterpret_cast<void*>(shader_traverse)},
                  {Py_tp_clear, reinterpret_cast<void*>(shader_clear)},
                  {Py_tp_hash, reinterpret_cast<void*>(shader_hash)},
                  {Py_tp_richcompare, reinterpret_cast<void*>(shader_richcompare)},
                  {Py_tp_repr, reinterpret_cast<void*>(shader_repr)}},
        .name = "vyr._core.Shader",
        .doc = "Shader(wgsl, uniforms=None, inputs=None, mode=\"fill\", animated=False)\n--\n\n"
               "A custom shader for nodes: WGSL with one function, "
               "`fn shade(p: Pixel) -> vec4<f32>`, checked when it is made.",
        .basicsize = sizeof(PyShader),
        .flags = Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    });

}  // namespace

PyObject* shader_error_type() {
  // Created once and leaked on purpose: module objects come and go, the class stays.
  static PyObject* type = [] {
    PyObject* dict = PyDict_New();
    if (!dict) return static_cast<PyObject*>(nullptr);
    for (const char* attr : {"line", "column", "source_line"})
      PyDict_SetItemString(dict, attr, Py_None);
    PyObject* t = PyErr_NewExceptionWithDoc(
        "vyr.ShaderError",
        "A shader's source or names are wrong. `line`, `column` and `source_line` (each `None` "
        "when the problem has no position) place it in the WGSL you gave.",
        PyExc_ValueError, dict);
    Py_DECREF(dict);
    return t;
  }();
  if (!type) throw PyErrorSet{};
  return type;
}

void raise_shader_error(const engine_core::ShaderError& error) {
  PyObject* type = shader_error_type();
  PyRef exc = check(PyObject_CallOneArg(type, from_string(error.display()).get()));
  auto set = [&](const char* attr, PyRef value) {
    if (!value || PyObject_SetAttrString(exc.get(), attr, value.get()) < 0) PyErr_Clear();
  };
  auto int_or_none = [](std::optional<uint32_t> v) {
    return v ? PyRef::steal(PyLong_FromUnsignedLong(*v)) : none();
  };
  const auto& at = error.position;
  set("line", int_or_none(at ? std::optional(at->line) : std::nullopt));
  set("column", int_or_none(at ? std::optional(at->column) : std::nullopt));
  set("source_line", error.source_line
                         ? PyRef::steal(PyUnicode_DecodeUTF8(
                               error.source_line->data(),
                               static_cast<Py_ssize_t>(error.source_line->size()), "replace"))
                         : none());
  PyErr_SetObject(type, exc.get());
  throw PyErrorSet{};
}

bool is_shader(PyObject* obj) {
  return PyObject_TypeCheck(obj, type_object(ClassId::Shader));
}

const std::shared_ptr<engine_core::Shader>& shader_compiled(PyObject* shader) {
  return data(shader).compiled;
}

bool shader_inputs_in(PyObject* shader, const Shared<engine_core::Tree>& tree) {
  const ShaderData& d = data(shader);
  if (d.compiled->inputs().empty()) return true;
  // The same tree, even once the inputs' window is gone.
  return !d.tree.owner_before(tree) && !tree.owner_before(d.tree);
}

PyRef shader_wrap(std::shared_ptr<engine_core::Shader> compiled, const NodeHandles& handles) {
  Inputs inputs;
  for (const engine_core::ShaderInput& i : compiled->inputs()) {
    inputs.emplace_back(i.name, node_from(i.node, handles));
  }
  return make(type_object(ClassId::Shader), std::move(inputs), handles.tree, std::move(compiled));
}

}  // namespace engine_py
