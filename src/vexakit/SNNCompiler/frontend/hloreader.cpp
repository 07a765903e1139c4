#include "vexakit/SNNCompiler/frontend/hloreader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"

namespace vexakit {
namespace {

using Json = nlohmann::ordered_json;

// Bounds that keep hostile text from exhausting the stack or the memory: a lowered
// update function has a few hundred statements and no nesting worth the name.
constexpr size_t kMaxStatements = size_t{1} << 16;
constexpr size_t kMaxWork = size_t{1} << 20;
constexpr int kMaxNesting = 64;

constexpr std::string_view kUnsupported = "暂不支持指令 ";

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
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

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
  static constexpr uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Input text quoted in a message: valid UTF-8 kept, control and stray bytes escaped, so
// every message reaches Python as text whatever the input held.
std::string printable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    auto b = static_cast<unsigned char>(s[i]);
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

// ---------------------------------------------------------------------------------------
// Types

struct Type {
  std::string text;
  bool function = false;
  std::vector<std::string> inputs;   // function types only
  std::vector<std::string> results;  // function types only
};

struct TensorShape {
  std::string element;  // "f32", or the whole type text when it is no ranked tensor
  bool scalar = true;
};

// "tensor<f32>" -> f32, scalar; "tensor<2x?xf32>" -> f32, shaped; "f32" -> f32, scalar.
TensorShape tensor_shape(std::string_view type) {
  constexpr std::string_view head = "tensor<";
  if (type.substr(0, head.size()) != head || type.back() != '>')
    return {std::string(type), true};
  std::string_view body = type.substr(head.size(), type.size() - head.size() - 1);
  bool scalar = true;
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
// Constants

enum class ElementKind { Float, Signed, Unsigned, Other };

struct Element {
  ElementKind kind = ElementKind::Other;
  int width = 0;
};

Element classify(std::string_view e) {
  auto digits_after = [&](size_t at) -> int {
    if (at >= e.size() || e.size() - at > 3) return 0;
    int w = 0;
    for (size_t k = at; k < e.size(); ++k) {
      if (!is_digit(e[k])) return 0;
      w = w * 10 + (e[k] - '0');
    }
    return w;
  };
  if (e == "f16" || e == "bf16") return {ElementKind::Float, 16};
  if (e == "f32") return {ElementKind::Float, 32};
  if (e == "f64") return {ElementKind::Float, 64};
  if (!e.empty() && e[0] == 'f') return {ElementKind::Float, 0};  // read in decimal only
  if (e == "index") return {ElementKind::Signed, 64};
  if (e.substr(0, 2) == "ui") return {ElementKind::Unsigned, digits_after(2)};
  if (e.substr(0, 2) == "si") return {ElementKind::Signed, digits_after(2)};
  if (e.substr(0, 1) == "i") return {ElementKind::Signed, digits_after(1)};
  return {};
}

// The value of a scalar dense literal `body` of element type `element_text`: a double for
// floating types, an integer for integer types (true and false for i1 read as 1 and 0).
Json constant_value(std::string_view body, std::string_view element_text) {
  std::string_view b = trim(body);
  std::string shown = "constant dense<" + std::string(b) + "> : " + std::string(element_text);
  if (b.empty()) throw ValueError("StableHLO constant has no value: " + printable(shown));
  if (b[0] == '[' || b[0] == '(' || b[0] == '"') unsupported(shown);
  Element el = classify(element_text);
  if (el.kind == ElementKind::Other) unsupported(shown);
  bool is_int = el.kind != ElementKind::Float;
  if (el.width > 64 || (is_int && el.width == 0)) unsupported(shown);

  if (b == "true" || b == "false") {
    if (!is_int) throw ValueError("StableHLO constant does not match its integer type: " + printable(shown));
    return Json(static_cast<int64_t>(b == "true"));
  }
  if (b.size() > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
    std::string_view digits = b.substr(2);
    if (digits.size() > 16) unsupported(shown);
    uint64_t bits = 0;
    for (char c : digits) {
      if (!is_hex(c)) throw ValueError("StableHLO constant cannot be read as a number of its type: " + printable(shown));
      bits = (bits << 4) | static_cast<uint64_t>(hex_value(c));
    }
    if (el.width == 0) unsupported(shown);
    if (el.width < 64 && (bits >> el.width) != 0)
      throw ValueError("StableHLO constant does not fit the width of its type: " + printable(shown));
    if (!is_int) {
      if (el.width == 64) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Json(d);
      }
      if (el.width == 32 || element_text == "bf16") {
        uint32_t w = static_cast<uint32_t>(element_text == "bf16" ? bits << 16 : bits);
        float f;
        std::memcpy(&f, &w, sizeof f);
        return Json(static_cast<double>(f));
      }
      return Json(decode_fp16(static_cast<uint32_t>(bits)));
    }
    if (el.kind == ElementKind::Unsigned || el.width == 1) {
      if (bits > static_cast<uint64_t>(INT64_MAX)) return Json(bits);
      return Json(static_cast<int64_t>(bits));
    }
    if (el.width < 64 && (bits >> (el.width - 1)) & 1) bits |= ~uint64_t{0} << el.width;
    return Json(static_cast<int64_t>(bits));
  }
  const char* first = b.data();
  const char* last = b.data() + b.size();
  if (is_int) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last)
      throw ValueError("StableHLO constant cannot be read as a number of its type: " + printable(shown));
    bool fits = el.width >= 64 ||
                (v < (int64_t{1} << el.width) &&
                 (el.kind == ElementKind::Unsigned ? v >= 0 : v >= -(int64_t{1} << (el.width - 1))));
    if (!fits) throw ValueError("StableHLO constant does not fit the width of its type: " + printable(shown));
    return Json(v);
  }
  double d = 0;
  auto [end, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Decimal text past the double range reads as Python's float() reads it.
    d = std::strtod(std::string(first, last).c_str(), nullptr);
  } else if (ec != std::errc() || end != last) {
    throw ValueError("StableHLO constant cannot be read as a number of its type: " + printable(shown));
  }
  return Json(d);
}

