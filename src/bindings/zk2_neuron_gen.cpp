// The point-neuron program, the compiled steps of the four-step conductance programs and
// the register maps and single words the parameter module `hwparams` hands out.
#include <nanobind/stl/optional.h>

#include "bindings/bind_util.hpp"
#include "bindings/common.hpp"
#include "bindings/zk2_program_bind.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_conductance_gen.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_hwparams.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_neuron_gen.hpp"

using namespace vexakit;
using namespace vexakit::zk2;
using namespace vexakit::bindings;
using namespace vexakit::bindings::zk2_program;
using namespace nb::literals;

namespace {

// The casts yield shared pointers, so an element shares ownership with the Python object it came
// from. None matches none of the classes and ends in the TypeError, which is how a missing `w_acc`
// or `vset` is refused.
ProgramElement element_from(nb::handle h) {
  if (nb::isinstance<UOPzk2>(h)) return nb::cast<UOPzk2Ptr>(h);
  if (nb::isinstance<UOP_RW>(h)) return nb::cast<std::shared_ptr<UOP_RW>>(h);
  if (nb::isinstance<UOP_ASSIGN_I>(h)) return nb::cast<std::shared_ptr<UOP_ASSIGN_I>>(h);
  if (nb::isinstance<UOP_ASSIGN_R>(h)) return nb::cast<std::shared_ptr<UOP_ASSIGN_R>>(h);
  if (nb::isinstance<UOP_RC>(h)) return nb::cast<std::shared_ptr<UOP_RC>>(h);
  if (nb::isinstance<UOP_IC>(h)) return nb::cast<std::shared_ptr<UOP_IC>>(h);
  throw TypeError("not a zk2 instruction word or statement: " + py_type_repr(h));
}

// An SR immediate as the load word takes it: reals are converted, integers and IEEE754
// values keep their patterns. NumPy scalars count as the Python numbers they stand for.
Immediate immediate_from(nb::handle h) {
  if (nb::isinstance<IEEE754>(h)) return nb::cast<IEEE754Ptr>(h);
  if (is_strict_int(h)) return nb::cast<PyInt>(h);
  // NumPy's float64 is a subclass of Python's float, so it is taken here and does not reach the
  // `item()` step.
  if (PyFloat_Check(h.ptr())) return PyFloat_AsDouble(h.ptr());
  // For example, a NumPy int32 of 5 gives the Python int 5, which the recursive call then takes
  // through the integer branch and not as a real. The temporary from `item()` lives until that
  // call has returned.
  if (nb::hasattr(h, "dtype") && nb::hasattr(h, "item")) return immediate_from(h.attr("item")());
  throw TypeError("an SR immediate is an int, a float or an IEEE754, not " + py_type_repr(h));
}

// The first 16 entries of a constant list (fewer is an IndexError where they are used).
std::vector<Immediate> const_list_from(nb::handle h) {
  std::vector<Immediate> out;
  const size_t n = nb::len(h);
  // With 20 entries, entries 0 to 15 are converted and the last four are never looked at, so a
  // wrong type among them raises nothing. `nb::len` has already raised for an object without a
  // length, None included.
  for (size_t k = 0; k < n && k < 16; ++k) out.push_back(immediate_from(h[k]));
  return out;
}

// Takes any iterable, a generator included. One wrong entry raises before a program is built, so
// the generators receive only statement objects.
std::vector<UOPzk2Ptr> statements_from(nb::handle h) {
  std::vector<UOPzk2Ptr> out;
  for (nb::handle s : nb::iter(h)) {
    if (!nb::isinstance<UOPzk2>(s)) throw TypeError("not a zk2 statement: " + py_type_repr(s));
    out.push_back(nb::cast<UOPzk2Ptr>(s));
  }
  return out;
}

std::vector<int64_t> numbers_from(nb::handle h) {
  std::vector<int64_t> out;
  for (nb::handle n : nb::iter(h)) {
    if (!is_strict_int(n)) throw TypeError("a register number is an int, not " + py_type_repr(n));
    // An int outside the 64-bit range makes the cast raise; it is not wrapped to another register
    // number.
    out.push_back(nb::cast<int64_t>(n));
  }
  return out;
}

std::vector<std::string> texts_from(nb::handle h) {
  std::vector<std::string> out;
  // `nb::str` applies Python's `str()`, so the number 3 becomes "3". A bare string is iterated
  // too: "ab" gives "a" and "b", so callers must wrap a single name in a list.
  for (nb::handle n : nb::iter(h)) out.push_back(nb::cast<std::string>(nb::str(n)));
  return out;
}

nb::dict map_to_python(const TextMap& map) {
  nb::dict d;
  // The explicit sizes keep text whole even if it holds a zero byte. The dict keeps the order in
  // which the map is walked.
  for (const auto& [k, v] : map) d[nb::str(k.c_str(), k.size())] = nb::str(v.c_str(), v.size());
  return d;
}

nb::list list_to_python(const std::vector<int64_t>& v) {
  nb::list out;
  for (int64_t n : v) out.append(n);
  return out;
}

// Callers unpack this by position: all registers, then the gate step, then the membrane step.
// Changing the order would swap maps without an error.
nb::tuple maps_to_python(const StepRegisterMaps& m) {
  return nb::make_tuple(map_to_python(m.all), map_to_python(m.gate_step), map_to_python(m.membrane_step));
}

}  // namespace

