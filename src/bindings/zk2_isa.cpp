// zk2_isa: the code enumerations (as string-valued Python enums), bitshift, CalField and
// the five instruction words.
#include "bindings/bind_util.hpp"
#include "bindings/common.hpp"
#include "bindings/zk2_enums.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_disasm.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk2;
using namespace vexakit::bindings;
using namespace nb::literals;

namespace {

// kIsaModule is reported by the enums, the instruction words and CalField; kNumericsModule is put
// on IBinary and IEEE754.
constexpr const char* kNumericsModule = "vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_numerics";
constexpr const char* kIsaModule = "vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_isa";

template <class E>
void make_enum(nb::module_& m) {
  using Table = EnumTable<E>;
  // The array takes its length from the enum's own member table, so a member added there reaches
  // Python without a change here.
  std::array<std::pair<std::string_view, std::string_view>, Table::kMembers.size()> entries;
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = {Table::kMembers[i].name, Table::kMembers[i].value};
  Zk2Enum<E>::make(m, Table::kName, kIsaModule, entries, [](E e) { return dec_value(e); },
                   [](E e) { return operand(e); });
}

// bitshift as Python shifts: the exact integer, beyond the kit's 128 bits too (computed
// with Python's own integers there). A left shift whose result would be wider than the
// widest binary text the kit writes is refused with an OverflowError naming that bound,
// so that no argument can ask for gigabytes.
nb::object exact_bitshift(nb::handle num, nb::handle k) {
  // num is checked before k, so it is the one named when both have the wrong kind. bool passes as
  // a subclass of int.
  if (!PyLong_Check(num.ptr())) refuse_int_kind(num, "num");
  if (!PyLong_Check(k.ptr())) refuse_int_kind(k, "k");
  const auto n = int_value(num);
  const auto shift = int_value(k);
  // The native path runs only when both numbers fit the kit's integers. Its OverflowError is not
  // final: it just sends the same arguments on to Python's arithmetic.
  if (n && shift) {
    try {
      return nb::cast(bitshift(*n, *shift));
    } catch (const OverflowError&) {  // wider than 128 bits: exact below
    }
  }
  nb::object zero = nb::int_(0);
  // A negative k means a right shift. The sign is read from the Python object because shift is
  // empty when k itself is past 128 bits.
  const bool right = PyObject_RichCompareBool(k.ptr(), zero.ptr(), Py_LT) == 1;
  if (!right) {
    // Zero stays zero however far it is shifted, so it is answered before the width check, which
    // would otherwise refuse a huge k.
    if (n && *n == 0) return nb::int_(0);
    const size_t num_bits = _PyLong_NumBits(num.ptr());
    // The order of the tests matters: an empty shift must be caught before it is dereferenced, and
    // an oversized one before the addition, so the sum cannot overflow. For num = 5 and k = 200
    // the width is 3 + 200 = 203 bits, and that is what is held against the bound.
    if (!shift || *shift > kMaxBinWidth || static_cast<PyInt>(num_bits) + *shift > kMaxBinWidth)
      throw OverflowError("the result of bitshift(num, k) has more than " + to_string(kMaxBinWidth) + " bits (k = " +
                          int_text(k) + ")");
  }
  // A right shift needs no bound, as its result is never wider than num. With k = -3 it computes
  // num >> 3, and negative numbers round down as in Python. The negated k is a temporary that
  // lives until the end of this full expression, long enough for the call to use its pointer.
  PyObject* result = right ? PyNumber_Rshift(num.ptr(), nb::steal(PyNumber_Negative(k.ptr())).ptr())
                           : PyNumber_Lshift(num.ptr(), k.ptr());
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// --- values of word arguments -----------------------------------------------------------

// Any other value is kept as given; the views refuse it when they read it.
ForeignArg foreign_arg(nb::handle h) {
  // The texts are captured now, so a later refusal can describe the value without calling back
  // into Python. str() and repr() can run user code and raise, which is why this precedes taking
  // the reference below.
  ForeignArg out{nb::cast<std::string>(nb::str(h)), py_repr_of(h), py_type_repr(h),
                 nb::cast<std::string>(nb::type_name(h.type())), nullptr};
  // This extra reference belongs to the shared_ptr. Copies of the argument share it, and the
  // deleter gives it back once, when the last copy goes.
  PyObject* obj = h.inc_ref().ptr();
  out.keep = std::shared_ptr<const void>(obj, [](const void* p) {
    // The last copy may be dropped on a thread that does not hold the GIL, and Py_DECREF requires
    // it.
    nb::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(p)));
  });
  return out;
}

