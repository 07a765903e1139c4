// The update functions of one compilation as the front end reads them, for every target.
//
// A caller's mapping (result name -> function, or BrainPy JointEq) is lowered by one
// Python hook, `vexakit.lowering.function_entries`; it gives entries (name, LoweredFunc)
// or (name, [Func, ...]) with one Func per equation of a JointEq, which are read here.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bindings/common.hpp"
#include "vexakit/SNNCompiler/frontend/ir_intake.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::bindings {

inline FuncDict func_dict_from(nb::handle entries) {
  FuncDict out;
  for (nb::handle entry : entries) {
    if (!PyTuple_Check(entry.ptr()) || nb::len(entry) != 2 || !nb::isinstance<nb::str>(entry[0]))
      throw TypeError("a function entry must be a (name, function) pair, the name a str");
    auto pair = nb::borrow<nb::tuple>(entry);
    auto key = nb::cast<std::string>(pair[0]);
    if (nb::isinstance<LoweredFunc>(pair[1])) {
      out.emplace_back(std::move(key), nb::cast<LoweredFunc>(pair[1]));
    } else {
      std::vector<FuncPtr> eqs;
      if (!PyList_Check(pair[1].ptr()) && !PyTuple_Check(pair[1].ptr()))
        refuse_kind(pair[1], "the function of an entry", "a LoweredFunc or a list of Func");
      for (nb::handle f : pair[1]) {
        if (!nb::isinstance<Func>(f)) refuse_kind(f, "an item in the function list of an entry", "a Func");
        eqs.push_back(nb::cast<FuncPtr>(f));
      }
      out.emplace_back(std::move(key), std::move(eqs));
    }
  }
  return out;
}

// The caller's functions lowered through the hook and read.
inline FuncDict lowered_func_dict(nb::handle funcs) {
  return func_dict_from(nb::module_::import_("vexakit.lowering").attr("function_entries")(funcs));
}

}  // namespace vexakit::bindings
