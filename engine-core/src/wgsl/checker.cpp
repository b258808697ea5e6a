// The type checker: resolves every type, types every expression (abstract numbers settle on
// the type their context asks for), evaluates constant scalars, checks statements, returns and
// entry points. The first mistake stops it.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "engine-core/src/wgsl/ast.h"
#include "engine-core/src/wgsl/builtins.h"

namespace engine_core::wgsl {

namespace {

struct Failure {
  Error error;
};
// A mistake that leaves the expression's type plain (operands that don't combine, a constructor
// given the wrong parts): reported only when nothing worse turns up in the rest of the module, as
// a mistake of the kind that stops checking is usually what the person is looking at.
struct SoftFailure {
  Error error;
};

constexpr const char* kNoF16 = "the `f16` extension isn't available here";

enum Behaviour : std::uint8_t { kNext = 1, kReturn = 2, kBreak = 4, kContinue = 8 };

std::string quoted(std::string_view s) {
  return "`" + std::string(s) + "`";
}

struct Checker {
  Module& m;
  TypeTable& T;
  Decl* fn = nullptr;
  std::uint32_t current = kNone;  // the declaration being checked
  int loops = 0;
  int switches = 0;
  bool in_continuing = false;

  std::optional<Error> deferred;           // the first soft failure
  std::uint32_t decl_nesting = 0;          // declarations being checked, each for the next
  std::vector<std::uint16_t> type_depths;  // by type id: how deeply arrays and structs nest

  // Naming, layout and the emitter walk types recursively, so arrays and structs are held to the
  // same nesting limit as expressions.
  std::uint32_t type_depth(TypeId t) const { return t < type_depths.size() ? type_depths[t] : 1; }
  TypeId nested_type(TypeId t, std::uint32_t below, Span at) {
    if (below >= kMaxNesting) fail(nested_too_deeply("this type"), at);
    if (type_depths.size() <= t) type_depths.resize(t + 1, 1);
    type_depths[t] = static_cast<std::uint16_t>(below + 1);
    return t;
  }

  [[noreturn]] void fail(std::string message, Span span) {
    throw Failure{Error{std::move(message), {}, span}};
  }
  [[noreturn]] void fail_soft(std::string message, Span span) {
    throw SoftFailure{Error{std::move(message), {}, span}};
  }
  void soft(std::string message, Span span) {
    if (!deferred) deferred = Error{std::move(message), {}, span};
  }
  std::string name(TypeId t) { return quoted(T.name(t)); }
  TypeId sampler_type() { return T.intern(TypeInfo{TK::sampler}); }

  // ---- types ------------------------------------------------------------------------------------

  [[noreturn]] void unknown(const Expr& e) { fail("unknown name " + quoted(e.name), e.name_span); }

  TypeId type_of(std::uint32_t id) {
    Expr& e = m.exprs[id];
    if (e.kind != Expr::ident) fail("expected a type", e.span);
    if (e.ref == RefKind::none) unknown(e);
    if (e.ref == RefKind::local) fail(quoted(e.name) + " is a value, not a type", e.name_span);
    if (e.ref == RefKind::global) {
      Decl& d = m.decls[e.target];
      if (d.kind != Decl::struct_ && d.kind != Decl::alias) {
        fail(quoted(e.name) + " is not a type", e.name_span);
      }
      if (e.has_targs) fail(quoted(e.name) + " takes no template list", e.span);
      check_decl(e.target);
      note_use(e.target);
      return d.type;
    }
    if (!e.has_targs) {
      TypeId t = plain_type(T, e.name);
      if (t != kInvalid && T.scalar_of(t) == kF16) fail(kNoF16, e.name_span);
      if (t != kInvalid) return t;
      if (is_type_generator(e.name)) {
        fail(quoted(e.name) + " needs a template list, as in " +
                 quoted(std::string(e.name) + "<f32>"),
             e.span);
      }
      fail(quoted(e.name) + " is not a type", e.name_span);
    }
    return generated_type(e);
  }

  TypeId scalar_arg(const Expr& e, std::size_t k, bool (*ok)(TypeId), const char* what) {
    if (k >= e.targs.size()) fail(quoted(e.name) + " needs " + what, e.span);
    TypeId t = type_of(e.targs[k]);
    if (!T.is_scalar(t) || t == kAbstractInt || t == kAbstractFloat || !ok(t)) {
      fail(quoted(e.name) + " needs " + what + ", not " + name(t), m.exprs[e.targs[k]].span);
    }
    return t;
  }

  std::string_view enumerant(const Expr& e, std::size_t k) {
    if (k >= e.targs.size()) return {};
    const Expr& a = m.exprs[e.targs[k]];
    if (a.kind != Expr::ident || a.has_targs) fail("expected a name here", a.span);
    return a.name;
  }

  TypeId generated_type(const Expr& e) {
    std::string_view n = e.name;
    auto max_args = [&](std::size_t count) {
      if (e.targs.size() > count) fail("too many template arguments for " + quoted(n), e.span);
    };
    if (n.size() == 4 && n.substr(0, 3) == "vec") {
      max_args(1);
      TypeId s = scalar_arg(
          e, 0, [](TypeId) { return true; }, "a scalar type");
      return vec_id(n[3] - '0', s);
    }
    if (n.size() == 6 && n.substr(0, 3) == "mat") {
      max_args(1);
      TypeId s = scalar_arg(
          e, 0, [](TypeId t) { return t == kF32 || t == kF16; }, "`f32` or `f16`");
      return mat_id(n[3] - '0', n[5] - '0', s);
    }
    if (n == "array") {
      max_args(2);
      if (e.targs.empty()) fail("`array` needs an element type", e.span);
      TypeInfo info;
      info.kind = TK::array;
      info.elem = type_of(e.targs[0]);
      TK ek = T[info.elem].kind;
      if (ek == TK::texture || ek == TK::sampler || ek == TK::sampler_comparison || ek == TK::ptr ||
          ek == TK::void_ || (ek == TK::array && T[info.elem].count == 0)) {
        fail("an array can't hold " + name(info.elem), m.exprs[e.targs[0]].span);
      }
      if (e.targs.size() == 2) {
        std::uint32_t size = e.targs[1];
        expr(size);
        Expr& s = m.exprs[size];
        if (!s.is_const || s.value.kind != Value::integer || !is_int(s.type)) {
          if (s.is_const || !is_int(T.scalar_of(s.type))) {
            fail("an array's size must be a constant integer", s.span);
          }
          fail("an array's size must be a constant integer (overrides aren't supported here)",
               s.span);
        }
        if (s.value.i <= 0) fail("an array's size must be greater than 0", s.span);
        info.count = static_cast<std::uint32_t>(s.value.i);
        s.want = T.concretize(s.type);
      }
      return nested_type(T.intern(info), type_depth(info.elem), e.span);
    }
    if (n == "ptr") {
      max_args(3);
      TypeInfo info;
      info.kind = TK::ptr;
      info.space = address_space(enumerant(e, 0), e);
      if (e.targs.size() < 2) fail("`ptr` needs an address space and a type", e.span);
      info.elem = type_of(e.targs[1]);
      info.access = info.space == AddressSpace::uniform || info.space == AddressSpace::storage
                        ? Access::read
                        : Access::read_write;
      if (e.targs.size() == 3) info.access = access_mode(enumerant(e, 2), m.exprs[e.targs[2]]);
      return T.intern(info);
    }
    if (n == "atomic") {
      max_args(1);
      TypeInfo info;
      info.kind = TK::atomic;
      info.elem = scalar_arg(
          e, 0, [](TypeId t) { return t == kI32 || t == kU32; }, "`i32` or `u32`");
      return T.intern(info);
    }
    if (n.substr(0, 16) == "texture_storage_") {
      max_args(2);
      TypeInfo info;
      info.kind = TK::texture;
      info.tex = n == "texture_storage_1d"         ? TexKind::storage_1d
                 : n == "texture_storage_2d"       ? TexKind::storage_2d
                 : n == "texture_storage_2d_array" ? TexKind::storage_2d_array
                                                   : TexKind::storage_3d;
      std::string_view format = enumerant(e, 0);
      if (format.empty()) fail(quoted(n) + " needs a texel format", e.span);
      info.elem = format.find("uint") != std::string_view::npos   ? kU32
                  : format.find("sint") != std::string_view::npos ? kI32
                                                                  : kF32;
      info.access =
          e.targs.size() > 1 ? access_mode(enumerant(e, 1), m.exprs[e.targs[1]]) : Access::write;
      return T.intern(info);
    }
    if (n.substr(0, 8) == "texture_") {
      max_args(1);
      static const struct {
        std::string_view name;
        TexKind kind;
      } kSampled[] = {{"texture_1d", TexKind::d1},
                      {"texture_2d", TexKind::d2},
                      {"texture_2d_array", TexKind::d2_array},
                      {"texture_3d", TexKind::d3},
                      {"texture_cube", TexKind::cube},
                      {"texture_cube_array", TexKind::cube_array},
                      {"texture_multisampled_2d", TexKind::multisampled_2d}};
      TypeInfo info;
      info.kind = TK::texture;
      for (auto& s : kSampled) {
        if (s.name == n) info.tex = s.kind;
      }
      info.elem = scalar_arg(
          e, 0, [](TypeId t) { return t == kF32 || t == kI32 || t == kU32; },
          "`f32`, `i32` or `u32`");
      return T.intern(info);
    }
    fail(quoted(n) + " takes no template list", e.span);
  }

