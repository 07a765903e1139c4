/*
 * Reads and builds the StableHLO tree and turns operand texts into values for the CompilerBase
 * template. The tree readers return pointers into the program's own tree, so a change made through
 * them changes the program. Operand text is cut into kind and value first, and the value then goes
 * to the index or constant parser; malformed text ends in a ValueError.
 */
#include "vexakit/SNNCompiler/common/compiler_base.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vexakit::compiler_detail {

using Json = nlohmann::ordered_json;

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

// Looks keys up with find, so a missing key is never created; a non-object met before the last key
// also gives nullptr.
Json* tree_node(Json& root, std::initializer_list<std::string_view> path) {
  Json* node = &root;
  for (std::string_view key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

Json* return_operands(StableHLOProgram& program) {
  Json* ops = tree_node(program.tree, {"func_body", "return_statement", "operands"});
  return ops && ops->is_array() ? ops : nullptr;
}

// CompilerBase::get_result_reg adds this count to a returned value's position: with 5 statements,
// position 1 becomes user id 6, past the last statement id 4.
size_t statement_count(StableHLOProgram& program) {
  Json* list = tree_node(program.tree, {"func_body", "statements"});
  return list && list->is_array() ? list->size() : 0;
}

StableHLOProgram::Ptr empty_program() {
  Json tree = {
      {"module_head", {{"at_identifier", "@jit_"}}},
      {"func_head", {{"name", "@main"}, {"arg_defs", Json::array()}, {"return_def", Json::object()}}},
      {"func_body",
       {{"statements", Json::array()},
        {"return_statement", {{"operands", Json::array()}, {"return_dtypes", Json::array()}}}}},
  };
  auto program = StableHLOProgram::from_tree(std::move(tree));
  program->func_group = std::make_shared<FuncGroup>();
  return program;
}

// "reg_index: 3" gives {"reg_index", "3"}. Blanks around the kind stay, so " reg_index" would
// match no known kind.
std::pair<std::string, std::string> split_operand(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    throw ValueError("not enough values to unpack (expected 2, got 1)");
  if (text.find(':', colon + 1) != std::string_view::npos)
    throw ValueError("too many values to unpack (expected 2)");
  return {std::string(text.substr(0, colon)), std::string(trim(text.substr(colon + 1)))};
}

int64_t parse_index(std::string_view text) {
  std::optional<PyInt> v;
  try {
    // An OverflowError leaves v empty, so it ends in the same ValueError as malformed text or a
    // value outside int64.
    v = parse_decimal(text);
  } catch (const OverflowError&) {
  }
  if (!v || *v < INT64_MIN || *v > INT64_MAX)
    throw ValueError("invalid literal for int() with base 10: " + py_quote(text));
  return static_cast<int64_t>(*v);
}

double parse_constant(std::string_view text) {
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const double v = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
  // strtod also reads hexadecimal numbers, which float() does not.
  const bool hex = s.find_first_of("xX") != std::string::npos;
  // The empty test comes first because end is still null then; comparing end with the full length
  // rejects trailing text such as "1.5abc".
  if (s.empty() || hex || end != s.c_str() + s.size())
    throw ValueError("could not convert string to float: " + py_quote(text));
  return v;
}

void unknown_operand(std::string_view kind, std::string_view value) {
  throw NotImplementedError("暂不支持 opr_type = " + py_quote(kind) + ", opr_value = " + py_quote(value));
}

bool only_marker(const UserSet& users, int64_t marker) {
  return users.size() == 1 && *users.begin() == marker;
}

InsertionMap<int64_t, std::string> program_return_names(StableHLOProgram& program) {
  InsertionMap<int64_t, std::string> names;
  const Json* operands = return_operands(program);
  if (!operands) return names;
  // Values 4, 2, 4 named a, b, c give 4 -> c, then 2 -> b. A missing or non-string name is stored
  // as an empty string.
  for (const Json& op : *operands) {
    auto value = op.find("value");
    auto name = op.find("name");
    if (value == op.end() || !value->is_number_integer())
      throw TypeError("a returned value is not a statement number: " + py_text(op));
    names.set(value->get<int64_t>(),
              name != op.end() && name->is_string() ? name->get<std::string>() : "");
  }
  return names;
}

}  // namespace vexakit::compiler_detail
