/*
 * Encodes zk2 instructions as bit text in two ways. A WordFrame reads its members through the
 * word's argument table, sorts each by type and name under the word's kRules, and composes the
 * values piece by piece in the order of kLayout, from the top bit down. A CalField instead holds
 * just the operand bits of a statement, cut by the list of widths that belongs to its operation
 * type. Both refuse a wrong kind of argument by throwing. The tables, rules and layouts are tied
 * together by argument names, so a renamed argument must change in all of them.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_isa.hpp"

#include <cctype>
#include <limits>

#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_basics.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::zk2 {

// Shifts left for a positive k and right for a negative one: bitshift(1, 2) is 4, bitshift(-5, -1)
// is -3 and bitshift(1, -1) is 0. The last case is what lets NCU number 0 select nothing.
PyInt bitshift(PyInt num, PyInt k) {
  if (k < 0) {
    // At this distance only the sign is left, and the early return also keeps the shift count
    // below the width of the type.
    if (k <= -127) return num < 0 ? -1 : 0;
    return num >> static_cast<int>(-k);  // arithmetic: the floor of num / 2**-k
  }
  // Zero is settled before the range check, so that it may be shifted by any distance.
  if (num == 0) return 0;
  // The test runs before the multiplication because signed overflow must not happen at all. With k
  // = 126 the bound is 1: 1 passes and 2 is refused. The negative side compares -(num + 1), which
  // cannot overflow even for the smallest value, and so -2 passes, giving exactly the minimum.
  const PyInt limit = std::numeric_limits<PyInt>::max();
  if (k >= 127 || (num > 0 ? num > (limit >> static_cast<int>(k))
                           : -(num + 1) > (limit >> static_cast<int>(k))))
    throw OverflowError("bitshift(" + to_string(num) + ", " + to_string(k) + ") does not fit in 128 bits");
  // k is at most 126 here, so the power of two stays clear of the sign bit.
  return num * (static_cast<PyInt>(1) << static_cast<int>(k));
}

namespace {

// substr stops at the end of s, so a name shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// "RS" or "RD", one or more digits, "_REG", anywhere in the name.
bool names_register_argument(std::string_view name) {
  for (size_t i = 0; i + 2 <= name.size(); ++i) {
    if (name.compare(i, 2, "RS") != 0 && name.compare(i, 2, "RD") != 0) continue;
    size_t j = i + 2;
    while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
    // At least one digit is required: "RS1_REG_0" matches, but "RD_REG_0" does not and needs one
    // of the prefix rules.
    if (j > i + 2 && name.compare(j, 4, "_REG") == 0) return true;
  }
  return false;
}

// Decides whether a plain integer under this name is a register number. "RD_REG_0" passes both
// prefix rules, "RD1_REG" passes kRdPrefix and kRegisterArgs, and "RS1_REG" passes kRegisterArgs
// alone.
bool names_integer_register(IntRegisterNames rule, std::string_view name) {
  switch (rule) {
    case IntRegisterNames::kNone: return false;
    case IntRegisterNames::kRdRegPrefix: return starts_with(name, "RD_REG");
    case IntRegisterNames::kRdPrefix: return starts_with(name, "RD");
    case IntRegisterNames::kRegisterArgs: return names_register_argument(name);
  }
  return false;
}

// The range is tested first because the narrowing cast would silently drop high bits.
int64_t register_index(PyInt n) {
  if (n < std::numeric_limits<int64_t>::min() || n > std::numeric_limits<int64_t>::max())
    throw OverflowError("register number " + to_string(n) + " does not fit in 64 bits");
  return static_cast<int64_t>(n);
}

// How the kind check placed an argument.
enum class Kind { kCode, kNcu, kImmReal, kImmInteger, kImmediate, kIntRegister, kRegister };

// The type decides first, then the word's rules; integers and reals also need a fitting name,
// since the value alone does not say what it is. An empty result means refusal, which the callers
// turn into an error.
std::optional<Kind> classify(const WordRules& r, std::string_view name, const WordArg& v) {
  return std::visit(
      [&](const auto& x) -> std::optional<Kind> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, OPType>) {
          if (r.op_types) return Kind::kCode;
        } else if constexpr (std::is_same_v<T, ALU_OPType>) {
          if (r.alu_ops) return Kind::kCode;
        } else if constexpr (std::is_same_v<T, RS_OPType>) {
          if (r.rs_ops) return Kind::kCode;
        } else if constexpr (std::is_same_v<T, RD_OPType>) {
          if (r.rd_ops) return Kind::kCode;
        } else if constexpr (std::is_same_v<T, PyInt>) {
          // An integer can be an NCU number, an immediate or a register number, tried in that
          // order.
          if (r.ncu_integer && starts_with(name, "NCU")) return Kind::kNcu;
          if (r.imm != ImmRule::kNone && starts_with(name, "IMM")) return Kind::kImmInteger;
          if (names_integer_register(r.int_registers, name)) return Kind::kIntRegister;
        } else if constexpr (std::is_same_v<T, double>) {
          if (r.imm != ImmRule::kNone && starts_with(name, "IMM")) return Kind::kImmReal;
        } else if constexpr (std::is_same_v<T, IEEE754Ptr>) {
          if (r.ieee754) return Kind::kImmediate;
        } else if constexpr (std::is_same_v<T, RegPtr>) {
          if (r.registers) return Kind::kRegister;
        }
        // Reached by a type the rules do not allow, by a name that fits none of them, and by every
        // ForeignArg.
        return std::nullopt;
      },
      v);
}

PyInt enum_code(const WordArg& v) {
  return std::visit(
      [](const auto& x) -> PyInt {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_enum_v<T>) return dec_value(x);
        throw TypeError("not a code");  // unreachable: only codes are classified kCode
      },
      v);
}

std::string enum_operand(const WordArg& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_enum_v<T>) return operand(x);
        throw TypeError("not a code");
      },
      v);
}

// An integer has two readings: under kRawPattern it is the 32 bits themselves, otherwise a number
// to convert. The integer 1 is thus either the pattern 1 or the pattern 0x3F800000, which is 1.0.
IEEE754Ptr immediate_of(const WordRules& r, Kind k, const WordArg& v) {
  if (k == Kind::kImmReal) return IEEE754::from_real(std::get<double>(v));
  if (k == Kind::kImmediate) return std::get<IEEE754Ptr>(v);
  const PyInt i = std::get<PyInt>(v);
  return r.imm == ImmRule::kRawPattern ? IEEE754::from_int(i)
                                       : IEEE754::from_real(static_cast<double>(i));
}

// The value form of an argument, which compose later packs into the word; field_bits is the text
// form of the same kinds, and a new kind has to be added to both.
FieldValue field_value(const WordRules& r, Kind k, const WordArg& v) {
  switch (k) {
    case Kind::kCode: return enum_code(v);
    case Kind::kNcu: return std::get<PyInt>(v);
    case Kind::kImmReal:
    case Kind::kImmInteger:
    case Kind::kImmediate: return immediate_of(r, k, v);
    case Kind::kIntRegister:
      // A bare number becomes a new register object; whether it fits the word is checked only when
      // the piece is composed.
      return std::make_shared<Registerzk2>(register_index(std::get<PyInt>(v)));
    case Kind::kRegister: return std::get<RegPtr>(v);
  }
  return PyInt{0};
}

// Gives an argument's bits on their own, which can differ from its piece in the word: NCU 3 is the
// plain number 00000011 here, while the word holds the select bit 00000100.
std::string field_bits(const WordRules& r, Kind k, const WordArg& v) {
  switch (k) {
    case Kind::kCode: return enum_operand(v);
    case Kind::kNcu: return dec2bin(std::get<PyInt>(v), 8);
    case Kind::kImmInteger:
      if (r.imm == ImmRule::kRawPattern) return dec2bin(std::get<PyInt>(v), 32);
      return immediate_of(r, k, v)->bin_value();
    case Kind::kImmReal:
    case Kind::kImmediate: return immediate_of(r, k, v)->bin_value();
    case Kind::kIntRegister: return dec2bin(std::get<PyInt>(v), kRegisterBits);
    case Kind::kRegister: return dec2bin(std::get<RegPtr>(v)->index, kRegisterBits);
  }
  return {};
}

std::string field_printable(const FieldValue& v) {
  if (auto* i = std::get_if<PyInt>(&v)) return to_string(*i);
  if (auto* imm = std::get_if<IEEE754Ptr>(&v)) return (*imm)->repr();
  return std::get<RegPtr>(v)->repr();
}

// Returns a reference into f, so f must outlive the result. The linear search takes the first
// match.
const FieldValue& field_named(const Named<FieldValue>& f, std::string_view name) {
  for (const auto& [n, v] : f)
    if (n == name) return v;
  throw KeyError(std::string(name));
}

// Plain integers pass as well as codes, because an NCU number is stored as one.
PyInt code_of(const Named<FieldValue>& f, std::string_view name) {
  const FieldValue& v = field_named(f, name);
  if (auto* i = std::get_if<PyInt>(&v)) return *i;
  throw TypeError(std::string(name) + " = " + field_printable(v) + " is not a code or an integer");
}

const Registerzk2& register_of(const Named<FieldValue>& f, std::string_view name) {
  const FieldValue& v = field_named(f, name);
  if (auto* reg = std::get_if<RegPtr>(&v)) return **reg;
  throw TypeError(std::string(name) + " = " + field_printable(v) + " is not a register");
}

// Looks up an already converted value by name; the overload above does the conversion from the
// argument.
const IEEE754& immediate_of(const Named<FieldValue>& f, std::string_view name) {
  const FieldValue& v = field_named(f, name);
  if (auto* imm = std::get_if<IEEE754Ptr>(&v)) return **imm;
  throw TypeError(std::string(name) + " = " + field_printable(v) + " is not a 32-bit immediate (IEEE754)");
}

// An IBinary of the width: the range check and its messages come with it.
std::string piece_bits(PyInt value, int width) { return IBinary(value, width).bin_value(); }

// Only R0-R15 and SR0-SR15 have a place in a word. The piece's own width check comes
// first; a number that still fits the piece would otherwise run into the kind bits.
void check_register_number(int64_t n) {
  if (n > 15) throw ValueError("dec_value = " + std::to_string(n) + " 太大. 位宽 bin_width = 4 不够");
  if (n < 0) throw ValueError("dec_value 必须是正数 (dec_value = " + std::to_string(n) + ")");
}

std::string compose(const PieceLayout& p, const Named<FieldValue>& f) {
  switch (p.how) {
    case Compose::kCode: return piece_bits(code_of(f, p.args[0]), p.width);
    case Compose::kOpcode:
      // Three codes packed as type, slot 0 and slot 1, three bits for each slot: type 1 with ALU
      // codes 2 and 3 gives 64 + 16 + 3 = 83, or 0001 010 011.
      return piece_bits(code_of(f, p.args[0]) * 64 + code_of(f, p.args[1]) * 8 +
                            code_of(f, p.args[2]),
                        p.width);
    case Compose::kReserved: return std::string(static_cast<size_t>(p.width), '0');
    // One bit per NCU, counted from 1: number 1 gives 1, number 8 gives 128, and 0 gives no bit at
    // all.
    case Compose::kNcuSelect: return piece_bits(bitshift(1, code_of(f, p.args[0]) - 1), p.width);
    case Compose::kImmediate: return immediate_of(f, p.args[0]).bin_value();
    case Compose::kKindRegister: {
      const PyInt kind = code_of(f, p.args[0]);
      const int64_t n = register_of(f, p.args[1]).index;
      // The kind sits above the four number bits: kind 1 with register 3 is 19. Kind 0 with
      // register 17 would give 17, the same bits as kind 1 with register 1, which is why the
      // number is also checked by itself.
      std::string bits = piece_bits(kind * 16 + n, p.width);
      check_register_number(n);
      return bits;
    }
  }
  return {};
}

}  // namespace

// --- printing of word arguments ---------------------------------------------------------

std::string word_arg_printable(const WordArg& v) {
  // The form used in error messages. Registers and immediates are read through their pointers, so
  // a null one must not get here.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_enum_v<T>) return enum_repr(x);
        else if constexpr (std::is_same_v<T, PyInt>) return to_string(x);
        else if constexpr (std::is_same_v<T, double>) return py_repr(x);
        else if constexpr (std::is_same_v<T, ForeignArg>) return x.printable;
        else return x->repr();
      },
      v);
}

std::string word_arg_type_text(const WordArg& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_enum_v<T>) return "<enum '" + std::string(EnumTable<T>::kName) + "'>";
        else if constexpr (std::is_same_v<T, PyInt>) return "<class 'int'>";
        else if constexpr (std::is_same_v<T, double>) return "<class 'float'>";
        else if constexpr (std::is_same_v<T, RegPtr>) return std::string(kRegisterTypeText);
        else if constexpr (std::is_same_v<T, ForeignArg>) return x.type_text;
        else return std::string(kIEEE754TypeText);
      },
      v);
}

// The form used in a word's own text: it differs from the printable one for codes, which show
// their value text, and for immediates, which use str() instead of repr().
std::string word_arg_text(const WordArg& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_enum_v<T>) return std::string(member_value(x));
        else if constexpr (std::is_same_v<T, PyInt>) return to_string(x);
        else if constexpr (std::is_same_v<T, double>) return py_repr(x);
        else if constexpr (std::is_same_v<T, RegPtr>) return x->repr();
        else if constexpr (std::is_same_v<T, ForeignArg>) return x.text;
        else return x->str();
      },
      v);
}

// --- the word frame ---------------------------------------------------------------------

template <class D>
void WordFrame<D>::refuse(const WordArg& value) {
  // Throws in every case, so the callers can read the kind right after their test.
  throw TypeError("field = " + word_arg_printable(value) + " (" + word_arg_type_text(value) +
                  std::string(D::kRules.accepted));
}

template <class D>
Named<WordArg> WordFrame<D>::arg_fields() const {
  // The raw arguments in table order, without the kind check that fields() makes.
  Named<WordArg> out;
  for (size_t i = 0; i < args().size(); ++i) out.emplace_back(args()[i].name, arg(i));
  return out;
}

template <class D>
Named<FieldValue> WordFrame<D>::fields() const {
  Named<FieldValue> out;
  for (size_t i = 0; i < args().size(); ++i) {
    const auto name = args()[i].name;
    const auto kind = classify(D::kRules, name, arg(i));
    // The first refused argument in table order ends the conversion, and the error carries its
    // value and type.
    if (!kind) refuse(arg(i));
    out.emplace_back(name, field_value(D::kRules, *kind, arg(i)));
  }
  return out;
}

template <class D>
Named<std::string> WordFrame<D>::all_bin_fields() const {
  // One entry per argument in table order, so joining them does not give the word; pieces()
  // follows the layout instead.
  Named<std::string> out;
  for (size_t i = 0; i < args().size(); ++i) {
    const auto name = args()[i].name;
    const auto kind = classify(D::kRules, name, arg(i));
    if (!kind) refuse(arg(i));
    out.emplace_back(name, field_bits(D::kRules, *kind, arg(i)));
  }
  return out;
}

template <class D>
std::vector<PyInt> WordFrame<D>::dec_fields() const {
  std::vector<PyInt> out;
  // Read back from the bits, so an immediate appears as its pattern: 1.0 becomes 1065353216.
  for (const auto& [name, bits] : all_bin_fields()) out.push_back(bin2dec(bits));
  return out;
}

template <class D>
std::vector<Piece> WordFrame<D>::pieces() const {
  // The arguments are converted once, before the first piece, so a refused argument is reported
  // before any range error in composing.
  const Named<FieldValue> f = fields();
  std::vector<Piece> out;
  for (const PieceLayout& p : D::kLayout) out.push_back({p.name, compose(p, f)});
  return out;
}

template <class D>
std::vector<Piece> WordFrame<D>::bin_fields() {
  // Unlike pieces(), this also stores the joined word in the object. A throw here happens before
  // the store and leaves the old value in place.
  std::vector<Piece> out = pieces();
  std::string word;
  for (const auto& p : out) word += p.bits;
  set_bin_value(word);
  return out;
}

namespace {

// The name of the kind of a stored argument, as the error for a missing property names it.
std::string kind_name(const WordArg& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_enum_v<T>) return std::string(EnumTable<T>::kName);
        else if constexpr (std::is_same_v<T, PyInt>) return "int";
        else if constexpr (std::is_same_v<T, double>) return "float";
        else if constexpr (std::is_same_v<T, RegPtr>) return "Registerzk2";
        else if constexpr (std::is_same_v<T, IEEE754Ptr>) return "IEEE754";
        else return x.type_name;
      },
      v);
}

// Serves the direct reads below; the message names the stored kind and the property that it lacks.
[[noreturn]] void no_property(const WordArg& v, std::string_view property) {
  throw AttributeError("'" + kind_name(v) + "' object has no attribute '" + std::string(property) + "'");
}

}  // namespace

// The word reads its codes and register numbers (and, where it takes the immediate as a
// number, the immediate) straight from the members: a member with no code or no register
// number is refused as having no such property, in the order of the pieces; the pieces
// that come through `fields` bring its kind check.
template <class D>
void WordFrame<D>::check_direct_reads() const {
  auto member = [&](std::string_view name) -> const WordArg& {
    for (size_t i = 0; i < args().size(); ++i)
      if (args()[i].name == name) return arg(i);
    throw KeyError(std::string(name));
  };
  auto code = [&](std::string_view name) {
    const WordArg& v = member(name);
    // A code of any enum passes this test; whether the word takes that enum is left to the kind
    // check in fields().
    if (!std::visit([](const auto& x) { return std::is_enum_v<std::decay_t<decltype(x)>>; }, v))
      no_property(v, "dec_value");
  };
  for (const PieceLayout& p : D::kLayout) {
    switch (p.how) {
      case Compose::kCode: code(p.args[0]); break;
      case Compose::kOpcode:
        for (const auto& a : p.args) code(a);
        break;
      case Compose::kKindRegister: {
        code(p.args[0]);
        const WordArg& reg = member(p.args[1]);
        // Stricter than fields(), which may take an integer as a register number: an integer has
        // no index, so it is refused here.
        if (!std::holds_alternative<RegPtr>(reg)) no_property(reg, "index");
        break;
      }
      case Compose::kReserved: break;
      // Where integers are raw patterns, the full kind check runs and only its error matters; the
      // converted values are discarded.
      case Compose::kImmediate:
        // A word that takes its immediate as a number converts the member to a real itself.
        if (D::kRules.imm == ImmRule::kNumber) {
          const WordArg& imm = member(p.args[0]);
          if (!std::holds_alternative<PyInt>(imm) && !std::holds_alternative<double>(imm) &&
              !std::holds_alternative<IEEE754Ptr>(imm))
            throw TypeError("float() argument must be a real number, not '" + kind_name(imm) + "'");
          break;
        }
        (void)fields();
        break;
      // The NCU number has no direct read either, so it too relies on the kind check.
      case Compose::kNcuSelect: (void)fields(); break;
    }
  }
}

template <class D>
std::string WordFrame<D>::bin_value_for_uop() const {
  // Must come first: pieces() starts with the kind check, which would otherwise report a different
  // error for the same bad member.
  check_direct_reads();
  std::string word;
  word.reserve(kWidth);
  for (const auto& p : pieces()) word += p.bits;
  return word;
}

template <class D>
std::string WordFrame<D>::str() const {
  // The casts reach the members of the concrete word, which passes itself as D.
  return class_name() + ":" + word_arg_text(static_cast<const D&>(*this).op_type) +
         static_cast<const D&>(*this).text_suffix();
}

template <class D>
std::string WordFrame<D>::repr() const {
  std::string out = "<" + class_name() + ":[";
  bool first = true;
  for (PyInt v : dec_fields()) {
    if (!first) out += ", ";
    first = false;
    out += to_string(v);
  }
  return out + "]>";
}

// The member templates are defined in this source file, so they exist for other files only through
// these lines; a further word type needs one of its own.
template class WordFrame<UOP_RW>;
template class WordFrame<UOP_ASSIGN_I>;
template class WordFrame<UOP_ASSIGN_R>;
template class WordFrame<UOP_RC>;
template class WordFrame<UOP_IC>;

// --- the five words ---------------------------------------------------------------------

namespace {

// Each default register is made once, from a register file of its own, and then shared
// by every word that takes the default.
RegPtr default_register(bool shared_bank, int64_t n) {
  // The collection ends with this function, while the returned shared pointer keeps the single
  // register alive.
  RegisterCollection file;
  return shared_bank ? file.SR_regs.at(n) : file.regs.at(n);
}

}  // namespace

std::span<const UOP_RW::Arg> UOP_RW::arg_table() {
  // Maps each argument name to its member. The order is that of fields() and dec_fields(), and
  // static storage keeps the returned span valid.
  static constexpr Arg table[] = {{"OP_TYPE", &UOP_RW::op_type}};
  return table;
}

UOP_ASSIGN_I::UOP_ASSIGN_I() {
  // The statics are made on the first construction and reused. Both destinations default to SR0
  // but are separate objects.
  static const RegPtr rd0 = default_register(true, 0), rd1 = default_register(true, 0);
  rd_reg_0 = rd0;
  rd_reg_1 = rd1;
}

std::span<const UOP_ASSIGN_I::Arg> UOP_ASSIGN_I::arg_table() {
  using W = UOP_ASSIGN_I;
  // The names carry meaning: "NCU", "IMM" and "RD" at the start of a name decide how classify
  // reads a bare number.
  static constexpr Arg table[] = {
      {"OP_TYPE", &W::op_type},   {"NCU", &W::ncu},           {"IMM", &W::imm},
      {"ALU_OP_0", &W::alu_op_0}, {"RD_OP_0", &W::rd_op_0},   {"RD_REG_0", &W::rd_reg_0},
      {"ALU_OP_1", &W::alu_op_1}, {"RD_OP_1", &W::rd_op_1},   {"RD_REG_1", &W::rd_reg_1},
  };
  return table;
}

UOP_ASSIGN_R::UOP_ASSIGN_R() {
  // The second slot's source defaults to register 10, where the other registers default to 0.
  static const RegPtr rs1 = default_register(false, 0), rd1 = default_register(false, 0),
                      rs2 = default_register(false, 10), rd2 = default_register(false, 0);
  rs1_reg = rs1;
  rd1_reg = rd1;
  rs2_reg = rs2;
  rd2_reg = rd2;
}

std::span<const UOP_ASSIGN_R::Arg> UOP_ASSIGN_R::arg_table() {
  using W = UOP_ASSIGN_R;
  // Here the slot number stands inside the names, as in "RS1_REG", the form that
  // names_register_argument looks for.
  static constexpr Arg table[] = {
      {"OP_TYPE", &W::op_type}, {"NCU", &W::ncu},         {"ALU1_OP", &W::alu1_op},
      {"RS1_OP", &W::rs1_op},   {"RS1_REG", &W::rs1_reg}, {"RD1_OP", &W::rd1_op},
      {"RD1_REG", &W::rd1_reg}, {"ALU2_OP", &W::alu2_op}, {"RS2_OP", &W::rs2_op},
      {"RS2_REG", &W::rs2_reg}, {"RD2_OP", &W::rd2_op},   {"RD2_REG", &W::rd2_reg},
  };
  return table;
}

UOP_RC::UOP_RC() {
  // As in the register assignment, both sources of the second slot default to register 10 and the
  // rest to 0.
  static const RegPtr rs1_0 = default_register(false, 0), rs1_1 = default_register(false, 0),
                      rd1 = default_register(false, 0), rs2_0 = default_register(false, 10),
                      rs2_1 = default_register(false, 10), rd2 = default_register(false, 0);
  rs1_reg_0 = rs1_0;
  rs1_reg_1 = rs1_1;
  rd1_reg = rd1;
  rs2_reg_0 = rs2_0;
  rs2_reg_1 = rs2_1;
  rd2_reg = rd2;
}

std::span<const UOP_RC::Arg> UOP_RC::arg_table() {
  using W = UOP_RC;
  // Slot by slot, each source as its kind and then its register; the order in the word comes from
  // the layout, not from this table.
  static constexpr Arg table[] = {
      {"OP_TYPE", &W::op_type},     {"ALU1_OP", &W::alu1_op},     {"RS1_OP_0", &W::rs1_op_0},
      {"RS1_REG_0", &W::rs1_reg_0}, {"RS1_OP_1", &W::rs1_op_1},   {"RS1_REG_1", &W::rs1_reg_1},
      {"RD1_OP", &W::rd1_op},       {"RD1_REG", &W::rd1_reg},     {"ALU2_OP", &W::alu2_op},
      {"RS2_OP_0", &W::rs2_op_0},   {"RS2_REG_0", &W::rs2_reg_0}, {"RS2_OP_1", &W::rs2_op_1},
      {"RS2_REG_1", &W::rs2_reg_1}, {"RD2_OP", &W::rd2_op},       {"RD2_REG", &W::rd2_reg},
  };
  return table;
}

UOP_IC::UOP_IC() {
  // Register defaults are 0 throughout, the second slot's source included, unlike in the two
  // register words.
  static const RegPtr rs1 = default_register(false, 0), rd1 = default_register(false, 0),
                      rs2 = default_register(false, 0), rd2 = default_register(false, 0);
  rs1_reg = rs1;
  rd1_reg = rd1;
  rs2_reg = rs2;
  rd2_reg = rd2;
}

std::span<const UOP_IC::Arg> UOP_IC::arg_table() {
  using W = UOP_IC;
  // One immediate serves both slots, so each slot names a single register source.
  static constexpr Arg table[] = {
      {"OP_TYPE", &W::op_type}, {"IMM", &W::imm},         {"ALU1_OP", &W::alu1_op},
      {"RS1_OP", &W::rs1_op},   {"RS1_REG", &W::rs1_reg}, {"RD1_OP", &W::rd1_op},
      {"RD1_REG", &W::rd1_reg}, {"ALU2_OP", &W::alu2_op}, {"RS2_OP", &W::rs2_op},
      {"RS2_REG", &W::rs2_reg}, {"RD2_OP", &W::rd2_op},   {"RD2_REG", &W::rd2_reg},
  };
  return table;
}

// --- the operand field ------------------------------------------------------------------

namespace {

// Tells the pieces that take a value from those that are filled with zeros: widths from 1 to 32
// take one, while wider, zero and negative widths do not.
bool is_value_width(int w) { return w > 0 && w <= 32; }

// The value's type must suit the piece: immediates and reals need 32 bits, registers need
// kRegisterBits, and an integer takes the width of its piece. Nothing is shortened to fit.
std::string value_piece(const CalValue& v, int width) {
  const std::string w = std::to_string(width);
  if (auto* imm = std::get_if<IEEE754Ptr>(&v)) {
    if (width != 32)
      throw ValueError("数值是 IEEE754, 字段长度必须是 32, field = " + (*imm)->repr() +
                       ", length = " + w);
    return (*imm)->bin_value();
  }
  if (auto* i = std::get_if<PyInt>(&v)) {
    // Refused before conversion, so the message can say that a register number was expected.
    if (*i < 0) throw ValueError("整数 (寄存器编号) field = " + to_string(*i) + " 必须是正数");
    return dec2bin(*i, width);
  }
  if (auto* d = std::get_if<double>(&v)) {
    if (width != 32)
      throw ValueError("数值是 float, 字段长度必须是 32, field = " + py_repr(*d) +
                       ", length = " + w);
    return IEEE754::from_real(*d)->bin_value();
  }
  if (auto* reg = std::get_if<RegPtr>(&v)) {
    if (width != kRegisterBits)
      throw ValueError("数值是 Registerzk2, 字段长度必须是 4, field = " + (*reg)->repr() +
                       ", length = " + w);
    return dec2bin((*reg)->index, kRegisterBits);
  }
  // Text values end here; they can stand in raw_fields but cannot be encoded.
  throw TypeError("field = " + CalField::printable(v) + " (" + CalField::type_text(v) +
                  ") 类型不对, 只能是int, float, IEEE754 或者 Registerzk2");
}

}  // namespace

CalField::CalField(OPType op_code) : IBinary(0, kWidth), op_code(op_code) {
  // The field starts as all zeros, and raw_fields receives the zero bit texts, one for each piece
  // that takes a value.
  for (const auto& bits : bin_fields()) raw_fields.emplace_back(bits);
}

CalField::CalField(OPType op_code, const std::vector<CalValue>& values)
    : IBinary(0, kWidth), op_code(op_code) {
  set_fields(values);
}

// The widths hang on the operation type alone, so a type without a format makes every method that
// walks the field throw.
std::span<const int> CalField::field_format() const {
  if (auto widths = zk2::field_format(member_name(op_code))) return *widths;
  throw NotImplementedError("不支持的 self.op_code.name = " + py_quote(member_name(op_code)));
}

size_t CalField::value_count() const {
  size_t n = 0;
  for (int w : field_format()) n += is_value_width(w);
  return n;
}

void CalField::set_fields(const std::vector<CalValue>& values) {
  // The count covers the value-taking pieces only; padding must not be passed in.
  const size_t expected = value_count();
  if (values.size() != expected)
    throw ValueError("字段长度不对: " + std::to_string(values.size()) +
                     " != " + std::to_string(expected));
  std::string text;
  size_t j = 0;
  // Pieces wider than 32 bits (the whole NOP field) take no value and stay zero.
  for (int w : field_format()) {
    if (is_value_width(w))
      text += value_piece(values[j++], w);
    else
      text.append(static_cast<size_t>(w < 0 ? -w : w), '0');
  }
  // The new text is complete before anything is stored, so a refused value leaves both the bits
  // and raw_fields as they were.
  set_bin_value(text);
  raw_fields = values;
}

// Cuts the stored bits at the same absolute widths that set_fields used, padding included, so the
// positions match the format list.
std::vector<std::string> CalField::all_bin_fields() const {
  const std::string text = bin_value();
  std::vector<std::string> out;
  size_t pos = 0;
  for (int w : field_format()) {
    const size_t n = static_cast<size_t>(w < 0 ? -w : w);
    out.push_back(text.substr(pos, n));
    pos += n;
  }
  return out;
}

// Padding is left out, so the entries line up with the values given to set_fields.
std::vector<std::string> CalField::bin_fields() const {
  const auto all = all_bin_fields();
  const auto format = field_format();
  std::vector<std::string> out;
  for (size_t i = 0; i < format.size(); ++i)
    if (is_value_width(format[i])) out.push_back(all[i]);
  return out;
}

std::vector<CalFieldValue> CalField::fields() const {
  std::vector<CalFieldValue> out;
  for (const auto& bits : bin_fields()) {
    // Width alone tells the kinds apart: 32 bits are read as an immediate, anything shorter as an
    // integer. A register therefore comes back as its number.
    if (bits.size() == 32)
      out.emplace_back(IEEE754::from_text(bits));
    else
      out.emplace_back(bin2dec(bits));
  }
  return out;
}

std::vector<PyInt> CalField::dec_fields() const {
  std::vector<PyInt> out;
  // Immediates stay integer patterns here, in contrast to fields().
  for (const auto& bits : bin_fields()) out.push_back(bin2dec(bits));
  return out;
}

void CalField::update_field(const CalValue& value, PyInt index) {
  std::vector<CalValue> values = raw_fields;
  const PyInt n = static_cast<PyInt>(values.size());
  // Negative indexes count from the end: with 9 values, -1 means position 8, while 9 and -10 are
  // refused.
  const PyInt at = index < 0 ? index + n : index;
  if (at < 0 || at >= n) throw IndexError("list assignment index out of range");
  values[static_cast<size_t>(at)] = value;
  // The whole field is encoded again from the changed copy, so a bad value leaves the current one
  // untouched.
  set_fields(values);
}

std::string CalField::printable(const CalValue& v) {
  if (auto* i = std::get_if<PyInt>(&v)) return to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return py_repr(*d);
  if (auto* imm = std::get_if<IEEE754Ptr>(&v)) return (*imm)->repr();
  if (auto* reg = std::get_if<RegPtr>(&v)) return (*reg)->repr();
  return py_quote(std::get<std::string>(v));
}

std::string CalField::type_text(const CalValue& v) {
  // The cases follow the order of the alternatives in CalValue and must change with it.
  switch (v.index()) {
    case 0: return "<class 'int'>";
    case 1: return "<class 'float'>";
    case 2: return std::string(kIEEE754TypeText);
    case 3: return std::string(kRegisterTypeText);
    default: return "<class 'str'>";
  }
}

std::string CalField::printable(const CalFieldValue& v) {
  if (auto* i = std::get_if<PyInt>(&v)) return to_string(*i);
  return std::get<IEEE754Ptr>(v)->repr();
}

// Prints what the bits say, not what was passed in: a real given for a 32-bit piece shows as the
// immediate it became.
std::string CalField::str() const {
  std::string out = "[";
  bool first = true;
  for (const auto& v : fields()) {
    if (!first) out += ", ";
    first = false;
    out += printable(v);
  }
  return out + "]";
}

std::string CalField::repr() const { return std::string(member_name(op_code)) + ": " + str(); }

}  // namespace vexakit::zk2