  AddressSpace address_space(std::string_view s, const Expr& at) {
    if (s == "function") return AddressSpace::function;
    if (s == "private") return AddressSpace::private_;
    if (s == "workgroup") return AddressSpace::workgroup;
    if (s == "uniform") return AddressSpace::uniform;
    if (s == "storage") return AddressSpace::storage;
    fail("unknown address space " + quoted(s),
         at.targs.empty() ? at.span : m.exprs[at.targs[0]].span);
  }
  Access access_mode(std::string_view s, const Expr& at) {
    if (s == "read") return Access::read;
    if (s == "write") return Access::write;
    if (s == "read_write") return Access::read_write;
    fail("unknown access mode " + quoted(s), at.span);
  }

  // ---- module-scope declarations -------------------------------------------------------------

  void note_use(std::uint32_t decl) {
    if (current != kNone && current != decl) m.decls[current].uses.push_back(decl);
  }

  void check_decl(std::uint32_t k) {
    Decl& d = m.decls[k];
    if (d.state == 2) return;
    if (d.state == 1) {
      fail(quoted(d.name) + " refers to itself through its own declaration", d.span);
    }
    // Declarations are met in dependency order, so this only grows along a cycle.
    if (++decl_nesting > kMaxNesting) fail(nested_too_deeply("this declaration"), d.span);
    d.state = 1;
    std::uint32_t saved_current = current;
    Decl* saved_fn = fn;
    current = k;
    fn = nullptr;
    switch (d.kind) {
      case Decl::struct_:
        struct_decl(k);
        break;
      case Decl::alias:
        d.type = type_of(d.type_expr);
        break;
      case Decl::const_:
        const_decl(d);
        break;
      case Decl::override_:
        override_decl(d);
        break;
      case Decl::var:
        var_decl(d);
        break;
      case Decl::fn:
        signature(d);
        break;
      case Decl::const_assert:
        assertion(d.init);
        break;
    }
    d.state = 2;
    --decl_nesting;
    m.order.push_back(k);
    current = saved_current;
    fn = saved_fn;
  }

  void struct_decl(std::uint32_t k) {
    Decl& d = m.decls[k];
    if (T.struct_names.size() <= k) T.struct_names.resize(m.decls.size());
    T.struct_names[k] = std::string(d.name);
    for (std::size_t i = 0; i < d.members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (d.members[j].name == d.members[i].name) {
          fail("redefinition of member " + quoted(d.members[i].name), d.members[i].span);
        }
      }
      TypeId t = type_of(d.members[i].type_expr);
      TK kind = T[t].kind;
      bool last = i + 1 == d.members.size();
      if (kind == TK::texture || kind == TK::sampler || kind == TK::sampler_comparison ||
          kind == TK::ptr || (kind == TK::array && T[t].count == 0 && !last)) {
        fail("a struct member can't be " + name(t), m.exprs[d.members[i].type_expr].span);
      }
      d.members[i].type = t;
    }
    TypeInfo info;
    info.kind = TK::struct_;
    info.decl = k;
    std::uint32_t below = 0;
    for (const Member& member : d.members) below = std::max(below, type_depth(member.type));
    d.type = nested_type(T.intern(info), below, d.span);
  }

  void const_decl(Decl& d) {
    expr(d.init);
    Expr& init = m.exprs[d.init];
    if (!init.is_const) {
      fail("the value of a `const` must be known when the shader is made: " + quoted(d.name) +
               " is initialized from a runtime value",
           init.span);
    }
    d.type = init.type;
    if (d.type_expr != kNone) {
      d.type = type_of(d.type_expr);
      convert_init(d.init, d.type, d.name, d.span);
    }
    d.value = converted_value(init, d.type);
  }

  void override_decl(Decl& d) {
    TypeId t = kInvalid;
    if (d.type_expr != kNone) t = type_of(d.type_expr);
    if (d.init != kNone) {
      expr(d.init);
      Expr& init = m.exprs[d.init];
      if (!init.is_const && !is_override_expr(d.init)) {
        fail("an override's default must be a constant expression", init.span);
      }
      if (t == kInvalid) t = T.concretize(init.type);
      convert_init(d.init, t, d.name, d.span);
    }
    if (t == kInvalid) fail("an override needs a type or a default value", d.span);
    if (!T.is_scalar(t)) fail("an override must be a scalar, not " + name(t), d.span);
    d.type = t;
  }

  bool is_override_expr(std::uint32_t id) {
    const Expr& e = m.exprs[id];
    return e.kind == Expr::ident && e.ref == RefKind::global &&
           m.decls[e.target].kind == Decl::override_;
  }

  const Attribute* find_attr(const std::vector<Attribute>& attrs, std::string_view n) {
    for (const Attribute& a : attrs) {
      if (a.name == n) return &a;
    }
    return nullptr;
  }

  std::uint32_t attr_int(const Attribute& a) {
    if (a.args.size() != 1) fail("`@" + std::string(a.name) + "` takes one value", a.span);
    expr(a.args[0]);
    Expr& v = m.exprs[a.args[0]];
    if (!v.is_const || v.value.kind != Value::integer || v.value.i < 0 ||
        v.value.i > 0xFFFFFFFFll) {
      fail("`@" + std::string(a.name) + "` needs a constant integer of at least 0", v.span);
    }
    return static_cast<std::uint32_t>(v.value.i);
  }

  void var_decl(Decl& d) {
    AddressSpace space = AddressSpace::none;
    Access access = Access::read_write;
    if (!d.var_targs.empty()) {
      const Expr& s = m.exprs[d.var_targs[0]];
      space = address_space(s.name, s);
      if (d.var_targs.size() > 1) {
        const Expr& acc = m.exprs[d.var_targs[1]];
        if (space != AddressSpace::storage) {
          fail("only `storage` variables take an access mode", acc.span);
        }
        access = access_mode(acc.name, acc);
      } else if (space == AddressSpace::storage) {
        access = Access::read;
      }
    }
    TypeId t = kInvalid;
    if (d.type_expr != kNone) t = type_of(d.type_expr);
    if (d.init != kNone) {
      expr(d.init);
      if (t == kInvalid) t = T.concretize(m.exprs[d.init].type);
      if (space != AddressSpace::private_) {
        fail("only `private` variables at module scope can have an initializer",
             m.exprs[d.init].span);
      }
      if (!m.exprs[d.init].is_const && !is_override_expr(d.init)) {
        fail("a module-scope variable's initializer must be a constant expression",
             m.exprs[d.init].span);
      }
      convert_init(d.init, t, d.name, d.span);
    }
    if (t == kInvalid) fail(quoted(d.name) + " needs a type", d.span);
    TK kind = T[t].kind;
    bool handle = kind == TK::texture || kind == TK::sampler || kind == TK::sampler_comparison;
    if (handle) {
      if (space != AddressSpace::none) {
        fail("a texture or sampler variable takes no address space", d.span);
      }
      space = AddressSpace::handle;
      access = Access::read;
    } else if (space == AddressSpace::none) {
      fail("a module-scope variable needs an address space, as in `var<private>`", d.span);
    } else if (space == AddressSpace::function) {
      fail("`function` variables must be declared inside a function", d.span);
    }
    if (kind == TK::ptr || (T.is_abstract(t)))
      fail(quoted(d.name) + " can't hold " + name(t), d.span);
    if (space == AddressSpace::uniform) access = Access::read;
    bool resource = handle || space == AddressSpace::uniform || space == AddressSpace::storage;
    const Attribute* group = find_attr(d.attrs, "group");
    const Attribute* binding = find_attr(d.attrs, "binding");
    if (resource && (!group || !binding)) {
      fail(quoted(d.name) + " needs `@group` and `@binding` attributes", d.span);
    }
    if (group) attr_int(*group);
    if (binding) attr_int(*binding);
    d.space = space;
    d.type = t;
    (void)access;
    if (space == AddressSpace::uniform) uniform_layout(t, d.span);
    d.value.kind = Value::none;
    d.value.b = space == AddressSpace::uniform || space == AddressSpace::handle ||
                (space == AddressSpace::storage && access == Access::read);  // read-only
  }

  void signature(Decl& d) {
    for (std::uint32_t k = 0; k < d.params; ++k) {
      Local& p = d.locals[k];
      p.type = type_of(p.type_expr);
      TK kind = T[p.type].kind;
      if (kind == TK::void_ || (kind == TK::array && T[p.type].count == 0)) {
        fail("a parameter can't be " + name(p.type), m.exprs[p.type_expr].span);
      }
      if (kind == TK::ptr && T[p.type].space != AddressSpace::function &&
          T[p.type].space != AddressSpace::private_) {
        fail("a pointer parameter must point into `function` or `private` memory",
             m.exprs[p.type_expr].span);
      }
    }
    d.type = d.type_expr == kNone ? kVoid : type_of(d.type_expr);
    if (d.type != kVoid && !T.constructible(d.type)) {
      fail("a function can't return " + name(d.type), m.exprs[d.type_expr].span);
    }
  }

  void assertion(std::uint32_t id) {
    expr(id);
    Expr& e = m.exprs[id];
    if (!e.is_const || e.type != kBool || e.value.kind != Value::boolean) {
      fail("`const_assert` needs a constant `bool` expression", e.span);
    }
    if (!e.value.b) fail("this assertion is false", e.span);
  }

  // ---- conversions and constants ----------------------------------------------------------------

