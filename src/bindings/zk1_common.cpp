// The zk1 numeric, register and instruction-set model: zk1_numerics (the integer
// enumerations and the operand-field table), zk1_regfile (Registerzk1, RegisterCollection)
// and zk1_isa (OPType, OPCode, OPField).
#include "bindings/common.hpp"
#include "bindings/register_bind.hpp"
#include "bindings/zk1_bind_util.hpp"
#include "bindings/zk1_enums.hpp"

using namespace vexakit;
using namespace vexakit::zk1;
using namespace vexakit::bindings;
using namespace nb::literals;

namespace {

// Turns the C++ tables of the zk1 model into Python enums and read-only mappings, then binds the
// register and OPField classes beside them. The enum classes and their members go into static
// holders, which the conversions between Python members and C++ values read. Operand values enter
// an OPField through values_or_none or field_value_from and leave through field_value_to_python or
// decoded_list. An enum therefore has to be made before a value of it is converted, and the order
// of the calls in the binding blocks keeps to that.
void make_int_enum(nb::module_& m, IntEnumKind kind) {
  nb::list members;
  for (const auto& mem : enum_members(kind))
    members.append(nb::make_tuple(nb::str(mem.name.data(), mem.name.size()), nb::int_(mem.value)));
  const auto name_view = enum_name(kind);
  const nb::str name(name_view.data(), name_view.size());
  nb::object base = nb::module_::import_("vexakit.named_intenum").attr("NamedIntEnum");
  // An enum made by a call cannot tell reliably where it belongs; module and qualname are given so
  // that pickle can find the class by name.
  nb::object cls = base(name, members, "module"_a = kZk1NumericsModule, "qualname"_a = name);
  const auto k = static_cast<size_t>(kind);
  Zk1IntEnums::cls[k] = cls.inc_ref().ptr();  // kept for the life of the interpreter
  // The members are appended in table order, so position i here is entry i of the table. A second
  // call for the same kind would append them again: make one call per kind.
  for (const auto& mem : enum_members(kind))
    Zk1IntEnums::members[k].push_back(nb::getattr(cls, nb::str(mem.name.data(), mem.name.size())).inc_ref().ptr());
  m.attr(name) = cls;
}

template <class E>
void make_code_enum(nb::module_& m) {
  using Table = CodeTable<E>;
  std::array<std::pair<std::string_view, std::string_view>, Table::kMembers.size()> entries;
  // The name serves as the member's value too, so the Python member equals its own name as a
  // string. The numbers are read through dec_value and operand.
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = {Table::kMembers[i].name, Table::kMembers[i].name};
  Zk1CodeEnum<E>::make(m, Table::kName, kZk1IsaModule, entries, [](E e) { return dec_value(e); },
                       [](E e) { return operand(e); });
}

nb::list decoded_list(const std::vector<DecodedValue>& values) {
  nb::list out;
  for (const auto& v : values) {
    // Only two alternatives are expected: whatever is not an integer must be an IEEE754Ptr, or
    // std::get throws.
    if (auto* i = std::get_if<PyInt>(&v)) out.append(nb::cast(*i));
    else out.append(nb::cast(std::get<IEEE754Ptr>(v)));
  }
  return out;
}

// None gives nullopt and a list gives its converted values, so [] gives an empty vector, which is
// not the same as None. Callers rely on the difference.
std::optional<std::vector<FieldValue>> values_or_none(nb::handle fields) {
  if (fields.is_none()) return std::nullopt;
  // A real list is asked for; a tuple or another iterable goes to refuse_kind.
  if (!PyList_Check(fields.ptr()))
    refuse_kind(fields, "fields", "a list or None");
  return field_values_from(fields);
}

}  // namespace

