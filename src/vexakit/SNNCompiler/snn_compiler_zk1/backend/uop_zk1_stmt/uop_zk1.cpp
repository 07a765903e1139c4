/*
 * Supplies what the statement kinds share: cutting text into statements, the grammar of operands,
 * the 96-bit word and the printing of operands. Grammar elements first match a run of characters,
 * then a conversion function turns it into a register of the collection or a constant, throwing
 * when the name is unknown. In the other direction, asm_operand_of narrows a stored field value to
 * a printable operand and get_asm_value writes its text. Parsers keep a pointer to the register
 * collection, so the collection must outlive them.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1.hpp"

#include <cstdlib>

#include "vexakit/support/bitword.hpp"

namespace vexakit::zk1 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_number_char(char c) { return is_digit(c) || c == '.'; }
bool is_constant_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '.'; }
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// What follows the prefix of a matched register token, without the blanks between.
std::string_view after_prefix(std::string_view matched, size_t prefix) {
  return strip(matched.substr(prefix));
}

// Looks the number up by value, so "R007" finds register 7. Every miss ends in the same error,
// which carries the digits as written and a KeyError with the number in normal form.
std::any register_by_number(RegisterCollection& regs, std::string_view digits) {
  std::optional<PyInt> number;
  if (digits.size() <= 30) number = parse_decimal(digits);
  // The range is checked before the cast to int64_t; a larger number could otherwise be changed by
  // the cast and hit a register that was not named.
  if (number && *number >= 0 && *number <= INT64_MAX) {
    auto it = regs.regs.find(static_cast<int64_t>(*number));
    if (it != regs.regs.end()) return it->second;
  }
  // The collection's own miss names the number as read, without leading zeros.
  const size_t first = digits.find_first_not_of('0');
  const std::string key = number ? to_string(*number)
                                 : first == std::string_view::npos ? "0" : std::string(digits.substr(first));
  throw UOPzk1ASMParseError("不支持的寄存器 reg_index_or_name = " + py_quote(digits), KeyError(key));
}

// A name without a point is sought in CTRL_PULSE and then in CTRL_LEVEL, so the first wins if both
// hold it. Otherwise the last point separates the enumeration from its member.
std::any named_constant(std::string_view token) {
  const size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) {
    for (auto kind : {IntEnumKind::CTRL_PULSE, IntEnumKind::CTRL_LEVEL})
      if (auto m = member_by_name(kind, token)) return *m;
    throw UOPzk1ASMParseError("不支持的常量 " + std::string(token));
  }
  // Only the enumerations among the numerics' public names have members to name.
  const auto kind = enum_by_name(token.substr(0, dot));
  if (!kind) throw UOPzk1ASMParseError("不支持的常量 " + std::string(token));
  const std::string_view member = token.substr(dot + 1);
  if (auto m = member_by_name(*kind, member)) return *m;
  throw UOPzk1ASMParseError("<enum '" + std::string(enum_name(*kind)) + "'> 没有 " + std::string(member) + " 成员");
}

// The point decides the type: "2" becomes an integer, "2.0" an immediate. A lone "." or a text
// with two points, such as "1.2.3", reaches the error.
std::any number_constant(std::string_view token) {
  if (token.find('.') == std::string_view::npos) {
    if (auto v = parse_decimal(token)) return *v;
  } else if (token.find('.') == token.rfind('.') && token.find_first_of("0123456789") != std::string_view::npos) {
    return IEEE754::from_real(std::strtod(std::string(token).c_str(), nullptr));
  }
  throw ValueError("could not convert string to float: " + py_quote(token));
}

// Fixed notation matters because the number grammar takes only digits and a point; an exponent
// could not be read back.
std::string fixed60(double x) { return py_format_fixed(x, 60); }

// The member is tried first, since otherwise the raw value would decide the text and the member's
// name would be lost. An immediate made from another one prints as its source does.
std::string immediate_text(const IEEE754& imm) {
  if (auto* member_imm = dynamic_cast<const MemberImmediate*>(&imm))
    if (auto member = member_imm->raw_member()) return member->text();
  if (auto* i = std::get_if<PyInt>(&imm.raw_value)) return to_string(*i);
  if (auto* d = std::get_if<double>(&imm.raw_value)) return fixed60(*d);
  return immediate_text(*std::get<IEEE754Ptr>(imm.raw_value));
}

}  // namespace

grammar::Parser char_run(std::string description, bool (*accept)(char)) {
  return grammar::Parser(description, [description, accept](grammar::Cursor& c, grammar::Match& m) {
    c.skip_space();
    const auto rest = c.rest();
    size_t n = 0;
    while (n < rest.size() && accept(rest[n])) ++n;
    // An empty run is a mismatch, never an empty token; this also ends repetitions such as the
    // digits in the SRAM grammar.
    if (n == 0) {
      c.failed(description);
      return false;
    }
    m.tokens.push_back({std::string(rest.substr(0, n))});
    c.pos += n;
    return true;
  });
}

AsmOperand asm_operand_of(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> AsmOperand {
        using T = std::decay_t<decltype(x)>;
        // AsmOperand has no text alternative, so this branch must be chosen at compile time.
        if constexpr (std::is_same_v<T, std::string>)
          throw ValueError("不支持的类型 value = " + py_quote(x) + " type(value) = <class 'str'>");
        else return x;
      },
      v);
}

OperandGroup operand_group(const grammar::Tokens& tokens) {
  return operands::from_tokens<OperandGroup, RegPtr, IEEE754Ptr, PyInt, IntEnumMember>(tokens);
}

bool negated(const OperandGroup& group) { return operands::negated(group); }

// The result has at least one piece, even for empty text, so callers may use front(). "a;b;" gives
// "a", "b" and "". The pieces are views into expr and must not outlive its characters.
std::vector<std::string_view> statement_pieces(std::string_view expr) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t end = expr.find_first_of(";\n", start);
    out.push_back(expr.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The first piece counts even when blank: "; x" is refused, while "x; ;" yields "x".
std::string_view single_statement(std::string_view expr, std::string_view kind) {
  const auto pieces = statement_pieces(expr);
  for (size_t i = 1; i < pieces.size(); ++i)
    if (!strip(pieces[i]).empty())
      throw UOPzk1ASMParseError(std::string(kind) +
                                " encodes one statement; the statements after the first would be lost: expr = " +
                                py_quote(expr));
  return pieces.front();
}

grammar::Parser operand_parser(RegisterCollection& regs) {
  using namespace grammar;
  // A register first: every register token also begins a run of the named constants.
  const Parser value = UOPzk1::get_register_parser(regs) | UOPzk1::get_constant_parser();
  const Parser sign = literal("+") | literal("-");
  // Each pair of parentheses adds one group: "(-R1)" is a group of sign and register, "((R1))" a
  // group within a group. "()" matches as an empty group, on which negated raises IndexError.
  const Parser parenthesised = recursive("parenthesised operand", [&](const Parser& self) {
    return group(suppress(literal("(")) + optional(self | (optional(sign) + value)) + suppress(literal(")")));
  });
  return group(optional(sign) + value) | parenthesised;
}

// "R" needs digits after it, so "R_" texts fall through to the second element. There an all-digit
// key is still a number, making "R_12" the same register as "R12".
grammar::Parser UOPzk1::get_register_parser(RegisterCollection& regs) {
  using namespace grammar;
  RegisterCollection* r = &regs;
  // The match may hold blanks between "R" and the digits, because char_run skips them;
  // after_prefix removes them before the lookup.
  const Parser by_number = convert(literal("R") + char_run("digits", is_digit), [r](std::string_view text) {
    return register_by_number(*r, after_prefix(text, 1));
  });
  const Parser by_name = convert(literal("R_") + char_run("register name", is_name_char), [r](std::string_view text) -> std::any {
    const std::string_view key = after_prefix(text, 2);
    if (all_digits(key)) return register_by_number(*r, key);
    return r->at(key);  // a name the collection lacks is its key error: no other kind is tried
  });
  return by_number | by_name;
}

grammar::Parser UOPzk1::get_constant_parser() {
  using namespace grammar;
  // Numbers come first because the name run also accepts digits and points; tried first, it would
  // take "12" for a member name and refuse it.
  return convert(char_run("number", is_number_char), number_constant) |
         convert(char_run("constant name", is_constant_char), named_constant);
}

std::string UOPzk1::bin_value_for_human() const {
  if (!field_0 || !field_1) throw ValueError("the statement has no operand fields, so it has no instruction word: " + class_path());
  const PyInt values[] = {dec_value(op_type), dec_value(op_0), field_0->dec_value, dec_value(op_1),
                          field_1->dec_value};
  BitWord word(96);
  // Both loops walk kWordLayout, so values must stay in its order. With 42-bit operand fields the
  // pieces start at bits 0, 8, 10, 52 and 54.
  for (size_t i = 0; i < kWordLayout.size(); ++i) word.put(values[i], kWordLayout[i]);
  std::string out;
  out.reserve(100);
  size_t pos = 0;
  for (size_t i = 0; i < kWordLayout.size(); ++i) {
    if (i) out += '_';
    out += word.str().substr(pos, static_cast<size_t>(kWordLayout[i]));
    pos += static_cast<size_t>(kWordLayout[i]);
  }
  return out;
}

std::string UOPzk1::class_path() const { return std::string(kStatementModule) + ".uop_zk1.UOPzk1"; }

std::string UOPzk1::asm_value() const {
  throw NotImplementedError("<class '" + class_path() + "'> 没有 `asm_value` 实现.");
}

std::string UOPzk1::get_asm_value(const AsmOperand& value) {
  if (auto* reg = std::get_if<RegPtr>(&value)) {
    if (!*reg) throw ValueError("不支持的类型 value = None type(value) = <class 'NoneType'>");
    const Registerzk1& r = **reg;
    // Registers up to 15 print by number, as "R3", and higher ones by name after "R_";
    // get_register_parser reads both forms.
    if (r.index > 15) return "R_" + (r.name ? *r.name : std::string("None"));
    return "R" + std::to_string(r.index);
  }
  if (auto* i = std::get_if<PyInt>(&value)) return to_string(*i);
  if (auto* m = std::get_if<IntEnumMember>(&value)) return m->text();
  if (auto* imm = std::get_if<IEEE754Ptr>(&value)) return immediate_text(**imm);
  return fixed60(std::get<double>(value));
}

// "loop: R1 = R2 // a: b" gives "R1 = R2". Blank pieces stay as empty texts, so the results match
// statement_pieces one for one.
std::vector<std::string> split_zk1_pieces(std::string_view expr) {
  std::vector<std::string> out;
  for (std::string_view piece : statement_pieces(expr)) {
    // The comment goes before the label: a ":" inside a comment is no label.
    piece = piece.substr(0, piece.find("//"));
    piece = piece.substr(0, piece.find('#'));
    if (size_t colon = piece.find(':'); colon != std::string_view::npos) piece = piece.substr(colon + 1);
    out.emplace_back(strip(piece));
  }
  return out;
}

}  // namespace vexakit::zk1
