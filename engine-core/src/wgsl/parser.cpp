// Recursive-descent parser for WGSL modules. Binary operators bind as in C (a looser reading than
// the WGSL grammar, matching what shader authors and other implementations accept); operands of the
// wrong type are then refused by the checker.
#include <string>

#include "engine-core/src/wgsl/ast.h"

namespace engine_core::wgsl {

namespace {

struct Failure {
  Error error;
};

constexpr const char* kNoF16 = "the `f16` extension isn't available here";

const char* describe(Tok kind) {
  switch (kind) {
    case Tok::end:
      return "the end of the source";
    case Tok::ident:
      return "a name";
    case Tok::int_lit:
    case Tok::float_lit:
      return "a number";
    case Tok::lparen:
      return "`(`";
    case Tok::rparen:
      return "`)`";
    case Tok::lbrace:
      return "`{`";
    case Tok::rbrace:
      return "`}`";
    case Tok::lbracket:
      return "`[`";
    case Tok::rbracket:
      return "`]`";
    case Tok::semicolon:
      return "`;`";
    case Tok::colon:
      return "`:`";
    case Tok::comma:
      return "`,`";
    case Tok::dot:
      return "`.`";
    case Tok::at:
      return "`@`";
    case Tok::arrow:
      return "`->`";
    case Tok::lt:
      return "`<`";
    case Tok::gt:
      return "`>`";
    case Tok::eq:
      return "`=`";
    default:
      return "an operator";
  }
}

struct Parser {
  Module& m;
  const std::vector<Token>& t;
  const std::vector<Error>& problems;  // of the invalid tokens, in source order
  std::size_t p = 0;
  Decl* fn = nullptr;  // the function being parsed
  // Every later phase walks the tree recursively, so its depth is bounded here, where it is
  // built: `nesting` counts the parser's own open expressions and statements, and `depths` holds
  // each expression's height, so that chains built in a loop (`a + b + c`, `a.b.c`, `v[0][1]`)
  // are held to the same limit.
  std::uint32_t nesting = 0;
  std::vector<std::uint16_t> depths;

  // Opens one level of nesting for as long as it lives.
  struct Level {
    Parser& parser;
    Level(Parser& p, const char* what) : parser(p) {
      if (++p.nesting > kMaxNesting) p.too_deep(what, p.peek().span);
    }
    ~Level() { --parser.nesting; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
  };
  [[noreturn]] void too_deep(const char* what, Span span) {
    fail(nested_too_deeply(std::string("this ") + what), span);
  }

  const Token& peek(std::size_t ahead = 0) const { return t[std::min(p + ahead, t.size() - 1)]; }
  bool is(Tok kind) const { return peek().kind == kind; }
  std::string_view word() const { return text(m, peek().span); }
  bool is_word(std::string_view w) const { return is(Tok::ident) && word() == w; }
  const Token& next() {
    const Token& token = peek();
    if (p < t.size() - 1) ++p;
    return token;
  }
  [[noreturn]] void fail(std::string message, Span span) {
    throw Failure{Error{std::move(message), {}, span}};
  }
  [[noreturn]] void unexpected(const std::string& wanted) {
    if (is(Tok::invalid)) {
      for (const Error& problem : problems) {
        if (problem.span->begin == peek().span.begin) throw Failure{problem};
      }
    }
    std::string found = is(Tok::end) ? "the end of the source" : "`" + std::string(word()) + "`";
    fail("expected " + wanted + ", found " + found, peek().span);
  }
  const Token& expect(Tok kind) {
    if (!is(kind)) unexpected(describe(kind));
    return next();
  }
  bool accept(Tok kind) {
    if (!is(kind)) return false;
    next();
    return true;
  }
  Span expect_ident(std::string_view what) {
    if (!is(Tok::ident)) unexpected(std::string(what));
    Span span = peek().span;
    check_not_reserved(span);
    next();
    return span;
  }
  void check_not_reserved(Span span) {
    std::string_view name = text(m, span);
    if (name == "_" || name.substr(0, 2) == "__") {
      fail("`" + std::string(name) +
               "` can't be used as a name: `_` alone and names starting "
               "with `__` are reserved",
           span);
    }
    if (is_keyword(name)) {
      fail("`" + std::string(name) +
               "` is a WGSL keyword or reserved word and can't be used as a "
               "name",
           span);
    }
  }
  static bool is_keyword(std::string_view w) {
    static constexpr std::string_view kWords[] = {
        "alias",   "break",      "case",    "const", "const_assert", "continue", "continuing",
        "default", "diagnostic", "discard", "else",  "enable",       "false",    "fn",
        "for",     "if",         "let",     "loop",  "override",     "requires", "return",
        "struct",  "switch",     "true",    "var",   "while"};
    for (std::string_view k : kWords) {
      if (w == k) return true;
    }
    return false;
  }

