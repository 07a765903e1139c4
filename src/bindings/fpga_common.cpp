// FPGA common package: Register, Operator, and the register bank (proto_regbank).
#include <nanobind/stl/bind_vector.h>
#include <nanobind/stl/optional.h>

#include "bindings/fpga_bind_util.hpp"
#include "bindings/register_bind.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/common/proto_regbank.hpp"

using namespace vexakit;
using namespace vexakit::bindings;
using namespace nb::literals;
using fpga::RegisterCollection;
using fpga::RegisterCollectionBase;
using fpga::RegisterList;
using fpga::RegPtr;

namespace {

// The stored kind follows the Python type: None gives the empty state, a float a double, an int an
// int64_t, so 1 and 1.0 stay distinct. A bool is a subclass of int, passes the int check and is
// stored as 0 or 1.
RegValue value_from(nb::handle v) {
  if (v.is_none()) return std::monostate{};
  // PyFloat_Check admits subclasses, so a numpy.float64 is taken here, while a numpy.float32 or
  // numpy.int64 matches neither check and is refused.
  if (PyFloat_Check(v.ptr())) return PyFloat_AsDouble(v.ptr());
  if (PyLong_Check(v.ptr())) {
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // For 2**63 the call sets overflow to 1 and returns -1, so the flag has to be tested before
    // the result is used.
    if (overflow) refuse_int_range(v, "value", INT64_MIN, INT64_MAX);
    return int64_t{i};
  }
  refuse_kind(v, "value", "an int, a float or None");
}

// Identity is what callers rely on: a register is found again after its name and
// number change.
bool same_register(nb::handle self, nb::handle other) {
  // The type test has to come first, because the casts below would throw for a foreign object.
  // Comparing a register with None or a string therefore gives False, not an error.
  return nb::isinstance<fpga::Register>(other) &&
         &nb::cast<fpga::Register&>(self) == &nb::cast<fpga::Register&>(other);
}

// The texts of a lookup argument: "text = {text} 不是 str 或者 list." for anything else.
[[noreturn]] void refuse_text(nb::handle text) {
  // A str is quoted and anything else is shown through str(), so the number 5 and the text '5' can
  // be told apart in the message.
  const std::string shown =
      nb::isinstance<nb::str>(text) ? py_quote(nb::cast<std::string>(text)) : nb::cast<std::string>(nb::str(text));
  throw ValueError("text = " + shown + " 不是 str 或者 list.");
}

// The match is exact and case-sensitive. An unknown str is quoted in the error, while a value of
// another type, such as None, is shown bare.
fpga::TextType text_type_from(nb::handle type) {
  if (nb::isinstance<nb::str>(type)) {
    const auto t = nb::cast<std::string>(type);
    if (t == "name") return fpga::TextType::kName;
    if (t == "alias") return fpga::TextType::kAlias;
    throw NotImplementedError("不支持 text_type = " + py_quote(t));
  }
  throw NotImplementedError("不支持 text_type = " + nb::cast<std::string>(nb::str(type)));
}

// The shape of the answer follows the shape of the argument: a str makes one lookup, a list makes
// one lookup of several texts. A tuple is refused, because only a real list or a subclass of it
// passes PyList_Check.
nb::object lookup_text(const RegisterCollectionBase& bank, nb::handle text, nb::handle type) {
  if (nb::isinstance<nb::str>(text))
    return nb::cast(bank.get_reg(nb::cast<std::string>(text), text_type_from(type)));
  if (!PyList_Check(text.ptr())) refuse_text(text);
  std::vector<std::string> texts;
  for (nb::handle item : text) {
    // The refusal shows the offending item and not the whole list: ["a", 3] reports text = 3.
    if (!nb::isinstance<nb::str>(item)) refuse_text(item);
    texts.push_back(nb::cast<std::string>(item));
  }
  // Returns before the type is looked at, so an empty list gives an empty list even with a
  // text_type that would otherwise be refused.
  if (texts.empty()) return nb::list();
  return nb::cast(bank.get_reg(texts, text_type_from(type)));
}

// Returns a list of its own holding the caller's registers, so later changes to the caller's list
// do not reach the bank. Order and duplicates are kept, and a None item is refused.
RegisterList register_list_from(nb::handle items, const char* what) {
  if (nb::isinstance<RegisterList>(items)) return nb::cast<const RegisterList&>(items);
  // A str has __iter__ too, so it needs its own test; otherwise the message would complain about
  // its first character and an empty str would pass as an empty list.
  if (nb::isinstance<nb::str>(items) || !nb::hasattr(items, "__iter__"))
    refuse_kind(items, what, "a list of Registers");
  RegisterList out;
  for (nb::handle item : items) out.push_back(fpga_register_from(item, what, false));
  return out;
}

// Constructor keywords: result_bits and the named registers. The bank's own lists and
// mapping are accepted as the record allows but rebuilt by reset, as construction ends.
template <class Bank>
void init_bank(Bank* self, nb::kwargs kwargs) {
  // Stands when the keyword is left out. Note that strict_int below refuses a bool, so
  // result_bits=True is an error and not 1.
  int64_t result_bits = 3;
  RegisterCollectionBase::Given given;
  for (auto [key, value] : kwargs) {
    const auto name = nb::cast<std::string>(key);
    if (name == "result_bits") {
      result_bits = strict_int(value, "result_bits");
    } else if (fpga::bank_number(name)) {
      // None comes back as a null pointer and is left out of the map, which makes passing None for
      // a register the same as not passing it.
      if (auto reg = fpga_register_from(value, name.c_str())) given[name] = reg;
    } else if (name != "all_registers" && name != "valid_result_regs" &&
               name != "valid_func_arg_regs") {
      // The three list names fall through the test above with their values unread, so even a value
      // of the wrong kind is accepted for them.
      throw TypeError("__init__() got an unexpected keyword argument " + py_quote(name));
    }
  }
  // nanobind hands over raw storage in self, so the object is built last: a refusal above leaves
  // nothing half constructed.
  new (self) Bank(result_bits, given);
}

// `all_registers`: a live, read-only view of the bank's entries. As an attribute
// dictionary, an absent key reads as a new empty AttrDict that is not stored.
struct BankRegisters {
  // Not owned. The all_registers property ties the life of the bank to the view with keep_alive,
  // and any other place that creates a view must do the same.
  const RegisterCollectionBase* bank;
  const RegisterCollectionBase::Map& map() const { return bank->all_registers(); }
};

// The entry key a Python key names, if it can name one.
std::optional<int64_t> entry_key(nb::handle key) {
  // A bool, str or float names no entry, so view[True] does not read entry 1, although a plain
  // dict would treat the two keys as equal.
  if (!is_strict_int(key)) return std::nullopt;
  int overflow = 0;
  const long long k = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
  // An int beyond 64 bits cannot be a key of the map, so it counts as absent here and is not an
  // error.
  if (overflow) return std::nullopt;
  return k;
}

// Never raises KeyError for a missing key, so a caller who must know whether an entry exists has
// to ask with "in" or use get. Writing into the returned AttrDict does not change the bank.
nb::object registers_item(const BankRegisters& view, nb::handle key) {
  if (auto k = entry_key(key)) {
    auto it = view.map().find(*k);
    if (it != view.map().end()) return nb::cast(it->second);
  }
  return attr_dict(nb::dict());
}

bool registers_contain(const BankRegisters& view, nb::handle key) {
  auto k = entry_key(key);
  return k && view.map().count(*k) > 0;
}

// Builds a new dict on every call, sharing the registers but not the mapping. The iteration
// methods and repr go through it, so a loop already started keeps its own snapshot if the bank
// changes meanwhile.
nb::dict registers_dict(const BankRegisters& view) {
  nb::dict out;
  for (const auto& [n, reg] : view.map()) out[nb::int_(n)] = nb::cast(reg);
  return out;
}

}  // namespace

