// FPGA front end and compiler: the IR statement and the FPGA merge (frontend), the
// compiler record UOPCompilerBase (flow.proto_translator_core) and its program views
// UOPCompilerBaseWithMethods (flow.proto_translator_ops) and the compiler UOPCompiler
// (flow.proto_translator).
//
// The compiler's Python face keeps the caller's `func` mapping as a plain attribute and
// hands the C++ side the lowered functions. Tables the compiler keeps read as new
// dictionaries (or sets) holding the very registers and statements the compiler uses.
#include <nanobind/stl/pair.h>

#include "bindings/compiler_bind.hpp"
#include "bindings/fpga_bind_util.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/flow/proto_translator.hpp"

using namespace vexakit;
using namespace vexakit::bindings;
using namespace nb::literals;
using compiler_bind::is_mapping;
using compiler_bind::kind_name;
using compiler_bind::need_mapping_or_none;
using compiler_bind::need_text;
using compiler_bind::text_map_from;
using fpga::IRStatement;
using fpga::IRStatementPtr;
using fpga::RegPtr;
using fpga::UOPPtr;
using Base = fpga::UOPCompilerBase;
using WithMethods = fpga::UOPCompilerBaseWithMethods;
using Compiler = fpga::UOPCompiler;

namespace {

// Unlike the two names below, this one is also imported at run time, by parsed_ir_view, so it must
// stay an importable module that has ParsedIR.
constexpr const char* kFrontendModule = "vexakit.SNNCompiler.snn_compiler_FPGA.frontend.proto_ir_intake";
constexpr const char* kCoreModule = "vexakit.SNNCompiler.snn_compiler_FPGA.flow.proto_translator_core";
constexpr const char* kOpsModule = "vexakit.SNNCompiler.snn_compiler_FPGA.flow.proto_translator_ops";

// The result is a copy: setting a key in it does not reach the compiler, and a change has to be
// made by assigning a whole mapping to the property. Sizes are passed so that text holding a NUL
// character is not cut short.
nb::object text_map_to_python(const TextMap& m) {
  nb::dict d;
  for (const auto& [k, v] : m) d[nb::str(k.c_str(), k.size())] = nb::str(v.c_str(), v.size());
  return attr_dict(d);
}

// The caller's function mapping, lowered once (a JointEq gives one function per equation).
FuncDict lowered_funcs(nb::handle func) {
  // The container and every key are checked before lowering starts, so a wrong argument is
  // reported by name and not as a failure from inside the lowering.
  if (!is_mapping(func))
    refuse_kind(func, "func", "a dict (result name -> function)");
  for (nb::handle key : func)
    if (!nb::isinstance<nb::str>(key)) refuse_kind(key, "a key of func", "a str");
  return lowered_func_dict(func);
}

// Keeps order and duplicates, which matters for operands: a statement may use the same register
// twice.
nb::list reg_list(const std::vector<RegPtr>& regs) {
  nb::list out;
  for (const RegPtr& r : regs) out.append(nb::cast(r));
  return out;
}

nb::object reg_or_none(const RegPtr& r) { return r ? nb::cast(r) : nb::none(); }

// None gives an empty list. Repeated registers are dropped and the first occurrence keeps its
// place, so [a, b, a] becomes [a, b]; a None among the items is refused.
fpga::RegisterList register_list_from(nb::handle h, const char* what) {
  fpga::RegisterList out;
  if (h.is_none()) return out;
  for (nb::handle item : h) {
    RegPtr r = fpga_register_from(item, what, false);
    if (!out.contains(r)) out.push_back(r);
  }
  return out;
}

// Python sees a set, so the insertion order the C++ list keeps is not visible through these
// properties.
nb::object reg_set(const fpga::RegisterList& regs) {
  nb::set out;
  for (const RegPtr& r : regs) out.add(nb::cast(r));
  return out;
}

// The Python kind is preserved: 1 is passed on as an integer and 1.0 as a double. A bool matches
// none of the branches and is refused.
fpga::Number number_from(nb::handle v, const char* what) {
  if (is_strict_int(v)) return strict_int(v, what);
  if (PyFloat_Check(v.ptr())) return PyFloat_AsDouble(v.ptr());
  // NumPy scalars read as the Python numbers they stand for.
  if (nb::hasattr(v, "dtype") && nb::hasattr(v, "item") && nb::len(nb::getattr(v, "shape", nb::tuple())) == 0) {
    // A scalar has an empty shape, so numpy.float32(0.5) becomes the float 0.5, and a
    // zero-dimensional array is read the same way. An array of shape (1,) has a shape of length 1
    // and is refused.
    nb::object item = v.attr("item")();
    // The recursion goes one level deep at most, since the item is already a plain int, bool or
    // float. A numpy.bool_ yields a bool, which the second call refuses.
    if (PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr())) return number_from(item, what);
  }
  refuse_kind(v, what, "a number");
}

