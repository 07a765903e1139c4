// FPGA backend: the statement UOP (backend.uop) and its builders UOPFactory
// (backend.uop_builder).
#include "bindings/fpga_bind_util.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/backend/uop_builder.hpp"

using namespace vexakit;
using namespace vexakit::bindings;
using namespace nb::literals;
using fpga::IntOrReg;
using fpga::Operator;
using fpga::RegPtr;
using fpga::UOP;
using fpga::UOPFactory;
using fpga::UOPPtr;

namespace {

// Exposes the statement type UOP and its builder UOPFactory to Python, with most arguments checked
// by hand instead of by nanobind's signature matching. Parameters are bound as raw handles that
// admit None, so a wrong kind reaches converters such as operator_from and label_from, which
// refuse it by the name of the argument. Builder methods first resolve their operands to registers
// through the factory's get_reg, then call the core and hand back a list of statements. On the way
// out, an empty register pointer becomes None.
Operator operator_from(nb::handle h) {
  Operator op;
  // op starts without a value, so this relies on refuse_kind not returning: the return is reached
  // only after to_cpp reports success.
  if (!FpgaOperatorEnum::to_cpp(h.ptr(), op))
    refuse_kind(h, "op", "an Operator");
  return op;
}

// Reads the text that Python calls "operator" and the core stores as op_label; it is separate from
// "op", the enumeration value. None or a number is refused, not turned into text.
std::string label_from(nb::handle h) {
  if (!nb::isinstance<nb::str>(h)) refuse_kind(h, "operator", "a str");
  return nb::cast<std::string>(h);
}

// A field without a register holds an empty pointer; the register properties, input_regs and
// reg_result all turn it into None here.
nb::object reg_to_python(const RegPtr& reg) { return reg ? nb::cast(reg) : nb::none(); }

// One name list for update_regs: None or a list (or tuple) of field names.
std::vector<std::string> field_names_from(nb::handle names) {
  std::vector<std::string> out;
  // None and an empty list both give an empty vector, so update_regs cannot tell them apart.
  if (names.is_none()) return out;
  // A str is iterable too: without this test "a1" would be read as the two names "a" and "1".
  // Other iterables, such as a generator, do pass.
  if (nb::isinstance<nb::str>(names) || !nb::hasattr(names, "__iter__"))
    refuse_kind(names, "reg_names", "a list of field names");
  for (nb::handle name : names) {
    if (!nb::isinstance<nb::str>(name)) refuse_kind(name, "a field name in reg_names", "a str");
    out.push_back(nb::cast<std::string>(name));
  }
  return out;
}

// A builder operand: a register, or a number equal to 0 or 1 (by Python's equality, so
// 0.0, False, numpy zeros); anything else is refused with its repr.
IntOrReg int_or_reg_from(nb::handle h) {
  if (nb::isinstance<fpga::Register>(h)) return nb::cast<RegPtr>(h);
  if (!h.is_none()) {
    if (h.equal(nb::int_(0))) return int64_t{0};
    // Only the constant goes on, not the object: 1.0 and True both become the integer 1, while 2,
    // 0.5 and None end at the throw below.
    if (h.equal(nb::int_(1))) return int64_t{1};
  }
  throw ValueError("不支持的 int_or_reg = " + py_repr_of(h));
}

// Operands are normalised one by one, in argument order, so that a constant register
// read before a refused operand stays reserved, as it does in C++.
RegPtr operand(const UOPFactory& f, nb::handle h) { return f.get_reg(int_or_reg_from(h)); }

nb::list statements(const std::vector<UOPPtr>& list) {
  nb::list out;
  for (const auto& s : list) out.append(nb::cast(s));
  return out;
}

// Converts every argument into a local statement and constructs self only at the end, so a refused
// argument leaves no half-built object behind. The conversions run in parameter order, so of
// several bad arguments the first is reported.
void init_uop(UOP* self, nb::handle op, nb::handle a1, nb::handle a2, nb::handle m1, nb::handle m2,
              nb::handle s, nb::handle p, nb::handle label, nb::handle result_bits,
              nb::handle input_bits) {
  UOP uop;
  uop.op = operator_from(op);
  uop.a1 = fpga_register_from(a1, "a1");
  uop.a2 = fpga_register_from(a2, "a2");
  uop.m1 = fpga_register_from(m1, "m1");
  uop.m2 = fpga_register_from(m2, "m2");
  uop.s = fpga_register_from(s, "s");
  uop.p = fpga_register_from(p, "p");
  uop.op_label = label_from(label);
  uop.result_bits = strict_int(result_bits, "result_bits");
  uop.input_bits = strict_int(input_bits, "input_bits");
  // self points to raw storage, so the statement is constructed in place; an assignment would need
  // a live object there.
  new (self) UOP(std::move(uop));
}

// The statement decides the shape of value: a CALCU labelled "add" or "mul" takes a single
// register, one labelled "add_mul" takes a tuple or list of exactly two.
void set_reg_result(UOP& uop, nb::handle value) {
  const bool pair_label = uop.op_label == "add_mul";
  // The value is not looked at for other statements, so their own error comes before any complaint
  // about its kind.
  if (uop.op != Operator::CALCU || (!pair_label && uop.op_label != "add" && uop.op_label != "mul")) {
    uop.set_reg_result(RegPtr{});  // raises the error of this statement
    return;
  }
  if (!pair_label) {
    uop.set_reg_result(fpga_register_from(value, "reg_result"));
    return;
  }
  // The container test comes first because a two-character str also has length 2, and because
  // nb::len would raise its own error on a value without a length.
  const bool pair = (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) && nb::len(value) == 2;
  if (!pair) throw ValueError("运算的结果不能为 " + nb::cast<std::string>(nb::str(value)) + ".");
  uop.set_reg_result(std::make_pair(fpga_register_from(value[0], "reg_result"),
                                    fpga_register_from(value[1], "reg_result")));
}

// The core's variant holds one register or a pair. A pair stays a 2-tuple even when a register in
// it is missing, with None in that place.
nb::object reg_result(const UOP& uop) {
  auto result = uop.reg_result();
  if (auto* one = std::get_if<RegPtr>(&result)) return reg_to_python(*one);
  const auto& pair = std::get<std::pair<RegPtr, RegPtr>>(result);
  return nb::make_tuple(reg_to_python(pair.first), reg_to_python(pair.second));
}

}  // namespace