  std::uint32_t depth(std::uint32_t id) const { return id == kNone ? 0 : depths[id]; }
  // `where` is what a message about the depth points at: the operator or the bracket that
  // crosses the limit, or by default the expression itself.
  std::uint32_t add(Expr e, std::optional<Span> where = std::nullopt) {
    std::uint32_t below = std::max(depth(e.a), depth(e.b));
    for (std::uint32_t k : e.args) below = std::max(below, depth(k));
    for (std::uint32_t k : e.targs) below = std::max(below, depth(k));
    if (below >= kMaxNesting) too_deep("expression", where ? *where : e.span);
    m.exprs.push_back(std::move(e));
    depths.push_back(static_cast<std::uint16_t>(below + 1));
    return static_cast<std::uint32_t>(m.exprs.size() - 1);
  }
  std::uint32_t add(Stmt s) {
    m.stmts.push_back(std::move(s));
    return static_cast<std::uint32_t>(m.stmts.size() - 1);
  }
  Span from(std::uint32_t begin) const { return Span{begin, t[p > 0 ? p - 1 : 0].span.end}; }

  // ---- attributes -----------------------------------------------------------------------------

  std::vector<Attribute> attributes() {
    std::vector<Attribute> attrs;
    while (is(Tok::at)) {
      std::uint32_t begin = next().span.begin;
      if (!is(Tok::ident)) unexpected("an attribute name");
      Attribute a;
      a.name = word();
      next();
      if (accept(Tok::lparen)) {
        while (!is(Tok::rparen)) {
          a.args.push_back(expression());
          if (!accept(Tok::comma)) break;
        }
        expect(Tok::rparen);
      }
      a.span = from(begin);
      attrs.push_back(std::move(a));
    }
    return attrs;
  }

  // ---- types and template lists ---------------------------------------------------------------

  // A possibly templated identifier: `f32`, `vec3<f32>`, `array<T, 4>`.
  std::uint32_t type_expr() {
    if (!is(Tok::ident)) unexpected("a type");
    return templated_ident();
  }
  std::uint32_t templated_ident() {
    Expr e;
    e.kind = Expr::ident;
    e.name_span = next().span;
    e.name = text(m, e.name_span);
    if (is(Tok::lt) && peek().template_open) {
      next();
      e.has_targs = true;
      while (!(is(Tok::gt) && peek().template_close)) {
        e.targs.push_back(expression());
        if (!accept(Tok::comma)) break;
      }
      if (!(is(Tok::gt) && peek().template_close)) unexpected("`>`");
      next();
    }
    e.span = from(e.name_span.begin);
    return add(std::move(e));
  }

  // ---- expressions ----------------------------------------------------------------------------

  std::uint32_t primary() {
    const Token& tok = peek();
    Expr e;
    e.span = tok.span;
    switch (tok.kind) {
      case Tok::int_lit:
      case Tok::float_lit:
        e.kind = tok.kind == Tok::int_lit ? Expr::int_lit : Expr::float_lit;
        e.name = text(m, tok.span);
        e.name_span = tok.span;
        next();
        return add(std::move(e));
      case Tok::lparen: {
        next();
        std::uint32_t inner = expression();
        expect(Tok::rparen);
        // Keep the parentheses in the span so errors point at the whole group.
        m.exprs[inner].span = from(tok.span.begin);
        return inner;
      }
      case Tok::ident: {
        if (word() == "true" || word() == "false") {
          e.kind = Expr::bool_lit;
          e.name = word();
          e.name_span = tok.span;
          next();
          return add(std::move(e));
        }
        if (is_keyword(word())) unexpected("an expression");
        std::uint32_t id = templated_ident();
        if (!is(Tok::lparen)) return id;
        // A call: the callee keeps its template list.
        next();
        Expr& callee = m.exprs[id];
        callee.kind = Expr::call;
        while (!is(Tok::rparen)) {
          std::uint32_t arg = expression();
          if (depth(arg) >= kMaxNesting) too_deep("expression", m.exprs[arg].span);
          depths[id] = static_cast<std::uint16_t>(std::max(depth(id), depth(arg) + 1));
          m.exprs[id].args.push_back(arg);
          if (!accept(Tok::comma)) break;
        }
        expect(Tok::rparen);
        m.exprs[id].span = from(m.exprs[id].name_span.begin);
        return id;
      }
      default:
        unexpected("an expression");
    }
  }

