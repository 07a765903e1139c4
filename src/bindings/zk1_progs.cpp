// The zk1 core program and per-NPU programs, and the zk1 compiler driver's words and files
// (chip and FPGA targets). The Python generators and the driver hold the objects; the
// template, the tail search and every word are made here.
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include "bindings/common.hpp"
#include "bindings/zk1_bind_util.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/zk1_core_program.hpp"
#include "vexakit/SNNCompiler/zk1_progwriter.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk1;
using namespace vexakit::bindings;
using namespace nb::literals;

namespace {

// The elements of a Python sequence, each of bound type T (TypeError naming `what` and the
// position otherwise).
template <class T>
std::vector<std::shared_ptr<T>> objects_from(nb::handle seq, const char* what) {
  // A str passes PySequence_Check too, so it is refused separately; otherwise its characters would
  // be taken as the items.
  if (!PySequence_Check(seq.ptr()) || nb::isinstance<nb::str>(seq))
    refuse_kind(seq, what, "a sequence");
  // Shared pointers, so the C++ side refers to the same objects Python holds and keeps them alive.
  std::vector<std::shared_ptr<T>> out;
  size_t i = 0;
  for (nb::handle item : seq) {
    // Positions count from 0: a wrong third item of `body` is reported as "item 2 of body", along
    // with the Python name of the expected class.
    if (!nb::isinstance<T>(item))
      refuse_kind(item, "item " + std::to_string(i) + " of " + what,
                  "a " + nb::cast<std::string>(nb::type<T>().attr("__name__")));
    out.push_back(nb::cast<std::shared_ptr<T>>(item));
    ++i;
  }
  return out;
}

// Returns the shared pointer, so a program built with the collection can hold on to it.
RegisterCollectionPtr regs_from(nb::handle h) {
  if (!nb::isinstance<RegisterCollection>(h))
    refuse_kind(h, "regs", "a zk1 RegisterCollection");
  return nb::cast<RegisterCollectionPtr>(h);
}

// Reads `cfg` as an integer first and leaves it to number_format to turn that into a NumberFormat.
NumberFormat format_from(nb::handle cfg) { return number_format(int_arg_as<int64_t>(cfg, "cfg")); }

// Takes only a real str; other objects are refused rather than converted with str().
std::string text_from(nb::handle h, const char* what) {
  if (!nb::isinstance<nb::str>(h)) refuse_kind(h, what, "a str");
  return nb::cast<std::string>(h);
}

// The template's numbers from the Python arguments, checked in the order they are given.
TemplateValues template_values(nb::handle total_step, nb::handle neu_num, nb::handle T, nb::handle R,
                               nb::handle ndma_phase, nb::handle W) {
  // Separate statements fix the order of the checks: if both total_step and W are wrong,
  // total_step is reported. T fills `refractory`, R fills `reset` and W fills `weight_phase`,
  // while errors keep the Python names.
  TemplateValues v;
  v.total_step = int_arg(total_step, "total_step");
  v.neu_num = int_arg(neu_num, "neu_num");
  v.refractory = int_arg(T, "T");
  // The one value of the template that is text; the others are integers.
  v.reset = text_from(R, "R");
  v.ndma_phase = int_arg(ndma_phase, "ndma_phase");
  v.weight_phase = int_arg(W, "W");
  return v;
}

// Passes the size explicitly, so zero bytes inside the data do not cut it short.
nb::bytes to_bytes(const std::string& s) { return nb::bytes(s.data(), s.size()); }

double real_from(nb::handle h, const char* what) {
  // Takes float and int with their subclasses, so a bool passes as 0 or 1. An object that merely
  // offers __float__ is refused.
  if (!PyFloat_Check(h.ptr()) && !PyLong_Check(h.ptr()))
    refuse_kind(h, what, "a number");
  const double v = PyFloat_AsDouble(h.ptr());
  // PyFloat_AsDouble returns -1.0 on failure, which is also a valid value, so only the error
  // indicator tells them apart. An int too large for a double, such as 10**400, ends here as a
  // Python OverflowError.
  if (PyErr_Occurred()) throw nb::python_error();
  return v;
}

}  // namespace