VEXAKIT_BINDING(zk1_numerics, 800) {
  make_int_enum(m, IntEnumKind::CTRL_LEVEL);
  make_int_enum(m, IntEnumKind::CTRL_PULSE);
  make_int_enum(m, IntEnumKind::REG_INDEX);

  nb::dict formats, empties;
  for (const auto& row : UOPzk1_FIELD_TABLE) {
    nb::list widths, empty;
    for (int w : row.format) widths.append(w);
    // Placed after the make_int_enum calls, since an empty value may be an enumeration member,
    // which needs its class to convert.
    for (EmptyOperand e : row.empty) empty.append(field_value_to_python(empty_operand_value(e)));
    const nb::str key(row.op_code.data(), row.op_code.size());
    formats[key] = widths;
    empties[key] = empty;
  }
  // MappingProxyType gives a read-only view of the dict: a script can look up a row by its op code
  // but cannot add or replace one.
  nb::object proxy = nb::module_::import_("types").attr("MappingProxyType");
  m.attr("UOPzk1_FIELD_FORMAT") = proxy(formats);
  m.attr("UOPzk1_FIELD_EMPTY") = proxy(empties);

  // An immediate written as an enumeration member: raw_value is that member.
  nb::class_<MemberImmediate, IEEE754>(m, "MemberImmediate")
      .def_prop_ro("raw_value", [](const MemberImmediate& imm) -> nb::object {
        // The member is tried first; without one, raw_value has to hold a plain integer.
        if (auto member = imm.raw_member()) return nb::cast(*member);
        return nb::cast(std::get<PyInt>(imm.raw_value));
      });
}

VEXAKIT_BINDING(zk1_regfile, 810) {
  bind_register<Registerzk1, RegisterBase>(m, "Registerzk1", kZk1RegfileModule)
      .def_prop_ro("operand", &Registerzk1::operand);
  nb::class_<RegisterCollection> coll(m, "RegisterCollection");
  bind_register_file<RegisterCollection, Registerzk1>(coll, kZk1RegfileModule);
}

VEXAKIT_BINDING(zk1_isa, 820) {
  // Both enums come before OPField, because the default OPCode::NOP is converted to its Python
  // member at the moment __init__ is defined below.
  make_code_enum<OPType>(m);
  make_code_enum<OPCode>(m);

  nb::class_<OPField, IBinary> field(m, "OPField");
  field
      .def(
          "__init__",
          [](OPField* self, OPCode op_code, nb::handle fields) {
            // Converted before the object is built, so a bad value raises while nothing has been
            // constructed. Without a list, the constructor that takes the op code alone is used.
            auto values = values_or_none(fields);
            if (values) new (self) OPField(op_code, std::move(*values));
            else new (self) OPField(op_code);
          },
          "op_code"_a = OPCode::NOP, "fields"_a = nb::none())
      .def_rw("op_code", &OPField::op_code)
      .def_prop_ro("raw_fields",
                   [](const OPField& f) {
                     // A new list is made on each read, so changing it does not change the
                     // OPField; write through `fields` or update_field.
                     nb::list out;
                     for (const auto& v : f.raw_fields) out.append(field_value_to_python(v));
                     return out;
                   })
      .def_prop_ro("field_format",
                   [](const OPField& f) {
                     nb::list out;
                     for (int w : f.field_format()) out.append(w);
                     return out;
                   })
      .def_prop_ro("all_bin_fields", &OPField::all_bin_fields)
      .def_prop_ro("bin_fields", &OPField::bin_fields)
      .def_prop_ro("dec_fields", &OPField::dec_fields)
      .def_prop_rw(
          "fields", [](const OPField& f) { return decoded_list(f.fields()); },
          [](OPField& f, nb::handle v) {
            // Assigning None leaves the fields as they are, while an empty list is passed on to
            // set_fields.
            if (auto values = values_or_none(v)) f.set_fields(std::move(*values));
          },
          nb::for_setter(nb::arg("value").none()))
      .def(
          "update_field",
          [](OPField& f, nb::handle value, nb::handle index) {
            // Checked before the value is converted, so with both arguments wrong the index is
            // reported. A bool passes, being an int in Python.
            if (!PyLong_Check(index.ptr()))
              throw TypeError("list indices must be integers or slices, not " +
                              nb::cast<std::string>(nb::type_name(index.type())));
            // int_from raises OverflowError for an index wider than 128 bits and does not cut it
            // down.
            f.update_field(field_value_from(value), int_from(index));
          },
          "value"_a.none(), "index"_a.none())
      .def_prop_ro("operand", &OPField::operand)
      .def_prop_ro("is_empty", &OPField::is_empty)
      .def_prop_ro("empty_field", &OPField::empty_field)
      .def("__repr__", &OPField::repr)
      .def("__str__", &OPField::repr);
  set_public_module(field, kZk1IsaModule);
}
