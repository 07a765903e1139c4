// The point-neuron program and the compiled steps of the four-step conductance programs:
// fixed words at their places, the compiled equations between them, and the compiled
// section run in the interpreter against the next states JAX computed for the model.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexakit/SNNCompiler/snn_compiler_zk2/flow/zk2_translator.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_conductance_gen.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_hwparams.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_neuron_gen.hpp"
#include "vexakit/support/bitword.hpp"
#include "vexakit/support/errors.hpp"
#include "test_util.hpp"
#include "zk2_models.hpp"
#include "zk2_interpreter.hpp"

using namespace vexakit;
using namespace vexakit::zk2;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr float kVth = -50.0f;

Json load(const std::string& name) { return load_model(kModels / (name + ".json")); }

// The models' results renamed as the parameter module hands them to the compiler: the
// next V, u and w under the names the tails copy from.
const std::map<std::string, std::string> kTailNames{{"V", "V_d"}, {"u", "u_d"}, {"w", "w_d"}};

int64_t reg_number(const TextMap& map, const std::string& name) {
  for (const auto& [k, v] : map)
    if (k == name) return std::stoll(v.substr(1));
  throw std::out_of_range("no register for " + name);
}

std::string word(const Program& p, size_t i) { return bin_value_for_uop(p.at(i)); }
std::string rw(OPType t) { return bin_value_for_uop(rw_word(t)); }

std::vector<Immediate> const_list() {
  std::vector<Immediate> out;
  for (int k = 0; k < 16; ++k) out.emplace_back(0.5 * k);
  return out;
}

// Runs the statements of program[from, to).
void run(Zk2Interpreter& cpu, const Program& p, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const UOPzk2Ptr* s = statement_of(p.at(i));
    ASSERT_NE(s, nullptr) << "word " << i << " is no statement";
    cpu.run(**s);
  }
}

// A few ulps of the state's scale: the chip and JAX round each operation apart.
float tolerance(const Json& tc, float want) {
  float scale = std::fabs(want);
  for (const auto& [k, v] : tc.at("in").items()) scale = std::max(scale, std::fabs(v.get<float>()));
  return 64.0f * std::ldexp(1.0f, -23) * std::max(scale, 1.0f);
}

void expect_statements_at(const Program& p, size_t at, const std::vector<UOPzk2Ptr>& statements) {
  for (size_t i = 0; i < statements.size(); ++i) {
    const UOPzk2Ptr* s = statement_of(p.at(at + i));
    ASSERT_NE(s, nullptr) << "word " << at + i;
    EXPECT_EQ(s->get(), statements[i].get()) << "word " << at + i;
  }
}

struct PointModel {
  std::string fixture;
  // The page plan the parameter module makes for the model: slot k's name ("" unused),
  // the page words the arriving weights add into, whether they are cleared after the
  // compiled statements read them (a bare input current is; a conductance is not) and
  // whether an output model computes the input current.
  std::vector<std::string> slots, accumulators;
  bool cleared, computed_input;
  std::vector<std::string> remaining;
  CompileConstants extra;  // the reset constant of the second state's tail
};

}  // namespace

