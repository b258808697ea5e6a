// Reads WGSL files and prints the front end's verdict on each, for the differential test against
// another implementation: "<path>\tok", or "<path>\terror <line> <column> <message>" (line 0 when
// the error has no span). With --prelude each file holds an app's source and is wrapped as the
// engine wraps it (lines starting "// vyr-test:" ask for effect mode, uniforms or inputs); with
// --assemble the assembled text is printed instead; with --glsl the emitted GLSL follows "ok".
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine-core/src/wgsl/wgsl.h"
#include "tests/cpp/wgsl/prelude.h"

namespace wgsl = engine_core::wgsl;

namespace {

std::string verdict(const std::string& source, bool glsl) {
  auto report = [&](const wgsl::Error& e) {
    wgsl::Location at = e.span ? wgsl::locate(source, e.span->begin) : wgsl::Location{0, 0};
    std::string s =
        "error " + std::to_string(at.line) + " " + std::to_string(at.column) + " " + e.message;
    for (auto& cause : e.causes) s += ": " + cause;
    return s;
  };
  auto parsed = wgsl::parse(source);
  if (auto* e = std::get_if<wgsl::Error>(&parsed)) return report(*e);
  auto& module = *std::get<wgsl::ModulePtr>(parsed);
  if (auto e = wgsl::validate(module)) return report(*e);
  if (!glsl) return "ok";
  auto program = wgsl::emit_glsl(module, "vyr_vertex", "vyr_fragment");
  if (auto* e = std::get_if<wgsl::Error>(&program)) return report(*e);
  auto& p = std::get<wgsl::GlslProgram>(program);
  return "ok\n---- vertex\n" + p.vertex + "---- fragment\n" + p.fragment;
}

}  // namespace

int main(int argc, char** argv) {
  bool prelude = false, assemble_only = false, glsl = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--prelude")
      prelude = true;
    else if (a == "--assemble")
      prelude = assemble_only = true;
    else if (a == "--glsl")
      glsl = true;
    else
      paths.push_back(a);
  }
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "can't read " << path << "\n";
      return 2;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string source = buffer.str();
    if (prelude) source = wgsl_test::wrap(source);
    if (assemble_only) {
      std::cout << source;
      continue;
    }
    std::string v = verdict(source, glsl);
    std::cout << path << "\t" << v << "\n";
  }
  return 0;
}
