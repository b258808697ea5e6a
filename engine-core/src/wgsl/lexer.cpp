// Tokens of WGSL source, and the template-list discovery that tells `vec3<f32>` from `a < b`.
#include <string>

#include "engine-core/src/wgsl/ast.h"

namespace engine_core::wgsl {

namespace {

bool ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool ident_char(unsigned char c) {
  return ident_start(c) || (c >= '0' && c <= '9');
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool hex_digit(char c) {
  return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct Lexer {
  std::string_view s;
  std::size_t i = 0;

  char at(std::size_t k) const { return k < s.size() ? s[k] : '\0'; }

  // Length of the number literal at i, its kind, or 0 when malformed.
  std::size_t number(Tok& kind) const {
    std::size_t k = i;
    kind = Tok::int_lit;
    bool hex = at(k) == '0' && (at(k + 1) == 'x' || at(k + 1) == 'X');
    if (hex) {
      k += 2;
      std::size_t mantissa = k;
      while (hex_digit(at(k))) ++k;
      bool digits = k > mantissa;
      if (at(k) == '.') {
        kind = Tok::float_lit;
        ++k;
        while (hex_digit(at(k))) ++k;
        digits = digits || k > mantissa + 1;
      }
      if (!digits) return 0;
      if (at(k) == 'p' || at(k) == 'P') {
        kind = Tok::float_lit;
        ++k;
        if (at(k) == '+' || at(k) == '-') ++k;
        if (!digit(at(k))) return 0;
        while (digit(at(k))) ++k;
        if (at(k) == 'f' || at(k) == 'h') ++k;
      } else if (at(k) == 'i' || at(k) == 'u') {
        ++k;
      }
      return k - i;
    }
    while (digit(at(k))) ++k;
    bool int_digits = k > i;
    if (at(k) == '.' && (int_digits || digit(at(k + 1)))) {
      kind = Tok::float_lit;
      ++k;
      while (digit(at(k))) ++k;
    }
    if ((at(k) == 'e' || at(k) == 'E') &&
        (digit(at(k + 1)) || ((at(k + 1) == '+' || at(k + 1) == '-') && digit(at(k + 2))))) {
      kind = Tok::float_lit;
      k += 2;
      while (digit(at(k))) ++k;
    }
    if (at(k) == 'f' || at(k) == 'h') {
      kind = Tok::float_lit;
      ++k;
    } else if (kind == Tok::int_lit && (at(k) == 'i' || at(k) == 'u')) {
      ++k;
    }
    return k - i;
  }
};

struct Punct {
  std::string_view text;
  Tok kind;
};
// Longest first. `<` and `>` stay single so template lists can close inside `>>`; the parser
// joins adjacent ones back into shifts and comparisons.
constexpr Punct kPuncts[] = {
    {"->", Tok::arrow},    {"==", Tok::eqeq},       {"!=", Tok::ne},         {"&&", Tok::andand},
    {"||", Tok::oror},     {"+=", Tok::plus_eq},    {"-=", Tok::minus_eq},   {"*=", Tok::star_eq},
    {"/=", Tok::slash_eq}, {"%=", Tok::percent_eq}, {"&=", Tok::amp_eq},     {"|=", Tok::pipe_eq},
    {"^=", Tok::caret_eq}, {"++", Tok::plusplus},   {"--", Tok::minusminus}, {"(", Tok::lparen},
    {")", Tok::rparen},    {"{", Tok::lbrace},      {"}", Tok::rbrace},      {"[", Tok::lbracket},
    {"]", Tok::rbracket},  {";", Tok::semicolon},   {":", Tok::colon},       {",", Tok::comma},
    {".", Tok::dot},       {"@", Tok::at},          {"+", Tok::plus},        {"-", Tok::minus},
    {"*", Tok::star},      {"/", Tok::slash},       {"%", Tok::percent},     {"&", Tok::amp},
    {"|", Tok::pipe},      {"^", Tok::caret},       {"~", Tok::tilde},       {"!", Tok::bang},
    {"<", Tok::lt},        {">", Tok::gt},          {"=", Tok::eq},
};

Error at_span(std::string message, std::size_t begin, std::size_t end) {
  return Error{std::move(message),
               {},
               Span{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)}};
}

// Marks which `<` open template lists and which `>` close them: an identifier followed by `<`
// starts a candidate that a `>` at the same bracket depth completes; `;`, `{`, `:`, an
// assignment, and `&&`/`||` at the candidate's depth abandon it.
void discover_templates(std::vector<Token>& tokens) {
  struct Pending {
    std::size_t open;
    int depth;
  };
  std::vector<Pending> pending;
  int depth = 0;
  for (std::size_t k = 0; k + 1 < tokens.size(); ++k) {
    Token& t = tokens[k];
    Token& next = tokens[k + 1];
    switch (t.kind) {
      case Tok::ident:
        if (next.kind == Tok::lt &&
            !(k + 2 < tokens.size() && tokens[k + 2].joined &&
              (tokens[k + 2].kind == Tok::lt || tokens[k + 2].kind == Tok::eq))) {
          pending.push_back({k + 1, depth});
          ++k;
        }
        break;
      case Tok::gt:
        if (!pending.empty() && pending.back().depth == depth) {
          tokens[pending.back().open].template_open = true;
          t.template_close = true;
          pending.pop_back();
        }
        break;
      case Tok::lparen:
      case Tok::lbracket:
        ++depth;
        break;
      case Tok::rparen:
      case Tok::rbracket:
        while (!pending.empty() && pending.back().depth >= depth) pending.pop_back();
        depth = depth > 0 ? depth - 1 : 0;
        break;
      case Tok::eq: {
        bool comparison =
            t.joined && k > 0 && (tokens[k - 1].kind == Tok::lt || tokens[k - 1].kind == Tok::gt);
        if (comparison) break;
        depth = 0;
        pending.clear();
        break;
      }
      case Tok::semicolon:
      case Tok::lbrace:
      case Tok::colon:
        depth = 0;
        pending.clear();
        break;
      case Tok::andand:
      case Tok::oror:
        while (!pending.empty() && pending.back().depth == depth) pending.pop_back();
        break;
      default:
        break;
    }
  }
}

}  // namespace

std::vector<Token> lex(std::string_view source, std::vector<Error>& problems) {
  std::vector<Token> tokens;
  // A malformed token becomes an `invalid` one and its problem is kept, so the parser reports it
  // only if no earlier mistake turns up first.
  auto invalid = [&](std::string message, std::size_t begin, std::size_t end) {
    Token bad;
    bad.kind = Tok::invalid;
    bad.span = Span{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
    tokens.push_back(bad);
    problems.push_back(at_span(std::move(message), begin, end));
  };
  tokens.reserve(source.size() / 3 + 1);
  Lexer lx{source};
  bool joined = false;
  while (true) {
    // Blanks and comments.
    std::size_t start = lx.i;
    while (lx.i < source.size()) {
      char c = source[lx.i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++lx.i;
      } else if (c == '/' && lx.at(lx.i + 1) == '/') {
        while (lx.i < source.size() && source[lx.i] != '\n') ++lx.i;
      } else if (c == '/' && lx.at(lx.i + 1) == '*') {
        int nesting = 0;
        do {
          if (lx.at(lx.i) == '/' && lx.at(lx.i + 1) == '*') {
            ++nesting;
            lx.i += 2;
          } else if (lx.at(lx.i) == '*' && lx.at(lx.i + 1) == '/') {
            --nesting;
            lx.i += 2;
          } else {
            ++lx.i;
          }
        } while (nesting > 0 && lx.i < source.size());
        // A block comment left open runs to the end of the source.
      } else {
        break;
      }
    }
    joined = lx.i == start;
    Token token;
    token.joined = joined && !tokens.empty();
    token.span.begin = static_cast<std::uint32_t>(lx.i);
    if (lx.i >= source.size()) {
      token.kind = Tok::end;
      token.span.end = token.span.begin;
      tokens.push_back(token);
      break;
    }
    unsigned char c = static_cast<unsigned char>(source[lx.i]);
    std::size_t length = 0;
    if (ident_start(c)) {
      length = 1;
      while (ident_char(static_cast<unsigned char>(lx.at(lx.i + length)))) ++length;
      token.kind = Tok::ident;
    } else if (digit(static_cast<char>(c)) || (c == '.' && digit(lx.at(lx.i + 1)))) {
      length = lx.number(token.kind);
      if (length == 0 || ident_char(static_cast<unsigned char>(lx.at(lx.i + length)))) {
        std::size_t end = lx.i + std::max<std::size_t>(length, 1);
        while (ident_char(static_cast<unsigned char>(lx.at(end)))) ++end;
        invalid("`" + std::string(source.substr(lx.i, end - lx.i)) + "` is not a valid number",
                lx.i, end);
        lx.i = end;
        continue;
      }
      // A decimal integer may not start with 0 (except 0 itself).
      std::string_view lit = source.substr(lx.i, length);
      if (token.kind == Tok::int_lit && lit.size() > 1 && lit[0] == '0' && digit(lit[1])) {
        invalid("`" + std::string(lit) + "` is not a valid number (no leading zeros)", lx.i,
                lx.i + length);
        lx.i += length;
        continue;
      }
    } else {
      for (const Punct& p : kPuncts) {
        std::string_view t = p.text;
        if (t[0] == source[lx.i] && source.substr(lx.i, t.size()) == t) {
          token.kind = p.kind;
          length = t.size();
          break;
        }
      }
      if (length == 0) {
        std::size_t end = lx.i + 1;
        while (end < source.size() && (static_cast<unsigned char>(source[end]) & 0xC0) == 0x80)
          ++end;
        invalid("unexpected character `" + std::string(source.substr(lx.i, end - lx.i)) + "`", lx.i,
                end);
        lx.i = end;
        continue;
      }
    }
    lx.i += length;
    token.span.end = static_cast<std::uint32_t>(lx.i);
    tokens.push_back(token);
  }
  discover_templates(tokens);
  return tokens;
}

}  // namespace engine_core::wgsl
