/*
 * Builds small parsers from the combinators of vexakit::grammar and checks the tokens, names and
 * errors they give. Pieces are joined with + for a sequence and | for an ordered choice, and
 * parse_all runs the result over a whole text, so leftover text is a failure too. The returned
 * Match holds tokens and named parts; texts() flattens its tokens so that one vector comparison
 * covers content and order. Expected failures are Mismatch, apart from the error a conversion
 * callback throws.
 */
#include <gtest/gtest.h>

#include "vexakit/support/grammar.hpp"

using namespace vexakit::grammar;

namespace {

// A group is shown by its size alone, so "[2]" means two tokens one level down; a test that cares
// about them calls texts() again on group().
std::vector<std::string> texts(const Tokens& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    if (auto* s = t.text()) out.push_back(*s);
    else if (auto* g = t.group()) out.push_back("[" + std::to_string(g->size()) + "]");
    else out.push_back("<value>");
  }
  return out;
}

}  // namespace

TEST(Grammar, TerminalsSkipSpaceAndKeywordsAreWholeWords) {
  const Parser p = keyword("exp") + literal("(") + token(R"(\d+)", "digits") + literal(")");
  EXPECT_EQ(texts(parse_all(p, "  exp ( 42 )  ").tokens),
            (std::vector<std::string>{"exp", "(", "42", ")"}));
  EXPECT_EQ(texts(parse_all(p, "exp(7)").tokens).size(), 4u);
  EXPECT_THROW(parse_all(p, "expo(7)"), Mismatch);  // "exp" runs on into a letter
  EXPECT_THROW(parse_all(p, "exp$(7)"), Mismatch);
  EXPECT_THROW(parse_all(p, "EXP(7)"), Mismatch);
}

TEST(Grammar, OrderedAlternativesBacktrack) {
  // The first choice matches "*" and then fails on "(-)": the second must start afresh.
  const Parser star_neg = literal("*") + literal("(") + literal("-") + literal(")");
  // On "* (-x)" star_neg matches three tokens and fails at "x". The second choice must start again
  // at "*" with those tokens dropped, or the result would hold more than five.
  const Parser p = (star_neg | literal("*")) + literal("(") + literal("-") + literal("x") + literal(")");
  EXPECT_EQ(texts(parse_all(p, "* (-x)").tokens), (std::vector<std::string>{"*", "(", "-", "x", ")"}));
  const Parser first_wins = literal("a") | (literal("a") + literal("b"));
  EXPECT_THROW(parse_all(first_wins, "a b"), Mismatch);  // ordered, not longest
}

TEST(Grammar, GroupsNamesOptionalAndSuppressed) {
  const Parser sign = literal("+") | literal("-");
  const Parser p = named("lhs", token("[a-z]+", "name")) + suppress(literal("=")) +
                   named("rhs", group(optional(sign) + token("[a-z]+", "name")));
  const Match m = parse_all(p, "x = -y");
  EXPECT_EQ(texts(m.tokens), (std::vector<std::string>{"x", "[2]"}));
  EXPECT_EQ(texts(*m.find("rhs")->front().group()), (std::vector<std::string>{"-", "y"}));
  EXPECT_EQ(m.find("nothing"), nullptr);
  // An absent sign leaves no placeholder, so the group shrinks from two tokens to one.
  EXPECT_EQ(parse_all(p, "x=y").find("rhs")->front().group()->size(), 1u);
  // A part that failed leaves no name behind.
  const Parser q = optional(named("n", literal("a") + literal("b"))) + literal("a");
  // The optional part takes "a" and then misses "b"; it must give the input back as well, since
  // the last literal needs that same "a".
  EXPECT_EQ(parse_all(q, "a").find("n"), nullptr);
  EXPECT_EQ(texts(parse_all(zero_or_more(literal("a")), "a a a").tokens).size(), 3u);
}

TEST(Grammar, RecursionNestsGroups) {
  const Parser nested = recursive("nested", [](const Parser& self) {
    return group(suppress(literal("(")) + (token("[0-9]+", "digits") | self) + suppress(literal(")")));
  });
  const Match m = parse_all(nested, "((( 5 )))");
  const Tokens* g = &m.tokens;
  for (int depth = 0; depth < 3; ++depth) {
    ASSERT_EQ(g->size(), 1u);
    g = g->front().group();
    ASSERT_NE(g, nullptr);
  }
  EXPECT_EQ(*g->front().text(), "5");
  EXPECT_THROW(parse_all(nested, "((5)"), Mismatch);
  // Nesting is bounded: a deep text is refused, never a stack overflow.
  auto deep = [](int n) { return std::string(n, '(') + "5" + std::string(n, ')'); };
  // The bound is inclusive: kMaxRecursion levels still parse and one more is refused.
  EXPECT_NO_THROW(parse_all(nested, deep(kMaxRecursion)));
  EXPECT_THROW(parse_all(nested, deep(kMaxRecursion + 1)), Mismatch);
  EXPECT_THROW(parse_all(nested, deep(1000000)), Mismatch);
}

TEST(Grammar, ConvertMakesValuesAndLetsItsErrorsThrough) {
  const Parser number = convert(token("[0-9]+", "number"), [](std::string_view t) -> std::any {
    if (t == "13") throw std::domain_error("unlucky");
    return std::stoi(std::string(t));
  });
  EXPECT_EQ(*parse_all(number, " 42").tokens.front().value<int>(), 42);
  EXPECT_THROW(parse_all(number, "13"), std::domain_error);
}

TEST(Grammar, MismatchSaysWhatWasExpectedAndWhere) {
  const Parser p = literal("R1") + literal("=") + (literal("+") | literal("-"));
  try {
    parse_all(p, "R1 = *");
    FAIL();
  } catch (const Mismatch& e) {
    // Positions count from 0 and point past the skipped space, at the "*" itself.
    EXPECT_EQ(e.position(), 5u);
    EXPECT_STREQ(e.what(), "Expected '+' or '-', found '*'  (at char 5)");
  }
  try {
    parse_all(p, "R1 = + 注释很长的一段文字");
    FAIL();
  } catch (const Mismatch& e) {
    EXPECT_EQ(e.expected(), "end of text");
    // The snippet of the leftover never ends inside a character.
    EXPECT_STREQ(e.what(), "Expected end of text, found '注释很长'  (at char 7)");
  }
}