  std::uint32_t postfix(std::uint32_t base) {
    while (true) {
      if (is(Tok::lbracket)) {
        Span bracket = next().span;
        Expr e;
        e.kind = Expr::index;
        e.a = base;
        e.b = expression();
        expect(Tok::rbracket);
        e.span = from(m.exprs[base].span.begin);
        base = add(std::move(e), bracket);
      } else if (is(Tok::dot)) {
        Span dot = next().span;
        if (!is(Tok::ident)) unexpected("a member name");
        Expr e;
        e.kind = Expr::member;
        e.a = base;
        e.name_span = next().span;
        e.name = text(m, e.name_span);
        e.span = from(m.exprs[base].span.begin);
        base = add(std::move(e), dot);
      } else {
        return base;
      }
    }
  }

  std::uint32_t unary() {
    UnOp op;
    switch (peek().kind) {
      case Tok::minus:
        op = UnOp::neg;
        break;
      case Tok::bang:
        op = UnOp::log_not;
        break;
      case Tok::tilde:
        op = UnOp::bit_not;
        break;
      case Tok::star:
        op = UnOp::deref;
        break;
      case Tok::amp:
        op = UnOp::addr;
        break;
      case Tok::minusminus:
        fail("`--` can't be used inside an expression; write `- -x`", peek().span);
      case Tok::andand:  // `&&x` is `&(&x)`
      default: {
        if (is(Tok::andand)) {
          Level level(*this, "expression");
          std::uint32_t begin = next().span.begin;
          std::uint32_t inner = unary();
          Expr e1;
          e1.kind = Expr::unary;
          e1.op = static_cast<std::uint8_t>(UnOp::addr);
          e1.a = inner;
          e1.span = from(begin + 1);
          Expr e2;
          e2.kind = Expr::unary;
          e2.op = static_cast<std::uint8_t>(UnOp::addr);
          e2.a = add(std::move(e1));
          e2.span = from(begin);
          return add(std::move(e2));
        }
        return postfix(primary());
      }
    }
    Level level(*this, "expression");
    std::uint32_t begin = next().span.begin;
    Expr e;
    e.kind = Expr::unary;
    e.op = static_cast<std::uint8_t>(op);
    e.a = unary();
    e.span = from(begin);
    return add(std::move(e));
  }

  std::uint32_t binary(BinOp op, Span op_span, std::uint32_t lhs, std::uint32_t rhs) {
    Expr e;
    e.kind = Expr::binary;
    e.op = static_cast<std::uint8_t>(op);
    e.a = lhs;
    e.b = rhs;
    e.span = Span{m.exprs[lhs].span.begin, m.exprs[rhs].span.end};
    return add(std::move(e), op_span);
  }

  // The binary operator at the cursor and how many tokens it spans (0 when none).
  int binary_op(BinOp& op) const {
    const Token& a = peek();
    const Token& b = peek(1);
    switch (a.kind) {
      case Tok::plus:
        op = BinOp::add;
        return 1;
      case Tok::minus:
        op = BinOp::sub;
        return 1;
      case Tok::star:
        op = BinOp::mul;
        return 1;
      case Tok::slash:
        op = BinOp::div;
        return 1;
      case Tok::percent:
        op = BinOp::mod;
        return 1;
      case Tok::amp:
        op = BinOp::bit_and;
        return 1;
      case Tok::pipe:
        op = BinOp::bit_or;
        return 1;
      case Tok::caret:
        op = BinOp::bit_xor;
        return 1;
      case Tok::eqeq:
        op = BinOp::eq;
        return 1;
      case Tok::ne:
        op = BinOp::ne;
        return 1;
      case Tok::andand:
        op = BinOp::log_and;
        return 1;
      case Tok::oror:
        op = BinOp::log_or;
        return 1;
      case Tok::lt:
        if (b.joined && b.kind == Tok::lt) {
          if (peek(2).joined && peek(2).kind == Tok::eq) return 0;  // `<<=`
          op = BinOp::shl;
          return 2;
        }
        if (b.joined && b.kind == Tok::eq) {
          op = BinOp::le;
          return 2;
        }
        op = BinOp::lt;
        return 1;
      case Tok::gt:
        if (a.template_close) return 0;
        if (b.joined && b.kind == Tok::gt && !b.template_close) {
          if (peek(2).joined && peek(2).kind == Tok::eq) return 0;  // `>>=`
          op = BinOp::shr;
          return 2;
        }
        if (b.joined && b.kind == Tok::eq) {
          op = BinOp::ge;
          return 2;
        }
        op = BinOp::gt;
        return 1;
      default:
        return 0;
    }
  }