// Every point-neuron model: the compiled equations sit between the fixed words, and run
// from the neuron block with only the page loaded (every other register NaN) they leave
// the next state in the state registers themselves (the tail copies it over), V_th - V in
// R0, the second state's reset value in R13, and the weight sums cleared.
TEST(Zk2PointNeuronProgram, CompiledModelsStepInPlace) {
  const std::vector<PointModel> models{
      {"Lif", {"V", "I"}, {"I"}, true, false, {}, {}},
      {"ExpIF", {"V", "I"}, {"I"}, true, false, {}, {}},
      {"AdExIF", {"V", "I", "w"}, {"I"}, true, false, {"w"}, {{"b", 1.5}}},
      {"AdQuaIF", {"V", "I", "w"}, {"I"}, true, false, {"w"}, {{"b", 1.5}}},
      {"Izhikevich", {"V", "I", "u"}, {"I"}, true, false, {"u"}, {{"d", 8.0}}},
      {"HH", {"V", "I", "m", "", "h", "n"}, {"I"}, true, false, {"m", "h", "n"}, {}},
      {"Lif_COBA", {"V", "g1", "", "g2"}, {"g1", "g2"}, false, true, {}, {}},
  };
  for (const PointModel& m : models) {
    SCOPED_TRACE(m.fixture);
    const Json model = load(m.fixture);
    const PointNeuronRegisters regs = point_neuron_registers(m.slots, m.accumulators, m.computed_input, m.fixture != "HH");
    EXPECT_EQ(reg_number(regs.predefined_regs, "V"), 2);
    CompileConstants constants{{"V_th", double(kVth)}};
    constants.insert(constants.end(), m.extra.begin(), m.extra.end());
    const auto all = UOPzk2Compiler::compile_all(model_funcs(model, kTailNames), constants, regs.predefined_regs);
    std::vector<UOPzk2Ptr> statements = all.statements;
    const std::vector<UOPzk2Ptr> clears = clear_words(m.cleared ? regs.reg_wacc_list : std::vector<int64_t>{});
    statements.insert(statements.end(), clears.begin(), clears.end());
    const size_t S = statements.size();

    PointNeuronWords words{w_acc_word(1, 1, regs.reg_wacc_list), vset_word(1, regs.reg_var_list), std::nullopt};
    if (m.remaining.size() == 1) words.vset_v3 = vset_v3_word(1, std::vector<int64_t>{reg_number(regs.predefined_regs, m.remaining[0])});
    const ProgramResult r = point_neuron_program(const_list(), statements, words);
    const Program& p = r.uop_result;
    const size_t v = words.vset_v3 ? 1 : 0;
    const size_t E = 396 + S + v;

    EXPECT_EQ(p.size(), std::max<size_t>(E, 769));
    EXPECT_EQ(r.syn_calcu_len, 128);
    EXPECT_EQ(r.neu_calcu_len, E < 513 ? 128 : int64_t(E) - 385 + 10);
    EXPECT_EQ(word(p, 257), rw(OPType::BUS_LOAD));
    EXPECT_EQ(word(p, 258), rw(OPType::SRAM_LOAD));
    EXPECT_EQ(word(p, 262), bin_value_for_uop(words.w_acc));
    EXPECT_EQ(word(p, 268), rw(OPType::SRAM_SAVE));
    EXPECT_EQ(word(p, 385), rw(OPType::SRAM_LOAD));
    expect_statements_at(p, 389, statements);
    EXPECT_EQ(word(p, 392 + S), bin_value_for_uop(words.vset));
    if (v) { EXPECT_EQ(word(p, 393 + S), bin_value_for_uop(*words.vset_v3)); }
    EXPECT_EQ(word(p, E - 3), rw(OPType::SPIKE_GEN));
    EXPECT_EQ(word(p, E - 1), rw(OPType::SRAM_SAVE));
    for (size_t i = E; i < p.size(); ++i) ASSERT_EQ(word(p, i), rw(OPType::NOP)) << i;

    for (const Json& tc : model.at("cases")) {
      Zk2Interpreter cpu;
      cpu.R.fill(std::nanf(""));
      for (const auto& [name, value] : tc.at("in").items())
        cpu.R[reg_number(regs.predefined_regs, name)] = value.get<float>();
      for (size_t k = 0; k < m.slots.size(); ++k) {
        if (!m.slots[k].empty()) {
          ASSERT_FALSE(std::isnan(cpu.R[2 + k])) << "page slot " << k << " given no value";
        }
      }
      run(cpu, p, 389, 389 + S);
      for (const auto& [name, value] : tc.at("out").items()) {
        const float want = value.get<float>();
        EXPECT_NEAR(cpu.R[reg_number(regs.predefined_regs, name)], want, tolerance(tc, want)) << name;
      }
      if (m.cleared) {
        for (const int64_t acc : regs.reg_wacc_list) EXPECT_EQ(cpu.R[acc], 0.0f) << "R" << acc;
      }
      const float v_new = tc.at("out").at("V").get<float>();
      EXPECT_NEAR(cpu.R[0], kVth - v_new, tolerance(tc, v_new));
      if (m.remaining.size() == 1) {
        const float x = tc.at("out").at(m.remaining[0]).get<float>();
        EXPECT_NEAR(cpu.R[kResetValueReg], float(std::get<double>(m.extra[0].second)) + x, tolerance(tc, x));
      }
    }
  }
}