WordArg word_arg_from(nb::handle h) {
  OPType op;
  ALU_OPType alu;
  RS_OPType rs;
  RD_OPType rd;
  // The first match wins: the four enumerations are tried in turn, then registers and IEEE754
  // values, then plain numbers. Whatever is left goes to foreign_arg, so this function accepts any
  // kind of value rather than refusing it.
  if (Zk2Enum<OPType>::to_cpp(h.ptr(), op)) return op;
  if (Zk2Enum<ALU_OPType>::to_cpp(h.ptr(), alu)) return alu;
  if (Zk2Enum<RS_OPType>::to_cpp(h.ptr(), rs)) return rs;
  if (Zk2Enum<RD_OPType>::to_cpp(h.ptr(), rd)) return rd;
  if (nb::isinstance<Registerzk2>(h)) return nb::cast<RegPtr>(h);
  if (nb::isinstance<IEEE754>(h)) return nb::cast<IEEE754Ptr>(h);
  // True is stored as the integer 1, because bool is a subclass of int.
  if (PyLong_Check(h.ptr()))
    if (auto v = int_value(h)) return *v;  // past 128 bits no piece can hold it: kept as given
  if (PyFloat_Check(h.ptr())) return PyFloat_AsDouble(h.ptr());
  return foreign_arg(h);
}

nb::object to_python(const WordArg& v) {
  // The inverse of word_arg_from. A foreign value comes back as the very object that was given, or
  // as its text when no object is kept.
  return std::visit(
      [](const auto& x) -> nb::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) return nb::float_(x);
        else if constexpr (std::is_same_v<T, ForeignArg>)
          return x.keep ? nb::borrow(static_cast<PyObject*>(const_cast<void*>(x.keep.get())))
                        : nb::object(nb::str(x.text.c_str()));
        else return nb::cast(x);
      },
      v);
}

nb::object to_python(const FieldValue& v) {
  return std::visit([](const auto& x) -> nb::object { return nb::cast(x); }, v);
}