// Most arguments arrive as bare handles and are converted inside the lambdas, so a wrong one gets
// the converters' own message. Where an argument is marked `.none()`, None also gets that far;
// otherwise nanobind turns it down first.
VEXAKIT_BINDING(zk2_neuron_gen, 530) {
  m.def(
      "point_neuron_program",
      [](nb::handle const_list, nb::handle statements, nb::handle w_acc, nb::handle vset, nb::handle vset_v3) {
        // The words are converted before the two lists, so a bad `w_acc` is reported ahead of a
        // bad statement.
        PointNeuronWords words{element_from(w_acc), element_from(vset), std::nullopt};
        // Leaving `vset_v3` out and passing None mean the same: the optional stays empty.
        if (!vset_v3.is_none()) words.vset_v3 = element_from(vset_v3);
        return result_to_python(point_neuron_program(const_list_from(const_list), statements_from(statements), words));
      },
      "const_list"_a.none(), "statements"_a.none(), "w_acc"_a.none(), "vset"_a.none(), "vset_v3"_a.none() = nb::none(),
      "The point-neuron program (uop_result, syn_calcu_len, neu_calcu_len) around compiled statements.");
  m.def(
      "conductance_step2",
      [](nb::handle const_list, nb::handle statements) {
        return result_to_python(conductance_step2(const_list_from(const_list), statements_from(statements)));
      },
      "const_list"_a.none(), "statements"_a.none());
  m.def(
      "conductance_step3",
      [](nb::handle const_list, nb::handle statements) {
        return result_to_python(conductance_step3(const_list_from(const_list), statements_from(statements)));
      },
      "const_list"_a.none(), "statements"_a.none());

  m.def(
      "point_neuron_registers",
      [](nb::handle page_slots, nb::handle accumulators, bool computed_input, bool resets) {
        // The two lists come back as plain ints, the form `numbers_from` accepts, so they can be
        // passed on as `reg_wacc_list` of `w_acc_word` and `reg_var_list` of `vset_word`.
        const auto r = point_neuron_registers(texts_from(page_slots), texts_from(accumulators), computed_input, resets);
        return nb::make_tuple(map_to_python(r.predefined_regs), list_to_python(r.reg_var_list),
                              list_to_python(r.reg_wacc_list));
      },
      "page_slots"_a, "accumulators"_a, "computed_input"_a, "resets"_a);
  m.def(
      "clear_words",
      [](nb::handle regs) {
        nb::list out;
        for (const UOPzk2Ptr& s : clear_words(numbers_from(regs))) out.append(nb::cast(s));
        return out;
      },
      "regs"_a);
  m.attr("PRESYNAPTIC_WEIGHT_SUMS") = kPresynapticWeightSums;
  // Each call fills new dicts, so a caller may change the result without affecting later calls.
  m.def("hh_channel_registers", [] { return maps_to_python(hh_channel_registers()); });
  m.def("hh_temp_registers", [] { return maps_to_python(hh_temp_registers()); });
  m.def(
      "check_layout",
      [](nb::handle base, nb::handle split) {
        // Python gets None back, so a refused layout can only show as an exception. The quoted
        // names tell `int_arg_as` which argument to name in its message.
        check_layout(int_arg_as<int64_t>(base, "base"), int_arg_as<int64_t>(split, "split"));
      },
      "base"_a.none(), "split"_a.none());
  m.def(
      "w_acc_word",
      [](nb::handle base, nb::handle split, nb::handle regs) {
        return w_acc_word(int_arg_as<int64_t>(base, "base"), int_arg_as<int64_t>(split, "split"),
                          numbers_from(regs));
      },
      "base"_a.none(), "split"_a.none(), "reg_wacc_list"_a);
  m.def(
      "vset_word",
      [](nb::handle base, nb::handle regs) {
        // `element_to_python` visits the variant, so Python receives the word as its own bound
        // class.
        return element_to_python(vset_word(int_arg_as<int64_t>(base, "base"), numbers_from(regs)));
      },
      "base"_a.none(), "reg_var_list"_a);
  m.def(
      "vset_v3_word",
      [](nb::handle base, nb::handle regs) {
        return vset_v3_word(int_arg_as<int64_t>(base, "base"), numbers_from(regs));
      },
      "base"_a.none(), "reg_list"_a);
}
