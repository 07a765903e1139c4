/*
 * Builds parsers as small closures over a Cursor and a Match and runs them by recursive descent
 * with ordered choice. Terminals skip white space, compare the text at the cursor, then either
 * advance it and push a token or record what they expected. Combinators call their parts in order
 * and reshape the tokens these added. Parser's call operator undoes a failed attempt, so a
 * combinator can return false midway without cleaning up. The farthest failure stays on the cursor
 * outside that rollback, and parse_all turns it into the Mismatch.
 */
#include "vexakit/support/grammar.hpp"

#include <algorithm>
#include <cctype>

#include "vexakit/support/numtext.hpp"

namespace vexakit::grammar {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Matches `part` and reports success; the caller's cursor and match are only changed
// when it succeeds.
template <class F>
bool attempt(Cursor& c, Match& m, F&& part) {
  // No part cuts either list below the length it found, so two lengths are enough to undo it. The
  // farthest failure is not rolled back: the error message needs it after the attempt is gone.
  const size_t pos = c.pos, tokens = m.tokens.size(), named = m.named.size();
  if (part()) return true;
  c.pos = pos;
  m.tokens.resize(tokens);
  m.named.resize(named);
  return false;
}

// At most `n` bytes of `text`, never ending inside a UTF-8 character.
std::string_view snippet(std::string_view text, size_t n) {
  // Returning early for a short text also keeps text[n] below inside the view. That byte is the
  // first one left out; while it is a continuation byte, the cut moves back.
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string join_descriptions(const std::vector<Parser>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i].description();
  }
  return out;
}

}  // namespace

Mismatch::Mismatch(std::string_view text, size_t position, std::string expected)
    : position_(position), expected_(std::move(expected)) {
  message_ = "Expected " + expected_ + ", found ";
  // Testing the position first keeps substr from throwing on one past the end.
  message_ += position_ >= text.size() ? std::string("end of text")
                                       : py_quote(snippet(text.substr(position_), 12));
  message_ += "  (at char " + std::to_string(position_) + ")";
}