nb::object uop_list(const std::vector<UOPPtr>& list) {
  nb::list out;
  for (const UOPPtr& u : list) out.append(nb::cast(u));
  return out;
}

// The parsed program as the front end hands it out: a ParsedIR (an AttrDict) made from the
// compiler's kept program, built once per object.
nb::object parsed_ir_view(nb::handle self) {
  // The view is kept as an attribute on the Python object, which works because the class is bound
  // with dynamic_attr. A missing attribute reads as None and means not built yet.
  nb::object cached = nb::getattr(self, "_parsed_ir_view", nb::none());
  if (!cached.is_none()) return cached;
  auto& c = nb::cast<WithMethods&>(self);
  const StableHLOProgram::Ptr& program = c.parsed_ir_ptr();
  // The func attribute is read at this moment only; once the view exists, giving the object
  // another func does not alter it.
  nb::object view = nb::module_::import_(kFrontendModule).attr("ParsedIR").attr("_from_program")(
      nb::cast(program), nb::getattr(self, "func", nb::none()));
  // Stored only after the build has succeeded, so a build that raises is tried again on the next
  // read.
  nb::setattr(self, "_parsed_ir_view", view);
  return view;
}

template <class Cls>
void bind_base_members(Cls& cls) {
  // These members are bound on UOPCompilerBase alone and the two derived classes inherit them.
  // Only __init__ has to be bound again for each class.
  cls.def_prop_ro("regs", [](const Base& c) { return c.regs(); })
      .def_prop_rw("uop_builder", [](const Base& c) { return c.uop_builder; },
                   [](Base& c, std::shared_ptr<fpga::UOPFactory> b) {
                     // Guards the setter only. At construction None is allowed and reaches the C++
                     // constructor as an empty pointer.
                     if (!b) throw TypeError("uop_builder must be a UOPFactory, not None");
                     c.uop_builder = std::move(b);
                   })
      .def_prop_rw("V_thresh", [](const Base& c) { return reg_or_none(c.V_thresh); },
                   [](Base& c, nb::handle r) { c.V_thresh = fpga_register_from(r, "V_thresh"); },
                   nb::for_setter(nb::arg("value").none()))
      .def_prop_rw("V_reset", [](const Base& c) { return reg_or_none(c.V_reset); },
                   [](Base& c, nb::handle r) { c.V_reset = fpga_register_from(r, "V_reset"); },
                   nb::for_setter(nb::arg("value").none()))
      .def_rw("is_i_func", &Base::is_i_func)
      .def_rw("i_reg_name", &Base::i_reg_name)
      .def_rw("uop_info_str", &Base::uop_info_str)
      .def_rw("_compiled", &Base::_compiled)
      .def_ro("result_bits", &Base::result_bits)
      .def_prop_rw("used_arg_names", [](const Base& c) { return text_map_to_python(c.used_arg_names); },
                   [](Base& c, nb::handle h) { c.used_arg_names = text_map_from(h, "used_arg_names"); },
                   nb::for_setter(nb::arg("value").none()))
      .def_prop_rw("update_method", [](const Base& c) { return text_map_to_python(c.update_method); },
                   [](Base& c, nb::handle h) { c.update_method = text_map_from(h, "update_method"); },
                   nb::for_setter(nb::arg("value").none()))
      .def_prop_rw("preload_constants", [](const Base& c) { return reg_set(c.preload_constants); },
                   [](Base& c, nb::handle h) { c.preload_constants = register_list_from(h, "preload_constants"); },
                   nb::for_setter(nb::arg("value").none()))
      .def_prop_rw("used_shared_regs", [](const Base& c) { return reg_set(c.used_shared_regs); },
                   [](Base& c, nb::handle h) { c.used_shared_regs = register_list_from(h, "used_shared_regs"); },
                   nb::for_setter(nb::arg("value").none()))
      .def_prop_ro("_reg_results",
                   [](const Base& c) {
                     // An id whose register is null is listed with None, so a key being present
                     // does not mean that the statement has a register.
                     nb::dict d;
                     for (const auto& [id, r] : c._reg_results.items()) d[nb::int_(id)] = reg_or_none(r);
                     return attr_dict(d);
                   })
      .def_prop_ro("_uop_results",
                   [](const Base& c) {
                     // Both the dictionary and the lists inside it are new on each read, so
                     // appending to one of them adds nothing to the compiler's table; the
                     // operations in them are the shared objects.
                     nb::dict d;
                     for (const auto& [id, list] : c._uop_results.items()) d[nb::int_(id)] = uop_list(list);
                     return attr_dict(d);
                   })
      .def(
          "add_constant_reg",
          [](Base& c, nb::handle value) { return c.add_constant_reg(number_from(value, "value")); },
          "value"_a.none());
}