VEXAKIT_BINDING(fpga_register, 800) {
  // Operator: an enum.Enum whose values are the codes of the op field.
  nb::list members;
  // Enum's functional form takes (name, value) pairs. If two rows had the same code, Enum would
  // make the later name an alias of the earlier member, and to_cpp would then return the lower
  // position.
  for (const auto& op : fpga::kOperators)
    members.append(nb::make_tuple(nb::str(op.name.data(), op.name.size()), nb::int_(op.code)));
  // Enum cannot reliably work out the defining module when called from C++, so module and qualname
  // are given; pickling finds the class through them.
  nb::object cls = nb::module_::import_("enum").attr("Enum")("Operator", members,
                                                              "module"_a = kFpgaOperatorModule,
                                                              "qualname"_a = "Operator");
  FpgaOperatorEnum::cls = cls.inc_ref().ptr();  // kept for the life of the interpreter
  // The type caster uses the enumerator's number as the index into this array, so the order of
  // kOperators and that of fpga::Operator must agree. Each slot owns a reference, taken by
  // inc_ref.
  for (size_t i = 0; i < fpga::kOperators.size(); ++i) {
    const auto& name = fpga::kOperators[i].name;
    FpgaOperatorEnum::members[i] = nb::getattr(cls, nb::str(name.data(), name.size())).inc_ref().ptr();
  }
  m.attr("Operator") = cls;

  // nanobind needs RegisterBase to be registered before a class can name it as its base.
  nb::class_<fpga::Register, RegisterBase> reg(m, "Register");
  reg.def(
         "__init__",
         [](fpga::Register* self, nb::handle index, nb::handle name) {
           std::optional<std::string> text;
           if (!name.is_none()) {
             if (!nb::isinstance<nb::str>(name)) refuse_kind(name, "_name", "a str or None");
             text = nb::cast<std::string>(name);
           }
           new (self) fpga::Register(strict_int(index, "index"), std::move(text));
         },
         "index"_a = 0, "_name"_a = nb::none())
      .def_prop_rw(
          "value", [](const fpga::Register& r) { return reg_value_to_python(r.value); },
          [](fpga::Register& r, nb::handle v) { r.value = value_from(v); },
          nb::for_setter(nb::arg("value").none()))
      .def(
          "update",
          [](nb::handle self, nb::kwargs fields) {
            // Every field but the value, which may be unset here, as the shared record has it.
            nb::object shared_update = nb::type<RegisterBase>().attr("update");
            // Fields are applied one by one in keyword order, so when one is refused, those before
            // it are already set.
            for (auto [key, value] : fields) {
              if (nb::cast<std::string>(key) == "value") {
                nb::cast<fpga::Register&>(self).value = value_from(value);
              } else {
                // A dict with a single entry lets the shared update be called with keyword
                // expansion while "value" stays out of it.
                nb::dict one;
                one[key] = value;
                shared_update(self, **one);
              }
            }
            return nb::borrow(self);
          })
      .def(
          "replace_by",
          [](nb::handle self, const RegisterBase& other) {
            nb::cast<fpga::Register&>(self).replace_by(other);
            return nb::borrow(self);
          },
          "reg"_a)
      .def("__eq__", &same_register, "other"_a.none())
      .def("__ne__", [](nb::handle self, nb::handle other) { return !same_register(self, other); },
           "other"_a.none())
      .def("__hash__",
           [](const fpga::Register& r) {
             // Hashes the address, in step with the identity test in __eq__, so a register used as
             // a dict key or set member is still found after it is renamed. The shift drops low
             // bits that alignment tends to leave zero: 0x7f10 gives 0x7f1.
             return static_cast<Py_ssize_t>(reinterpret_cast<uintptr_t>(&r) >> 4);
           })
      .def("__bool__", [](const fpga::Register&) { return true; });
  set_public_module(reg, kFpgaRegisterModule);
}