  // Binding strength of each binary operator, loosest first: `||`, `&&`, `|`, `^`, `&`,
  // equality, comparison, shifts, sums, products.
  static int level(BinOp op) {
    switch (op) {
      case BinOp::log_or:
        return 1;
      case BinOp::log_and:
        return 2;
      case BinOp::bit_or:
        return 3;
      case BinOp::bit_xor:
        return 4;
      case BinOp::bit_and:
        return 5;
      case BinOp::eq:
      case BinOp::ne:
        return 6;
      case BinOp::lt:
      case BinOp::gt:
      case BinOp::le:
      case BinOp::ge:
        return 7;
      case BinOp::shl:
      case BinOp::shr:
        return 8;
      case BinOp::add:
      case BinOp::sub:
        return 9;
      default:
        return 10;
    }
  }

  std::uint32_t expression() {
    Level level(*this, "expression");
    return binary_rest(unary(), 1);
  }

  // Precedence climbing: operators of one level associate to the left.
  std::uint32_t binary_rest(std::uint32_t lhs, int min_level) {
    BinOp op;
    int n;
    while ((n = binary_op(op)) != 0 && level(op) >= min_level) {
      std::uint32_t op_begin = peek().span.begin;
      p += static_cast<std::size_t>(n);
      Span op_span = from(op_begin);
      std::uint32_t rhs = unary();
      BinOp next_op;
      while (binary_op(next_op) != 0 && level(next_op) > level(op)) {
        rhs = binary_rest(rhs, level(op) + 1);
      }
      lhs = binary(op, op_span, lhs, rhs);
    }
    return lhs;
  }

  // ---- statements -----------------------------------------------------------------------------

  std::uint32_t block() {
    std::uint32_t begin = expect(Tok::lbrace).span.begin;
    Stmt s;
    s.kind = Stmt::block;
    while (!is(Tok::rbrace)) {
      if (is(Tok::end)) unexpected("`}`");
      s.body.push_back(statement());
    }
    next();
    s.span = from(begin);
    return add(std::move(s));
  }

  std::uint32_t local(LocalKind kind) {
    std::uint32_t begin = next().span.begin;  // the keyword
    if (kind == LocalKind::var && is(Tok::lt)) {
      next();
      if (!is_word("function")) {
        fail("a variable inside a function can only be in the `function` address space",
             peek().span);
      }
      next();
      if (!(is(Tok::gt))) unexpected("`>`");
      next();
    }
    Local l;
    l.kind = kind;
    l.span = expect_ident("a name");
    l.name = text(m, l.span);
    if (accept(Tok::colon)) l.type_expr = type_expr();
    if (accept(Tok::eq)) {
      l.init = expression();
    } else if (kind != LocalKind::var) {
      unexpected("`=`");
    }
    fn->locals.push_back(std::move(l));
    Stmt s;
    s.kind = Stmt::local;
    s.a = static_cast<std::uint32_t>(fn->locals.size() - 1);
    s.span = from(begin);
    return add(std::move(s));
  }