template <class Cls>
void bind_method_members(Cls& cls) {
  cls.def_prop_ro("parsed_ir", [](nb::handle self) { return parsed_ir_view(self); })
      .def_prop_ro("return_names",
                   [](WithMethods& c) {
                     nb::dict d;
                     for (const auto& [id, name] : c.return_names().items())
                       d[nb::int_(id)] = nb::str(name.c_str(), name.size());
                     return attr_dict(d);
                   })
      .def_prop_ro("func_args",
                   [](WithMethods& c) {
                     // The arguments are a sequence in C++ and are keyed by position here: [a, b]
                     // reads as {0: a, 1: b}.
                     nb::dict d;
                     const auto& args = c.func_args();
                     for (size_t k = 0; k < args.size(); ++k) d[nb::int_(k)] = nb::cast(args[k]);
                     return attr_dict(d);
                   })
      .def_prop_ro("ir_stmts",
                   [](WithMethods& c) {
                     nb::list out;
                     for (const IRStatementPtr& s : c.ir_stmts()) out.append(nb::cast(s));
                     return out;
                   })
      .def("get_result_reg", &WithMethods::get_result_reg, "stmt_id"_a.noconvert())
      .def(
          "update_result_reg",
          [](WithMethods& c, int64_t stmt_id, nb::handle reg) {
            // The binding lets None through so that this call refuses it, with a message that
            // names the argument and the expected kind.
            c.update_result_reg(stmt_id, fpga_register_from(reg, "reg", false));
          },
          "stmt_id"_a.noconvert(), "reg"_a.none());
}

// Construction by field name, as the record takes its fields.
template <class T>
void construct(nb::pointer_and_handle<T> v, nb::handle func, nb::handle update_method, nb::handle uop_builder,
               int64_t result_bits, bool is_i_func, const std::string& i_reg_name, nb::handle used_arg_names,
               nb::handle V_thresh, nb::handle V_reset) {
  // Every argument is converted before the object is built. v.p is still raw storage up to the
  // placement new, so an exception during conversion leaves no compiler to destroy.
  FuncDict lowered = lowered_funcs(func);
  TextMap methods = text_map_from(update_method, "update_method");
  TextMap predefined = text_map_from(used_arg_names, "used_arg_names");
  std::shared_ptr<fpga::UOPFactory> builder;
  if (!uop_builder.is_none()) {
    if (!nb::isinstance<fpga::UOPFactory>(uop_builder))
      refuse_kind(uop_builder, "uop_builder", "a UOPFactory");
    builder = nb::cast<std::shared_ptr<fpga::UOPFactory>>(uop_builder);
  }
  // None is allowed for both and becomes a null pointer, which the properties later show as None
  // again.
  RegPtr thresh = fpga_register_from(V_thresh, "V_thresh"), reset = fpga_register_from(V_reset, "V_reset");
  // Builds exactly T in place. The converted maps and the builder are moved in, so the locals must
  // not be read after this line.
  new (v.p) T(std::move(lowered), result_bits, std::move(methods), std::move(builder));
  // These fields are not constructor arguments, so the constructor runs without them, and nothing
  // it does can depend on their values.
  v.p->is_i_func = is_i_func;
  v.p->i_reg_name = i_reg_name;
  v.p->used_arg_names = std::move(predefined);
  v.p->V_thresh = thresh;
  v.p->V_reset = reset;
  // Keeps the caller's original mapping, not the lowered functions, on the Python object v.h.
  // parsed_ir_view reads it back from there.
  nb::setattr(v.h, "func", func);
}