  void convert_init(std::uint32_t id, TypeId to, std::string_view var, Span var_span) {
    Expr& e = m.exprs[id];
    if (!converts(T, e.type, to)) {
      fail("the type of " + quoted(var) + " is expected to be " + name(to) + ", but got " +
               name(e.type),
           var_span);
    }
    settle(id, to);
  }

  // Checks that the expression converts to `to` and records the type it settles on.
  void convert(std::uint32_t id, TypeId to, const std::string& what) {
    Expr& e = m.exprs[id];
    if (!converts(T, e.type, to)) {
      fail(what + " must be " + name(to) + ", not " + name(e.type), e.span);
    }
    settle(id, to);
  }

  void settle(std::uint32_t id, TypeId to) {
    Expr& e = m.exprs[id];
    e.want = to;
    if (e.value.kind != Value::none) e.value = converted_value(e, to);
    if (e.value.kind == Value::integer && (to == kI32 || to == kU32)) {
      std::int64_t lo = to == kI32 ? -2147483648ll : 0;
      std::int64_t hi = to == kI32 ? 2147483647ll : 4294967295ll;
      if (e.value.i < lo || e.value.i > hi) {
        fail("the value " + std::to_string(e.value.i) + " doesn't fit in " + name(to), e.span);
      }
    }
    if (e.value.kind == Value::real && (to == kF32 || to == kF16)) {
      double limit = to == kF32 ? 3.40282346638528859812e+38 : 65504.0;
      if (!(std::fabs(e.value.f) <= limit)) fail("the value doesn't fit in " + name(to), e.span);
    }
  }

  Value converted_value(const Expr& e, TypeId to) {
    Value v = e.value;
    if (v.kind == Value::integer && is_float(to)) {
      v.kind = Value::real;
      v.f = static_cast<double>(v.i);
    }
    return v;
  }

  // The type a runtime use of the expression takes: abstract types settle on i32 or f32.
  TypeId concrete(std::uint32_t id) {
    Expr& e = m.exprs[id];
    if (T.is_abstract(e.type)) settle(id, T.concretize(e.type));
    return e.want != kInvalid ? e.want : e.type;
  }

  // ---- expressions ------------------------------------------------------------------------------

  void expr(std::uint32_t id) {
    Expr& e = m.exprs[id];
    switch (e.kind) {
      case Expr::int_lit:
        int_literal(e);
        break;
      case Expr::float_lit:
        float_literal(e);
        break;
      case Expr::bool_lit:
        e.type = kBool;
        e.is_const = true;
        e.value.kind = Value::boolean;
        e.value.b = e.name == "true";
        break;
      case Expr::ident:
        ident(id);
        break;
      case Expr::call:
        call(id);
        break;
      case Expr::index:
        index(id);
        break;
      case Expr::member:
        member(id);
        break;
      case Expr::unary:
        unary(id);
        break;
      case Expr::binary:
        binary(id);
        break;
    }
  }

  void int_literal(Expr& e) {
    std::string_view s = e.name;
    e.type = kAbstractInt;
    if (s.back() == 'i' || s.back() == 'u') {
      e.type = s.back() == 'i' ? kI32 : kU32;
      s.remove_suffix(1);
    }
    bool hex = s.size() > 1 && (s[1] == 'x' || s[1] == 'X');
    std::string digits(hex ? s.substr(2) : s);
    errno = 0;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || v > 0x7FFFFFFFFFFFFFFFull) fail("this number is too large", e.span);
    e.is_const = true;
    e.value.kind = Value::integer;
    e.value.i = static_cast<std::int64_t>(v);
    std::int64_t hi = e.type == kI32 ? 2147483647ll : e.type == kU32 ? 4294967295ll : INT64_MAX;
    if (e.value.i > hi)
      fail("the value " + std::string(s) + " doesn't fit in " + name(e.type), e.span);
  }

  void float_literal(Expr& e) {
    std::string_view s = e.name;
    e.type = kAbstractFloat;
    bool hex = s.size() > 1 && (s[1] == 'x' || s[1] == 'X');
    char last = s.back();
    if (last == 'f' || last == 'h') {
      bool suffix = !hex || s.find_first_of("pP") != std::string_view::npos;
      if (suffix && last == 'h') fail(kNoF16, e.span);
      if (suffix) {
        e.type = last == 'f' ? kF32 : kF16;
        s.remove_suffix(1);
      }
    }
    std::string digits(s);
    if (hex && digits.find_first_of("pP") == std::string::npos) digits += "p0";
    e.is_const = true;
    e.value.kind = Value::real;
    e.value.f = std::strtod(digits.c_str(), nullptr);
    if (!std::isfinite(e.value.f)) fail("this number is too large", e.span);
    if (e.type != kAbstractFloat) settle(static_cast<std::uint32_t>(&e - m.exprs.data()), e.type);
  }

  void ident(std::uint32_t id) {
    Expr& e = m.exprs[id];
    if (e.ref == RefKind::none) unknown(e);
    if (e.has_targs) fail(quoted(e.name) + " is a type, not a value", e.span);
    if (e.ref == RefKind::local) {
      Local& l = fn->locals[e.target];
      e.type = l.type;
      if (l.kind == LocalKind::var) {
        e.is_ref = true;
        e.writable = true;
        e.space = AddressSpace::function;
      } else if (l.kind == LocalKind::const_) {
        e.is_const = true;
        e.value = l.value;
      }
      return;
    }
    if (e.ref == RefKind::global) {
      Decl& d = m.decls[e.target];
      switch (d.kind) {
        case Decl::fn:
          fail(quoted(e.name) + " is a function; call it with " +
                   quoted(std::string(e.name) + "(...)"),
               e.name_span);
        case Decl::struct_:
        case Decl::alias:
          fail(quoted(e.name) + " is a type, not a value", e.name_span);
        default:
          break;
      }
      check_decl(e.target);
      note_use(e.target);
      e.type = d.type;
      if (d.kind == Decl::const_) {
        e.is_const = true;
        e.value = d.value;
      } else if (d.kind == Decl::var) {
        e.is_ref = d.space != AddressSpace::handle;
        e.writable = !d.value.b;
        e.space = d.space;
      }
      return;
    }
    if (plain_type(T, e.name) != kInvalid || is_type_generator(e.name)) {
      fail(quoted(e.name) + " is a type, not a value", e.name_span);
    }
    if (is_builtin_function(e.name)) {
      fail(quoted(e.name) + " is a built-in function; call it with " +
               quoted(std::string(e.name) + "(...)"),
           e.name_span);
    }
    fail(quoted(e.name) + " can't be used as a value", e.name_span);
  }

  void call(std::uint32_t id) {
    Expr& e = m.exprs[id];
    if (e.ref == RefKind::none) unknown(e);
    for (std::uint32_t a : e.args) expr(a);
    bool all_const = true;
    for (std::uint32_t a : m.exprs[id].args) all_const = all_const && m.exprs[a].is_const;
    Expr& c = m.exprs[id];
    if (c.ref == RefKind::local) fail(quoted(c.name) + " is not a function", c.name_span);
    if (c.ref == RefKind::global && m.decls[c.target].kind == Decl::fn) {
      user_call(id);
      return;
    }
    if (c.ref == RefKind::global && m.decls[c.target].kind != Decl::struct_ &&
        m.decls[c.target].kind != Decl::alias) {
      fail(quoted(c.name) + " is not a function", c.name_span);
    }
    // Built-ins and constructors can't say anything about an argument already found wrong.
    for (std::uint32_t a : c.args) {
      if (m.exprs[a].type == kInvalid) {
        m.exprs[id].type = kInvalid;
        return;
      }
    }
    if (c.ref == RefKind::builtin && c.name == "bitcast") {
      bitcast(id);
      return;
    }
    if (c.ref == RefKind::builtin && is_builtin_function(c.name)) {
      if (c.has_targs) fail(quoted(c.name) + " takes no template list", c.span);
      std::vector<TypeId> types;
      for (std::uint32_t a : c.args) types.push_back(m.exprs[a].type);
      Overload o = builtin_overload(T, c.name, types);
      if (o.result == kInvalid) fail(o.error, c.span);
      for (std::size_t k = 0; k < c.args.size(); ++k) {
        convert(m.exprs[id].args[k], o.params[k], "argument " + std::to_string(k + 1));
      }
      Expr& done = m.exprs[id];
      done.type = o.result;
      static constexpr std::string_view kFragmentOnly[] = {
          "textureSample", "textureSampleBias", "textureSampleCompare",
          "dpdx",          "dpdxCoarse",        "dpdxFine",
          "dpdy",          "dpdyCoarse",        "dpdyFine",
          "fwidth",        "fwidthCoarse",      "fwidthFine"};
      for (std::string_view f : kFragmentOnly) {
        if (f == done.name && current != kNone && !m.decls[current].fragment_only) {
          m.decls[current].fragment_only = id;
        }
      }
      done.is_const = all_const && is_const_builtin(done.name) && !c.args.empty();
      if (done.is_const) fold_builtin(done);
      if (!done.is_const && T.is_abstract(done.type)) {
        // Runtime arguments never leave a built-in abstract.
        done.type = T.concretize(done.type);
      }
      return;
    }
    try {
      construct(id, all_const);
    } catch (SoftFailure& f) {
      if (!deferred) deferred = std::move(f.error);
      m.exprs[id].type = kInvalid;
      m.exprs[id].is_const = false;
      m.exprs[id].value = Value{};
    }
  }

