/*
 * Checks three steps: reading StableHLO text into a JSON tree, viewing that tree as a program, and
 * merging several lowered functions into one program. StableHLOParser::parse gives the tree, which
 * listing() prints one part per line; StableHLOProgram::from_text and load give the program, whose
 * statements and results are compared as strings such as "reg_index: 1". Small inputs are built by
 * wrap_main and lowered, larger ones are read from the fixture directory. The error type is part
 * of what is checked: ValueError for malformed or inconsistent input, NotImplementedError for
 * well-formed input that is refused, and RuntimeError for an argument left without a name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vexakit/SNNCompiler/frontend/hloreader.hpp"
#include "vexakit/SNNCompiler/frontend/ir_intake.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The fixture models lie directly in this directory and the hand-written texts in its subdirectory
// "older". The tests use directory_iterator, which does not descend, so the two sets stay apart.
const fs::path kData = fs::path(VEXAKIT_TEST_DATA) / "stablehlo";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One line per part of the tree, statements as "k: cmd operand, operand", so that a
// mismatch shows as the first differing line.
std::string listing(const Json& tree) {
  // The .expected files hold exactly this layout, so a changed label or separator here means
  // changing them as well. Keys are read with at(), which throws when the tree lacks a part.
  std::string out = "module_head " + py_text(tree.at("module_head")) + "\n";
  const Json& head = tree.at("func_head");
  out += "func_head.name " + head.at("name").get<std::string>() + "\n";
  for (const Json& def : head.at("arg_defs")) out += "arg " + py_text(def) + "\n";
  out += "return_def " + py_text(head.at("return_def")) + "\n";
  for (const Json& s : tree.at("func_body").at("statements")) {
    out += py_text(s.at("reg_index")) + ": " + s.at("cmd").get<std::string>();
    const char* sep = " ";
    // The separator changes after the first operand, so the first follows a blank and the later
    // ones a comma; a statement without operands ends right after its command.
    for (const Json& op : s.at("operands")) out += sep + operand_text(op), sep = ", ";
    out += "\n";
  }
  out += "return_statement " + py_text(tree.at("func_body").at("return_statement")) + "\n";
  return out;
}

// ASSERT_EQ returns from this function alone, so one file reports its first differing line and the
// calling test goes on with the next file.
void expect_same_lines(const std::string& got, const std::string& want, const std::string& what) {
  std::istringstream g(got), w(want);
  std::string gl, wl;
  for (int line = 1;; ++line) {
    // Both streams are read on each pass before either result is tested, which keeps them in step.
    // A missing newline at the very end makes no difference, as getline returns the same last line
    // either way.
    bool gm = static_cast<bool>(std::getline(g, gl)), wm = static_cast<bool>(std::getline(w, wl));
    if (!gm && !wm) return;
    // "<end>" stands for the side that ran out, so a text that is merely shorter fails at the
    // first line it lacks.
    ASSERT_EQ(gm ? gl : "<end>", wm ? wl : "<end>") << what << ", line " << line;
  }
}

// The body has to bring its own return statement. The declared result is a single tensor<f32>,
// whatever the body returns.
std::string wrap_main(const std::string& args, const std::string& body) {
  return "module @jit_t {\n  func.func public @main(" + args + ") -> (tensor<f32>) {\n" + body +
         "\n  }\n}\n";
}

// The names in args do not appear in the text, where the parameters are %arg0, %arg1 and so on;
// they travel beside it in the LoweredFunc. With args {"u", "V"} the body must write %arg0 for u
// and %arg1 for V. It must also define %r, unless result names another value.
LoweredFunc lowered(std::string name, std::vector<std::string> args, std::string body_text,
                    const std::string& result = "%r") {
  std::string arg_text;
  for (size_t k = 0; k < args.size(); ++k)
    arg_text += (k ? ", " : "") + std::string("%arg") + std::to_string(k) + ": tensor<f32>";
  std::string text = wrap_main(arg_text, body_text + "\n    return " + result + " : tensor<f32>");
  return LoweredFunc{std::move(name), std::move(args), std::move(text)};
}

std::vector<std::string> statement_texts(StableHLOProgram& p) {
  std::vector<std::string> out;
  for (const auto& s : p.statement_list()) {
    std::string line = std::to_string(s->reg_index) + ": " + s->cmd;
    const char* sep = " ";
    // Operands are a variant, and std::get throws if one holds something other than a string, so
    // this helper suits programs whose operands are still as they were read.
    for (const auto& op : s->operands) line += sep + std::get<std::string>(op), sep = ", ";
    out.push_back(line);
  }
  return out;
}

}  // namespace

// Hand-written texts in the forms older JAX releases and other printers produce, each
// beside the listing of the tree it must give.
TEST(StableHLOReader, OlderFormsMatchTheirListings) {
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(kData / "older")) {
    if (entry.path().extension() != ".mlir") continue;
    ++seen;
    fs::path expected = entry.path();
    expected.replace_extension(".expected");
    std::string got = listing(StableHLOParser::parse(read_file(entry.path())));
    expect_same_lines(got, read_file(expected), entry.path().filename().string());
  }
  // Without this count the test would pass on a directory that holds no .mlir file.
  EXPECT_GT(seen, 0);
}

// Every text JAX printed for the fixture models reads into statements numbered by
// position whose operands only look back, and one result.
TEST(StableHLOReader, JaxFixturesGiveFlatNumberedPrograms) {
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(kData)) {
    if (entry.path().extension() != ".mlir") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    Json tree = StableHLOParser::parse(read_file(entry.path()));
    size_t nargs = tree["func_head"]["arg_defs"].size();
    EXPECT_GE(nargs, 2u);
    const Json& statements = tree["func_body"]["statements"];
    for (size_t k = 0; k < statements.size(); ++k) {
      // The stored index must equal the position, because operands refer to statements by that
      // number.
      EXPECT_EQ(statements[k]["reg_index"], k);
      for (const Json& op : statements[k]["operands"]) {
        // Strictly less than k: a statement may use neither its own result nor a later one, so the
        // list can be evaluated from front to back.
        if (op["type"] == "reg_index") { EXPECT_LT(op["value"].get<size_t>(), k); }
        if (op["type"] == "arg_index") { EXPECT_LT(op["value"].get<size_t>(), nargs); }
      }
    }
    const Json& ret = tree["func_body"]["return_statement"]["operands"];
    ASSERT_EQ(ret.size(), 1u);
    // The one result has to be the last statement, so with 12 statements it is reg_index 11.
    EXPECT_EQ(ret[0], (Json{{"type", "reg_index"}, {"value", statements.size() - 1}}));
  }
  EXPECT_GE(seen, 10);
}

TEST(StableHLOReader, PrivateFunctionsAreInlined) {
  // The helper is called twice; its argument-returning call adds no statement.
  std::string text = R"(module @jit_f {
  func.func public @main(%arg0: tensor<f32>, %arg1: tensor<f32>) -> (tensor<f32>) {
    %0 = call @inner(%arg0, %arg1) : (tensor<f32>, tensor<f32>) -> tensor<f32>
    %1 = call @inner(%0, %arg0) : (tensor<f32>, tensor<f32>) -> tensor<f32>
    %2 = call @ident(%1) : (tensor<f32>) -> tensor<f32>
    return %2 : tensor<f32>
  }
  func.func private @inner(%a: tensor<f32>, %b: tensor<f32>) -> tensor<f32> {
    %cst = stablehlo.constant dense<1.000000e+00> : tensor<f32>
    %0 = stablehlo.multiply %a, %b : tensor<f32>
    %1 = stablehlo.add %0, %cst : tensor<f32>
    return %1 : tensor<f32>
  }
  func.func private @ident(%x: tensor<f32>) -> tensor<f32> {
    return %x : tensor<f32>
  }
})";
  // Both helpers stand after @main in the text, so a call must be able to find a function that is
  // defined further down.
  auto p = StableHLOProgram::from_text(text, {"V", "u"});
  // Each call gets its own copy of the body of @inner, constant included, and registers are
  // numbered in the order they are emitted. In the second call %a is the first call's result,
  // register 2, and %b is argument 0, which gives "multiply reg_index: 2, arg_index: 0". The
  // helper's own %0 and %1 do not clash with those of @main.
  EXPECT_EQ(statement_texts(*p), (std::vector<std::string>{
                                     "0: constant constant: 1.0",
                                     "1: multiply arg_index: 0, arg_index: 1",
                                     "2: add reg_index: 1, reg_index: 0",
                                     "3: constant constant: 1.0",
                                     "4: multiply reg_index: 2, arg_index: 0",
                                     "5: add reg_index: 4, reg_index: 3",
                                 }));
  // @ident hands its argument back, so %2 is just another name for register 5.
  EXPECT_EQ(p->return_list(), std::vector<std::string>{"reg_index: 5"});
}

TEST(StableHLOReader, ConstantValues) {
  // A hexadecimal literal gives the bits of the value in the width of its type, not its magnitude:
  // 0xC000 as f16 is -2.0, 0x80 as i8 is -128, while 0xFF as ui8 is 255. An f32 pattern is widened
  // to double, so 0x3DCCCCCD must equal 0.1f and not the double 0.1. Booleans become the integers
  // 1 and 0.
  struct Case {
    const char* literal;
    const char* type;
    Json value;
  } cases[] = {
      {"4.200000e+01", "f32", 42.0},     {"-1.600000e+00", "f32", -1.6},
      {"0.00999999977", "f32", 0.00999999977},
      {"0x3DCCCCCD", "f32", static_cast<double>(0.1f)},
      {"0xFF800000", "f32", -INFINITY},  {"0x3FF8000000000000", "f64", 1.5},
      {"0xC000", "f16", -2.0},           {"0x0001", "f16", std::ldexp(1.0, -24)},
      {"0x4049", "bf16", 3.140625},      {"1", "f32", 1.0},
      {"42", "i32", 42},                 {"-2147483648", "i32", -2147483648LL},
      {"0x80", "i8", -128},              {"0xFF", "ui8", 255},
      {"true", "i1", 1},                 {"false", "i1", 0},
      {"9223372036854775807", "i64", INT64_MAX},
  };
  for (const auto& c : cases) {
    std::string text = wrap_main("%arg0: tensor<f32>", std::string("    %c = stablehlo.constant dense<") +
                                                           c.literal + "> : tensor<" + c.type +
                                                           ">\n    return %arg0 : tensor<f32>");
    Json tree = StableHLOParser::parse(text);
    // The function returns %arg0 and does not use the constant, yet the constant must still be
    // statement 0: reading does not drop unused statements.
    const Json& v = tree["func_body"]["statements"][0]["operands"][0]["value"];
    EXPECT_EQ(v, c.value) << c.literal << " : " << c.type;
    // The JSON library treats 1 and 1.0 as equal, so the comparison above cannot tell an integer
    // from a float. This one makes sure that "1" of type f32 is stored as a float and "42" of type
    // i32 as an integer.
    EXPECT_EQ(v.is_number_float(), c.value.is_number_float()) << c.literal;
  }
  // NaN differs from itself, so it cannot go through the equality check of the table and is tested
  // with isnan.
  std::string nan_text = wrap_main(
      "%arg0: tensor<f32>",
      "    %c = stablehlo.constant dense<0x7FC00000> : tensor<f32>\n    return %arg0 : tensor<f32>");
  EXPECT_TRUE(std::isnan(StableHLOParser::parse(nan_text)["func_body"]["statements"][0]["operands"][0]["value"].get<double>()));
}

TEST(StableHLOReader, MalformedTextRaisesValueError) {
  const char* args = "%arg0: tensor<f32>";
  // Each text breaks one rule, and the fragment is searched for anywhere in the message. The two
  // width cases are just a matter of size: 0x1FFFF needs 17 bits where f16 has 16, and 300 is
  // above 255, the largest number 8 bits can hold.
  struct Case {
    std::string text;
    const char* fragment;
  } cases[] = {
      {"", "StableHLO text holds no function"},
      {"module @jit_f {", "expected '}' closing the module, found the end of the text"},
      {wrap_main(args, "    %0 = stablehlo.add %arg0, %9 : tensor<f32>\n    return %0 : tensor<f32>"),
       "StableHLO value %9 is used before it is defined"},
      {wrap_main(args, "    %0 = stablehlo.negate %arg0 : tensor<f32>\n    %0 = stablehlo.negate %0 : "
                       "tensor<f32>\n    return %0 : tensor<f32>"),
       "StableHLO value %0 is defined twice"},
      {wrap_main(args, "    %0 = stablehlo.negate %arg0 : tensor<f32>"), "StableHLO function @main has no return"},
      {wrap_main(args, "    return %arg0 : tensor<f32>\n    %0 = stablehlo.negate %arg0 : tensor<f32>"),
       "expected '}' (no statement may follow return)"},
      {wrap_main(args, "    %0 = stablehlo.negate %arg0 : tensor<f32\n    return %0 : tensor<f32>"),
       "expected the matching closing bracket"},
      {wrap_main(args, "    %0 = stablehlo.negate %arg0 tensor<f32>\n    return %0 : tensor<f32>"),
       "expected ':', found 'tensor<f32>'"},
      {wrap_main(args, "    %0 = stablehlo.constant dense<1.5> : tensor<i32>\n    return %arg0 : "
                       "tensor<f32>"),
       "StableHLO constant cannot be read as a number of its type: constant dense<1.5> : i32"},
      {wrap_main(args, "    %0 = stablehlo.constant dense<0x1FFFF> : tensor<f16>\n    return %arg0 : "
                       "tensor<f32>"),
       "StableHLO constant does not fit the width of its type: constant dense<0x1FFFF> : f16"},
      {wrap_main(args, "    %0 = stablehlo.constant dense<300> : tensor<i8>\n    return %arg0 : "
                       "tensor<f32>"),
       "StableHLO constant does not fit the width of its type: constant dense<300> : i8"},
      {wrap_main(args, "    %0 = call @nowhere(%arg0) : (tensor<f32>) -> tensor<f32>\n    return %0 : "
                       "tensor<f32>"),
       "StableHLO function @nowhere is called but not defined"},
      {"module {\n func.func @main(%a: tensor<f32>) -> tensor<f32> {\n  %0 = call @main(%a) : "
       "(tensor<f32>) -> tensor<f32>\n  return %0 : tensor<f32>\n }\n}",
       "StableHLO function @main is called recursively"},
      {wrap_main(args, "    %0 = stablehlo.add %arg0, %arg0 : tensor<f32> loc(\"x\"\n    return %0 : "
                       "tensor<f32>"),
       "StableHLO text cannot be read at line"},
      {"module @m { func.func @main(%a: tensor<f32> {jax.arg_info = \"\\FF\"}) -> tensor<f32> { "
       "return %a : tensor<f32> } }",
       "UTF-8"},
  };
  for (const auto& c : cases) {
    try {
      StableHLOParser::parse(c.text);
      // ADD_FAILURE does not leave the loop, so one accepted text does not hide the results of the
      // cases after it.
      ADD_FAILURE() << "no error for: " << c.text;
    } catch (const NotImplementedError& e) {
      // Callers can tell broken text from an unsupported operation by the error type, so the wrong
      // type is a failure even if the message would fit.
      ADD_FAILURE() << "not a value error: " << e.what();
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
}

// Well-formed StableHLO the compilers cannot take is refused by name, whatever its form.
TEST(StableHLOReader, UnsupportedOperationsRaiseNotImplemented) {
  const char* args = "%arg0: tensor<f32>";
  // The message names the operation as it was read: stablehlo.compare in the plain form is
  // reported as "compare", whereas the quoted form keeps "stablehlo.while" and an operation of
  // another dialect keeps its prefix, as in "chlo.erf".
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {"    %0 = stablehlo.compare  GT, %arg0, %arg0,  FLOAT : (tensor<f32>, tensor<f32>) -> tensor<i1>",
       "暂不支持指令 compare"},
      {"    %0 = stablehlo.broadcast_in_dim %arg0, dims = [] : (tensor<f32>) -> tensor<f32>",
       "暂不支持指令 broadcast_in_dim"},
      {"    %0 = chlo.erf %arg0 : tensor<f32> -> tensor<f32>", "暂不支持指令 chlo.erf"},
      {"    %0 = \"stablehlo.while\"(%arg0) ({\n    }) : (tensor<f32>) -> tensor<f32>",
       "暂不支持指令 stablehlo.while"},
      {"    %0 = stablehlo.constant dense<[1.0, 2.0]> : tensor<2xf32>",
       "暂不支持指令 constant"},
      {"    %0 = stablehlo.constant dense<[1.0]> : tensor<f32>", "暂不支持指令 constant dense<[1.0]>"},
      {"    %0 = stablehlo.constant dense_resource<blob> : tensor<f32>", "暂不支持指令 constant"},
      {"    %0:2 = stablehlo.sort %arg0 : tensor<f32>", "暂不支持指令 sort"},
  };
  for (const auto& c : cases) {
    // Returning %arg0 keeps the rest of the function valid, whatever the body's operation would
    // yield, so the refusal comes from the operation alone.
    std::string text = wrap_main(args, c.body + "\n    return %arg0 : tensor<f32>");
    try {
      StableHLOParser::parse(text);
      ADD_FAILURE() << "no error for: " << c.body;
    } catch (const NotImplementedError& e) {
      // With position 0, rfind can match at the very start and nowhere else, so this is a test for
      // a prefix; details may follow the operation's name.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // An argument that is not a scalar tensor is refused with the same error type, even though the
  // function holds no operation at all.
  EXPECT_THROW(StableHLOParser::parse(wrap_main("%arg0: tensor<3xf32>", "    return %arg0 : tensor<f32>")),
               NotImplementedError);
  // Maximum and friends are plain operations: the compilers decide about them.
  Json tree = StableHLOParser::parse(wrap_main(
      args, "    %0 = stablehlo.maximum %arg0, %arg0 : tensor<f32>\n    return %0 : tensor<f32>"));
  EXPECT_EQ(tree["func_body"]["statements"][0]["cmd"], "maximum");
}

TEST(StableHLOReader, CallFanOutIsBounded) {
  // Each function calls the next twice: 2^40 inlined calls if nothing stopped it.
  std::string text = "module {\n";
  text += " func.func @main(%a: tensor<f32>) -> tensor<f32> {\n  %0 = call @f0(%a) : (tensor<f32>) -> "
          "tensor<f32>\n  return %0 : tensor<f32>\n }\n";
  // @main calls @f0 once and each function up to @f38 calls its successor twice, so @fk is reached
  // 2^k times, which adds up to 2^40 - 1 calls. No function here holds a real operation, so the
  // inlining would add no statement: a limit on the number of statements alone would not stop it.
  for (int k = 0; k < 40; ++k) {
    // For k = 39 the name is empty, and that function ends the chain by returning its argument.
    std::string next = k + 1 < 40 ? "@f" + std::to_string(k + 1) : "";
    text += " func.func private @f" + std::to_string(k) + "(%a: tensor<f32>) -> tensor<f32> {\n";
    if (next.empty()) {
      text += "  return %a : tensor<f32>\n }\n";
    } else {
      text += "  %0 = call " + next + "(%a) : (tensor<f32>) -> tensor<f32>\n  %1 = call " + next +
              "(%0) : (tensor<f32>) -> tensor<f32>\n  return %1 : tensor<f32>\n }\n";
    }
  }
  text += "}\n";
  EXPECT_THROW(StableHLOParser::parse(text), ValueError);
}

// ---------------------------------------------------------------------------------------

TEST(StableHLOProgram, ArgumentsAreNamedFromTextThenFromNames) {
  std::string named = read_file(kData / "older" / "named_args.mlir");
  auto p = StableHLOProgram::from_text(named, {"a", "b"});
  // Names carried by the text win over the list passed to from_text: neither "a" nor "b" shows up.
  EXPECT_EQ(p->func_arg_names().names(), (std::vector<std::string>{"V", "V_rest"}));
  EXPECT_FALSE(p->tree["func_body"]["return_statement"].contains("dtype"));

  std::string plain = wrap_main("%arg0: tensor<f32>, %arg1: tensor<f32>, %arg2: tensor<f32>",
                                "    return %arg0 : tensor<f32>");
  // Blanks around the given names are stripped: " t" becomes "t".
  EXPECT_EQ(StableHLOProgram::from_text(plain, {"V", " t", " I_ext"})->func_arg_names().names(),
            (std::vector<std::string>{"V", "t", "I_ext"}));

  // Two names for three arguments are accepted here; the error comes when the names are asked for,
  // which is why this line stands outside the try block.
  auto short_names = StableHLOProgram::from_text(plain, {"V", "t"});
  try {
    short_names->func_arg_names();
    ADD_FAILURE() << "third argument has no name";
  } catch (const RuntimeError& e) {
    // The whole message is compared, so the argument's description must keep its keys in this
    // order and its Python-like quoting.
    EXPECT_EQ(std::string(e.what()), "函数参数没有名字: {'index': 2, 'dtype': 'f32', 'info': []}");
  }

  // A lowered function must have one argument per parameter.
  LoweredFunc f = lowered("f", {"V", "t"}, "");
  // This makes three names against the two parameters of the text set below. The text from
  // lowered() has to be replaced in any case, since its empty body leaves %r undefined.
  f.arg_names.push_back("I");
  f.stablehlo = wrap_main("%arg0: tensor<f32>, %arg1: tensor<f32>", "    return %arg0 : tensor<f32>");
  EXPECT_THROW(StableHLOProgram::load_one_func(f), ValueError);
}

TEST(StableHLOProgram, StatementListIsPositionalAndKept) {
  auto p = StableHLOProgram::from_text(read_file(kData / "older" / "named_args.mlir"), {});
  // The wrong index is put in before the first call of statement_list, which must number the
  // statements by position and so still give 1 at line-up position 1.
  p->tree["func_body"]["statements"][1]["reg_index"] = 7;
  const auto& first = p->statement_list();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[1]->reg_index, 1);
  EXPECT_EQ(first[1]->operands, (std::vector<StatementOperand>{std::string("constant: 42.0")}));
  // The statements are reached through pointers, so this edit changes the kept list itself; the
  // later checks rely on getting the same objects back.
  first[0]->operands = {2.5};
  p->tree["func_body"]["statements"].clear();  // later edits of the tree do not reach the view
  // Comparing addresses shows that the second call returns the same list and does not build a new
  // one from the tree, which is empty of statements by now.
  EXPECT_EQ(&p->statement_list(), &first);
  EXPECT_EQ(p->statement_list()[0]->operands, (std::vector<StatementOperand>{2.5}));
  // The return statement is a separate part of the tree, so it still names register 3 after the
  // statements were cleared.
  EXPECT_EQ(p->return_list(), std::vector<std::string>{"reg_index: 3"});
}

// ---------------------------------------------------------------------------------------

// The worked example: "V" from (V, I), then "u" from (u, V).
TEST(StableHLOMerge, WorkedExample) {
  FuncDict dict;
  // The key is the variable the function computes, and the order of the entries decides the order
  // of arguments, statements and results.
  dict.emplace_back("V", lowered("dV", {"V", "I"},
                                 "    %0 = stablehlo.multiply %arg0, %arg1 : tensor<f32>\n"
                                 "    %r = stablehlo.add %0, %arg0 : tensor<f32>"));
  dict.emplace_back("u", lowered("du", {"u", "V"},
                                 "    %0 = stablehlo.multiply %arg0, %arg1 : tensor<f32>\n"
                                 "    %r = stablehlo.subtract %0, %arg1 : tensor<f32>"));
  auto p = StableHLOProgram::load(dict);
  EXPECT_EQ(p->func_arg_names().names(), (std::vector<std::string>{"V", "I", "u"}));
  // Merging renumbers the second function. Its %arg0 is u and becomes argument 2, its %arg1 is V
  // and becomes argument 0, and its registers move up by the two statements before them, so its
  // register 0 becomes 2.
  EXPECT_EQ(statement_texts(*p), (std::vector<std::string>{
                                     "0: multiply arg_index: 0, arg_index: 1",
                                     "1: add reg_index: 0, arg_index: 0",
                                     "2: multiply arg_index: 2, arg_index: 0",
                                     "3: subtract reg_index: 2, arg_index: 0",
                                 }));
  // The same shift applies to results: register 1 of the second function is register 3 here.
  EXPECT_EQ(p->return_list(), (std::vector<std::string>{"reg_index: 1", "reg_index: 3"}));
  const Json& results = p->tree["func_body"]["return_statement"]["operands"];
  EXPECT_EQ(results[0]["name"], "V");
  EXPECT_EQ(results[1]["name"], "u");
  EXPECT_EQ(p->tree["module_head"]["at_identifier"], "@jit_V_u");
  EXPECT_EQ(p->tree["func_head"]["name"], "@main");
  EXPECT_EQ(p->tree["func_head"]["return_def"], Json::object());
  EXPECT_EQ(p->tree["func_head"]["arg_defs"][2]["index"], 2);
  EXPECT_EQ(p->tree["func_body"]["return_statement"]["return_dtypes"], (Json{"f32", "f32"}));
  ASSERT_TRUE(p->func_group);
  EXPECT_EQ(p->func_group->args(), (std::vector<std::string>{"V", "I", "u"}));
}

// Three equations of one group under one key, two computing the same variable.
TEST(StableHLOMerge, GroupEntriesAndRepeatedReturns) {
  auto eq = [](std::vector<std::string> args, std::string returns, const std::string& body) {
    // args and returns are passed as copies because the next line moves them into the Func.
    LoweredFunc f = lowered("d" + returns, args, body);
    return std::make_shared<Func>(Func{std::move(args), std::move(f), std::move(returns)});
  };
  FuncDict dict;
  dict.emplace_back("Joint", std::vector<FuncPtr>{
                                 eq({"V", "t", "y"}, "V", "    %r = stablehlo.subtract %arg2, %arg0 : tensor<f32>"),
                                 eq({"y", "t", "V"}, "y", "    %r = stablehlo.negate %arg2 : tensor<f32>"),
                                 eq({"y", "V"}, "y", "    %0 = stablehlo.negate %arg0 : tensor<f32>\n"
                                                     "    %r = stablehlo.add %0, %arg1 : tensor<f32>"),
                             });
  auto p = StableHLOProgram::load(dict);
  EXPECT_EQ(p->func_arg_names().names(), (std::vector<std::string>{"V", "t", "y"}));
  // The joined order is V, t, y, so the second equation's %arg2, which is V, becomes argument 0,
  // and the third one's %arg0, which is y, becomes argument 2. Its register 0 moves up by the two
  // statements already there.
  EXPECT_EQ(statement_texts(*p), (std::vector<std::string>{
                                     "0: subtract arg_index: 2, arg_index: 0",
                                     "1: negate arg_index: 0",
                                     "2: negate arg_index: 2",
                                     "3: add reg_index: 2, arg_index: 0",
                                 }));
  // Each equation keeps its own result, so y appears twice, as registers 1 and 3.
  EXPECT_EQ(p->return_list(), (std::vector<std::string>{"reg_index: 0", "reg_index: 1", "reg_index: 3"}));
  // The module is named after the computed variables, each listed once, and not after the key
  // "Joint".
  EXPECT_EQ(p->tree["module_head"]["at_identifier"], "@jit_V_y");
}

// A later function's result is the statement that computes it in its own program, moved
// by the statements merged before it: not blindly the last merged statement.
TEST(StableHLOMerge, ResultsFollowTheirOwnStatement) {
  FuncDict dict;
  dict.emplace_back("V", lowered("dV", {"V"}, "    %r = stablehlo.negate %arg0 : tensor<f32>"));
  dict.emplace_back("u", lowered("du", {"u", "V"},
                                 "    %r = stablehlo.multiply %arg0, %arg1 : tensor<f32>\n"
                                 "    %1 = stablehlo.add %r, %arg1 : tensor<f32>"));
  // The second function returns %r, its statement 0, although it has another statement after it.
  // One statement was merged before, so the result is 0 + 1 = 1; taking the last statement would
  // give 2.
  EXPECT_EQ(StableHLOProgram::load(dict)->return_list(),
            (std::vector<std::string>{"reg_index: 0", "reg_index: 1"}));
}

TEST(StableHLOMerge, ResultsThatNoStatementComputesAreRefused) {
  auto merge_with_second = [](LoweredFunc second) {
    FuncDict dict;
    dict.emplace_back("V", lowered("dV", {"V"}, "    %r = stablehlo.negate %arg0 : tensor<f32>"));
    dict.emplace_back("u", std::move(second));
    return StableHLOProgram::load(dict);
  };
  // Returning an argument unchanged: before, it was bound to V's statement.
  try {
    // The empty body leaves no statement, and %arg1 is V, so nothing in this function computes a
    // u.
    merge_with_second(lowered("du", {"u", "V"}, "", "%arg1"));
    ADD_FAILURE() << "argument result accepted";
  } catch (const ValueError& e) {
    // The index in the message is the one from the function's own parameters, where V is 1; in the
    // merged list V would be argument 0.
    EXPECT_NE(std::string(e.what()).find("function u: its result arg_index: 1"), std::string::npos) << e.what();
  }
  LoweredFunc pair = lowered("du", {"u"}, "    %r = stablehlo.negate %arg0 : tensor<f32>");
  pair.stablehlo = wrap_main("%arg0: tensor<f32>",
                             "    %0 = stablehlo.negate %arg0 : tensor<f32>\n    return %0, %0 : "
                             "tensor<f32>, tensor<f32>");
  // A function merged for one variable must give exactly one result, so two are refused even
  // though a statement computes them.
  EXPECT_THROW(merge_with_second(pair), ValueError);
  // The first function is held to the same rule.
  FuncDict first_only;
  first_only.emplace_back("V", lowered("dV", {"V"}, "", "%arg0"));
  EXPECT_THROW(StableHLOProgram::load(first_only), ValueError);
  // Nothing to merge is an error, not an empty program.
  EXPECT_THROW(StableHLOProgram::load(FuncDict{}), ValueError);
}

TEST(FuncGroup, ArgsAndReturnsInFirstOccurrenceOrder) {
  FuncGroup g;
  // A group without items is valid and gives empty lists.
  EXPECT_TRUE(g.args().empty());
  EXPECT_TRUE(g.returns().empty());
  // The lowered function is left empty, as args() and returns() need just the names held by the
  // Func.
  g.items.push_back(std::make_shared<Func>(Func{{"V", "t", "I"}, {}, "V"}));
  g.items.push_back(std::make_shared<Func>(Func{{"u", "t", "V"}, {}, "u"}));
  g.items.push_back(std::make_shared<Func>(Func{{"w"}, {}, "u"}));
  // Of the second item only u is new, since t and V are already listed, and w follows from the
  // third.
  EXPECT_EQ(g.args(), (std::vector<std::string>{"V", "t", "I", "u", "w"}));
  EXPECT_EQ(g.returns(), (std::vector<std::string>{"V", "u"}));
}