template <class W>
void init_word(W* self, nb::args args, nb::kwargs kwargs) {
  // W::args() fixes the order of the positional arguments and the accepted keywords; given holds
  // one slot for each of them.
  const auto params = W::args();
  // An empty handle means "not given". None is a valid handle, so passing it explicitly counts as
  // a value and is stored in the word.
  std::vector<nb::handle> given(params.size());
  if (args.size() > params.size())
    throw TypeError(std::string(W::kClassName) + "() takes at most " + std::to_string(params.size()) +
                    " arguments (" + std::to_string(args.size()) + " given)");
  // The count check above keeps this index inside given.
  for (size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  // Keywords must match the parameter name exactly, including case. The search stops at the first
  // match, and an index equal to the parameter count means there was none.
  for (auto [key, value] : kwargs) {
    const auto name = nb::cast<std::string>(key);
    size_t i = 0;
    while (i < params.size() && params[i].name != name) ++i;
    if (i == params.size())
      throw TypeError(std::string(W::kClassName) + "() got an unexpected keyword argument " +
                      py_quote(name));
    // The slot may already be filled by a positional argument: passing one positional value and
    // also naming the first parameter ends here.
    if (given[i].is_valid())
      throw TypeError(std::string(W::kClassName) + "() got multiple values for argument " +
                      py_quote(name));
    given[i] = value;
  }
  // NCU is checked here, before any argument is converted, while other arguments of the wrong kind
  // are kept and refused later by the views. An omitted NCU is not checked.
  for (size_t i = 0; i < params.size(); ++i)
    if (params[i].name == "NCU" && given[i].is_valid() && !is_strict_int(given[i]))
      refuse_int_kind(given[i], "NCU");
  W word;
  // Arguments that were not given keep the value that W's default constructor set.
  for (size_t i = 0; i < params.size(); ++i)
    if (given[i].is_valid()) word.arg(i) = word_arg_from(given[i]);
  // self is raw memory until this line. Everything that can raise on bad input comes earlier, so a
  // failed call leaves no half-built word to destroy.
  new (self) W(std::move(word));
}

template <class W>
void bind_word(nb::module_& m) {
  nb::class_<W, IBinary> cls(m, W::kClassName.data());
  cls.def("__init__", &init_word<W>);
  // Each argument becomes a read-write property under its lower-case name, so the constructor
  // keyword NCU is read back as ncu. The lambdas capture i by value because they outlive the loop.
  for (size_t i = 0; i < W::args().size(); ++i) {
    std::string member(W::args()[i].name);
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : member) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    cls.def_prop_rw(
        member.c_str(), [i](const W& w) { return to_python(w.arg(i)); },
        [i](W& w, nb::handle v) { w.arg(i) = word_arg_from(v); },
        nb::for_setter(nb::arg("value").none()));
  }
  cls.def_prop_ro("arg_fields",
                  [](const W& w) {
                    // The views build a new dict on each read, so changing the returned dict does
                    // not change the word. Names are passed with their size, since a string view
                    // need not end in a null.
                    nb::dict out;
                    for (const auto& [name, v] : w.arg_fields()) out[nb::str(name.data(), name.size())] = to_python(v);
                    return out;
                  })
      .def_prop_ro("fields",
                   [](const W& w) {
                     nb::dict out;
                     for (const auto& [name, v] : w.fields()) out[nb::str(name.data(), name.size())] = to_python(v);
                     return out;
                   })
      .def_prop_ro("all_bin_fields",
                   [](const W& w) {
                     nb::dict out;
                     for (const auto& [name, bits] : w.all_bin_fields())
                       out[nb::str(name.data(), name.size())] = nb::str(bits.c_str());
                     return out;
                   })
      .def_prop_ro("dec_fields", &W::dec_fields)
      .def_prop_ro("bin_fields",
                   [](W& w) {
                     nb::dict out;
                     for (const auto& p : w.bin_fields())
                       out[nb::str(p.name.data(), p.name.size())] = nb::str(p.bits.c_str());
                     return attr_dict(out);
                   })
      .def_prop_ro("bin_value_for_uop", &W::bin_value_for_uop)
      .def("__str__", &W::str)
      .def("__repr__", &W::repr);
  set_public_module(cls, kIsaModule);
}

// --- the operand field ------------------------------------------------------------------

CalValue cal_value_from(nb::handle h) {
  // Stricter than word_arg_from: there is no enum lookup and no fallback that keeps foreign
  // values, so an unsupported type raises at once. Strings are accepted as they are.
  if (nb::isinstance<Registerzk2>(h)) return nb::cast<RegPtr>(h);
  if (nb::isinstance<IEEE754>(h)) return nb::cast<IEEE754Ptr>(h);
  if (PyLong_Check(h.ptr())) return nb::cast<PyInt>(h);
  if (PyFloat_Check(h.ptr())) return PyFloat_AsDouble(h.ptr());
  if (nb::isinstance<nb::str>(h)) return nb::cast<std::string>(h);
  throw TypeError("field = " + py_repr_of(h) + " (" + py_type_repr(h) +
                  ") 类型不对, 只能是int, float, IEEE754 或者 Registerzk2");
}

nb::object cal_value_to_python(const CalValue& v) {
  return std::visit(
      [](const auto& x) -> nb::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) return nb::float_(x);
        else if constexpr (std::is_same_v<T, std::string>) return nb::str(x.c_str());
        else return nb::cast(x);
      },
      v);
}

std::vector<CalValue> cal_values_from(const CalField& f, nb::handle list) {
  // Only a real list or a subclass passes; a tuple of the right length is refused.
  if (!PyList_Check(list.ptr()))
    refuse_kind(list, "fields", "a list");
  // The expected count comes from the CalField itself, so the same list can fit one op_code and
  // not another.
  const size_t expected = f.value_count();
  const size_t given = nb::len(list);
  if (given != expected)
    throw ValueError("字段长度不对: " + std::to_string(given) + " != " + std::to_string(expected));
  std::vector<CalValue> out;
  // Items are converted into a separate vector, so a bad item raises before the field has been
  // changed.
  for (nb::handle item : list) out.push_back(cal_value_from(item));
  return out;
}