  void user_call(std::uint32_t id) {
    Expr& c = m.exprs[id];
    if (c.has_targs) fail(quoted(c.name) + " takes no template list", c.span);
    std::uint32_t target = c.target;
    Decl& d = m.decls[target];
    if (find_attr(d.attrs, "fragment") || find_attr(d.attrs, "vertex") ||
        find_attr(d.attrs, "compute")) {
      fail("entry point " + quoted(d.name) + " can't be called", c.name_span);
    }
    check_decl(target);
    if (m.exprs[id].args.size() != d.params) {
      fail(quoted(d.name) + " takes " + std::to_string(d.params) + " argument" +
               (d.params == 1 ? "" : "s") + ", not " + std::to_string(m.exprs[id].args.size()),
           m.exprs[id].span);
    }
    for (std::uint32_t k = 0; k < d.params; ++k) {
      std::uint32_t a = m.exprs[id].args[k];
      convert(a, d.locals[k].type,
              "argument " + std::to_string(k + 1) + " of " + quoted(d.name) + " (" +
                  quoted(d.locals[k].name) + ")");
    }
    if (current != kNone) m.decls[current].calls.push_back(target);
    m.exprs[id].type = d.type;
  }

  void bitcast(std::uint32_t id) {
    Expr& c = m.exprs[id];
    if (c.targs.size() != 1) fail("`bitcast` needs one type, as in `bitcast<u32>(x)`", c.span);
    TypeId to = type_of(c.targs[0]);
    if (c.args.size() != 1) fail("`bitcast` takes 1 argument", c.span);
    TypeId from = concrete(c.args[0]);
    auto bits = [&](TypeId t) {
      TypeId s = T.scalar_of(t);
      int w = T.width(t);
      if (s != kI32 && s != kU32 && s != kF32 && s != kF16) return 0;
      return w * (s == kF16 ? 16 : 32);
    };
    if (bits(to) == 0 || bits(from) != bits(to)) {
      fail("`bitcast` can't turn " + name(from) + " into " + name(to), c.span);
    }
    c.type = to;
  }

  // Constructors and conversions: `f32(x)`, `vec3<f32>(...)`, `vec3(...)`, `array(...)`, `S(...)`.
  void construct(std::uint32_t id, bool all_const) {
    Expr& c = m.exprs[id];
    std::vector<TypeId> in;
    for (std::uint32_t a : c.args) in.push_back(m.exprs[a].type);
    std::string_view n = c.name;
    TypeId target = kInvalid;
    bool inferred = false;  // `vec3(...)`, `mat2x2(...)`, `array(...)`: element from the arguments
    if (c.ref == RefKind::builtin && !c.has_targs &&
        ((n.size() == 4 && n.substr(0, 3) == "vec") || (n.size() == 6 && n.substr(0, 3) == "mat") ||
         n == "array")) {
      inferred = true;
    } else {
      // type_of reads the callee's name, template list and binding.
      m.exprs[id].kind = Expr::ident;
      target = type_of(id);
      m.exprs[id].kind = Expr::call;
    }
    Expr& e = m.exprs[id];
    if (inferred) target = infer_constructor(e, in);
    if (!T.constructible(target)) fail(name(target) + " can't be constructed", e.span);
    const TypeInfo info = T[target];
    e.type = target;
    e.is_const = all_const;
    auto mismatch = [&]() {
      std::string got;
      for (std::size_t k = 0; k < in.size(); ++k) got += (k ? ", " : "") + T.name(in[k]);
      fail_soft("can't construct " + name(target) + " from (" + got + ")", e.span);
    };
    if (in.empty()) {
      e.value = zero_value(target);
      return;
    }
    if (T.is_scalar(target)) {
      if (in.size() != 1 || !T.is_scalar(in[0])) mismatch();
      // A conversion: any scalar to any scalar.
      std::uint32_t a = e.args[0];
      if (converts(T, in[0], target)) {
        settle(a, target);
      } else {
        concrete(a);
      }
      Expr& done = m.exprs[id];
      done.value = cast_value(m.exprs[a].value, target);
      return;
    }
    if (info.kind == TK::vec) {
      TypeId s = info.elem;
      if (in.size() == 1 && T.width(in[0]) == info.n && T[in[0]].kind == TK::vec) {
        // Conversion of a whole vector (or its identity).
        if (converts(T, in[0], target))
          settle(e.args[0], target);
        else
          concrete(e.args[0]);
        return;
      }
      int total = 0;
      for (std::size_t k = 0; k < in.size(); ++k) {
        int w = T.width(in[k]);
        TypeId as = T.scalar_of(in[k]);
        if (w == 0 || !converts(T, as, s)) mismatch();
        total += w;
        settle(m.exprs[id].args[k], w == 1 ? s : vec_id(w, s));
      }
      if (!(total == info.n || (in.size() == 1 && total == 1))) mismatch();
      return;
    }
    if (info.kind == TK::mat) {
      TypeId column = vec_id(info.m, info.elem);
      if (in.size() == 1 && T[in[0]].kind == TK::mat && T[in[0]].n == info.n &&
          T[in[0]].m == info.m) {
        if (converts(T, in[0], target)) settle(e.args[0], target);
        return;
      }
      if (in.size() == info.n) {
        bool columns = true;
        for (TypeId t : in) columns = columns && converts(T, t, column);
        if (columns) {
          for (std::size_t k = 0; k < in.size(); ++k) settle(m.exprs[id].args[k], column);
          return;
        }
      }
      if (in.size() == static_cast<std::size_t>(info.n * info.m)) {
        bool scalars = true;
        for (TypeId t : in) scalars = scalars && converts(T, t, info.elem);
        if (scalars) {
          for (std::size_t k = 0; k < in.size(); ++k) settle(m.exprs[id].args[k], info.elem);
          return;
        }
      }
      mismatch();
    }
    if (info.kind == TK::array) {
      if (in.size() != info.count) {
        fail(name(target) + " needs " + std::to_string(info.count) + " values, not " +
                 std::to_string(in.size()),
             e.span);
      }
      for (std::size_t k = 0; k < in.size(); ++k) {
        convert(m.exprs[id].args[k], info.elem, "element " + std::to_string(k + 1));
      }
      return;
    }
    if (info.kind == TK::struct_) {
      const Decl& d = m.decls[info.decl];
      if (in.size() != d.members.size()) {
        fail(name(target) + " has " + std::to_string(d.members.size()) + " member" +
                 (d.members.size() == 1 ? "" : "s") + ", not " + std::to_string(in.size()),
             e.span);
      }
      for (std::size_t k = 0; k < in.size(); ++k) {
        convert(m.exprs[id].args[k], d.members[k].type, "member " + quoted(d.members[k].name));
      }
      return;
    }
    mismatch();
  }

  TypeId infer_constructor(Expr& e, const std::vector<TypeId>& in) {
    std::string_view n = e.name;
    if (in.empty()) fail(quoted(n) + " without arguments needs its template list", e.span);
    if (n == "array") {
      TypeId elem = common_type(T, in);
      if (elem == kInvalid) fail("the elements of this array have different types", e.span);
      TypeInfo info;
      info.kind = TK::array;
      info.elem = elem;
      info.count = static_cast<std::uint32_t>(in.size());
      return T.intern(info);
    }
    std::vector<TypeId> scalars;
    for (TypeId t : in) {
      TypeId s = T.scalar_of(t);
      if (s == kInvalid) fail("can't construct " + quoted(n) + " from " + name(t), e.span);
      scalars.push_back(s);
    }
    TypeId s = common_type(T, scalars);
    if (s == kInvalid)
      fail("the arguments of " + quoted(n) + " have different element types", e.span);
    if (n[0] == 'v') return vec_id(n[3] - '0', s);
    if (!is_float(s)) {
      if (s != kAbstractInt) fail("a matrix holds floats, not " + name(s), e.span);
      s = kAbstractFloat;
    }
    return mat_id(n[3] - '0', n[5] - '0', s);
  }

  Value zero_value(TypeId t) {
    Value v;
    if (t == kBool)
      v.kind = Value::boolean;
    else if (is_int(t))
      v.kind = Value::integer;
    else if (is_float(t))
      v.kind = Value::real;
    return v;
  }

  Value cast_value(Value v, TypeId to) {
    Value out;
    if (v.kind == Value::none) return out;
    double f = v.kind == Value::real      ? v.f
               : v.kind == Value::integer ? static_cast<double>(v.i)
                                          : v.b;
    if (to == kBool) {
      out.kind = Value::boolean;
      out.b = f != 0;
    } else if (is_float(to)) {
      out.kind = Value::real;
      out.f = f;
    } else {
      out.kind = Value::integer;
      if (v.kind == Value::integer) {
        out.i = v.i;
        if (to == kU32) out.i = static_cast<std::uint32_t>(v.i);
        if (to == kI32) out.i = static_cast<std::int32_t>(static_cast<std::uint32_t>(v.i));
      } else {
        double lo = to == kU32 ? 0 : -2147483648.0, hi = to == kU32 ? 4294967295.0 : 2147483647.0;
        out.i = static_cast<std::int64_t>(
            std::isnan(f) ? 0 : std::fmin(std::fmax(std::trunc(f), lo), hi));
      }
    }
    return out;
  }