VEXAKIT_BINDING(fpga_uop, 820) {
  nb::class_<UOP> uop(m, "UOP");
  // members[0] is read while this binding runs, so the Python enumeration must already have its
  // members by then.
  uop.def("__init__", &init_uop, "op"_a.none() = nb::borrow(FpgaOperatorEnum::members[0]),
          "a1"_a.none() = nb::none(), "a2"_a.none() = nb::none(), "m1"_a.none() = nb::none(),
          "m2"_a.none() = nb::none(), "s"_a.none() = nb::none(), "p"_a.none() = nb::none(),
          "operator"_a.none() = "unknown", "result_bits"_a.none() = 3, "input_bits"_a.none() = 5)
      .def_prop_rw(
          "op", [](const UOP& u) { return u.op; },
          [](UOP& u, nb::handle v) { u.op = operator_from(v); }, nb::for_setter("value"_a.none()));
  // The lambdas copy name because they run long after the loop variable is gone. name.data() is
  // used as a C string, so the entries of kRegisterFields must be null-terminated.
  for (auto name : UOP::kRegisterFields) {
    uop.def_prop_rw(
        name.data(), [name](const UOP& u) { return reg_to_python(u.reg_field(name)); },
        [name](UOP& u, nb::handle v) { u.reg_field(name) = fpga_register_from(v, name.data()); },
        nb::for_setter("value"_a.none()));
  }
  uop.def_prop_rw(
         "operator", [](const UOP& u) { return u.op_label; },
         [](UOP& u, nb::handle v) { u.op_label = label_from(v); }, nb::for_setter("value"_a.none()))
      .def_prop_rw(
          "result_bits", [](const UOP& u) { return u.result_bits; },
          [](UOP& u, nb::handle v) { u.result_bits = strict_int(v, "result_bits"); },
          nb::for_setter("value"_a.none()))
      .def_prop_rw(
          "input_bits", [](const UOP& u) { return u.input_bits; },
          [](UOP& u, nb::handle v) { u.input_bits = strict_int(v, "input_bits"); },
          nb::for_setter("value"_a.none()))
      .def_prop_ro("op_bits", &UOP::op_bits)
      .def_prop_ro("value", &UOP::value)
      .def_prop_ro("word", &UOP::word)
      .def_prop_ro("input_regs",
                   [](const UOP& u) {
                     nb::list out;
                     // Empty entries are kept as None, so positions in the list match those the
                     // core returned.
                     for (const auto& r : u.input_regs()) out.append(reg_to_python(r));
                     return out;
                   })
      .def_prop_rw("reg_result", &reg_result, &set_reg_result, nb::for_setter("value"_a.none()))
      .def(
          "update_regs",
          [](UOP& u, nb::handle old_reg, nb::handle new_reg, nb::handle names) {
            // All arguments are converted before the core is called, so a refused register or name
            // leaves the statement unchanged.
            return u.update_regs(fpga_register_from(old_reg, "old_reg"),
                                 fpga_register_from(new_reg, "new_reg"), field_names_from(names));
          },
          "old_reg"_a.none(), "new_reg"_a.none(), "reg_names"_a.none() = nb::none())
      .def(
          "update_operand",
          [](UOP& u, nb::handle old_reg, nb::handle new_reg) {
            return u.update_operand(fpga_register_from(old_reg, "old_reg"),
                                    fpga_register_from(new_reg, "new_reg"));
          },
          "old_reg"_a.none(), "new_reg"_a.none())
      .def("__str__", &UOP::text)
      .def("__repr__", &UOP::text)
      .def(
          "__eq__",
          [](const UOP& u, nb::handle other) {
            // The type test guards the cast. Another kind of object gives a plain False, not
            // NotImplemented, so Python does not go on to ask that object.
            return nb::isinstance<UOP>(other) && u == nb::cast<const UOP&>(other);
          },
          "other"_a.none());
  // Statements compare by value and can change, so they must not serve as dict keys. This is set
  // by hand because Python clears __hash__ only when __eq__ is present as the class is created,
  // and here it is added later.
  uop.attr("__hash__") = nb::none();
  set_public_module(uop, kFpgaUopModule);
}