  // Assignment, increment, call or phony assignment, without the `;`.
  std::uint32_t simple_statement() {
    std::uint32_t begin = peek().span.begin;
    Stmt s;
    if (is_word("_") && peek(1).kind == Tok::eq) {
      next();
      next();
      s.kind = Stmt::phony;
      s.b = expression();
      s.span = from(begin);
      return add(std::move(s));
    }
    // What can be assigned or called starts with a name, `*`, `&` or `(`.
    if (!is(Tok::ident) && !is(Tok::star) && !is(Tok::amp) && !is(Tok::lparen)) {
      unexpected("a statement");
    }
    if (is(Tok::ident) && (peek(1).kind == Tok::lparen || peek(1).template_open)) {
      // A call statement is a bare call: nothing may follow it but `;`.
      std::uint32_t call = primary();
      if (m.exprs[call].kind == Expr::call) {
        s.kind = Stmt::call;
        s.a = call;
        s.span = from(begin);
        return add(std::move(s));
      }
      s.a = postfix(call);
    } else {
      s.a = unary();
    }
    std::uint32_t lhs = s.a;
    static const struct {
      Tok tok;
      BinOp op;
    } kCompound[] = {{Tok::plus_eq, BinOp::add},    {Tok::minus_eq, BinOp::sub},
                     {Tok::star_eq, BinOp::mul},    {Tok::slash_eq, BinOp::div},
                     {Tok::percent_eq, BinOp::mod}, {Tok::amp_eq, BinOp::bit_and},
                     {Tok::pipe_eq, BinOp::bit_or}, {Tok::caret_eq, BinOp::bit_xor}};
    if (accept(Tok::eq)) {
      s.kind = Stmt::assign;
      s.b = expression();
    } else if (accept(Tok::plusplus)) {
      s.kind = Stmt::incr;
    } else if (accept(Tok::minusminus)) {
      s.kind = Stmt::decr;
    } else if ((is(Tok::lt) || is(Tok::gt)) && peek(1).joined && peek(1).kind == peek().kind &&
               peek(2).joined && peek(2).kind == Tok::eq) {
      s.kind = Stmt::compound_assign;
      s.op = static_cast<std::uint8_t>(is(Tok::lt) ? BinOp::shl : BinOp::shr);
      p += 3;
      s.b = expression();
    } else {
      bool found = false;
      for (auto& c : kCompound) {
        if (is(c.tok)) {
          next();
          s.kind = Stmt::compound_assign;
          s.op = static_cast<std::uint8_t>(c.op);
          s.b = expression();
          found = true;
          break;
        }
      }
      if (!found) {
        if (m.exprs[lhs].kind != Expr::call) unexpected("`=`");
        s.kind = Stmt::call;
      }
    }
    s.span = from(begin);
    return add(std::move(s));
  }