template <class Cls, class T>
void bind_init(Cls& cls) {
  // Each class needs its own __init__, because construct<T> builds a T in place; one inherited
  // from the base would build only a UOPCompilerBase inside the storage of a larger type.
  cls.def("__init__", &construct<T>, "func"_a, "update_method"_a.none() = nb::none(),
          "uop_builder"_a.none() = nb::none(), "result_bits"_a = 3, "is_i_func"_a = false, "i_reg_name"_a = "",
          "used_arg_names"_a.none() = nb::none(), "V_thresh"_a.none() = nb::none(),
          "V_reset"_a.none() = nb::none());
}

}  // namespace

VEXAKIT_BINDING(fpga_frontend, 840) {
  nb::class_<IRStatement> stmt(m, "IRStatement", "One IR statement with its operands bound to registers.");
  stmt.def(
          "__init__",
          [](IRStatement* self, int64_t reg_index, std::string cmd, nb::handle operands) {
            // The operands are gathered first, so a None or foreign item is refused before the
            // statement exists.
            std::vector<RegPtr> ops;
            for (nb::handle h : operands) ops.push_back(fpga_register_from(h, "an operand", false));
            new (self) IRStatement{reg_index, std::move(cmd), std::move(ops)};
          },
          "reg_index"_a.noconvert(), "cmd"_a, "operands"_a)
      .def_rw("reg_index", &IRStatement::reg_index)
      .def_rw("cmd", &IRStatement::cmd)
      .def_prop_rw("operands", [](const IRStatement& s) { return reg_list(s.operands); },
                   [](IRStatement& s, nb::handle ops) {
                     // The new vector is filled completely before it replaces the old one, so a
                     // refused item leaves the statement with its previous operands.
                     std::vector<RegPtr> out;
                     for (nb::handle h : ops) out.push_back(fpga_register_from(h, "an operand", false));
                     s.operands = std::move(out);
                   })
      .def("__eq__", [](const IRStatement& a, nb::handle b) {
        // The type test guards the cast, so comparing with an object of another kind gives False
        // and does not throw.
        return nb::isinstance<IRStatement>(b) && a == nb::cast<const IRStatement&>(b);
      }, "other"_a.none())
      .def("__repr__", [](nb::handle self) {
        // Operands are read back through the Python property, so each register is shown with its
        // own repr.
        const auto& s = nb::cast<const IRStatement&>(self);
        return "IRStatement(reg_index=" + std::to_string(s.reg_index) + ", cmd=" + py_quote(s.cmd) +
               ", operands=" + py_repr_of(self.attr("operands")) + ")";
      });
  // The fields that equality looks at can be reassigned, so a hash taken earlier could stop
  // matching; statements therefore cannot be set members or dict keys.
  stmt.attr("__hash__") = nb::none();
  set_public_module(stmt, kFrontendModule);

  // The mapping forms go through func_dict_from, while _load_one takes a single function that is
  // already lowered. The latter two pass kFpgaMerge explicitly, so they must keep using the same
  // merge setting as each other.
  m.def("_load", [](nb::handle entries) { return fpga::load_parsed_ir(func_dict_from(entries)); });
  m.def("_load_one", [](const LoweredFunc& f) { return StableHLOProgram::load_one_func(f, fpga::kFpgaMerge); });
  m.def("_func_load", [](nb::handle entries) { return Func::load(func_dict_from(entries), fpga::kFpgaMerge); });
}