// The pointer leads into `named`, so it holds only until the match is changed or destroyed.
const Tokens* Match::find(std::string_view name) const {
  for (auto it = named.rbegin(); it != named.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

void Cursor::skip_space() {
  while (pos < text_.size() && is_space(text_[pos])) ++pos;
}

// A failure beyond the farthest one replaces the list, one at the same place joins it once, and an
// earlier one is ignored. After A fails at 4 and B and C at 7, only B and C are reported.
void Cursor::failed(std::string_view expected) {
  if (pos > farthest || farthest_expected.empty()) {
    farthest = pos;
    farthest_expected.clear();
  }
  if (pos == farthest &&
      std::find(farthest_expected.begin(), farthest_expected.end(), expected) == farthest_expected.end())
    farthest_expected.emplace_back(expected);
}

std::string Cursor::expected_at_farthest() const {
  std::string out;
  for (size_t i = 0; i < farthest_expected.size(); ++i) {
    if (i) out += i + 1 == farthest_expected.size() ? " or " : ", ";
    out += farthest_expected[i];
  }
  return out;
}

Parser::Parser(std::string description, Fn fn)
    : impl_(std::make_shared<Impl>(Impl{std::move(description), std::move(fn)})) {}

// A default-constructed Parser has no impl_ and must be assigned a real one before it is called or
// described.
bool Parser::operator()(Cursor& cursor, Match& match) const {
  return attempt(cursor, match, [&] { return impl_->fn(cursor, match); });
}

const std::string& Parser::description() const { return impl_->description; }

Parser literal(std::string text) {
  std::string desc = py_quote(text);
  return Parser(desc, [text = std::move(text), desc](Cursor& c, Match& m) {
    c.skip_space();
    if (c.rest().substr(0, text.size()) != text) {
      c.failed(desc);
      return false;
    }
    c.pos += text.size();
    m.tokens.push_back({text});
    return true;
  });
}

Parser keyword(std::string word) {
  std::string desc = py_quote(word);
  return Parser(desc, [word = std::move(word), desc](Cursor& c, Match& m) {
    c.skip_space();
    const auto rest = c.rest();
    // With the word "in", the text "in(" matches and "int" does not; a word that ends the text
    // matches too.
    if (rest.substr(0, word.size()) != word || (rest.size() > word.size() && is_word_char(rest[word.size()]))) {
      c.failed(desc);
      return false;
    }
    c.pos += word.size();
    m.tokens.push_back({word});
    return true;
  });
}

Parser token(const std::string& regex, std::string description) {
  // Compiled once and shared by copies of the parser; a malformed expression throws here, while
  // the grammar is being built.
  auto re = std::make_shared<const std::regex>(regex);
  return Parser(description, [re, description](Cursor& c, Match& m) {
    c.skip_space();
    const auto rest = c.rest();
    std::cmatch found;
    if (!std::regex_search(rest.data(), rest.data() + rest.size(), found, *re,
                           std::regex_constants::match_continuous) ||
        found.length(0) == 0) {
      c.failed(description);
      return false;
    }
    m.tokens.emplace_back().item = std::string(rest.substr(0, static_cast<size_t>(found.length(0))));
    c.pos += static_cast<size_t>(found.length(0));
    return true;
  });
}

Parser convert(Parser p, std::function<std::any(std::string_view)> make) {
  return Parser(p.description(), [p, make = std::move(make)](Cursor& c, Match& m) {
    // Skipping before `start` is taken keeps leading white space out of the text handed to `make`.
    c.skip_space();
    const size_t start = c.pos, tokens = m.tokens.size();
    if (!p(c, m)) return false;
    m.tokens.resize(tokens);
    m.tokens.push_back({make(c.text().substr(start, c.pos - start))});
    return true;
  });
}

Parser sequence(std::vector<Parser> parts) {
  std::string desc = join_descriptions(parts, " ");
  return Parser(desc, [parts = std::move(parts)](Cursor& c, Match& m) {
    for (const auto& p : parts)
      if (!p(c, m)) return false;
    return true;
  });
}

Parser alternatives(std::vector<Parser> choices) {
  std::string desc = "{" + join_descriptions(choices, " | ") + "}";
  return Parser(desc, [choices = std::move(choices)](Cursor& c, Match& m) {
    // The choice is final: if a later part of a sequence fails, the remaining choices are not
    // tried. A literal "<" listed before "<=" would win on "<=" and leave the "=" over.
    for (const auto& p : choices)
      if (p(c, m)) return true;
    return false;
  });
}

Parser optional(Parser p) {
  return Parser("[" + p.description() + "]", [p](Cursor& c, Match& m) {
    p(c, m);
    return true;
  });
}

Parser zero_or_more(Parser p) {
  return Parser("[" + p.description() + "]...", [p](Cursor& c, Match& m) {
    // A part may succeed without consuming anything, as `optional` does; the position test ends
    // the loop then, which would otherwise never stop.
    for (size_t before = c.pos; p(c, m) && c.pos != before; before = c.pos) {
    }
    return true;
  });
}

Parser group(Parser p) {
  return Parser(p.description(), [p](Cursor& c, Match& m) {
    Match inner;
    if (!p(c, inner)) return false;
    m.tokens.push_back({std::move(inner.tokens)});
    // Names move up to the enclosing match, so `find` on the outer match reaches parts inside a
    // group.
    for (auto& n : inner.named) m.named.push_back(std::move(n));
    return true;
  });
}

Parser suppress(Parser p) {
  return Parser(p.description(), [p](Cursor& c, Match& m) {
    const size_t tokens = m.tokens.size();
    if (!p(c, m)) return false;
    // Only the tokens go; names recorded inside `p` remain and can still be found.
    m.tokens.resize(tokens);
    return true;
  });
}

Parser named(std::string name, Parser p) {
  return Parser(p.description(), [name = std::move(name), p](Cursor& c, Match& m) {
    const size_t tokens = m.tokens.size();
    if (!p(c, m)) return false;
    // The tokens are copied, so they also stay in the match. A part that yielded nothing is stored
    // as an empty list, which `find` tells apart from an absent name.
    m.named.emplace_back(name, Tokens(m.tokens.begin() + static_cast<std::ptrdiff_t>(tokens), m.tokens.end()));
    return true;
  });
}

Parser recursive(std::string description, const std::function<Parser(const Parser& self)>& build) {
  // The rule owns its definition; the definition refers back to it weakly, so no cycle
  // of owners keeps a grammar alive after its last user.
  auto rule = std::make_shared<Parser>();
  std::weak_ptr<Parser> weak = rule;
  // The matcher recurses once per level: deeper nesting is a mismatch, so that no text
  // can exhaust the stack.
  auto depth = std::make_shared<int>(0);
  auto enter = [depth, too_deep = "nesting at most " + std::to_string(kMaxRecursion) + " levels deep"](
                   const Parser& p, Cursor& c, Match& m) {
    // The outer parser and its inner references share one count, so the hundredth nested level
    // still runs and the next one fails.
    if (*depth >= kMaxRecursion) {
      c.failed(too_deep);
      return false;
    }
    // The destructor lowers the count even when an exception from a `convert` function passes
    // through.
    struct Level {
      int& d;
      explicit Level(int& d) : d(d) { ++d; }
      ~Level() { --d; }
    } level(*depth);
    return p(c, m);
  };
  // The lock succeeds during a match because the outer parser's closure holds the rule.
  Parser self(description, [weak, enter](Cursor& c, Match& m) { return enter(*weak.lock(), c, m); });
  *rule = build(self);
  return Parser(std::move(description), [rule, enter](Cursor& c, Match& m) { return enter(*rule, c, m); });
}

Match parse_all(const Parser& p, std::string_view text) {
  Cursor c(text);
  Match m;
  if (!p(c, m)) {
    // The failed parser put the cursor back at the start, so this finds the first visible
    // character, the position reported when no terminal recorded a failure.
    c.skip_space();
    throw Mismatch(text, c.farthest_expected.empty() ? c.pos : c.farthest,
                   c.farthest_expected.empty() ? p.description() : c.expected_at_farthest());
  }
  c.skip_space();
  if (!c.at_end()) {
    // The deepest failure beyond the match explains the leftover better than "end".
    if (c.farthest > c.pos) throw Mismatch(text, c.farthest, c.expected_at_farthest());
    throw Mismatch(text, c.pos, "end of text");
  }
  return m;
}

}  // namespace vexakit::grammar