// The init block's immediate loads, word by word, and the boundaries of the tail: the
// short tail up to 116 neuron words, then the neuron block's own length plus 10.
TEST(Zk2PointNeuronProgram, InitBlockAndTailBoundaries) {
  const PointNeuronWords words{w_acc_word(1, 1, std::vector<int64_t>{6}), vset_word(1, std::vector<int64_t>{2}),
                               std::nullopt};
  const ProgramResult r = point_neuron_program(const_list(), nop_statements(50), words);
  const Program& p = r.uop_result;
  const std::string op = "0110000001", res = "0000";
  const auto f32 = [](float f) { return dec2bin(std::bit_cast<uint32_t>(f), 32); };
  EXPECT_EQ(word(p, 0), rw(OPType::NOP));
  EXPECT_EQ(word(p, 1), op + res + "00000000" + f32(0.0f) + "10000" + "10000");
  EXPECT_EQ(word(p, 16), op + res + "00000000" + f32(7.5f) + "11111" + "11111");
  EXPECT_EQ(word(p, 17), op + res + "00000001" + f32(0.0f) + "10000" + "10000");
  EXPECT_EQ(word(p, 128), op + res + "01000000" + f32(7.5f) + "11111" + "11111");
  EXPECT_EQ(word(p, 129), op + res + "00000000" + dec2bin(146, 32) + "00000" + "00000");
  EXPECT_EQ(word(p, 145), op + res + "00000001" + dec2bin(162, 32) + "00000" + "00000");
  EXPECT_EQ(word(p, 256), op + res + "01000000" + dec2bin(273, 32) + "01111" + "01111");
  for (size_t i : {259, 260, 261, 263, 267, 269, 384, 386, 388, 446, 512, 768})
    EXPECT_EQ(word(p, i), rw(OPType::NOP)) << i;

  struct Case {
    size_t s;
    bool v3;
    size_t words;
    int64_t neu;
  };
  const PointNeuronWords with_v3{words.w_acc, words.vset, vset_v3_word(1, std::vector<int64_t>{3})};
  for (const Case c : {Case{50, false, 769, 128}, Case{116, false, 769, 128}, Case{115, true, 769, 128},
                       Case{117, false, 769, 138}, Case{373, false, 769, 394}, Case{404, false, 800, 425}}) {
    const ProgramResult t = point_neuron_program(const_list(), nop_statements(c.s), c.v3 ? with_v3 : words);
    EXPECT_EQ(t.uop_result.size(), c.words) << c.s;
    EXPECT_EQ(t.neu_calcu_len, c.neu) << c.s;
    EXPECT_EQ(t.syn_calcu_len, 128);
  }
  // 396 + 629 words do not fit an NPU: refused, never written cut short.
  EXPECT_THROW(point_neuron_program(const_list(), nop_statements(629), words), ValueError);
  EXPECT_NO_THROW(point_neuron_program(const_list(), nop_statements(628), words));
  EXPECT_THROW(point_neuron_program(std::vector<Immediate>(15, 0.0), nop_statements(1), words), IndexError);
}

namespace {

struct StepModel {
  std::string name;
  StepRegisterMaps maps;
};

}  // namespace