  std::uint32_t statement() {
    Level level(*this, "statement");
    attributes();  // statement attributes (diagnostics) change nothing here
    std::uint32_t begin = peek().span.begin;
    Stmt s;
    if (is(Tok::lbrace)) return block();
    if (accept(Tok::semicolon)) {
      s.kind = Stmt::empty;
      s.span = from(begin);
      return add(std::move(s));
    }
    if (!is(Tok::ident)) return end_with_semicolon(simple_statement());
    std::string_view w = word();
    if (w == "return") {
      next();
      s.kind = Stmt::ret;
      if (!is(Tok::semicolon)) s.a = expression();
      expect(Tok::semicolon);
    } else if (w == "if") {
      return if_statement();
    } else if (w == "switch") {
      next();
      s.kind = Stmt::switch_;
      s.a = expression();
      attributes();
      expect(Tok::lbrace);
      while (!accept(Tok::rbrace)) {
        Stmt::Case c;
        std::uint32_t case_begin = peek().span.begin;
        if (is_word("default")) {
          next();
          c.selectors.push_back(kNone);
        } else if (is_word("case")) {
          next();
          while (true) {
            if (is_word("default")) {
              next();
              c.selectors.push_back(kNone);
            } else {
              c.selectors.push_back(expression());
            }
            if (!accept(Tok::comma)) break;
            if (is(Tok::colon) || is(Tok::lbrace)) break;
          }
        } else {
          unexpected("`case`, `default` or `}`");
        }
        accept(Tok::colon);
        attributes();
        c.span = from(case_begin);
        c.body = block();
        s.cases.push_back(std::move(c));
      }
    } else if (w == "loop") {
      next();
      attributes();
      std::uint32_t body_begin = expect(Tok::lbrace).span.begin;
      Stmt body;
      body.kind = Stmt::block;
      while (!is(Tok::rbrace)) {
        if (is_word("continuing")) {
          std::uint32_t cont_begin = next().span.begin;
          attributes();
          expect(Tok::lbrace);
          Stmt cont;
          cont.kind = Stmt::block;
          while (!is(Tok::rbrace)) {
            if (is_word("break") && peek(1).kind == Tok::ident && text(m, peek(1).span) == "if") {
              std::uint32_t bi = next().span.begin;
              next();
              Stmt b;
              b.kind = Stmt::break_if;
              b.a = expression();
              expect(Tok::semicolon);
              b.span = from(bi);
              cont.body.push_back(add(std::move(b)));
              if (!is(Tok::rbrace)) unexpected("`}` after `break if`");
              break;
            }
            if (is(Tok::end)) unexpected("`}`");
            if (is_word("break")) {
              next();
              if (!is_word("if")) unexpected("`if`");
            }
            cont.body.push_back(statement());
          }
          expect(Tok::rbrace);
          cont.span = from(cont_begin);
          s.s2 = add(std::move(cont));
          if (!is(Tok::rbrace)) unexpected("`}`: `continuing` must come last in a loop");
          break;
        }
        if (is(Tok::end)) unexpected("`}`");
        body.body.push_back(statement());
      }
      expect(Tok::rbrace);
      body.span = from(body_begin);
      s.kind = Stmt::loop;
      s.s1 = add(std::move(body));
    } else if (w == "for") {
      next();
      s.kind = Stmt::for_;
      expect(Tok::lparen);
      if (!is(Tok::semicolon)) {
        if (is_word("var"))
          s.s1 = local(LocalKind::var);
        else if (is_word("let"))
          s.s1 = local(LocalKind::let);
        else if (is_word("const"))
          s.s1 = local(LocalKind::const_);
        else
          s.s1 = simple_statement();
      }
      expect(Tok::semicolon);
      if (!is(Tok::semicolon)) s.a = expression();
      expect(Tok::semicolon);
      if (!is(Tok::rparen)) s.s2 = simple_statement();
      expect(Tok::rparen);
      s.s3 = block();
    } else if (w == "while") {
      next();
      s.kind = Stmt::while_;
      s.a = expression();
      s.s1 = block();
    } else if (w == "break") {
      next();
      if (is_word("if"))
        fail("`break if` is only allowed at the end of a `continuing` block", from(begin));
      s.kind = Stmt::break_;
      expect(Tok::semicolon);
    } else if (w == "continue") {
      next();
      s.kind = Stmt::continue_;
      expect(Tok::semicolon);
    } else if (w == "discard") {
      next();
      s.kind = Stmt::discard;
      expect(Tok::semicolon);
    } else if (w == "var" || w == "let" || w == "const") {
      return end_with_semicolon(local(w == "var"   ? LocalKind::var
                                      : w == "let" ? LocalKind::let
                                                   : LocalKind::const_));
    } else if (w == "const_assert") {
      next();
      s.kind = Stmt::const_assert;
      s.a = expression();
      expect(Tok::semicolon);
    } else {
      return end_with_semicolon(simple_statement());
    }
    s.span = from(begin);
    return add(std::move(s));
  }

  std::uint32_t end_with_semicolon(std::uint32_t s) {
    expect(Tok::semicolon);
    return s;
  }

  std::uint32_t if_statement() {
    std::uint32_t begin = next().span.begin;  // `if`
    Stmt s;
    s.kind = Stmt::if_;
    s.a = expression();
    s.s1 = block();
    if (is_word("else")) {
      next();
      if (is_word("if")) {
        // Each `else if` nests one level deeper, as it would written out in braces.
        Level level(*this, "statement");
        s.s2 = if_statement();
      } else {
        s.s2 = block();
      }
    }
    s.span = from(begin);
    return add(std::move(s));
  }

  // ---- module scope ---------------------------------------------------------------------------