void bind_calfield(nb::module_& m) {
  nb::class_<CalField, IBinary> cls(m, "CalField");
  // The object is assembled in a local and moved into self last, so a bad op_code or field list
  // raises before self is constructed. With fields left as None, the values set by the CalField
  // constructor stay.
  cls.def(
         "__init__",
         [](CalField* self, nb::handle op_code, nb::handle fields) {
           CalField made(enum_arg<OPType>(op_code, "op_code"));  // the layout check comes first
           if (!fields.is_none()) made.set_fields(cal_values_from(made, fields));
           new (self) CalField(std::move(made));
         },
         nb::arg("op_code").none() = OPType::CALCU_REG, nb::arg("fields").none() = nb::none())
      .def_prop_rw(
          "op_code", [](const CalField& f) { return f.op_code; },
          [](CalField& f, nb::handle v) { f.op_code = enum_arg<OPType>(v, "op_code"); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_ro("raw_fields",
                   [](const CalField& f) {
                     nb::list out;
                     // These are the stored values, turned back into Python objects one by one;
                     // the fields property goes through CalField::fields() instead.
                     for (const auto& v : f.raw_fields) out.append(cal_value_to_python(v));
                     return out;
                   })
      .def_prop_ro("field_format",
                   [](const CalField& f) {
                     auto widths = f.field_format();
                     return std::vector<int>(widths.begin(), widths.end());
                   })
      .def_prop_rw(
          "fields",
          [](const CalField& f) {
            nb::list out;
            for (const auto& v : f.fields()) out.append(std::visit([](const auto& x) { return nb::cast(x); }, v));
            return out;
          },
          [](CalField& f, nb::handle values) {
            // Assigning None leaves the current values in place, matching the constructor, where
            // None also means no list was given.
            if (!values.is_none()) f.set_fields(cal_values_from(f, values));
          },
          nb::for_setter(nb::arg("values").none()))
      .def_prop_ro("all_bin_fields", &CalField::all_bin_fields)
      .def_prop_ro("bin_fields", &CalField::bin_fields)
      .def_prop_ro("dec_fields", &CalField::dec_fields)
      .def(
          "update_field",
          [](CalField& f, nb::handle value, nb::handle index) {
            // The index is checked before the value is converted, so a bad index is reported
            // first. The message copies the one Python's own list gives.
            if (!PyLong_Check(index.ptr()))
              throw TypeError("list indices must be integers or slices, not " +
                              nb::cast<std::string>(nb::type_name(index.type())));
            f.update_field(cal_value_from(value), nb::cast<PyInt>(index));
          },
          nb::arg("value").none(), nb::arg("index").none())
      .def_prop_ro("operand", &CalField::operand)
      .def("__str__", &CalField::str)
      .def("__repr__", &CalField::repr);
  set_public_module(cls, kIsaModule);
}

}  // namespace

VEXAKIT_BINDING(zk2_isa, 200) {
  // The numeric classes report their public module too: the kind errors name them.
  set_public_module(nb::type<IBinary>(), kNumericsModule);
  // nb::type looks up a class that is already registered, so IBinary and IEEE754 must be bound
  // before this block runs. The words and CalField also need IBinary registered as their base.
  set_public_module(nb::type<IEEE754>(), kNumericsModule);

  // none() lets None through to exact_bitshift, whose own kind check then names the offending
  // argument.
  m.def("bitshift", &exact_bitshift, nb::arg("num").none(), nb::arg("k").none());
  // For the golden program files of the tests: the text beside each word.
  m.def("disassemble", &disassemble, nb::arg("word"));
  // The enums come before bind_calfield because its default op_code, OPType::CALCU_REG, is
  // converted to a Python object while the constructor is being bound.
  make_enum<OPType>(m);
  make_enum<ALU_OPType>(m);
  make_enum<ALUOUT_OPType>(m);
  make_enum<RS_OPType>(m);
  make_enum<RD_OPType>(m);
  bind_word<UOP_ASSIGN_I>(m);
  bind_word<UOP_ASSIGN_R>(m);
  bind_word<UOP_RW>(m);
  bind_word<UOP_RC>(m);
  bind_word<UOP_IC>(m);
  bind_calfield(m);
}