VEXAKIT_BINDING(fpga_uop_builder, 830) {
  nb::class_<UOPFactory> factory(m, "UOPFactory");
  factory
      .def(
          "__init__",
          [](UOPFactory* self, nb::handle regs) {
            if (!nb::isinstance<fpga::RegisterCollection>(regs))
              refuse_kind(regs, "regs", "a RegisterCollection");
            new (self) UOPFactory(nb::cast<fpga::RegisterCollectionPtr>(regs));
          },
          "regs"_a.none())
      .def_prop_ro("regs", [](const UOPFactory& f) { return f.regs; })
      .def(
          "get_reg", [](const UOPFactory& f, nb::handle v) { return f.get_reg(int_or_reg_from(v)); },
          "int_or_reg"_a.none())
      .def(
          "add",
          [](const UOPFactory& f, nb::handle a, nb::handle b, nb::handle c) {
            // Declarators in one declaration are initialised left to right, whereas the order of
            // call arguments is unspecified; this fixes the order operand needs. In add(0, None)
            // the register for 0 is read first, and only then is None refused.
            RegPtr ra = operand(f, a), rb = operand(f, b);
            return statements(f.add(ra, rb, fpga_register_from(c, "c")));
          },
          "a"_a.none(), "b"_a.none(), "c"_a.none() = nb::none())
      .def(
          "move",
          [](const UOPFactory& f, nb::handle src, nb::handle dst) {
            return statements(f.move(operand(f, src), fpga_register_from(dst, "dst")));
          },
          "src"_a.none(), "dst"_a.none() = nb::none())
      .def(
          "multiply",
          [](const UOPFactory& f, nb::handle a, nb::handle b, nb::handle c) {
            RegPtr ra = operand(f, a), rb = operand(f, b);
            return statements(f.multiply(ra, rb, fpga_register_from(c, "c")));
          },
          "a"_a.none(), "b"_a.none(), "c"_a.none() = nb::none())
      .def(
          "add_multiply",
          [](const UOPFactory& f, nb::handle a1, nb::handle a2, nb::handle m1, nb::handle m2,
             nb::handle s, nb::handle p) {
            // All four operands are resolved in this order before s and p are looked at.
            RegPtr r1 = operand(f, a1), r2 = operand(f, a2), r3 = operand(f, m1), r4 = operand(f, m2);
            return statements(
                f.add_multiply(r1, r2, r3, r4, fpga_register_from(s, "s"), fpga_register_from(p, "p")));
          },
          "a1"_a.none(), "a2"_a.none(), "m1"_a.none(), "m2"_a.none(), "s"_a.none() = nb::none(),
          "p"_a.none() = nb::none())
      .def("sram_load", [](const UOPFactory& f) { return statements(f.sram_load()); })
      .def(
          "v_set",
          [](const UOPFactory& f, nb::handle delta_v, nb::handle v_reset) {
            // These go through fpga_register_from and not operand, so 0 or 1 is not turned into a
            // constant register here.
            return statements(f.v_set(fpga_register_from(delta_v, "delta_v", false),
                                      fpga_register_from(v_reset, "v_reset", false)));
          },
          "delta_v"_a.none(), "v_reset"_a.none())
      .def(
          "spike",
          [](const UOPFactory& f, nb::handle delta_v) {
            return statements(f.spike(fpga_register_from(delta_v, "delta_v", false)));
          },
          "delta_v"_a.none())
      .def("sram_save", [](const UOPFactory& f) { return statements(f.sram_save()); })
      .def("end", [](const UOPFactory& f) { return statements(f.end()); })
      .def(
          "__eq__",
          [](const UOPFactory& f, nb::handle other) {
            // Compares the regs pointers the factories hold, not the contents of the collections
            // through their Python __eq__.
            return nb::isinstance<UOPFactory>(other) && nb::cast<const UOPFactory&>(other).regs == f.regs;
          },
          "other"_a.none())
      .def("__repr__", [](nb::handle self) {
        return "UOPFactory(regs=" + py_repr_of(self.attr("regs")) + ")";
      });
  factory.attr("__hash__") = nb::none();
  set_public_module(factory, kFpgaBuilderModule);
}