VEXAKIT_BINDING(fpga_translator_core, 850) {
  // dynamic_attr is required, not a convenience: construct stores func on the instance, and
  // without an instance dictionary that step would fail.
  nb::class_<Base> cls(m, "UOPCompilerBase", nb::dynamic_attr(),
                       "The record of one FPGA compilation: functions, register bank, preloaded "
                       "constants and per-statement tables.");
  bind_init<decltype(cls), Base>(cls);
  bind_base_members(cls);
  set_public_module(cls, kCoreModule);
}

VEXAKIT_BINDING(fpga_translator_ops, 860) {
  // Naming Base as the parent brings in the members bound for it, so only __init__ and the program
  // views are added here. Base has to be registered with nanobind first.
  nb::class_<WithMethods, Base> cls(m, "UOPCompilerBaseWithMethods", nb::dynamic_attr(),
                                    "The FPGA compiler record with its program views.");
  bind_init<decltype(cls), WithMethods>(cls);
  bind_method_members(cls);
  set_public_module(cls, kOpsModule);
}

// ---- the compiler ----------------------------------------------------------------------

namespace {

constexpr const char* kTranslatorModule = "vexakit.SNNCompiler.snn_compiler_FPGA.flow.proto_translator";

// Registers can serve as dictionary keys because they hash by identity, so the map stays usable
// even if a register in it is renamed or renumbered later.
nb::object merge_map_to_python(const fpga::MergeMap& map) {
  nb::dict d;
  for (const auto& [virt, real] : map) d[nb::cast(virt)] = nb::cast(real);
  return d;
}

nb::object user_set(const UserSet& users) {
  nb::set out;
  for (int64_t u : users) out.add(nb::int_(u));
  return out;
}

// The final list is one Python list for the life of the object.
nb::object final_list(nb::handle self) {
  // Returning the cached object means that an edit the caller makes to the list is still there on
  // the next call. The edit stays on the Python side, as the list was copied from the C++ vector.
  nb::object cached = nb::getattr(self, "_final_uop_view", nb::none());
  if (!cached.is_none()) return cached;
  auto& c = nb::cast<Compiler&>(self);
  nb::object view = uop_list(c.get_uop_result());
  nb::setattr(self, "_final_uop_view", view);
  return view;
}

fpga::ModelConstants model_constants_from(nb::handle h) {
  // Checked before the None test below, so a value that is neither a mapping nor None is refused,
  // and None simply gives no constants.
  need_mapping_or_none(h, "preload_constants");
  fpga::ModelConstants out;
  if (h.is_none()) return out;
  // The output follows this fixed order and not the caller's: {"tau_ref": 5, "V_reset": 0} gives
  // V_reset first, then tau_ref. Other keys are ignored without an error.
  for (const char* key : {"V_reset", "tau_ref", "V_th", "V_rest"}) {
    nb::str k(key);
    // Presence is tested before reading, since indexing a plain dict with a missing key raises; a
    // constant that is not given is just left out.
    if (PySequence_Contains(h.ptr(), k.ptr()) != 1) continue;
    out.emplace_back(key, number_from(h[k], key));
  }
  return out;
}

}  // namespace