// ---------------------------------------------------------------------------------------
// Functions as read, before calls are inlined

struct Ref {
  bool arg = false;
  size_t index = 0;   // argument position or operation position in its function
  size_t result = 0;  // result number of a multi-result operation (calls)
};

struct RawOp {
  enum class Kind { Plain, Constant, Call } kind = Kind::Plain;
  std::string cmd;  // operation name without dialect, or the callee of a call
  std::vector<Ref> operands;
  Json constant;
  size_t results = 1;
};

struct RawFunc {
  std::string name;
  Json arg_defs = Json::array();
  std::vector<TensorShape> arg_shapes;
  std::vector<std::string> arg_types;
  Json return_def = Json::array();
  std::vector<RawOp> ops;
  std::vector<Ref> returns;
  Json return_dtypes = Json::array();
  std::string return_type_text;
  bool has_return = false;
};

struct Binding {
  Ref ref;
  size_t count = 1;  // results reachable through this name (`%0:2`)
};

// ---------------------------------------------------------------------------------------
// The reader

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Json parse_module();
  // A dense literal followed by ": type", as in a generic constant's value attribute.
  Json parse_typed_dense();

 private:
  std::string_view s_;
  size_t pos_ = 0;
  std::vector<RawFunc> funcs_;
  std::unordered_map<std::string, size_t> func_index_;

  // -- lexical --------------------------------------------------------------------------
  void skip_space() {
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
  bool at_end() {
    skip_space();
    return pos_ >= s_.size();
  }
  char peek() {
    skip_space();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  bool peek_lit(std::string_view lit) {
    skip_space();
    return s_.substr(pos_, lit.size()) == lit;
  }
  bool accept(std::string_view lit) {
    if (!peek_lit(lit)) return false;
    pos_ += lit.size();
    return true;
  }
  bool peek_word(std::string_view word) {
    if (!peek_lit(word)) return false;
    size_t end = pos_ + word.size();
    return end >= s_.size() || !is_id_char(s_[end]);
  }
  bool accept_word(std::string_view word) {
    if (!peek_word(word)) return false;
    pos_ += word.size();
    return true;
  }
  void expect(std::string_view lit) {
    if (!accept(lit)) fail(fmt::format("'{}'", lit));
  }

  [[noreturn]] void fail(std::string_view expected) {
    skip_space();
    size_t line = 1, col = 1;
    for (size_t k = 0; k < pos_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') ++line, col = 1;
      else ++col;
    }
    std::string_view rest = s_.substr(std::min(pos_, s_.size()));
    rest = rest.substr(0, std::min(rest.find('\n'), size_t{40}));
    std::string seen = rest.empty() ? "the end of the text" : "'" + printable(rest) + "'";
    throw ValueError(fmt::format("StableHLO text cannot be read at line {}, column {}: expected {}, found {}",
                                 line, col, expected, seen));
  }

  std::string bare_id() {
    skip_space();
    if (pos_ >= s_.size() || !is_id_start(s_[pos_])) fail("a name");
    size_t start = pos_;
    while (pos_ < s_.size() && is_id_char(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // The name after '%': digits, or a letter-led name that may hold '$', '.' and '-'.
  std::string ssa_name() {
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

  size_t small_integer() {
    size_t start = pos_, v = 0;
    while (pos_ < s_.size() && is_digit(s_[pos_]) && pos_ - start < 9)
      v = v * 10 + static_cast<size_t>(s_[pos_++] - '0');
    if (pos_ == start || (pos_ < s_.size() && is_digit(s_[pos_]))) fail("an integer");
    return v;
  }

  std::string string_literal() {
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
      char e = s_[pos_++];
      if (e == '\\' || e == '"') out += e;
      else if (e == 'n') out += '\n';
      else if (e == 't') out += '\t';
      else if (is_hex(e) && pos_ < s_.size() && is_hex(s_[pos_]))
        out += static_cast<char>(hex_value(e) * 16 + hex_value(s_[pos_++]));
      else fail("an escape of \\\\, \\\", \\n, \\t or two hex digits");
    }
    if (!valid_utf8(out)) fail("a string of valid UTF-8");
    return out;
  }

  // Symbol after '@': a bare name or a string.
  std::string symbol() {
    expect("@");
    if (pos_ < s_.size() && s_[pos_] == '"') return string_literal();
    if (pos_ >= s_.size() || !is_id_start(s_[pos_])) fail("a symbol name after '@'");
    return bare_id();
  }

  // Raw text of a bracketed group that starts at the current position, brackets of every
  // kind nested and strings skipped; "->" is an arrow, not a closing angle bracket.
  std::string_view group() {
    skip_space();
    size_t start = pos_;
    std::string stack;
    do {
      if (pos_ >= s_.size()) fail("the matching closing bracket");
      char c = s_[pos_];
      if (c == '"') {
        string_literal();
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
        if (stack.empty() || opens[closes.find(c)] != stack.back()) fail("the matching closing bracket");
        stack.pop_back();
      } else if (stack.empty()) {
        fail("a bracket");
      }
      ++pos_;
    } while (!stack.empty());
    return s_.substr(start, pos_ - start);
  }

  void skip_loc() {
    if (!accept_word("loc")) return;
    if (peek() != '(') fail("'(' after 'loc'");
    group();
  }

  // Attribute alias definitions (#loc1 = loc(...)) and resource blocks ({-# ... #-}).
  void skip_top_level_extras() {
    for (;;) {
      skip_space();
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

  // -- types ----------------------------------------------------------------------------
  Type parse_type(int depth = 0) {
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

  std::vector<std::string> parse_type_list() {
    std::vector<std::string> types;
    do types.push_back(parse_type().text);
    while (accept(","));
    return types;
  }

  // -- attributes -----------------------------------------------------------------------
  // The text of one attribute value, up to the ',' or '}' that ends it; a lone string
  // gives its content.
  std::string attr_value() {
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
        if (c == '>' && pos_ > start && s_[pos_ - 1] == '-') ++pos_;
        else fail("an attribute value");
      } else {
        ++pos_;
      }
    }
    std::string_view raw = trim(s_.substr(start, pos_ - start));
    if (raw.empty()) fail("an attribute value");
    if (raw.front() == '"') {
      Reader lit(raw);
      std::string value = lit.string_literal();
      if (lit.at_end()) return value;
    }
    return std::string(raw);
  }

  // {a.b = value, c} as entries {"name": ["a", "b"], "value": text}.
  Json attr_entries() {
    expect("{");
    Json entries = Json::array();
    if (accept("}")) return entries;
    do {
      std::string key = peek() == '"' ? string_literal() : bare_id();
      Json name = Json::array();
      size_t from = 0;
      for (;;) {
        size_t dot = key.find('.', from);
        name.push_back(key.substr(from, dot - from));
        if (dot == std::string::npos) break;
        from = dot + 1;
      }
      std::string value;
      if (accept("=")) value = attr_value();
      entries.push_back(Json{{"name", std::move(name)}, {"value", std::move(value)}});
    } while (accept(","));
    expect("}");
    return entries;
  }

  static const Json* find_entry(const Json& entries, std::string_view key) {
    for (const auto& e : entries) {
      const auto& name = e["name"];
      if (name.size() == 1 && name[0].get_ref<const std::string&>() == key) return &e;
    }
    return nullptr;
  }

  // -- functions ------------------------------------------------------------------------
  void parse_function();
  using Names = std::unordered_map<std::string, Binding>;
  void parse_op(RawFunc& f, Names& names);
  Ref use(const Names& names);
  std::vector<Ref> use_list(const Names& names);
  Json dense_literal();
  Json build_tree(Json module_head);
};

Json Reader::parse_typed_dense() {
  skip_space();
  size_t start = pos_;
  if (!accept_word("dense")) {
    std::string_view rest = trim(s_.substr(start));
    unsupported("constant " + std::string(rest.substr(0, 60)));
  }
  if (peek() != '<') fail("'<' after 'dense'");
  std::string_view body = group();
  body = body.substr(1, body.size() - 2);
  expect(":");
  Type t = parse_type();
  if (!at_end()) fail("the end of the constant after its type");
  TensorShape shape = tensor_shape(t.text);
  if (!shape.scalar) unsupported("constant : " + t.text);
  return constant_value(body, shape.element);
}

// dense<...> : type, as the pretty constant prints it.
Json Reader::dense_literal() {
  skip_space();
  size_t start = pos_;
  if (!peek_word("dense")) {
    // dense_resource<...>, sparse literals and the like carry no scalar to take.
    std::string_view rest = s_.substr(start);
    unsupported("constant " + std::string(rest.substr(0, std::min(rest.find('\n'), size_t{60}))));
  }
  accept_word("dense");
  if (peek() != '<') fail("'<' after 'dense'");
  group();
  expect(":");
  parse_type();
  Reader sub(s_.substr(start, pos_ - start));
  return sub.parse_typed_dense();
}

Ref Reader::use(const Names& names) {
  expect("%");
  std::string name = ssa_name();
  size_t result = 0;
  bool numbered = pos_ < s_.size() && s_[pos_] == '#';
  if (numbered) {
    ++pos_;
    result = small_integer();
  }
  auto it = names.find(name);
  if (it == names.end())
    throw ValueError("StableHLO value %" + printable(name) + " is used before it is defined");
  if (result >= it->second.count)
    throw ValueError(fmt::format("StableHLO value %{}#{} does not exist: %{} has {} result(s)",
                                 printable(name), result, printable(name), it->second.count));
  Ref r = it->second.ref;
  r.result += result;
  return r;
}

std::vector<Ref> Reader::use_list(const Names& names) {
  std::vector<Ref> refs;
  if (peek() != '%') return refs;
  do refs.push_back(use(names));
  while (accept(","));
  return refs;
}

void Reader::parse_function() {
  if (!accept_word("func.func") && !accept_word("func")) fail("'func.func'");
  if (!accept_word("public") && !accept_word("private")) accept_word("nested");
  skip_space();
  RawFunc f;
  f.name = symbol();
  if (func_index_.count(f.name)) throw ValueError("StableHLO function @" + printable(f.name) + " is defined twice");
  Names names;

  expect("(");
  if (!accept(")")) {
    do {
      expect("%");
      std::string name = ssa_name();
      if (names.count(name)) throw ValueError("StableHLO value %" + printable(name) + " is defined twice");
      expect(":");
      Type t = parse_type();
      Json info = peek() == '{' ? attr_entries() : Json::array();
      skip_loc();
      size_t k = f.arg_shapes.size();
      TensorShape shape = tensor_shape(t.text);
      f.arg_defs.push_back(
          Json{{"index", static_cast<int64_t>(k)}, {"dtype", shape.element}, {"info", std::move(info)}});
      f.arg_shapes.push_back(shape);
      f.arg_types.push_back(t.text);
      names[name] = Binding{Ref{true, k, 0}, 1};
    } while (accept(","));
    expect(")");
  }
  if (accept("->")) {
    auto result = [&] {
      Type t = parse_type();
      Json info = peek() == '{' ? attr_entries() : Json::array();
      f.return_def.push_back(Json{{"dtype", tensor_shape(t.text).element}, {"info", std::move(info)}});
    };
    if (accept("(")) {
      if (!accept(")")) {
        do {
          result();
          skip_loc();
        } while (accept(","));
        expect(")");
      }
    } else {
      Type t = parse_type();
      f.return_def.push_back(Json{{"dtype", tensor_shape(t.text).element}, {"info", Json::array()}});
    }
  }
  if (accept_word("attributes")) {
    if (peek() != '{') fail("'{' after 'attributes'");
    group();
  }
  expect("{");
  for (;;) {
    if (accept("}")) break;
    if (at_end()) fail("'}' closing the function");
    if (f.has_return) fail("'}' (no statement may follow return)");
    if (peek() == '^')
      throw NotImplementedError("StableHLO function @" + printable(f.name) +
                                " has more than one block; only single-block functions can be read");
    parse_op(f, names);
  }
  if (!f.has_return) throw ValueError("StableHLO function @" + printable(f.name) + " has no return");
  skip_loc();
  func_index_[f.name] = funcs_.size();
  funcs_.push_back(std::move(f));
}

void Reader::parse_op(RawFunc& f, Names& names) {
  // Result names: %a, %b = ... or %a:2 = ...
  std::vector<std::pair<std::string, size_t>> defs;
  size_t declared = 0;
  if (peek() == '%') {
    do {
      expect("%");
      std::string name = ssa_name();
      size_t count = 1;
      if (pos_ < s_.size() && s_[pos_] == ':') {
        ++pos_;
        count = small_integer();
      }
      if (names.count(name)) throw ValueError("StableHLO value %" + printable(name) + " is defined twice");
      for (const auto& d : defs)
        if (d.first == name) throw ValueError("StableHLO value %" + printable(name) + " is defined twice");
      defs.emplace_back(std::move(name), count);
      declared += count;
    } while (accept(","));
    expect("=");
  }

  RawOp op;
  bool is_return = false;
  std::vector<std::string> return_types;
  std::string return_type_text;

  if (peek() == '"') {
    // Generic form: "dialect.op"(operands) <{properties}> {attributes} : (types) -> types
    std::string name = string_literal();
    expect("(");
    std::vector<Ref> operands = use_list(names);
    expect(")");
    if (peek() == '[' || peek() == '(') unsupported(name);
    Json attrs = Json::array();
    if (accept("<")) {
      if (peek() != '{') fail("'<{'");
      for (auto& e : attr_entries()) attrs.push_back(std::move(e));
      expect(">");
    }
    if (peek() == '(') unsupported(name);
    if (peek() == '{')
      for (auto& e : attr_entries()) attrs.push_back(std::move(e));
    expect(":");
    Type t = parse_type();
    if (!t.function) fail("a function type '(...) -> ...'");
    if (t.inputs.size() != operands.size())
      throw ValueError(fmt::format("StableHLO operation {} has {} operand(s), but its type lists {}",
                                   printable(name), operands.size(), t.inputs.size()));
    if (name == "func.return") {
      is_return = true;
      op.operands = std::move(operands);
      return_types = t.inputs;
      for (size_t k = 0; k < t.inputs.size(); ++k)
        return_type_text += (k ? ", " : "") + t.inputs[k];
    } else if (name == "func.call") {
      const Json* callee = find_entry(attrs, "callee");
      if (!callee) fail("the callee attribute of func.call");
      std::string target = callee->at("value").get<std::string>();
      if (target.empty() || target[0] != '@') throw ValueError("StableHLO call target cannot be read: " + printable(target));
      Reader sym(target);
      op.kind = RawOp::Kind::Call;
      op.cmd = sym.symbol();
      if (!sym.at_end()) throw ValueError("StableHLO call target cannot be read: " + printable(target));
      op.operands = std::move(operands);
      op.results = t.results.size();
    } else if (name == "stablehlo.constant") {
      const Json* value = find_entry(attrs, "value");
      if (!value) fail("the value attribute of stablehlo.constant");
      if (!operands.empty()) throw ValueError("a StableHLO constant takes no operands");
      Reader sub(value->at("value").get_ref<const std::string&>());
      op.kind = RawOp::Kind::Constant;
      op.cmd = "constant";
      op.constant = sub.parse_typed_dense();
      op.results = t.results.size();
    } else if (name.rfind("stablehlo.", 0) == 0) {
      op.cmd = name.substr(10);
      op.operands = std::move(operands);
      op.results = t.results.size();
    } else {
      unsupported(name);
    }
  } else {
    std::string name = bare_id();
    if (name == "return" || name == "func.return") {
      is_return = true;
      op.operands = use_list(names);
      if (!op.operands.empty()) {
        expect(":");
        size_t type_start = (skip_space(), pos_);
        return_types = parse_type_list();
        return_type_text = std::string(trim(s_.substr(type_start, pos_ - type_start)));
        if (return_types.size() != op.operands.size())
          throw ValueError(fmt::format("StableHLO return has {} value(s) but {} type(s)",
                                       op.operands.size(), return_types.size()));
      }
    } else if (name == "call" || name == "func.call") {
      op.kind = RawOp::Kind::Call;
      skip_space();
      op.cmd = symbol();
      expect("(");
      op.operands = use_list(names);
      expect(")");
      if (peek() == '{') group();
      expect(":");
      Type t = parse_type();
      if (!t.function) fail("a function type '(...) -> ...'");
      if (t.inputs.size() != op.operands.size())
        throw ValueError(fmt::format("StableHLO call of @{} passes {} argument(s), but its type lists {}",
                                     printable(op.cmd), op.operands.size(), t.inputs.size()));
      op.results = t.results.size();
    } else if (name.rfind("stablehlo.", 0) == 0) {
      op.cmd = name.substr(10);
      if (op.cmd == "constant") {
        op.kind = RawOp::Kind::Constant;
        if (peek() == '{') group();
        op.constant = dense_literal();
      } else {
        char next = peek();
        if (next != '%' && next != '{' && next != ':') unsupported(op.cmd);
        // Operations with their own syntax show it at once or after a comma (compare GT,
        // broadcast_in_dim %0, dims = ...); anything else out of place is a plain error.
        if (next == '%') {
          for (;;) {
            op.operands.push_back(use(names));
            if (!accept(",")) break;
            if (peek() != '%') unsupported(op.cmd);
          }
        }
        if (peek() == '{') group();
        expect(":");
        parse_type_list();
      }
      op.results = 1;
    } else {
      unsupported(name);
    }
  }
  skip_loc();

  if (is_return) {
    if (!defs.empty()) throw ValueError("StableHLO return cannot name results");
    f.has_return = true;
    f.returns = std::move(op.operands);
    for (const auto& t : return_types) f.return_dtypes.push_back(tensor_shape(t).element);
    f.return_type_text = std::move(return_type_text);
    return;
  }
  if (op.kind != RawOp::Kind::Call && (op.results != 1 || declared > 1)) unsupported(op.cmd);
  if (declared != op.results)
    throw ValueError(fmt::format("StableHLO operation {} has {} result(s), but {} are named",
                                 printable(op.cmd), op.results, declared));
  size_t index = f.ops.size(), first = 0;
  for (auto& [name, count] : defs) {
    names[name] = Binding{Ref{false, index, first}, count};
    first += count;
  }
  f.ops.push_back(std::move(op));
}

// ---------------------------------------------------------------------------------------
// Inlining calls into one flat statement list

struct Value {
  bool arg = false;
  int64_t index = 0;  // argument number of the entry function, or statement number
};

Json operand_of(const Value& v) {
  return Json{{"type", v.arg ? "arg_index" : "reg_index"}, {"value", v.index}};
}

class Flattener {
 public:
  Flattener(const std::vector<RawFunc>& funcs,
            const std::unordered_map<std::string, size_t>& index, Json& statements)
      : funcs_(funcs), index_(index), statements_(statements) {}

  std::vector<Value> expand(size_t fi, const std::vector<Value>& args) {
    if (stack_.size() >= static_cast<size_t>(kMaxNesting))
      throw ValueError(fmt::format("StableHLO function calls nest deeper than {}", kMaxNesting));
    stack_.push_back(fi);
    const RawFunc& f = funcs_[fi];
    std::vector<std::vector<Value>> values(f.ops.size());
    auto value_of = [&](const Ref& r) { return r.arg ? args[r.index] : values[r.index][r.result]; };
    for (size_t j = 0; j < f.ops.size(); ++j) {
      const RawOp& op = f.ops[j];
      if (++work_ > kMaxWork)
        throw ValueError(fmt::format("StableHLO program too large: more than {} operations to inline", kMaxWork));
      if (op.kind == RawOp::Kind::Call) {
        auto it = index_.find(op.cmd);
        if (it == index_.end()) throw ValueError("StableHLO function @" + printable(op.cmd) + " is called but not defined");
        for (size_t s : stack_)
          if (s == it->second)
            throw ValueError("StableHLO function @" + printable(op.cmd) +
                             " is called recursively; recursive calls cannot be inlined");
        const RawFunc& callee = funcs_[it->second];
        if (callee.arg_defs.size() != op.operands.size())
          throw ValueError(fmt::format("StableHLO call of @{} passes {} argument(s), but the function takes {}",
                                       printable(op.cmd), op.operands.size(), callee.arg_defs.size()));
        std::vector<Value> passed;
        for (const Ref& r : op.operands) passed.push_back(value_of(r));
        values[j] = expand(it->second, passed);
        if (values[j].size() != op.results)
          throw ValueError(fmt::format("StableHLO call of @{} expects {} result(s), but the function returns {}",
                                       printable(op.cmd), op.results, values[j].size()));
        continue;
      }
      if (statements_.size() >= kMaxStatements)
        throw ValueError(fmt::format(
            "StableHLO program too large: more than {} statements once calls are inlined", kMaxStatements));
      auto n = static_cast<int64_t>(statements_.size());
      Json operands = Json::array();
      if (op.kind == RawOp::Kind::Constant) {
        operands.push_back(Json{{"type", "constant"}, {"value", op.constant}});
      } else {
        for (const Ref& r : op.operands) operands.push_back(operand_of(value_of(r)));
      }
      statements_.push_back(
          Json{{"reg_index", n}, {"cmd", op.cmd}, {"operands", std::move(operands)}});
      values[j] = {Value{false, n}};
    }
    std::vector<Value> results;
    for (const Ref& r : f.returns) results.push_back(value_of(r));
    stack_.pop_back();
    return results;
  }

 private:
  const std::vector<RawFunc>& funcs_;
  const std::unordered_map<std::string, size_t>& index_;
  Json& statements_;
  std::vector<size_t> stack_;
  size_t work_ = 0;
};

Json Reader::build_tree(Json module_head) {
  if (funcs_.empty()) throw ValueError("StableHLO text holds no function");
  auto main_it = func_index_.find("main");
  size_t main = main_it == func_index_.end() ? 0 : main_it->second;
  const RawFunc& f = funcs_[main];
  for (size_t k = 0; k < f.arg_shapes.size(); ++k)
    if (!f.arg_shapes[k].scalar)
      throw NotImplementedError("StableHLO function argument of type " + printable(f.arg_types[k]) +
                                " is not a scalar; only scalar arguments can be compiled");

  Json statements = Json::array();
  std::vector<Value> args;
  for (size_t k = 0; k < f.arg_defs.size(); ++k) args.push_back(Value{true, static_cast<int64_t>(k)});
  std::vector<Value> results = Flattener(funcs_, func_index_, statements).expand(main, args);

  Json returns = Json::array();
  for (const Value& v : results) returns.push_back(operand_of(v));
  Json tree = Json::object();
  tree["module_head"] = std::move(module_head);
  tree["func_head"] = Json{{"name", "@" + f.name}, {"arg_defs", f.arg_defs}, {"return_def", f.return_def}};
  tree["func_body"] = Json{
      {"statements", std::move(statements)},
      {"return_statement",
       Json{{"operands", std::move(returns)}, {"return_dtypes", f.return_dtypes}, {"dtype", f.return_type_text}}}};
  return tree;
}

Json Reader::parse_module() {
  skip_top_level_extras();
  Json module_head = Json::object();
  bool wrapped = accept_word("module");
  if (wrapped) {
    if (peek() == '@') module_head["at_identifier"] = "@" + symbol();
    if (accept_word("attributes")) {
      if (peek() != '{') fail("'{' after 'attributes'");
      group();
    }
    expect("{");
  }
  for (;;) {
    skip_space();
    if (wrapped ? accept("}") : at_end()) break;
    if (at_end()) fail("'}' closing the module");
    if (peek() == '#' || peek_lit("{-#")) {
      skip_top_level_extras();
      continue;
    }
    parse_function();
  }
  if (wrapped) skip_loc();
  skip_top_level_extras();
  if (!at_end()) fail("the end of the text");
  return build_tree(std::move(module_head));
}

}  // namespace

nlohmann::ordered_json StableHLOParser::parse(std::string_view text) {
  return Reader(text).parse_module();
}

}  // namespace vexakit