  void fold_builtin(Expr& e) {
    if (e.args.size() != 1 && e.args.size() != 2) return;
    const Value& a = m.exprs[e.args[0]].value;
    if (a.kind != Value::real && a.kind != Value::integer) return;
    double x = a.kind == Value::real ? a.f : static_cast<double>(a.i);
    if (e.args.size() == 2) {
      const Value& b = m.exprs[e.args[1]].value;
      if (b.kind != a.kind) return;
      if (e.name == "min" || e.name == "max") {
        bool first = e.name == "min" ? (a.kind == Value::real ? a.f <= b.f : a.i <= b.i)
                                     : (a.kind == Value::real ? a.f >= b.f : a.i >= b.i);
        e.value = first ? a : b;
      }
      return;
    }
    if (e.name == "abs") {
      e.value = a;
      if (a.kind == Value::real)
        e.value.f = std::fabs(a.f);
      else
        e.value.i = a.i < 0 ? -a.i : a.i;
      return;
    }
    static const struct {
      std::string_view name;
      double (*f)(double);
    } kFns[] = {{"sqrt", [](double v) { return std::sqrt(v); }},
                {"floor", [](double v) { return std::floor(v); }},
                {"ceil", [](double v) { return std::ceil(v); }},
                {"sin", [](double v) { return std::sin(v); }},
                {"cos", [](double v) { return std::cos(v); }},
                {"exp", [](double v) { return std::exp(v); }},
                {"exp2", [](double v) { return std::exp2(v); }},
                {"trunc", [](double v) { return std::trunc(v); }}};
    for (auto& k : kFns) {
      if (k.name == e.name && T.is_scalar(e.type)) {
        e.value.kind = Value::real;
        e.value.f = k.f(x);
      }
    }
  }

  void index(std::uint32_t id) {
    Expr& e0 = m.exprs[id];
    std::uint32_t base = e0.a, idx = e0.b;
    expr(base);
    expr(idx);
    Expr& b = m.exprs[base];
    TypeId bt = b.type;
    if (bt == kInvalid) return;
    bool via_pointer = T[bt].kind == TK::ptr;
    if (via_pointer) bt = T[bt].elem;
    const TypeInfo info = T[bt];
    TypeId elem;
    std::uint32_t bound = 0;
    if (info.kind == TK::vec) {
      elem = info.elem;
      bound = info.n;
    } else if (info.kind == TK::mat) {
      elem = vec_id(info.m, info.elem);
      bound = info.n;
    } else if (info.kind == TK::array) {
      elem = info.elem;
      bound = info.count;
    } else {
      fail("can't index into " + name(b.type), b.span);
    }
    Expr& i = m.exprs[idx];
    TypeId it = i.type;
    if (it == kInvalid) {
      m.exprs[id].type = kInvalid;
      return;
    }
    if (!(T.is_scalar(it) && is_int(it)))
      fail("an index must be `i32` or `u32`, not " + name(it), i.span);
    if (i.is_const && i.value.kind == Value::integer && bound != 0 &&
        (i.value.i < 0 || i.value.i >= bound)) {
      soft("index " + std::to_string(i.value.i) + " is out of bounds for " + name(bt), i.span);
    }
    Expr& e = m.exprs[id];
    e.is_ref = b.is_ref || via_pointer;
    e.writable = via_pointer ? T[b.type].access != Access::read : b.writable;
    e.space = via_pointer ? T[b.type].space : b.space;
    e.is_const = b.is_const && m.exprs[idx].is_const;
    if (!m.exprs[idx].is_const && T.is_abstract(bt)) {
      concrete(base);
      elem = T.concretize(elem);
    }
    if (T.is_abstract(it)) concrete(idx);
    e.type = elem;
  }

  void member(std::uint32_t id) {
    std::uint32_t base = m.exprs[id].a;
    expr(base);
    Expr& b = m.exprs[base];
    Expr& e = m.exprs[id];
    TypeId bt = b.type;
    if (bt == kInvalid) return;
    bool via_pointer = T[bt].kind == TK::ptr;
    if (via_pointer) bt = T[bt].elem;
    const TypeInfo info = T[bt];
    e.is_ref = b.is_ref || via_pointer;
    e.writable = via_pointer ? T[b.type].access != Access::read : b.writable;
    e.space = via_pointer ? T[b.type].space : b.space;
    e.is_const = b.is_const;
    if (info.kind == TK::struct_) {
      const Decl& d = m.decls[info.decl];
      for (const Member& mem : d.members) {
        if (mem.name == e.name) {
          e.type = mem.type;
          return;
        }
      }
      fail(name(bt) + " has no member " + quoted(e.name), e.name_span);
    }
    if (info.kind == TK::result) {
      if (e.name == "fract" || (info.n == 0 && e.name == "whole")) {
        e.type = info.elem;
        return;
      }
      if (info.n == 1 && e.name == "exp") {
        TypeId s = T.scalar_of(info.elem);
        e.type = T.with_scalar(info.elem, s == kAbstractFloat ? kAbstractInt : kI32);
        return;
      }
      fail(name(bt) + " has no member " + quoted(e.name), e.name_span);
    }
    if (info.kind == TK::vec) {
      std::string_view s = e.name;
      const char* sets[] = {"xyzw", "rgba"};
      int set = -1;
      for (int k = 0; k < 2 && set < 0; ++k) {
        if (std::string_view(sets[k]).find(s[0]) != std::string_view::npos) set = k;
      }
      bool ok = set >= 0 && s.size() <= 4;
      for (char ch : s) {
        std::size_t at = set >= 0 ? std::string_view(sets[set]).find(ch) : std::string_view::npos;
        ok = ok && at != std::string_view::npos && at < info.n;
      }
      if (!ok) fail("invalid swizzle " + quoted(s) + " on " + name(bt), e.name_span);
      e.type = s.size() == 1 ? info.elem : vec_id(static_cast<int>(s.size()), info.elem);
      if (s.size() > 1) e.is_ref = e.writable = false;
      return;
    }
    fail(name(b.type) + " has no members, so " + quoted(e.name) + " can't be read from it",
         e.name_span);
  }

  void unary(std::uint32_t id) {
    std::uint32_t a = m.exprs[id].a;
    expr(a);
    Expr& x = m.exprs[a];
    Expr& e = m.exprs[id];
    UnOp op = static_cast<UnOp>(e.op);
    if (x.type == kInvalid) return;
    TypeId s = T.scalar_of(x.type);
    bool shape = T.width(x.type) > 0 || (op == UnOp::neg && T[x.type].kind == TK::mat);
    e.is_const = x.is_const;
    e.type = x.type;
    switch (op) {
      case UnOp::neg:
        if (!shape || !(s == kI32 || is_float(s) || s == kAbstractInt)) {
          fail("can't negate " + name(x.type), e.span);
        }
        e.value = x.value;
        if (x.value.kind == Value::integer) e.value.i = -x.value.i;
        if (x.value.kind == Value::real) e.value.f = -x.value.f;
        if (e.value.kind == Value::integer && x.type == kI32 && e.value.i > 2147483647) {
          fail("the value doesn't fit in `i32`", e.span);
        }
        break;
      case UnOp::log_not:
        if (!shape || s != kBool) fail("`!` needs a `bool`, not " + name(x.type), e.span);
        e.value = x.value;
        e.value.b = !x.value.b;
        break;
      case UnOp::bit_not:
        if (!shape || !is_int(s)) fail("`~` needs an integer, not " + name(x.type), e.span);
        e.value = x.value;
        if (x.value.kind == Value::integer) {
          e.value.i = x.type == kU32 ? static_cast<std::uint32_t>(~x.value.i) : ~x.value.i;
        }
        break;
      case UnOp::addr: {
        if (!x.is_ref) fail("`&` needs a variable, not a value", e.span);
        if (x.kind == Expr::member && T[m.exprs[x.a].type].kind == TK::vec) {
          fail("`&` can't take the address of a vector component", e.span);
        }
        TypeInfo p;
        p.kind = TK::ptr;
        p.space = x.space;
        p.elem = x.type;
        p.access = x.writable ? Access::read_write : Access::read;
        e.type = T.intern(p);
        e.is_const = false;
        break;
      }
      case UnOp::deref: {
        if (T[x.type].kind != TK::ptr) fail("`*` needs a pointer, not " + name(x.type), e.span);
        const TypeInfo p = T[x.type];
        e.type = p.elem;
        e.is_ref = true;
        e.writable = p.access != Access::read;
        e.space = p.space;
        break;
      }
    }
  }

  void binary(std::uint32_t id) {
    expr(m.exprs[id].a);
    expr(m.exprs[id].b);
    combine(id);
  }

  // Types the operation, or notes the mismatch and goes on without a type.
  void combine(std::uint32_t id) {
    try {
      combine_strict(id);
    } catch (SoftFailure& f) {
      if (!deferred) deferred = std::move(f.error);
      Expr& e = m.exprs[id];
      e.type = kInvalid;  // absorbs later mistakes that would only follow from this one
      e.is_const = false;
    }
  }