// Steps 2 and 3 of both four-step models: fixed frame, compiled equations at their
// places, and run from the step body they update the gates in place (step 2, V taken from
// R6) and V (step 3, handed back to R6), with the step mark in R7.
TEST(Zk2ConductanceSteps, CompiledStepsUpdateInPlace) {
  for (const StepModel& m : {StepModel{"HHChannel", hh_channel_registers()}, StepModel{"HHtemp", hh_temp_registers()}}) {
    SCOPED_TRACE(m.name);
    const Json gates = load(m.name + "_step1");
    const Json membrane = load(m.name + "_step0");
    const auto step2 = UOPzk2Compiler::compile_all(model_funcs(gates, kTailNames),
                                                   CompileConstants{{"V_th", double(kVth)}}, m.maps.gate_step);
    const auto step3 = UOPzk2Compiler::compile_all(model_funcs(membrane, kTailNames),
                                                   CompileConstants{{"V_th", double(kVth)}}, m.maps.membrane_step);
    const ProgramResult r2 = conductance_step2(const_list(), step2.statements);
    const ProgramResult r3 = conductance_step3(const_list(), step3.statements);
    const size_t S2 = step2.statements.size(), S3 = step3.statements.size();

    for (const auto* r : {&r2, &r3}) {
      const Program& p = r->uop_result;
      EXPECT_EQ(r->syn_calcu_len, 0);
      EXPECT_EQ(word(p, 0), rw(OPType::NOP));
      EXPECT_EQ(word(p, 1).substr(0, 22), "0110000001000000000000");
      EXPECT_EQ(word(p, 17).substr(22, 32), dec2bin(146, 32));
      EXPECT_EQ(word(p, 32).substr(22), dec2bin(161, 32) + "0111101111");
      EXPECT_EQ(word(p, 160), rw(OPType::NOP));
      EXPECT_EQ(word(p, 161), rw(OPType::SRAM_LOAD));
    }
    const Program& p2 = r2.uop_result;
    EXPECT_EQ(p2.size(), std::max<size_t>(769, 184 + S2));
    EXPECT_EQ(r2.neu_calcu_len, int64_t(33 + S2));
    EXPECT_EQ(word(p2, 165), assemble_template("R_2 = R_6 + 0.0").at(0)->bin_value_for_uop());
    expect_statements_at(p2, 170, step2.statements);
    EXPECT_EQ(word(p2, 181 + S2), rw(OPType::SPIKE_GEN));
    EXPECT_EQ(word(p2, 183 + S2), rw(OPType::SRAM_SAVE));

    const Program& p3 = r3.uop_result;
    EXPECT_EQ(p3.size(), std::max<size_t>(769, 181 + S3));
    EXPECT_EQ(r3.neu_calcu_len, int64_t(30 + S3));
    expect_statements_at(p3, 165, step3.statements);
    EXPECT_EQ(word(p3, 178 + S3), rw(OPType::SPIKE_GEN));
    EXPECT_EQ(word(p3, 180 + S3), rw(OPType::SRAM_SAVE));

    for (const Json& tc : gates.at("cases")) {
      Zk2Interpreter cpu;
      for (const auto& [name, value] : tc.at("in").items())
        cpu.R[name == "V" ? 6 : reg_number(m.maps.gate_step, name)] = value.get<float>();
      run(cpu, p2, 165, 181 + S2);
      for (const auto& [name, value] : tc.at("out").items())
        EXPECT_NEAR(cpu.R[reg_number(m.maps.gate_step, name)], value.get<float>(), tolerance(tc, value.get<float>()))
            << name;
      EXPECT_EQ(cpu.R[2], tc.at("in").at("V").get<float>());
      EXPECT_EQ(cpu.R[7], 11.0f);
    }
    for (const Json& tc : membrane.at("cases")) {
      Zk2Interpreter cpu;
      for (const auto& [name, value] : tc.at("in").items())
        cpu.R[reg_number(m.maps.membrane_step, name)] = value.get<float>();
      run(cpu, p3, 165, 178 + S3);
      const float want = tc.at("out").at("V").get<float>();
      EXPECT_NEAR(cpu.R[2], want, tolerance(tc, want));
      EXPECT_EQ(cpu.R[6], cpu.R[2]);
      EXPECT_NEAR(cpu.R[0], kVth - want, tolerance(tc, want));
      EXPECT_EQ(cpu.R[7], 12.0f);
    }
  }
}

// Padding stops at 769 words; a longer body is kept whole up to what an NPU holds.
TEST(Zk2ConductanceSteps, LengthsAndShortConstantLists) {
  struct Case {
    size_t s;
    size_t step2_words, step3_words;
  };
  for (const Case c : {Case{0, 769, 769}, Case{585, 769, 769}, Case{588, 772, 769}, Case{600, 784, 781}}) {
    EXPECT_EQ(conductance_step2(const_list(), nop_statements(c.s)).uop_result.size(), c.step2_words) << c.s;
    EXPECT_EQ(conductance_step3(const_list(), nop_statements(c.s)).uop_result.size(), c.step3_words) << c.s;
  }
  EXPECT_EQ(conductance_step3(const_list(), nop_statements(0)).neu_calcu_len, 30);
  EXPECT_EQ(conductance_step2(const_list(), nop_statements(0)).neu_calcu_len, 33);
  EXPECT_THROW(conductance_step2(const_list(), nop_statements(841)), ValueError);
  EXPECT_THROW(conductance_step3(std::vector<Immediate>(15, 0.0), nop_statements(0)), IndexError);
}