// Most arguments come in as bare handles marked none(), so nanobind lets None and wrong types
// through to the helpers above, which check them under the argument's own name. The results are
// plain Python values or bound objects.
VEXAKIT_BINDING(zk1_progs, 895) {
  m.def(
      "hardware_word",
      [](nb::handle rate, nb::handle rnd, nb::handle cfg, nb::handle neu_num) {
        return hardware_word(int_arg(rate, "rate"), int_arg(rnd, "rnd"), int_arg(cfg, "cfg"),
                             int_arg(neu_num, "_neu_num"));
      },
      "rate"_a.none(), "rnd"_a.none(), "cfg"_a.none(), "neu_num"_a.none());
  m.def(
      "lane_word",
      [](nb::handle value, nb::handle lane_bits) {
        // The float view is widened to double for Python, which loses nothing.
        const LaneWord w = lane_word(int_arg_as<int64_t>(value, "value"), int_arg_as<int>(lane_bits, "lane_bits"));
        return nb::make_tuple(w.word, static_cast<double>(w.view), w.text());
      },
      "value"_a.none(), "lane_bits"_a.none(),
      "(word, float view, 60-decimal text) of `value` in every lane of `lane_bits` bits.");
  // For V_th = 1.0 the immediate is about 0.99999994. V = 1.0 then gives a negative difference and
  // spikes, while V equal to the immediate gives zero and does not.
  m.def(
      "threshold_immediate", [](nb::handle V_th) { return threshold_immediate(real_from(V_th, "V_th")); },
      "V_th"_a.none(),
      "The float32 just below float32(V_th), which a fp32 tail subtracts V from: the chip "
      "spikes where that difference is negative, that is at V >= V_th.");
  m.def(
      "threshold_lane_word",
      [](nb::handle threshold, nb::handle lane_bits) {
        // For a threshold of 5 each lane holds 4: V = 5 gives -1 and spikes, V = 4 gives 0 and
        // does not.
        const LaneWord w = threshold_lane_word(int_arg_as<int64_t>(threshold, "threshold"),
                                               int_arg_as<int>(lane_bits, "lane_bits"));
        return nb::make_tuple(w.word, static_cast<double>(w.view), w.text());
      },
      "threshold"_a.none(), "lane_bits"_a.none(),
      "(word, float view, 60-decimal text) of `threshold` - 1 in every lane: the immediate "
      "an integer tail subtracts V from, so that the chip spikes at V >= threshold.");
  // Here `value` may be an int or a float, and `name` must be a str.
  m.def(
      "model_constant_text", [](nb::handle value, nb::handle name) {
        return model_constant_text(real_from(value, "value"), text_from(name, "name"));
      },
      "value"_a.none(), "name"_a.none());
  m.def(
      "core_program",
      [](nb::handle cfg, nb::handle total_step, nb::handle neu_num, nb::handle T, nb::handle R,
         nb::handle ndma_phase, nb::handle W, nb::handle body, nb::handle regs) {
        // The template's numbers are checked first, then cfg, the body and the registers, so the
        // first wrong argument in that order is the one reported.
        const TemplateValues v = template_values(total_step, neu_num, T, R, ndma_phase, W);
        const NumberFormat format = format_from(cfg);
        auto stmts = objects_from<UOPzk1>(body, "body");
        return core_program(format, v, stmts, regs_from(regs));
      },
      "cfg"_a.none(), "total_step"_a.none(), "neu_num"_a.none(), "T"_a.none(), "R"_a.none(),
      "ndma_phase"_a.none(), "W"_a.none(), "body"_a.none(), "regs"_a.none());
  m.def(
      "template_texts",
      [](nb::handle cfg, nb::handle total_step, nb::handle neu_num, nb::handle T, nb::handle R,
         nb::handle ndma_phase, nb::handle W, nb::handle body_size) {
        const TemplateValues v = template_values(total_step, neu_num, T, R, ndma_phase, W);
        const NumberFormat format = format_from(cfg);
        // There is no body list to measure here, so size_arg gets a fixed 1 << 20 (1,048,576),
        // where npu_program gives it the length of its program.
        const size_t n = size_arg(body_size, "body_size", 1 << 20);
        // Both texts are made from the same format, values and body size, so they belong to one
        // program. The pair reaches Python as a tuple.
        return std::make_pair(prelude_text(format, v, n), epilogue_text(format, v, n));
      },
      "cfg"_a.none(), "total_step"_a.none(), "neu_num"_a.none(), "T"_a.none(), "R"_a.none(),
      "ndma_phase"_a.none(), "W"_a.none(), "body_size"_a.none(),
      "(prelude text, epilogue text) of the template for a body of `body_size` statements.");
  m.def(
      "result_register", [](nb::handle regs, nb::handle name) {
        // Errors call the second argument `as_return`, its Python name, not `name`.
        return result_register(*regs_from(regs), text_from(name, "as_return"));
      },
      "regs"_a.none(), "as_return"_a.none());
  m.def(
      "npu_program",
      [](nb::handle program, nb::handle body_size, nb::handle cfg, nb::handle regs, nb::handle npu_id,
         nb::handle neu_num, bool input_current, nb::handle input_current_text, nb::handle threshold_text) {
        // Converted before body_size is read, because the statement count goes into that check.
        auto stmts = objects_from<UOPzk1>(program, "program");
        // The two texts of the tail travel together as one CompiledTail.
        CompiledTail tail{text_from(input_current_text, "input_current_text"), text_from(threshold_text, "threshold_text")};
        return npu_program(stmts, size_arg(body_size, "body_size", stmts.size()), format_from(cfg), regs_from(regs),
                           int_arg_as<int64_t>(npu_id, "npu_id"), int_arg(neu_num, "neu_num"), input_current, tail);
      },
      "program"_a.none(), "body_size"_a.none(), "cfg"_a.none(), "regs"_a.none(), "npu_id"_a.none(),
      "neu_num"_a.none(), "input_current"_a, "input_current_text"_a.none(), "threshold_text"_a.none());
  m.def(
      "record_words",
      [](nb::handle stmt) {
        // Checked before the cast, so a wrong object gets a message about `stmt` instead of a
        // failed cast. The cast to a reference then reads the statement without copying it.
        if (!nb::isinstance<UOPzk1>(stmt)) refuse_kind(stmt, "stmt", "a UOPzk1 statement");
        const auto w = record_words(nb::cast<const UOPzk1&>(stmt));
        return nb::make_tuple(w[0], w[1], w[2], w[3]);
      },
      "statement"_a.none(), "The four little-endian words of the statement's 16-byte record.");

  // `append` converts the whole sequence before the file sees it, so a wrong item is refused with
  // nothing of that program added. `bytes` builds a new bytes object on each access, holding what
  // has been appended up to then.
  nb::class_<InstructionFile>(m, "InstructionFile", "One chip's 96-bit instruction file.")
      .def(nb::init<>())
      .def(
          "append", [](InstructionFile& f, nb::handle program) { f.append(objects_from<UOPzk1>(program, "program")); },
          "program"_a.none(), "Encodes the program at once, 16 bytes a statement, after the earlier ones.")
      .def_prop_ro("bytes", [](const InstructionFile& f) { return to_bytes(f.bytes()); })
      .def_prop_ro("programs", &InstructionFile::programs);

  // These three are the C++ constants themselves, so Python code that reads them cannot drift from
  // the values used here.
  m.attr("CHIP_NPUS") = kChipNpus;
  m.attr("SPDMA_THRESHOLD") = kSpdmaThreshold;
  m.attr("PRESYNAPTIC_WEIGHT_SUMS") = kPresynapticWeightSums;
  // Checks the number and returns nothing; errors call it `Tile_NpuNum`, not `chip_npu_num`.
  m.def("check_chip_npus", [](nb::handle n) { check_chip_npus(int_arg_as<int64_t>(n, "Tile_NpuNum")); },
        "chip_npu_num"_a.none());
  m.def(
      "control_words",
      [](nb::handle npu_num, nb::handle chip_num, nb::handle cfg) {
        // `cfg` goes on as a plain integer here, without the step through format_from that the
        // program builders take.
        ControlWords w = control_words(int_arg_as<int64_t>(npu_num, "npu_num"),
                                       int_arg_as<int64_t>(chip_num, "chip_num"), int_arg_as<int64_t>(cfg, "cfg"));
        return nb::make_tuple(w.on, w.after, w.all0, w.spike);
      },
      "npu_num"_a.none(), "chip_num"_a.none(), "cfg"_a.none(),
      "(start, after, all-zero, spike) word lists, one word per chip.");
  m.def(
      "ndma_start_address",
      [](nb::handle chip_num, bool asic, nb::handle cfg) {
        // `asic` is a plain bool argument, so nanobind checks it; the two numbers go through
        // int_arg_as.
        return ndma_start_address(int_arg_as<int64_t>(chip_num, "chip_num"), asic,
                                  int_arg_as<int64_t>(cfg, "cfg"));
      },
      "chip_num"_a.none(), "asic"_a, "cfg"_a.none());
  m.def(
      "word_bytes",
      [](nb::handle words) {
        std::vector<uint32_t> ws;
        // int_arg gets the bounds 0 and 0xFFFFFFFF, the range of a 32-bit word, ahead of the cast
        // that would otherwise drop high bits silently.
        for (nb::handle w : words) ws.push_back(static_cast<uint32_t>(int_arg(w, "word", 0, 0xFFFFFFFF)));
        // The word 1 becomes the bytes 01 00 00 00.
        return to_bytes(word_bytes(ws));
      },
      "words"_a.none(), "The words as little-endian 32-bit file bytes.");
  // Takes statements of the FPGA class fpga::UOP, not UOPzk1, and reports a wrong one as an item
  // of `uop_result`.
  m.def(
      "fpga_image", [](nb::handle program) { return fpga_image(objects_from<fpga::UOP>(program, "uop_result")); },
      "program"_a.none());
  m.def(
      "shared_property_words",
      [](nb::handle V_reset, nb::handle hold_steps, nb::handle V_th, nb::handle V_rest, nb::handle register_constants,
         nb::handle program, nb::handle tw, nb::handle step_max, nb::handle neu_num_for32, nb::handle rate) {
        // The model's constants are read first, one statement each, so errors come up in the order
        // V_reset, hold_steps, V_th, V_rest. The three voltages may be ints or floats; hold_steps
        // must be an integer.
        PropertyConstants c;
        c.V_reset = real_from(V_reset, "V_reset");
        c.hold_steps = int_arg_as<int64_t>(hold_steps, "hold_steps");
        c.V_th = real_from(V_th, "V_th");
        c.V_rest = real_from(V_rest, "V_rest");
        // The second group holds integers only and is read after the constants.
        PropertyDefaults d;
        d.tw = int_arg(tw, "tw");
        d.step_max = int_arg(step_max, "step_max");
        d.neu_num_for32 = int_arg(neu_num_for32, "neu_num_for32");
        d.rate = int_arg(rate, "rate");
        // The registers and the program are converted last, each into shared pointers to the
        // Python objects.
        return shared_property_words(c, objects_from<fpga::Register>(register_constants, "register_constants"),
                                     objects_from<fpga::UOP>(program, "uop_result"), d);
      },
      "V_reset"_a.none(), "hold_steps"_a.none(), "V_th"_a.none(), "V_rest"_a.none(), "register_constants"_a.none(),
      "program"_a.none(), "tw"_a.none(), "step_max"_a.none(), "neu_num_for32"_a.none(), "rate"_a.none());
  m.def(
      "remote4_partitions",
      [](nb::handle row, nb::handle col, nb::handle para_num) {
        // Errors name the first two arguments nRow and nCol. The result becomes a list of tuples,
        // whose order is the order the files are written in.
        return remote4_partitions(int_arg_as<int64_t>(row, "nRow"), int_arg_as<int64_t>(col, "nCol"),
                                  int_arg_as<int64_t>(para_num, "para_num"));
      },
      "row"_a.none(), "col"_a.none(), "para_num"_a.none(),
      "(tile, partition) of every remote4 file, in write order.");
}