  // Types a binary expression whose operands are typed.
  void combine_strict(std::uint32_t id) {
    std::uint32_t ia = m.exprs[id].a, ib = m.exprs[id].b;
    if (m.exprs[ia].type == kInvalid || m.exprs[ib].type == kInvalid) {
      m.exprs[id].type = kInvalid;
      return;
    }
    Expr& a = m.exprs[ia];
    Expr& b = m.exprs[ib];
    BinOp op = static_cast<BinOp>(m.exprs[id].op);
    TypeId ta = a.type, tb = b.type;
    bool both_const = a.is_const && b.is_const;
    auto mismatch = [&]() {
      // Point at the right operand when the left one suits the operator, else at the left.
      fail_soft(
          std::string("`") + spelling(op) + "` can't combine " + name(ta) + " and " + name(tb),
          suits(op, ta) ? m.exprs[ib].span : m.exprs[ia].span);
    };
    TypeId result = kInvalid;
    TypeId want_a = kInvalid, want_b = kInvalid;
    auto same = [&](bool (*ok)(TypeId)) {
      TypeId t = common_type(T, {ta, tb});
      if (t == kInvalid || T.width(t) == 0 || !ok(T.scalar_of(t))) return kInvalid;
      return t;
    };
    switch (op) {
      case BinOp::add:
      case BinOp::sub:
      case BinOp::mul:
      case BinOp::div:
      case BinOp::mod: {
        TypeId t = same(is_numeric);
        if (t != kInvalid) {
          result = want_a = want_b = t;
          break;
        }
        // A vector and a scalar: the scalar applies to each component.
        const TypeInfo ia_info = T[ta], ib_info = T[tb];
        if (ia_info.kind == TK::vec && T.is_scalar(tb)) {
          TypeId s = common_type(T, {ia_info.elem, tb});
          if (s != kInvalid && is_numeric(s)) {
            result = want_a = vec_id(ia_info.n, s);
            want_b = s;
            break;
          }
        }
        if (ib_info.kind == TK::vec && T.is_scalar(ta)) {
          TypeId s = common_type(T, {ib_info.elem, ta});
          if (s != kInvalid && is_numeric(s)) {
            result = want_b = vec_id(ib_info.n, s);
            want_a = s;
            break;
          }
        }
        if (ia_info.kind == TK::mat || ib_info.kind == TK::mat) {
          TypeId sa = T.scalar_of(ta), sb = T.scalar_of(tb);
          TypeId s = sa != kInvalid && sb != kInvalid ? common_type(T, {sa, sb}) : kInvalid;
          if (s == kAbstractInt) s = kAbstractFloat;
          if (s == kInvalid || !is_float(s)) mismatch();
          if ((op == BinOp::add || op == BinOp::sub) && ia_info.kind == TK::mat &&
              ib_info.kind == TK::mat && ia_info.n == ib_info.n && ia_info.m == ib_info.m) {
            result = want_a = want_b = mat_id(ia_info.n, ia_info.m, s);
            break;
          }
          if (op != BinOp::mul) mismatch();
          if (ia_info.kind == TK::mat && T.is_scalar(tb)) {
            result = want_a = mat_id(ia_info.n, ia_info.m, s);
            want_b = s;
          } else if (ib_info.kind == TK::mat && T.is_scalar(ta)) {
            result = want_b = mat_id(ib_info.n, ib_info.m, s);
            want_a = s;
          } else if (ia_info.kind == TK::mat && ib_info.kind == TK::vec && ib_info.n == ia_info.n) {
            want_a = mat_id(ia_info.n, ia_info.m, s);
            want_b = vec_id(ib_info.n, s);
            result = vec_id(ia_info.m, s);
          } else if (ia_info.kind == TK::vec && ib_info.kind == TK::mat && ia_info.n == ib_info.m) {
            want_a = vec_id(ia_info.n, s);
            want_b = mat_id(ib_info.n, ib_info.m, s);
            result = vec_id(ib_info.n, s);
          } else if (ia_info.kind == TK::mat && ib_info.kind == TK::mat && ia_info.n == ib_info.m) {
            want_a = mat_id(ia_info.n, ia_info.m, s);
            want_b = mat_id(ib_info.n, ib_info.m, s);
            result = mat_id(ib_info.n, ia_info.m, s);
          } else {
            mismatch();
          }
          break;
        }
        mismatch();
        break;
      }
      case BinOp::bit_and:
      case BinOp::bit_or:
      case BinOp::bit_xor: {
        TypeId t =
            same(op == BinOp::bit_xor ? is_int : [](TypeId s) { return is_int(s) || s == kBool; });
        if (t == kInvalid) mismatch();
        result = want_a = want_b = t;
        break;
      }
      case BinOp::shl:
      case BinOp::shr: {
        TypeId sa = T.scalar_of(ta);
        int w = T.width(ta);
        if (w == 0 || !is_int(sa) || T.width(tb) != w || !is_int(T.scalar_of(tb))) mismatch();
        want_a = result = ta;
        want_b = T.with_scalar(tb, T.scalar_of(tb) == kAbstractInt ? kAbstractInt : kU32);
        if (!converts(T, tb, T.with_scalar(tb, kU32))) mismatch();
        if (!T.is_abstract(tb)) want_b = tb;
        break;
      }
      case BinOp::eq:
      case BinOp::ne:
      case BinOp::lt:
      case BinOp::gt:
      case BinOp::le:
      case BinOp::ge: {
        bool ordered = op != BinOp::eq && op != BinOp::ne;
        TypeId t = same(ordered ? is_numeric : [](TypeId) { return true; });
        if (t == kInvalid) mismatch();
        want_a = want_b = t;
        result = T.with_scalar(t, kBool);
        break;
      }
      case BinOp::log_and:
      case BinOp::log_or:
        if (ta != kBool || tb != kBool) mismatch();
        result = want_a = want_b = kBool;
        break;
    }
    if (!both_const) {
      // A runtime operation settles abstract operands on concrete types.
      if (T.is_abstract(want_a)) want_a = T.concretize(want_a);
      if (T.is_abstract(want_b)) want_b = T.concretize(want_b);
      if (T.is_abstract(result)) result = T.concretize(result);
    }
    settle(ia, want_a);
    settle(ib, want_b);
    Expr& e = m.exprs[id];
    e.type = result;
    e.is_const = both_const;
    if (both_const) fold(e, op);
  }

  bool suits(BinOp op, TypeId t) {
    TypeId s = T.scalar_of(t);
    bool shaped = T.width(t) > 0;
    switch (op) {
      case BinOp::add:
      case BinOp::sub:
      case BinOp::mul:
      case BinOp::div:
      case BinOp::mod:
        return s != kInvalid && is_numeric(s);
      case BinOp::bit_and:
      case BinOp::bit_or:
        return shaped && (is_int(s) || s == kBool);
      case BinOp::bit_xor:
      case BinOp::shl:
      case BinOp::shr:
        return shaped && is_int(s);
      case BinOp::log_and:
      case BinOp::log_or:
        return t == kBool;
      case BinOp::eq:
      case BinOp::ne:
        return shaped;
      default:
        return shaped && is_numeric(s);
    }
  }

  // The six comparisons of two constant numbers; false for any other operator.
  template <typename N>
  static bool compare(BinOp op, N x, N y, bool& out) {
    switch (op) {
      case BinOp::lt:
        out = x < y;
        return true;
      case BinOp::gt:
        out = x > y;
        return true;
      case BinOp::le:
        out = x <= y;
        return true;
      case BinOp::ge:
        out = x >= y;
        return true;
      case BinOp::eq:
        out = x == y;
        return true;
      case BinOp::ne:
        out = x != y;
        return true;
      default:
        return false;
    }
  }

