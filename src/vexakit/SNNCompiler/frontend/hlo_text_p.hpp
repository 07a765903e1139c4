// The StableHLO reader's view of the text: characters, names, strings, bracketed groups,
// types and attribute dictionaries, read from a position that only moves forward. What the
// text means (functions, operations, constants) is read on top of it (hloreader.cpp).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexakit::hlo {

using Json = nlohmann::ordered_json;

// Bounds that keep hostile text from exhausting the stack or the memory: a lowered
// update function has a few hundred statements and no nesting worth the name.
inline constexpr size_t kMaxStatements = size_t{1} << 16;
inline constexpr size_t kMaxWork = size_t{1} << 20;
inline constexpr int kMaxNesting = 64;

bool is_id_start(char c);
bool is_id_char(char c);
bool is_digit(char c);
bool is_hex(char c);
int hex_value(char c);
bool valid_utf8(std::string_view s);
// Input text quoted in a message: valid UTF-8 kept, control and stray bytes escaped, so
// every message reaches Python as text whatever the input held.
std::string printable(std::string_view s);
// NotImplementedError "暂不支持指令 " + what: well-formed text the compilers cannot take.
[[noreturn]] void unsupported(std::string_view what);
std::string_view trim(std::string_view s);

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
TensorShape tensor_shape(std::string_view type);

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void skip_space();
  bool at_end();
  char peek();
  bool peek_lit(std::string_view lit);
  bool accept(std::string_view lit);
  bool peek_word(std::string_view word);
  bool accept_word(std::string_view word);
  void expect(std::string_view lit);
  // ValueError naming the line and column, what was expected and what stands there.
  [[noreturn]] void fail(std::string_view expected);

  std::string bare_id();
  // The name after '%': digits, or a letter-led name that may hold '$', '.' and '-'.
  std::string ssa_name();
  size_t small_integer();
  std::string string_literal();
  // Symbol after '@': a bare name or a string.
  std::string symbol();
  // Raw text of a bracketed group that starts at the current position, brackets of every
  // kind nested and strings skipped; "->" is an arrow, not a closing angle bracket.
  std::string_view group();
  void skip_loc();
  // Attribute alias definitions (#loc1 = loc(...)) and resource blocks ({-# ... #-}).
  void skip_top_level_extras();

  Type parse_type(int depth = 0);
  std::vector<std::string> parse_type_list();
  // The text of one attribute value, up to the ',' or '}' that ends it; a lone string
  // gives its content.
  std::string attr_value();
  // {a.b = value, c} as entries {"name": ["a", "b"], "value": text}.
  Json attr_entries();
  static const Json* find_entry(const Json& entries, std::string_view key);

  // A dense literal followed by ": type", as in a generic constant's value attribute.
  Json parse_typed_dense();
  // dense<...> : type, as the pretty constant prints it.
  Json dense_literal();

 protected:
  std::string_view s_;
  size_t pos_ = 0;
};

// The value of a scalar dense literal `body` of element type `element_text`: a double for
// floating types, an integer for integer types (true and false for i1 read as 1 and 0).
Json constant_value(std::string_view body, std::string_view element_text);

}  // namespace vexakit::hlo