VEXAKIT_BINDING(fpga_translator, 870) {
  nb::class_<Compiler, WithMethods> cls(m, "UOPCompiler", nb::dynamic_attr(),
                                        "The FPGA neuron-equation compiler of one group of update functions.");
  bind_init<decltype(cls), Compiler>(cls);
  cls.def("get_stmt_id_by_reg",
          [](Compiler& c, nb::handle reg) { return c.get_stmt_id_by_reg(fpga_register_from(reg, "reg", false)); },
          "reg"_a.none())
      .def(
          "get_used_by_others",
          [](const Compiler& c, int64_t stmt_id, nb::handle reg) {
            // The result is a copy, so adding an id to the returned set records no new user in the
            // compiler.
            return user_set(c.get_used_by_others(stmt_id, fpga_register_from(reg, "reg", false)));
          },
          "stmt_id"_a.noconvert(), "reg"_a.none())
      .def(
          "get_negated",
          [](Compiler& c, int64_t stmt_id, nb::handle opr) {
            return c.get_negated(stmt_id, fpga_register_from(opr, "opr", false));
          },
          "stmt_id"_a.noconvert(), "opr"_a.none())
      .def("cmd_constant", &Compiler::cmd_constant, "stmt_id"_a.noconvert())
      .def("cmd_convert", &Compiler::cmd_convert, "stmt_id"_a.noconvert())
      .def("cmd_add", &Compiler::cmd_add, "stmt_id"_a.noconvert())
      .def("cmd_multiply", &Compiler::cmd_multiply, "stmt_id"_a.noconvert())
      .def("cmd_power", &Compiler::cmd_power, "stmt_id"_a.noconvert())
      .def("cmd_negate", &Compiler::cmd_negate, "stmt_id"_a.noconvert())
      .def("cmd_divide", &Compiler::cmd_divide, "stmt_id"_a.noconvert())
      .def("cmd_subtract", [](Compiler& c, int64_t stmt_id) { c.cmd_subtract(stmt_id); }, "stmt_id"_a.noconvert())
      .def("compile", &Compiler::compile)
      .def("try_use_result_reg", &Compiler::try_use_result_reg)
      .def("merge_regs", [](Compiler& c) { return merge_map_to_python(c.merge_regs()); })
      .def("optimize", [](Compiler& c) { return merge_map_to_python(c.optimize()); })
      .def("get_uop_result", [](nb::handle self) { return final_list(self); })
      .def_prop_ro("_final_uop_result", [](nb::handle self) -> nb::object {
        // Tests the C++ field first, so reading the property before there is a result gives None
        // and leaves no cached list behind for final_list to return later.
        if (!nb::cast<Compiler&>(self)._final_uop_result) return nb::none();
        return final_list(self);
      })
      .def_static(
          "_compile_all",
          [](nb::handle func, nb::handle constants, nb::handle predefined, nb::handle i_func,
             nb::handle update_method, nb::handle result_bits) {
            // All arguments are converted before compile_all is called, so a bad one is reported
            // before any compilation begins.
            FuncDict v_funcs = lowered_funcs(func);
            fpga::ModelConstants consts = model_constants_from(constants);
            TextMap pre = text_map_from(predefined, "predefined_regs");
            TextMap methods = text_map_from(update_method, "update_method");
            std::optional<FuncDict> i_funcs;
            // None stays an empty optional, which lets compile_all tell "no such functions" from
            // an empty mapping.
            if (!i_func.is_none()) i_funcs = lowered_funcs(i_func);
            std::optional<int64_t> bits;
            // Left out, the width is passed as unset; the default of 3 in the constructor binding
            // does not apply on this path.
            if (!result_bits.is_none()) bits = strict_int(result_bits, "result_bits");
            fpga::CompileAllResult r = Compiler::compile_all(std::move(v_funcs), consts, pre, std::move(i_funcs),
                                                              methods, bits);
            // The first compiler may be null, in which case the caller gets None in its place in
            // the tuple.
            nb::object i_obj = r.i_compiler ? nb::cast(r.i_compiler) : nb::none();
            nb::object v_obj = nb::cast(r.v_compiler);
            // These objects are created in C++ and never pass through construct, so func has to be
            // attached here. Without it parsed_ir_view would hand None to ParsedIR.
            nb::setattr(v_obj, "func", func);
            if (!i_obj.is_none()) nb::setattr(i_obj, "func", i_func);
            // The third item is a list of its own made from r.statements, separate from the list
            // that get_uop_result caches on either compiler.
            return nb::make_tuple(i_obj, v_obj, uop_list(r.statements));
          },
          "func"_a.none(), "preload_constants"_a.none(), "predefined_regs"_a.none(), "i_func"_a.none(),
          "update_method"_a.none(), "result_bits"_a.none());
  set_public_module(cls, kTranslatorModule);
}