  void declaration() {
    std::vector<Attribute> attrs = attributes();
    if (accept(Tok::semicolon)) return;
    if (!is(Tok::ident)) unexpected("a declaration");
    std::string_view w = word();
    std::uint32_t begin = peek().span.begin;
    Decl d;
    d.attrs = std::move(attrs);
    if (w == "enable" || w == "requires" || w == "diagnostic") {
      // Directives: nothing here needs them, and half-precision floats aren't available.
      while (!is(Tok::semicolon) && !is(Tok::end)) {
        if (w == "enable" && is_word("f16")) fail(kNoF16, peek().span);
        next();
      }
      expect(Tok::semicolon);
      return;
    }
    if (w == "struct") {
      next();
      d.kind = Decl::struct_;
      d.span = expect_ident("a struct name");
      expect(Tok::lbrace);
      while (!is(Tok::rbrace)) {
        Member member;
        member.attrs = attributes();
        member.span = expect_ident("a member name");
        member.name = text(m, member.span);
        expect(Tok::colon);
        member.type_expr = type_expr();
        d.members.push_back(std::move(member));
        if (!accept(Tok::comma)) break;
      }
      expect(Tok::rbrace);
      if (d.members.empty()) fail("a struct needs at least one member", d.span);
      accept(Tok::semicolon);
    } else if (w == "fn") {
      next();
      d.kind = Decl::fn;
      d.span = expect_ident("a function name");
      d.name = text(m, d.span);
      fn = &d;
      expect(Tok::lparen);
      while (!is(Tok::rparen)) {
        Local param;
        param.kind = LocalKind::param;
        param.attrs = attributes();
        param.span = expect_ident("a parameter name");
        param.name = text(m, param.span);
        expect(Tok::colon);
        param.type_expr = type_expr();
        d.locals.push_back(std::move(param));
        if (!accept(Tok::comma)) break;
      }
      expect(Tok::rparen);
      d.params = static_cast<std::uint32_t>(d.locals.size());
      if (accept(Tok::arrow)) {
        d.return_attrs = attributes();
        d.type_expr = type_expr();
      }
      d.body = block();
      fn = nullptr;
    } else if (w == "const" || w == "override" || w == "let") {
      if (w == "let") fail("`let` is only allowed inside functions; use `const`", peek().span);
      next();
      d.kind = w == "const" ? Decl::const_ : Decl::override_;
      d.span = expect_ident("a name");
      if (accept(Tok::colon)) d.type_expr = type_expr();
      if (accept(Tok::eq)) {
        d.init = expression();
      } else if (d.kind == Decl::const_) {
        unexpected("`=`");
      }
      expect(Tok::semicolon);
    } else if (w == "var") {
      next();
      d.kind = Decl::var;
      if (is(Tok::lt)) {
        next();
        while (!is(Tok::gt)) {
          if (!is(Tok::ident)) unexpected("an address space");
          d.var_targs.push_back(templated_ident());
          if (!accept(Tok::comma)) break;
        }
        expect(Tok::gt);
      }
      d.span = expect_ident("a name");
      if (accept(Tok::colon)) d.type_expr = type_expr();
      if (accept(Tok::eq)) d.init = expression();
      expect(Tok::semicolon);
    } else if (w == "alias") {
      next();
      d.kind = Decl::alias;
      d.span = expect_ident("a name");
      expect(Tok::eq);
      d.type_expr = type_expr();
      expect(Tok::semicolon);
    } else if (w == "const_assert") {
      next();
      d.kind = Decl::const_assert;
      d.init = expression();
      d.span = from(begin);
      expect(Tok::semicolon);
    } else {
      unexpected("a declaration (`fn`, `struct`, `const`, `var`, `override`, `alias`)");
    }
    if (d.kind != Decl::const_assert) d.name = text(m, d.span);
    m.decls.push_back(std::move(d));
  }
};

}  // namespace

const char* spelling(BinOp op) {
  static const char* const kSpelling[] = {"+",  "-", "*", "/",  "%",  "&",  "|",  "^",  "<<",
                                          ">>", "<", ">", "<=", ">=", "==", "!=", "&&", "||"};
  return kSpelling[static_cast<int>(op)];
}

std::string nested_too_deeply(std::string_view subject) {
  return std::string(subject) + " is nested too deeply (more than " + std::to_string(kMaxNesting) +
         " levels)";
}

std::string_view text(const Module& module, Span span) {
  return std::string_view(module.source).substr(span.begin, span.end - span.begin);
}

std::optional<Error> parse_tokens(Module& module, const std::vector<Token>& tokens,
                                  const std::vector<Error>& problems) {
  Parser parser{module, tokens, problems};
  module.exprs.reserve(tokens.size());
  parser.depths.reserve(tokens.size());
  module.stmts.reserve(tokens.size() / 4);
  try {
    while (!parser.is(Tok::end)) parser.declaration();
    if (!problems.empty()) return problems.front();  // a malformed token the grammar skipped
  } catch (Failure& failure) {
    return std::move(failure.error);
  }
  return std::nullopt;
}

}  // namespace engine_core::wgsl