VEXAKIT_BINDING(fpga_regbank, 810) {
  auto list = nb::bind_vector<RegisterList>(m, "RegisterList");
  set_public_module(list, kFpgaRegbankModule);

  nb::class_<BankRegisters> view(m, "BankRegisters");
  view.def("__len__", [](const BankRegisters& v) { return v.map().size(); })
      .def("__getitem__", &registers_item, "key"_a.none())
      .def("__getattr__",
           [](const BankRegisters& v, const std::string& name) -> nb::object {
             // Python and its libraries probe objects for names such as __deepcopy__. Without this
             // error the probe would receive an empty AttrDict and take the hook for present.
             if (name.size() > 4 && name.rfind("__", 0) == 0 && name.substr(name.size() - 2) == "__")
               throw AttributeError("'BankRegisters' object has no attribute '" + name + "'");
             // The name is passed on as a str, which entry_key never accepts, so attribute access
             // yields the empty AttrDict and never a register.
             return registers_item(v, nb::str(name.c_str()));
           })
      .def("__contains__", &registers_contain, "key"_a.none())
      .def("__iter__", [](const BankRegisters& v) { return nb::iter(registers_dict(v)); })
      .def("keys", [](const BankRegisters& v) { return registers_dict(v).keys(); })
      .def("values", [](const BankRegisters& v) { return registers_dict(v).values(); })
      .def("items", [](const BankRegisters& v) { return registers_dict(v).items(); })
      .def(
          "get",
          [](const BankRegisters& v, nb::handle key, nb::handle fallback) -> nb::object {
            // The membership test is needed because registers_item answers for missing keys as
            // well, and the fallback would never be used.
            if (registers_contain(v, key)) return registers_item(v, key);
            return nb::borrow(fallback);
          },
          "key"_a.none(), "default"_a.none() = nb::none())
      .def("__eq__",
           [](const BankRegisters& v, nb::handle other) -> nb::object {
             // Two views are equal when they look at the same bank, even if another bank has equal
             // contents. Against a dict the contents are compared, with registers matched by
             // identity.
             if (nb::isinstance<BankRegisters>(other))
               return nb::bool_(nb::cast<const BankRegisters&>(other).bank == v.bank);
             if (PyDict_Check(other.ptr())) return nb::bool_(registers_dict(v).equal(other));
             return nb::borrow(Py_NotImplemented);
           },
           "other"_a.none())
      .def("__repr__", [](const BankRegisters& v) { return py_repr_of(registers_dict(v)); });
  view.attr("__hash__") = nb::none();
  // Registration makes isinstance(view, Mapping) true but supplies no methods, which is why keys,
  // values, items and get are written out above.
  nb::module_::import_("collections.abc").attr("Mapping").attr("register")(view);
  set_public_module(view, kFpgaRegbankModule);

  nb::class_<RegisterCollectionBase> base(m, "RegisterCollectionBase");
  base.def("__init__", &init_bank<RegisterCollectionBase>);
  // Each getter captures its own n by value, so it still reads its position after the loop ends.
  // The order of kBankNames must match the numbering that field() uses.
  for (size_t n = 0; n < fpga::kBankNames.size(); ++n)
    base.def_prop_ro(fpga::kBankNames[n].data(),
                     [n](const RegisterCollectionBase& b) { return b.field(static_cast<int>(n)); });
  base.def_prop_ro(
          "all_registers", [](const RegisterCollectionBase& b) { return BankRegisters{&b}; },
          nb::keep_alive<0, 1>())
      .def_prop_rw(
          "result_bits", [](const RegisterCollectionBase& b) { return b.result_bits; },
          [](RegisterCollectionBase& b, nb::handle v) { b.result_bits = strict_int(v, "result_bits"); })
      .def_prop_rw(
          "valid_result_regs",
          [](RegisterCollectionBase& b) -> RegisterList& { return b.valid_result_regs; },
          [](RegisterCollectionBase& b, nb::handle v) {
            // The getter returns the bank's own list by reference, so appending to
            // bank.valid_result_regs changes the bank, while assigning a list copies it in.
            b.valid_result_regs = register_list_from(v, "valid_result_regs");
          },
          nb::for_getter(nb::rv_policy::reference_internal))
      .def_prop_rw(
          "valid_func_arg_regs",
          [](RegisterCollectionBase& b) -> RegisterList& { return b.valid_func_arg_regs; },
          [](RegisterCollectionBase& b, nb::handle v) {
            b.valid_func_arg_regs = register_list_from(v, "valid_func_arg_regs");
          },
          nb::for_getter(nb::rv_policy::reference_internal))
      .def_prop_ro("default_valid_result_regs",
                   [](const RegisterCollectionBase& b) { return register_list(b.default_valid_result_regs()); })
      .def_prop_ro("default_valid_func_arg_regs",
                   [](const RegisterCollectionBase& b) { return register_list(b.default_valid_func_arg_regs()); })
      .def("reset", &RegisterCollectionBase::reset)
      .def(
          "get_reg_by_name",
          [](const RegisterCollectionBase& b, nb::handle name) { return lookup_text(b, name, nb::str("name")); },
          "name"_a.none())
      .def(
          "get_reg_by_alias",
          [](const RegisterCollectionBase& b, nb::handle alias) {
            return lookup_text(b, alias, nb::str("alias"));
          },
          "alias"_a.none())
      .def("_get_reg", &lookup_text, "text"_a.none(), "text_type"_a.none() = "name")
      .def("__repr__", [](const RegisterCollectionBase& b) {
        return "RegisterCollection(result_bits=" + std::to_string(b.result_bits) +
               ", registers=" + std::to_string(b.all_registers().size()) + ")";
      });
  set_public_module(base, kFpgaRegbankModule);

  nb::class_<RegisterCollection, RegisterCollectionBase> coll(m, "RegisterCollection");
  coll.def("__init__", &init_bank<RegisterCollection>)
      .def(
          "use_reg",
          [](RegisterCollection& c, nb::handle reg, nb::handle used_by) {
            std::optional<int64_t> user;
            if (!used_by.is_none()) {
              // Tested here to give this argument its own TypeError; after it, strict_int can only
              // refuse a value outside 64 bits.
              if (!is_strict_int(used_by))
                throw TypeError("argument \"used_by\" (" + nb::cast<std::string>(nb::type_name(used_by.type())) +
                                ") is not an instance of int");
              user = strict_int(used_by, "used_by");
            }
            return c.use_reg(fpga_register_from(reg, "reg", false), user);
          },
          "reg"_a.none(), "used_by"_a.none() = nb::none())
      .def(
          "release_reg",
          [](RegisterCollection& c, nb::handle reg) {
            return c.release_reg(fpga_register_from(reg, "reg", false));
          },
          "reg"_a.none());
  // V and V_NEG refuse anything but their two registers with the same runtime error.
  auto role_setter = [](void (RegisterCollection::*set)(const RegPtr&)) {
    // The setter is held as a member pointer, so V and V_NEG share one type check. None fails that
    // check too and appears in the message as None.
    return [set](RegisterCollection& c, nb::handle v) {
      if (!nb::isinstance<fpga::Register>(v))
        throw RuntimeError("V 只能是 R5 或者 R6 而不是 " + nb::cast<std::string>(nb::str(v)));
      (c.*set)(nb::cast<RegPtr>(v));
    };
  };
  coll.def_prop_rw("V", [](RegisterCollection& c) { return c.V(); }, role_setter(&RegisterCollection::set_V),
                   nb::for_setter(nb::arg("value").none()))
      .def_prop_rw("V_NEG", [](RegisterCollection& c) { return c.V_NEG(); },
                   role_setter(&RegisterCollection::set_V_NEG), nb::for_setter(nb::arg("value").none()))
      .def_prop_ro("pos_reg", [](RegisterCollection& c) { return c.pos_reg(); })
      .def_prop_ro("neg_reg", [](RegisterCollection& c) { return c.neg_reg(); })
      .def_prop_ro("ZERO_REG", [](RegisterCollection& c) { return c.ZERO_REG(); })
      .def_prop_ro("ONE_REG", [](RegisterCollection& c) { return c.ONE_REG(); })
      .def_prop_ro("NONE_REG", [](RegisterCollection& c) { return c.NONE_REG(); })
      .def_prop_ro("unused_shared_reg", [](RegisterCollection& c) { return c.unused_shared_reg(); })
      .def_prop_ro("used_shared_reg",
                   [](const RegisterCollection& c) {
                     // Set membership uses the identity hash of Register, so two registers with
                     // the same name both appear. The set is new on each read, and changing it
                     // does not mark registers as used or free.
                     nb::set out;
                     for (const auto& r : c.used_shared_reg()) out.add(nb::cast(r));
                     return out;
                   })
      .def_prop_ro("unused_arg_reg", [](RegisterCollection& c) { return c.unused_arg_reg(); })
      .def_prop_ro("unused_dummy_reg", [](RegisterCollection& c) { return c.unused_dummy_reg(); })
      .def_prop_ro("dummy_regs", [](const RegisterCollection& c) { return register_list(c.dummy_regs()); });
  set_public_module(coll, kFpgaRegbankModule);
}
