// A small grammar toolkit for the assemblers: terminals that skip white space before
// them (literals, whole-word keywords, regular-expression tokens), ordered alternatives,
// sequences, optional and repeated parts, groups, suppressed tokens, named results,
// recursion, and matching a whole text.
//
// A failed match raises grammar::Mismatch. It is deliberately no vexakit::Error: only an
// assembler catches it, and a statement kind turns it into its own parse error.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vexakit {

// Python's str.strip(): white space (or the given characters) off both ends.
inline std::string_view strip(std::string_view s, const char* chars = " \t\r\n\f\v") {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

}  // namespace vexakit

namespace vexakit::grammar {

class Mismatch : public std::exception {
 public:
  Mismatch(std::string_view text, size_t position, std::string expected);
  const char* what() const noexcept override { return message_.c_str(); }
  size_t position() const { return position_; }
  const std::string& expected() const { return expected_; }

 private:
  size_t position_;
  std::string expected_;
  std::string message_;
};

// One result of a match: a matched text, a value made from one (see `convert`), or a
// group of results.
struct Token;
using Tokens = std::vector<Token>;
struct Token {
  std::variant<std::string, std::any, Tokens> item;

  const std::string* text() const { return std::get_if<std::string>(&item); }
  const Tokens* group() const { return std::get_if<Tokens>(&item); }
  template <class T>
  const T* value() const {
    auto* a = std::get_if<std::any>(&item);
    return a ? std::any_cast<T>(a) : nullptr;
  }
};

struct Match {
  Tokens tokens;
  std::vector<std::pair<std::string, Tokens>> named;
  // The results of the part named `name` (the last one, if named twice); null if none.
  const Tokens* find(std::string_view name) const;
};

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }
  std::string_view rest() const { return text_.substr(pos); }
  bool at_end() const { return pos >= text_.size(); }
  void skip_space();
  // Remembers the terminals that failed farthest into the text, which the mismatch
  // message reports.
  void failed(std::string_view expected);
  std::string expected_at_farthest() const;

  size_t pos = 0;
  size_t farthest = 0;
  std::vector<std::string> farthest_expected;

 private:
  std::string_view text_;
};

class Parser {
 public:
  using Fn = std::function<bool(Cursor&, Match&)>;
  Parser() = default;
  Parser(std::string description, Fn fn);
  // Tries to match at the cursor; on failure the cursor and the match are as they were.
  bool operator()(Cursor& cursor, Match& match) const;
  const std::string& description() const;

 private:
  struct Impl {
    std::string description;
    Fn fn;
  };
  std::shared_ptr<const Impl> impl_;
};

Parser literal(std::string text);
// A word that must not run on into a letter, digit, "_" or "$".
Parser keyword(std::string word);
// A regular expression matched at the cursor (not searched for); yields the matched text.
Parser token(const std::string& regex, std::string description);
// Replaces what `p` yields by one value made from the text it matched. Errors of `make`
// are no mismatch and pass through.
Parser convert(Parser p, std::function<std::any(std::string_view)> make);
Parser sequence(std::vector<Parser> parts);
Parser alternatives(std::vector<Parser> choices);  // the first that matches wins
Parser optional(Parser p);
Parser zero_or_more(Parser p);
Parser group(Parser p);     // what `p` yields, as one nested group
Parser suppress(Parser p);  // matches, yields nothing
Parser named(std::string name, Parser p);
// A parser that contains itself: `build` receives the parser being defined. It nests at
// most kMaxRecursion levels; a deeper text is a mismatch.
inline constexpr int kMaxRecursion = 100;
Parser recursive(std::string description, const std::function<Parser(const Parser& self)>& build);

inline Parser operator+(Parser a, Parser b) { return sequence({std::move(a), std::move(b)}); }
inline Parser operator|(Parser a, Parser b) { return alternatives({std::move(a), std::move(b)}); }

// Matches the whole text (white space around it allowed) or throws Mismatch.
Match parse_all(const Parser& p, std::string_view text);

}  // namespace vexakit::grammar