  void fold(Expr& e, BinOp op) {
    const Value& a = m.exprs[e.a].value;
    const Value& b = m.exprs[e.b].value;
    if (a.kind == Value::none || b.kind == Value::none || !T.is_scalar(e.type)) return;
    Value v;
    if (e.type == kBool && a.kind == Value::boolean) {
      v.kind = Value::boolean;
      switch (op) {
        case BinOp::log_and:
        case BinOp::bit_and:
          v.b = a.b && b.b;
          break;
        case BinOp::log_or:
        case BinOp::bit_or:
          v.b = a.b || b.b;
          break;
        case BinOp::eq:
          v.b = a.b == b.b;
          break;
        case BinOp::ne:
          v.b = a.b != b.b;
          break;
        default:
          return;
      }
    } else if (a.kind == Value::real || b.kind == Value::real) {
      double x = a.kind == Value::real ? a.f : static_cast<double>(a.i);
      double y = b.kind == Value::real ? b.f : static_cast<double>(b.i);
      v.kind = e.type == kBool ? Value::boolean : Value::real;
      switch (op) {
        case BinOp::add:
          v.f = x + y;
          break;
        case BinOp::sub:
          v.f = x - y;
          break;
        case BinOp::mul:
          v.f = x * y;
          break;
        case BinOp::div:
          if (y == 0) fail("division by zero in a constant expression", e.span);
          v.f = x / y;
          break;
        case BinOp::mod:
          if (y == 0) fail("division by zero in a constant expression", e.span);
          v.f = std::fmod(x, y);
          break;
        default:
          if (!compare(op, x, y, v.b)) return;
          break;
      }
      if (v.kind == Value::real && !std::isfinite(v.f)) fail("this constant overflows", e.span);
    } else if (a.kind == Value::integer && b.kind == Value::integer) {
      std::int64_t x = a.i, y = b.i, r = 0;
      bool cmp = e.type == kBool;
      v.kind = cmp ? Value::boolean : Value::integer;
      switch (op) {
        case BinOp::add:
          r = x + y;
          break;
        case BinOp::sub:
          r = x - y;
          break;
        case BinOp::mul:
          if (__builtin_mul_overflow(x, y, &r)) fail("this constant overflows", e.span);
          break;
        case BinOp::div:
        case BinOp::mod:
          if (y == 0) fail("division by zero in a constant expression", e.span);
          r = op == BinOp::div ? x / y : x % y;
          break;
        case BinOp::bit_and:
          r = x & y;
          break;
        case BinOp::bit_or:
          r = x | y;
          break;
        case BinOp::bit_xor:
          r = x ^ y;
          break;
        case BinOp::shl:
          if (y < 0 || y >= (e.type == kAbstractInt ? 63 : 32))
            fail("this shift is too large", e.span);
          r = e.type == kU32   ? static_cast<std::int64_t>(static_cast<std::uint32_t>(x << y))
              : e.type == kI32 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(x << y))
                               : static_cast<std::int64_t>(static_cast<std::uint64_t>(x) << y);
          break;
        case BinOp::shr:
          if (y < 0 || y >= (e.type == kAbstractInt ? 63 : 32))
            fail("this shift is too large", e.span);
          r = x >> y;
          break;
        default:
          if (!compare(op, x, y, v.b)) return;
          break;
      }
      if (!cmp) {
        if ((e.type == kI32 && (r < -2147483648ll || r > 2147483647ll)) ||
            (e.type == kU32 && (r < 0 || r > 4294967295ll))) {
          fail("this constant overflows " + name(e.type), e.span);
        }
        v.i = r;
      }
    } else {
      return;
    }
    e.value = v;
  }

  // ---- statements -------------------------------------------------------------------------------

  void condition(std::uint32_t id, const char* what) {
    expr(id);
    Expr& c = m.exprs[id];
    if (c.type != kBool && c.type != kInvalid)
      fail(std::string(what) + " must be a `bool`, not " + name(c.type), c.span);
  }

  std::uint8_t block(std::uint32_t id) {
    std::uint8_t b = kNext;
    for (std::size_t k = 0; k < m.stmts[id].body.size(); ++k) {
      std::uint8_t s = stmt(m.stmts[id].body[k]);
      if (b & kNext) b = static_cast<std::uint8_t>((b & ~kNext) | s);
    }
    return b;
  }

  void assignable(std::uint32_t id) {
    Expr& l = m.exprs[id];
    if (!l.is_ref) {
      std::string what = "this isn't a variable";
      if (l.kind == Expr::ident && l.ref == RefKind::local) {
        what = quoted(l.name) + " is a " +
               (fn->locals[l.target].kind == LocalKind::param ? "parameter" : "`let`") +
               " and can't be assigned; declare it with `var`";
      } else if (l.kind == Expr::ident && l.ref == RefKind::global &&
                 m.decls[l.target].kind != Decl::var) {
        what = quoted(l.name) + " is a constant and can't be assigned";
      } else if (l.kind == Expr::member) {
        what = "a swizzle of several components can't be assigned";
      }
      fail(what, l.span);
    }
    if (!l.writable) fail("this variable is read-only", l.span);
  }

  std::uint8_t stmt(std::uint32_t id) {
    Stmt s = m.stmts[id];  // a copy: checking adds nothing to the statement list
    switch (s.kind) {
      case Stmt::block:
        return block(id);
      case Stmt::empty:
        return kNext;
      case Stmt::ret: {
        if (s.a == kNone) {
          if (fn->type != kVoid) fail(quoted(fn->name) + " must return " + name(fn->type), s.span);
        } else {
          expr(s.a);
          if (fn->type == kVoid) {
            fail(quoted(fn->name) + " has no return type, so it can't return a value",
                 m.exprs[s.a].span);
          }
          Expr& v = m.exprs[s.a];
          if (!converts(T, v.type, fn->type)) {
            fail(quoted(fn->name) + " must return " + name(fn->type) + ", not " + name(v.type),
                 v.span);
          }
          settle(s.a, fn->type);
        }
        return kReturn;
      }
      case Stmt::if_: {
        condition(s.a, "an `if` condition");
        std::uint8_t b = stmt(s.s1);
        b |= s.s2 == kNone ? static_cast<std::uint8_t>(kNext) : stmt(s.s2);
        return b;
      }
      case Stmt::switch_: {
        expr(s.a);
        Expr& sel = m.exprs[s.a];
        std::vector<TypeId> types{sel.type};
        int defaults = 0;
        for (auto& c : s.cases) {
          for (std::uint32_t v : c.selectors) {
            if (v == kNone) {
              ++defaults;
              if (defaults > 1) fail("a `switch` can have only one `default`", c.span);
              continue;
            }
            expr(v);
            Expr& ve = m.exprs[v];
            if (!ve.is_const) fail("a case selector must be a constant", ve.span);
            types.push_back(ve.type);
          }
        }
        if (defaults == 0) soft("a `switch` needs a `default` case", s.span);
        TypeId t = common_type(T, types);
        if (t == kInvalid || !(is_int(t) && T.is_scalar(t))) {
          fail("a `switch` selector and its cases must all be `i32` or all `u32`",
               m.exprs[s.a].span);
        }
        t = T.concretize(t);
        settle(s.a, t);
        std::vector<std::int64_t> seen;
        std::uint8_t b = 0;
        ++switches;
        for (auto& c : s.cases) {
          for (std::uint32_t v : c.selectors) {
            if (v == kNone) continue;
            settle(v, t);
            std::int64_t value = m.exprs[v].value.i;
            for (std::int64_t other : seen) {
              if (other == value) soft("this case value appears twice", m.exprs[v].span);
            }
            seen.push_back(value);
          }
          b |= stmt(c.body);
        }
        --switches;
        if (b & kBreak) b = static_cast<std::uint8_t>((b & ~kBreak) | kNext);
        return b;
      }
      case Stmt::loop: {
        ++loops;
        int saved_switches = switches;
        switches = 0;
        std::uint8_t b = block(s.s1);
        if (s.s2 != kNone) {
          bool saved = in_continuing;
          in_continuing = true;
          b |= block(s.s2);
          in_continuing = saved;
        }
        switches = saved_switches;
        --loops;
        std::uint8_t out = b & kReturn;
        if (b & kBreak) out |= kNext;
        return out;
      }
      case Stmt::for_: {
        if (s.s1 != kNone) stmt(s.s1);
        if (s.a != kNone) condition(s.a, "a `for` condition");
        ++loops;
        int saved_switches = switches;
        switches = 0;
        if (s.s2 != kNone) stmt(s.s2);
        std::uint8_t b = stmt(s.s3);
        switches = saved_switches;
        --loops;
        std::uint8_t out = b & kReturn;
        if ((b & kBreak) || s.a != kNone) out |= kNext;
        return out;
      }
      case Stmt::while_: {
        condition(s.a, "a `while` condition");
        ++loops;
        int saved_switches = switches;
        switches = 0;
        std::uint8_t b = stmt(s.s1);
        switches = saved_switches;
        --loops;
        return static_cast<std::uint8_t>((b & kReturn) | kNext);
      }
      case Stmt::break_:
        if (loops == 0 && switches == 0)
          fail("`break` must be inside a loop or a `switch`", s.span);
        if (in_continuing && switches == 0) {
          fail("use `break if` to leave a loop from its `continuing` block", s.span);
        }
        return kBreak;
      case Stmt::break_if:
        condition(s.a, "a `break if` condition");
        return static_cast<std::uint8_t>(kBreak | kNext);
      case Stmt::continue_:
        if (loops == 0) fail("`continue` must be inside a loop", s.span);
        if (in_continuing) fail("`continue` can't be used in a `continuing` block", s.span);
        return kContinue;
      case Stmt::discard:
        return kNext;
      case Stmt::local:
        local(s.a);
        return kNext;
      case Stmt::assign: {
        expr(s.a);
        assignable(s.a);
        expr(s.b);
        TypeId to = m.exprs[s.a].type;
        Expr& v = m.exprs[s.b];
        if (!converts(T, v.type, to)) {
          fail("can't assign " + name(v.type) + " to a variable of type " + name(to), v.span);
        }
        settle(s.b, to);
        return kNext;
      }
      case Stmt::compound_assign: {
        expr(s.a);
        assignable(s.a);
        // Type the operation as `a op b`.
        Expr op_expr;
        op_expr.kind = Expr::binary;
        op_expr.op = s.op;
        op_expr.a = s.a;
        op_expr.b = s.b;
        op_expr.span = Span{m.exprs[s.a].span.begin, m.exprs[s.b].span.end};
        expr(s.b);
        std::uint32_t tmp = static_cast<std::uint32_t>(m.exprs.size());
        m.exprs.push_back(op_expr);
        combine(tmp);
        TypeId result = m.exprs[tmp].type;
        m.exprs.pop_back();
        if (result != m.exprs[s.a].type) {
          fail(std::string("`") + spelling(static_cast<BinOp>(s.op)) +
                   "=` would change the type of " + name(m.exprs[s.a].type) + " to " + name(result),
               s.span);
        }
        return kNext;
      }
      case Stmt::incr:
      case Stmt::decr: {
        expr(s.a);
        assignable(s.a);
        TypeId t = m.exprs[s.a].type;
        if (t != kI32 && t != kU32) {
          fail(std::string(s.kind == Stmt::incr ? "`++`" : "`--`") +
                   " needs an `i32` or `u32` variable, not " + name(t),
               m.exprs[s.a].span);
        }
        return kNext;
      }
      case Stmt::call: {
        expr(s.a);
        return kNext;
      }
      case Stmt::phony: {
        expr(s.b);
        if (m.exprs[s.b].type == kVoid) {
          fail("this call returns nothing, so there is no value to discard", m.exprs[s.b].span);
        }
        concrete(s.b);
        return kNext;
      }
      case Stmt::const_assert:
        assertion(s.a);
        return kNext;
    }
    return kNext;
  }

  void local(std::uint32_t index) {
    Local& l = fn->locals[index];
    TypeId declared = l.type_expr == kNone ? kInvalid : type_of(l.type_expr);
    if (l.init != kNone) {
      expr(l.init);
      Expr& init = m.exprs[l.init];
      if (l.kind == LocalKind::const_ && !init.is_const) {
        fail("the value of a `const` must be known when the shader is made: " + quoted(l.name) +
                 " is initialized from a runtime value",
             init.span);
      }
      TypeId t = declared;
      if (t == kInvalid) {
        t = l.kind == LocalKind::const_ ? init.type : T.concretize(init.type);
      }
      if (T[init.type].kind == TK::void_) {
        fail("this call returns nothing, so it has no value to store", init.span);
      }
      convert_init(l.init, t, l.name, l.span);
      fn->locals[index].type = t;
      fn->locals[index].value = converted_value(m.exprs[l.init], t);
      fn->locals[index].is_const = l.kind == LocalKind::const_;
    } else {
      fn->locals[index].type = declared;
    }
    TypeId t = fn->locals[index].type;
    TK kind = T[t].kind;
    if (fn->locals[index].kind == LocalKind::var &&
        (kind == TK::texture || kind == TK::sampler || kind == TK::sampler_comparison ||
         kind == TK::ptr || (kind == TK::array && T[t].count == 0))) {
      fail("a function variable can't hold " + name(t), fn->locals[index].span);
    }
  }

  // A function with a result must end in a `return`: the last statement returns, or is an `if`
  // with an `else`, a `switch` or a block whose every way out ends in one.
  bool ends_in_return(std::uint32_t id) {
    const Stmt& s = m.stmts[id];
    switch (s.kind) {
      case Stmt::ret:
        return true;
      case Stmt::block:
        // Whatever follows a statement that returns is never reached.
        for (std::uint32_t c : s.body) {
          if (ends_in_return(c)) return true;
        }
        return false;
      case Stmt::if_:
        return s.s2 != kNone && ends_in_return(s.s1) && ends_in_return(s.s2);
      case Stmt::switch_:
        for (const auto& c : s.cases) {
          if (!ends_in_return(c.body)) return false;
        }
        return true;
      default:
        return false;
    }
  }

  void function_body(std::uint32_t k) {
    Decl& d = m.decls[k];
    fn = &d;
    current = k;
    loops = switches = 0;
    in_continuing = false;
    block(d.body);
    if (d.type != kVoid && !ends_in_return(d.body)) {
      soft(quoted(d.name) + " must return " + name(d.type) +
               " on every path; add a `return` at the end",
           d.span);
    }
    fn = nullptr;
    current = kNone;
  }

  void entry_point(Decl& d) {
    int stages = (find_attr(d.attrs, "vertex") ? 1 : 0) + (find_attr(d.attrs, "fragment") ? 1 : 0) +
                 (find_attr(d.attrs, "compute") ? 1 : 0);
    if (stages == 0) return;
    if (stages > 1) soft(quoted(d.name) + " can't be an entry point of two stages", d.span);
    bool vertex = find_attr(d.attrs, "vertex") != nullptr;
    bool compute = find_attr(d.attrs, "compute") != nullptr;
    if (vertex || compute) fragment_only_calls(static_cast<std::uint32_t>(&d - m.decls.data()));
    for (std::uint32_t k = 0; k < d.params; ++k)
      io(d.locals[k].attrs, d.locals[k].type, d.locals[k].span);
    if (compute) {
      if (!find_attr(d.attrs, "workgroup_size"))
        soft("a compute entry point needs `@workgroup_size`", d.span);
      return;
    }
    if (vertex) {
      if (d.type == kVoid) soft("a vertex entry point must return a position", d.span);
    }
    if (d.type != kVoid) io(d.return_attrs, d.type, m.exprs[d.type_expr].span);
  }

  // Sampling with implicit derivatives and derivatives themselves exist only in fragment shaders.
  void fragment_only_calls(std::uint32_t entry) {
    std::vector<bool> seen(m.decls.size(), false);
    std::vector<std::uint32_t> todo{entry};
    while (!todo.empty()) {
      std::uint32_t k = todo.back();
      todo.pop_back();
      if (seen[k]) continue;
      seen[k] = true;
      if (m.decls[k].fragment_only) {
        const Expr& call = m.exprs[*m.decls[k].fragment_only];
        soft(quoted(call.name) + " can only be used in a fragment shader", call.span);
        return;
      }
      for (std::uint32_t c : m.decls[k].calls) todo.push_back(c);
    }
  }

  // Size and alignment of a host-shareable type, as laid out in memory.
  struct Layout {
    std::uint32_t size = 0, align = 1;
  };
  static std::uint32_t round_up(std::uint32_t k, std::uint32_t n) { return (n + k - 1) / k * k; }
  Layout layout(TypeId t) {
    const TypeInfo& i = T[t];
    switch (i.kind) {
      case TK::f16:
        return {2, 2};
      case TK::vec: {
        Layout e = layout(i.elem);
        std::uint32_t n = i.n == 3 ? 4 : i.n;
        return {e.size * i.n, e.size * n};
      }
      case TK::mat: {
        Layout column = layout(vec_id(i.m, i.elem));
        return {i.n * round_up(column.align, column.size), column.align};
      }
      case TK::array: {
        Layout e = layout(i.elem);
        return {std::max<std::uint32_t>(i.count, 1) * round_up(e.align, e.size), e.align};
      }
      case TK::struct_: {
        Layout out;
        for (const Member& mem : m.decls[i.decl].members) {
          Layout ml = layout(mem.type);
          out.size = round_up(ml.align, out.size) + ml.size;
          out.align = std::max(out.align, ml.align);
        }
        out.size = round_up(out.align, out.size);
        return out;
      }
      default:
        return {4, 4};
    }
  }

  // The uniform address space asks arrays for elements 16 bytes apart and nested structs for
  // 16-byte alignment.
  void uniform_layout(TypeId t, Span at) {
    const TypeInfo& i = T[t];
    if (i.kind == TK::array) {
      Layout e = layout(i.elem);
      std::uint32_t stride = round_up(e.align, e.size);
      if (stride % 16 != 0) {
        soft("a uniform buffer's arrays need elements 16 bytes apart; " + name(t) + " has them " +
                 std::to_string(stride) + " apart",
             at);
      }
      uniform_layout(i.elem, at);
    } else if (i.kind == TK::struct_) {
      std::uint32_t offset = 0;
      for (const Member& mem : m.decls[i.decl].members) {
        Layout ml = layout(mem.type);
        offset = round_up(ml.align, offset);
        TK kind = T[mem.type].kind;
        if ((kind == TK::struct_ || kind == TK::array) && offset % 16 != 0) {
          soft("in a uniform buffer, member " + quoted(mem.name) +
                   " must start at a multiple of "
                   "16 bytes",
               mem.span);
        }
        uniform_layout(mem.type, at);
        offset += ml.size;
      }
    }
  }

  // Entry-point inputs and outputs: a built-in or a location on each, or a struct of such.
  void io(const std::vector<Attribute>& attrs, TypeId t, Span at) {
    bool has = find_attr(attrs, "builtin") || find_attr(attrs, "location");
    if (T[t].kind == TK::struct_) {
      if (has) soft("a struct passed to or from an entry point takes no attribute itself", at);
      for (const Member& mem : m.decls[T[t].decl].members) {
        if (!find_attr(mem.attrs, "builtin") && !find_attr(mem.attrs, "location")) {
          soft("member " + quoted(mem.name) +
                   " needs `@location` or `@builtin` to cross an entry point",
               mem.span);
        }
        if (const Attribute* loc = find_attr(mem.attrs, "location")) attr_int(*loc);
      }
      return;
    }
    if (!has) soft("this needs `@location` or `@builtin` to cross an entry point", at);
    if (const Attribute* loc = find_attr(attrs, "location")) attr_int(*loc);
  }

  void recursion() {
    // Depth-first over the call graph, with the path kept by hand since call chains can be as
    // long as the source; a call back onto the path is recursion.
    std::vector<std::uint8_t> state(m.decls.size(), 0);
    std::vector<std::pair<std::uint32_t, std::size_t>> path;  // function, next call to follow
    for (std::uint32_t k = 0; k < m.decls.size(); ++k) {
      if (m.decls[k].kind != Decl::fn || state[k] != 0) continue;
      state[k] = 1;
      path.push_back({k, 0});
      while (!path.empty()) {
        auto [f, next] = path.back();
        if (next == m.decls[f].calls.size()) {
          state[f] = 2;
          path.pop_back();
          continue;
        }
        ++path.back().second;
        std::uint32_t c = m.decls[f].calls[next];
        if (state[c] == 1)
          fail(quoted(m.decls[c].name) + " calls itself, and WGSL has no recursion",
               m.decls[c].span);
        if (state[c] == 0) {
          state[c] = 1;
          path.push_back({c, 0});
        }
      }
    }
  }

  // Declarations are checked after those they name, each as a whole, starting from the first
  // in the source; the first mistake met on that way is the one reported.
  void run() {
    in_dependency_order(m, [&](std::uint32_t k) {
      check_decl(k);
      if (m.decls[k].kind == Decl::fn) {
        function_body(k);
        entry_point(m.decls[k]);
      }
      return false;
    });
    recursion();
  }
};

}  // namespace

Verdict check(Module& module) {
  Checker c{module, module.types};
  try {
    c.run();
  } catch (Failure& failure) {
    return {std::move(failure.error), std::nullopt};
  }
  return {std::nullopt, std::move(c.deferred)};
}

}  // namespace engine_core::wgsl
