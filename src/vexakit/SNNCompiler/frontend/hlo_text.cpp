// The StableHLO text as the reader walks it: characters, names, strings, bracketed groups,
// types, attribute dictionaries and dense literals.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "vexakit/SNNCompiler/frontend/hlo_text_p.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::hlo {

namespace {

constexpr std::string_view kUnsupported = "暂不支持指令 ";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
  else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
  else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point each length may carry, indexed by n, which rules out overlong forms: the
  // bytes C0 80 decode to 0 with n = 2, below 0x80. Surrogates, D800 to DFFF, are not valid in
  // UTF-8 either.
  static constexpr uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool is_id_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_id_char(char c) {
  return is_id_start(c) || (c >= '0' && c <= '9') || c == '$' || c == '.';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects is_hex(c) to hold, as the last line takes whatever remains for an uppercase digit: 'F'
// gives 70 - 65 + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string printable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    auto b = static_cast<unsigned char>(s[i]);
    // A bad byte is escaped alone and decoding resumes at the next one, so a broken sequence does
    // not swallow the valid text after it. A newline becomes \x0a, which keeps a message on one
    // line.
    if (n == 0 || (n == 1 && (b < 0x20 || b == 0x7F))) {
      out += fmt::format("\\x{:02x}", b);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

[[noreturn]] void unsupported(std::string_view what) {
  throw NotImplementedError(std::string(kUnsupported) + printable(what));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

TensorShape tensor_shape(std::string_view type) {
  constexpr std::string_view head = "tensor<";
  // The prefix test comes first, so back() is not called on empty text.
  if (type.substr(0, head.size()) != head || type.back() != '>')
    return {std::string(type), true};
  std::string_view body = type.substr(head.size(), type.size() - head.size() - 1);
  bool scalar = true;
  // Each round strips one dimension: 2x?xf32 loses "2x", then "?x", and stops at f32, where k
  // stays 0. Digits count as a dimension only if an 'x' follows.
  for (;;) {
    size_t k = 0;
    if (k < body.size() && body[k] == '?') {
      ++k;
    } else {
      while (k < body.size() && is_digit(body[k])) ++k;
    }
    if (k == 0 || k >= body.size() || body[k] != 'x') break;
    body.remove_prefix(k + 1);
    scalar = false;
  }
  if (body.substr(0, 1) == "*") return {std::string(type), false};  // unranked
  // A ranked tensor may carry an encoding after the element type.
  int depth = 0;
  // Only a comma outside angle brackets ends the element type: "f32, #e" gives f32, while commas
  // within a parametrised element type stay.
  for (size_t k = 0; k < body.size(); ++k) {
    if (body[k] == '<') ++depth;
    if (body[k] == '>') --depth;
    if (body[k] == ',' && depth == 0) {
      body = body.substr(0, k);
      break;
    }
  }
  return {std::string(trim(body)), scalar};
}

// ---------------------------------------------------------------------------------------
// The scanner

void Scanner::skip_space() {
  // Line comments count as space, so they may stand wherever a token is read through this
  // function. The newline that ends one is taken in the next round.
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
      while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    } else {
      break;
    }
  }
}
bool Scanner::at_end() {
  skip_space();
  return pos_ >= s_.size();
}
// Gives a NUL at the end of the text, so callers can compare the result with a character without a
// bounds check.
char Scanner::peek() {
  skip_space();
  return pos_ < s_.size() ? s_[pos_] : '\0';
}
bool Scanner::peek_lit(std::string_view lit) {
  skip_space();
  // substr throws if pos_ lies beyond the end, so code that moves pos_ must never step past
  // s_.size(). Near the end it gives a shorter piece, which simply does not match.
  return s_.substr(pos_, lit.size()) == lit;
}
bool Scanner::accept(std::string_view lit) {
  if (!peek_lit(lit)) return false;
  pos_ += lit.size();
  return true;
}
// The word must end where the literal does. Since '.' is a name character, "func" is not found at
// the start of "func.func", nor "loc" in "location".
bool Scanner::peek_word(std::string_view word) {
  if (!peek_lit(word)) return false;
  size_t end = pos_ + word.size();
  return end >= s_.size() || !is_id_char(s_[end]);
}
bool Scanner::accept_word(std::string_view word) {
  if (!peek_word(word)) return false;
  pos_ += word.size();
  return true;
}
void Scanner::expect(std::string_view lit) {
  if (!accept(lit)) fail(fmt::format("'{}'", lit));
}

// Skips space first, so the message points at the next token and not at the gap before it. Lines
// and columns start at 1, and columns count bytes. A Scanner made over a piece of the text counts
// from the start of that piece.
void Scanner::fail(std::string_view expected) {
  skip_space();
  size_t line = 1, col = 1;
  for (size_t k = 0; k < pos_ && k < s_.size(); ++k) {
    if (s_[k] == '\n') ++line, col = 1;
    else ++col;
  }
  std::string_view rest = s_.substr(std::min(pos_, s_.size()));
  // Cutting at 40 bytes can split a multi-byte character; printable then escapes the bytes left
  // over.
  rest = rest.substr(0, std::min(rest.find('\n'), size_t{40}));
  std::string seen = rest.empty() ? "the end of the text" : "'" + printable(rest) + "'";
  throw ValueError(fmt::format("StableHLO text cannot be read at line {}, column {}: expected {}, found {}",
                               line, col, expected, seen));
}

std::string Scanner::bare_id() {
  skip_space();
  if (pos_ >= s_.size() || !is_id_start(s_[pos_])) fail("a name");
  size_t start = pos_;
  while (pos_ < s_.size() && is_id_char(s_[pos_])) ++pos_;
  return std::string(s_.substr(start, pos_ - start));
}

// Expects pos_ right after the '%' and skips no space there. A name led by a digit ends at the
// first non-digit, so for %0#1 or %0:2 it returns "0" and leaves the suffix to the caller.
std::string Scanner::ssa_name() {
  size_t start = pos_;
  if (pos_ < s_.size() && is_digit(s_[pos_])) {
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
  } else if (pos_ < s_.size() && (is_id_start(s_[pos_]) || s_[pos_] == '$' ||
                                  s_[pos_] == '.' || s_[pos_] == '-')) {
    while (pos_ < s_.size() && (is_id_char(s_[pos_]) || s_[pos_] == '-')) ++pos_;
  } else {
    fail("a value name after '%'");
  }
  return std::string(s_.substr(start, pos_ - start));
}

// Takes nine digits at most and fails on a tenth, so v stays at or below 999999999 and cannot
// overflow.
size_t Scanner::small_integer() {
  size_t start = pos_, v = 0;
  while (pos_ < s_.size() && is_digit(s_[pos_]) && pos_ - start < 9)
    v = v * 10 + static_cast<size_t>(s_[pos_++] - '0');
  if (pos_ == start || (pos_ < s_.size() && is_digit(s_[pos_]))) fail("an integer");
  return v;
}

std::string Scanner::string_literal() {
  skip_space();
  if (pos_ >= s_.size() || s_[pos_] != '"') fail("a string");
  ++pos_;
  std::string out;
  for (;;) {
    if (pos_ >= s_.size() || s_[pos_] == '\n') fail("'\"' closing the string");
    char c = s_[pos_++];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos_ >= s_.size()) fail("an escaped character");
    // Two hex digits stand for one byte: \41 gives 4 * 16 + 1 = 65, the letter A.
    char e = s_[pos_++];
    if (e == '\\' || e == '"') out += e;
    else if (e == 'n') out += '\n';
    else if (e == 't') out += '\t';
    else if (is_hex(e) && pos_ < s_.size() && is_hex(s_[pos_]))
      out += static_cast<char>(hex_value(e) * 16 + hex_value(s_[pos_++]));
    else fail("an escape of \\\\, \\\", \\n, \\t or two hex digits");
  }
  // Checked on the decoded bytes, because escapes can build one character from several bytes:
  // \c3\a9 is valid, \c3 alone is not.
  if (!valid_utf8(out)) fail("a string of valid UTF-8");
  return out;
}

std::string Scanner::symbol() {
  expect("@");
  if (pos_ < s_.size() && s_[pos_] == '"') return string_literal();
  // bare_id would skip space before the name, so this test comes first to keep the name directly
  // after the '@'.
  if (pos_ >= s_.size() || !is_id_start(s_[pos_])) fail("a symbol name after '@'");
  return bare_id();
}

// stack holds the brackets still open, and the loop ends when the first one closes. Callers check
// that a bracket stands at the current position. The result includes both outer brackets and is a
// view, valid only as long as the scanned text.
std::string_view Scanner::group() {
  skip_space();
  size_t start = pos_;
  std::string stack;
  do {
    if (pos_ >= s_.size()) fail("the matching closing bracket");
    char c = s_[pos_];
    if (c == '"') {
      string_literal();
      // In a do-while loop, continue goes to the condition, which holds here as the opening
      // bracket is already on the stack.
      continue;
    }
    if (c == '(' || c == '[' || c == '{' || c == '<') {
      if (stack.size() >= 256) fail("brackets nested at most 256 deep");
      stack += c;
    } else if (c == ')' || c == ']' || c == '}' || c == '>') {
      if (c == '>' && pos_ > start && s_[pos_ - 1] == '-') {
        ++pos_;
        continue;
      }
      static constexpr std::string_view opens = "([{<", closes = ")]}>";
      // A closing bracket and its partner share a position in the two strings: ']' is at 1 in
      // closes, so '[' at 1 in opens must be the innermost open bracket.
      if (stack.empty() || opens[closes.find(c)] != stack.back()) fail("the matching closing bracket");
      stack.pop_back();
    } else if (stack.empty()) {
      fail("a bracket");
    }
    ++pos_;
  } while (!stack.empty());
  return s_.substr(start, pos_ - start);
}

void Scanner::skip_loc() {
  if (!accept_word("loc")) return;
  if (peek() != '(') fail("'(' after 'loc'");
  group();
}

void Scanner::skip_top_level_extras() {
  for (;;) {
    skip_space();
    // An alias definition is taken to fill the rest of its line; its brackets are not matched.
    if (pos_ < s_.size() && s_[pos_] == '#') {
      while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    } else if (s_.substr(pos_, 3) == "{-#") {
      size_t end = s_.find("#-}", pos_ + 3);
      if (end == std::string_view::npos) fail("'#-}'");
      pos_ = end + 3;
    } else {
      return;
    }
  }
}

// Keeps the type's text as written, inner spaces included. "(f32, f32) -> f32" gives two inputs
// and one result, "() -> ()" none of either. depth grows with each function type nested in
// another; brackets after a type name are left to group, which has its own limit.
Type Scanner::parse_type(int depth) {
  if (depth > kMaxNesting) fail("types nested at most 64 deep");
  skip_space();
  size_t start = pos_;
  Type t;
  if (accept("(")) {
    t.function = true;
    if (!accept(")")) {
      do t.inputs.push_back(parse_type(depth + 1).text);
      while (accept(","));
      expect(")");
    }
    expect("->");
    if (accept("(")) {
      if (!accept(")")) {
        do t.results.push_back(parse_type(depth + 1).text);
        while (accept(","));
        expect(")");
      }
    } else {
      t.results.push_back(parse_type(depth + 1).text);
    }
  } else {
    accept("!");
    if (pos_ >= s_.size() || !is_id_start(s_[pos_])) fail("a type");
    bare_id();
    if (pos_ < s_.size() && s_[pos_] == '<') group();
  }
  t.text = std::string(s_.substr(start, pos_ - start));
  return t;
}

std::vector<std::string> Scanner::parse_type_list() {
  std::vector<std::string> types;
  do types.push_back(parse_type().text);
  while (accept(","));
  return types;
}

// Brackets and strings are passed over whole, so only a ',' or '}' outside them ends the value.
// That character is not consumed, as attr_entries needs it to decide whether another entry
// follows.
std::string Scanner::attr_value() {
  skip_space();
  size_t start = pos_;
  for (;;) {
    skip_space();
    if (pos_ >= s_.size()) fail("an attribute value");
    char c = s_[pos_];
    if (c == ',' || c == '}') break;
    if (c == '"') {
      string_literal();
    } else if (c == '(' || c == '[' || c == '{' || c == '<') {
      group();
    } else if (c == ')' || c == ']' || c == '>') {
      // The '>' of an arrow in a function type is part of the value; any other closing bracket
      // here has no partner.
      if (c == '>' && pos_ > start && s_[pos_ - 1] == '-') ++pos_;
      else fail("an attribute value");
    } else {
      ++pos_;
    }
  }
  std::string_view raw = trim(s_.substr(start, pos_ - start));
  if (raw.empty()) fail("an attribute value");
  // The string is decoded only if it is the whole value: "x" gives x without its quotes, but "x" :
  // t keeps its raw text, quotes included.
  if (raw.front() == '"') {
    Scanner lit(raw);
    std::string value = lit.string_literal();
    if (lit.at_end()) return value;
  }
  return std::string(raw);
}

Json Scanner::attr_entries() {
  expect("{");
  Json entries = Json::array();
  if (accept("}")) return entries;
  do {
    std::string key = peek() == '"' ? string_literal() : bare_id();
    Json name = Json::array();
    size_t from = 0;
    // Splits the key at its dots, quoted keys too. For "a.b" the first round takes "a" and sets
    // from to 2; the second finds no dot, and substr takes all that remains.
    for (;;) {
      size_t dot = key.find('.', from);
      name.push_back(key.substr(from, dot - from));
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    std::string value;
    // A key without '=' is a plain flag and gets an empty value.
    if (accept("=")) value = attr_value();
    entries.push_back(Json{{"name", std::move(name)}, {"value", std::move(value)}});
  } while (accept(","));
  expect("}");
  return entries;
}

// Matches only keys without a dot, and the first one wins. The pointer leads into entries, so it
// is good only while entries lives and stays unchanged.
const Json* Scanner::find_entry(const Json& entries, std::string_view key) {
  for (const auto& e : entries) {
    const auto& name = e["name"];
    if (name.size() == 1 && name[0].get_ref<const std::string&>() == key) return &e;
  }
  return nullptr;
}

Json Scanner::parse_typed_dense() {
  skip_space();
  size_t start = pos_;
  if (!accept_word("dense")) {
    std::string_view rest = trim(s_.substr(start));
    unsupported("constant " + std::string(rest.substr(0, 60)));
  }
  if (peek() != '<') fail("'<' after 'dense'");
  std::string_view body = group();
  // group returns both angle brackets with the text, so there are always two characters to take
  // off.
  body = body.substr(1, body.size() - 2);
  expect(":");
  Type t = parse_type();
  // The literal must be all this Scanner holds, which is why callers run this function on a
  // Scanner of its own.
  if (!at_end()) fail("the end of the constant after its type");
  TensorShape shape = tensor_shape(t.text);
  if (!shape.scalar) unsupported("constant : " + t.text);
  return constant_value(body, shape.element);
}

Json Scanner::dense_literal() {
  skip_space();
  size_t start = pos_;
  if (!peek_word("dense")) {
    // dense_resource<...>, sparse literals and the like carry no scalar to take.
    std::string_view rest = s_.substr(start);
    unsupported("constant " + std::string(rest.substr(0, std::min(rest.find('\n'), size_t{60}))));
  }
  accept_word("dense");
  if (peek() != '<') fail("'<' after 'dense'");
  // This first walk only finds where the literal and its type end; the second Scanner then gets
  // exactly that piece, since parse_typed_dense insists on the end of the text after the type.
  group();
  expect(":");
  parse_type();
  Scanner sub(s_.substr(start, pos_ - start));
  return sub.parse_typed_dense();
}

}  // namespace vexakit::hlo
