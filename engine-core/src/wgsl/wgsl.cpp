// The front end's public face: runs the phases in order and answers questions about a module.
#include "engine-core/src/wgsl/wgsl.h"

#include "engine-core/src/wgsl/ast.h"

namespace engine_core::wgsl {

Location locate(std::string_view source, std::uint32_t offset) {
  Location at;
  std::size_t end = std::min<std::size_t>(offset, source.size());
  for (std::size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(source[i]);
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++at.column;  // a character's first byte
    }
  }
  return at;
}

std::variant<ModulePtr, Error> parse(std::string_view source) {
  auto module = std::make_shared<Module>();
  module->source = std::string(source);
  std::vector<Error> problems;
  auto tokens = lex(module->source, problems);
  if (auto error = parse_tokens(*module, tokens, problems)) return std::move(*error);
  if (auto error = resolve(*module)) return std::move(*error);
  Verdict verdict = check(*module);
  module->invalid = verdict.hard ? std::move(verdict.hard) : std::move(verdict.soft);
  return ModulePtr(std::move(module));
}

std::optional<Error> validate(const Module& module) {
  return module.invalid;
}

namespace {
const Attribute* stage_attr(const Decl& d, Stage& stage) {
  for (const Attribute& a : d.attrs) {
    if (a.name == "vertex")
      stage = Stage::vertex;
    else if (a.name == "fragment")
      stage = Stage::fragment;
    else if (a.name == "compute")
      stage = Stage::compute;
    else
      continue;
    return &a;
  }
  return nullptr;
}
}  // namespace

std::vector<EntryPoint> entry_points(const Module& module) {
  std::vector<EntryPoint> out;
  for (const Decl& d : module.decls) {
    Stage stage;
    if (d.kind == Decl::fn && stage_attr(d, stage))
      out.push_back({std::string(d.name), stage, d.span});
  }
  return out;
}

std::optional<FunctionInfo> find_function(const Module& module, std::string_view name) {
  auto found = module.globals.find(name);
  if (found == module.globals.end()) return std::nullopt;
  const Decl& d = module.decls[found->second];
  if (d.kind != Decl::fn) return std::nullopt;
  FunctionInfo info;
  info.name = std::string(d.name);
  info.span = d.span;
  for (std::uint32_t k = 0; k < d.params; ++k) {
    info.parameter_types.push_back(module.types.name(d.locals[k].type));
  }
  if (d.type_expr != kNone) info.return_type = module.types.name(d.type);
  return info;
}

}  // namespace engine_core::wgsl
