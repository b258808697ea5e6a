// Reads WGSL and prints the front end's verdict, for the differential test against another
// implementation: "ok", or "error <line> <column> <message>" (line 0 when there is no span).
// With --prelude the file holds only an app's `shade` source and is wrapped first; with
// --assemble the assembled text is printed instead; with --glsl the emitted GLSL follows "ok".
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine-core/src/wgsl/wgsl.h"
#include "tests/cpp/wgsl/prelude.h"

namespace wgsl = engine_core::wgsl;

int main(int argc, char** argv) {
  bool prelude = false, assemble_only = false, glsl = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--prelude")
      prelude = true;
    else if (a == "--assemble")
      prelude = assemble_only = true;
    else if (a == "--glsl")
      glsl = true;
    else
      path = a;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "can't read " << path << "\n";
    return 2;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string source = buffer.str();
  if (prelude) source = wgsl_test::assemble(source).first;
  if (assemble_only) {
    std::cout << source;
    return 0;
  }
  auto report = [&](const wgsl::Error& e) {
    wgsl::Location at = e.span ? wgsl::locate(source, e.span->begin) : wgsl::Location{0, 0};
    std::cout << "error " << at.line << " " << at.column << " " << e.message;
    for (auto& cause : e.causes) std::cout << ": " << cause;
    std::cout << "\n";
    return 0;
  };
  auto parsed = wgsl::parse(source);
  if (auto* e = std::get_if<wgsl::Error>(&parsed)) return report(*e);
  auto& module = *std::get<wgsl::ModulePtr>(parsed);
  if (auto e = wgsl::validate(module)) return report(*e);
  std::cout << "ok\n";
  if (glsl) {
    auto program = wgsl::emit_glsl(module, "vyr_vertex", "vyr_fragment");
    if (auto* e = std::get_if<wgsl::Error>(&program)) return report(*e);
    auto& p = std::get<wgsl::GlslProgram>(program);
    std::cout << "---- vertex\n" << p.vertex << "---- fragment\n" << p.fragment;
  }
  return 0;
}
