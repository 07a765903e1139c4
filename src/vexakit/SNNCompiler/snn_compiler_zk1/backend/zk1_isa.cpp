/*
 * Encodes the operands of one operation slot into a 42-bit field and decodes them again. An
 * OPField holds the same content twice: raw_fields keeps the values as given, dec_value the number
 * their bits form. The layout chosen by the operation code drives both directions, and set_fields
 * is where values become bits, for the constructor with values and for update_field alike.
 * Decoding cuts the bits at the layout's widths and leaves the padding out.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/zk1_isa.hpp"

#include "vexakit/support/bitword.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::zk1 {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the handler by the type the
// variant holds.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// The piece of one operand value in a sub-field of `width` bits.
std::string encode_operand(const FieldValue& v, int width) {
  const std::string w = std::to_string(width);
  return std::visit(
      overloaded{
          [&](const IEEE754Ptr& imm) {
            if (width != 32)
              throw ValueError("数值是 IEEE754, 字段长度必须是 32, field = " + imm->repr() + ", length = " + w);
            return imm->bin_value();
          },
          [&](const std::string& text) {
            // A leading "0b" is dropped before the length is compared, so "0b00101" fits five
            // bits. The digits themselves are checked later, in set_fields.
            const std::string_view bits =
                std::string_view(text).substr(text.rfind("0b", 0) == 0 ? 2 : 0);
            if (bits.size() != static_cast<size_t>(width))
              throw ValueError("二进制 field = " + py_quote(bits) + " 长度不对, 应该是 " + w);
            return std::string(bits);
          },
          [&](const PyInt& i) {
            // The field has no place for a sign, so a negative integer is refused here.
            if (i < 0) throw ValueError("整数 (寄存器编号) field = " + to_string(i) + " 必须是正数");
            return dec2bin(i, width);
          },
          [&](const IntEnumMember& m) { return dec2bin(m.value(), width); },
          [&](const double& d) {
            if (width != 32)
              throw ValueError("数值是 float, 字段长度必须是 32, field = " + py_repr(d) + ", length = " + w);
            // A real is stored as its 32-bit pattern, hence the demand for a 32-bit sub-field.
            return dec2bin(IEEE754::float_to_ieee754(d), 32);
          },
          [&](const RegPtr& reg) {
            if (!reg)
              throw TypeError("field = None (NoneType) 类型不对, 只能是 str, int, float, IEEE754 或者 Registerzk1");
            if (width != kRegisterBits)
              throw ValueError("数值是 Registerzk1, 字段长度必须是 5, field = " + reg->repr() + ", length = " + w);
            return dec2bin(reg->index, kRegisterBits);
          },
      },
      v);
}

}  // namespace

std::string value_repr(const FieldValue& v) {
  return std::visit(overloaded{
                        [](const IEEE754Ptr& imm) { return imm->repr(); },
                        [](const std::string& text) { return py_quote(text); },
                        [](const PyInt& i) { return to_string(i); },
                        [](const IntEnumMember& m) { return m.repr(); },
                        [](const double& d) { return py_repr(d); },
                        [](const RegPtr& reg) { return reg ? reg->repr() : std::string("None"); },
                    },
                    v);
}

FieldValue empty_operand_value(EmptyOperand e) {
  switch (e) {
    case EmptyOperand::ZERO_REG: return reg_index::ZERO_REG;
    case EmptyOperand::NONE_REG: return reg_index::NONE_REG;
    // The real zero stands for an empty immediate, and is_empty expects the matching all-zero
    // pattern.
    default: return 0.0;
  }
}

// Starts from zero bits and stores each operand's piece as binary text. raw_fields thus has its
// full length at once, and update_field can replace one slot while set_fields re-encodes the
// untouched ones from their texts.
OPField::OPField(OPCode op_code) : IBinary(PyInt{0}, kOperandFieldWidth), op_code(op_code) {
  for (auto& piece : bin_fields()) raw_fields.emplace_back(std::move(piece));
}

OPField::OPField(OPCode op_code, std::vector<FieldValue> values)
    : IBinary(PyInt{0}, kOperandFieldWidth), op_code(op_code) {
  set_fields(std::move(values));
}

// Cuts the bits in layout order, padding included, because the padding's width is needed to find
// where the next piece starts.
std::vector<std::string> OPField::all_bin_fields() const {
  const std::string bits = bin_value();
  std::vector<std::string> out;
  size_t pos = 0;
  for (int w : field_format()) {
    const size_t n = static_cast<size_t>(piece_width(w));
    out.push_back(bits.substr(pos, n));
    pos += n;
  }
  return out;
}

std::vector<std::string> OPField::bin_fields() const {
  std::vector<std::string> all = all_bin_fields(), out;
  const auto format = field_format();
  // Pieces and widths run in parallel; only those whose width marks an operand are kept, so the
  // result lines up with raw_fields.
  for (size_t i = 0; i < format.size(); ++i)
    if (is_operand_width(format[i])) out.push_back(std::move(all[i]));
  return out;
}

std::vector<PyInt> OPField::dec_fields() const {
  std::vector<PyInt> out;
  for (const auto& piece : bin_fields()) out.push_back(bin2dec(piece));
  return out;
}

std::vector<DecodedValue> OPField::fields() const {
  std::vector<DecodedValue> out;
  for (const auto& piece : bin_fields()) {
    // The width alone tells the type: 32 bits become an immediate, other widths an integer. A
    // register therefore comes back as its number, not as the object that was set.
    if (piece.size() == 32) out.emplace_back(IEEE754::from_text(piece));
    else out.emplace_back(bin2dec(piece));
  }
  return out;
}

size_t OPField::operand_count() const { return field_layout(op_code).empty.size(); }

// Both members are assigned only after every check has passed, so a throw while encoding leaves
// the field as it was.
void OPField::set_fields(std::vector<FieldValue> values) {
  const size_t expected = operand_count();
  if (values.size() != expected)
    throw ValueError("字段长度不对: " + std::to_string(values.size()) + " != " + std::to_string(expected));
  std::string bits;
  bits.reserve(kOperandFieldWidth);
  size_t k = 0;
  for (int w : field_format()) {
    // A negative width is zero padding and one above 42 is padding with ones: -32 appends 32
    // zeros, 52 appends 52 - 42 = 10 ones. Padding takes no entry of values.
    if (w < 0) bits.append(static_cast<size_t>(-w), '0');
    else if (w > kOperandFieldWidth) bits.append(static_cast<size_t>(w - kOperandFieldWidth), '1');
    else bits += encode_operand(values[k++], w);
  }
  // Binary text given by the caller is checked here, as a whole: only digits, no
  // separators, so that no piece can shift the others.
  if (bits.size() != kOperandFieldWidth || bits.find_first_not_of("01") != std::string::npos)
    throw ValueError("invalid literal for int() with base 2: " + py_quote(bits));
  dec_value = bin2dec(bits);
  raw_fields = std::move(values);
}

void OPField::update_field(const FieldValue& value, PyInt index) {
  const PyInt n = static_cast<PyInt>(raw_fields.size());
  // A negative index counts from the end: with four slots, -1 means slot 3 and -5 is out of range.
  const PyInt at = index < 0 ? index + n : index;
  if (at < 0 || at >= n) throw IndexError("list assignment index out of range");
  // The change is made on a copy and the whole field encoded anew, so a refused value leaves the
  // old contents in place.
  std::vector<FieldValue> copy = raw_fields;
  copy[static_cast<size_t>(at)] = value;
  set_fields(std::move(copy));
}

// Compares decoded numbers, not raw_fields, so an empty register counts the same whether it was
// given as a member, an integer or a register. NOP has nothing to compare and is empty by
// definition.
bool OPField::is_empty() const {
  if (op_code == OPCode::NOP) return true;
  const auto empty = field_layout(op_code).empty;
  const auto decoded = dec_fields();
  for (size_t i = 0; i < decoded.size() && i < empty.size(); ++i) {
    PyInt expected = 0;
    if (empty[i] == EmptyOperand::ZERO_REG) expected = reg_index::ZERO_REG.value();
    else if (empty[i] == EmptyOperand::NONE_REG) expected = reg_index::NONE_REG.value();
    if (decoded[i] != expected) return false;
  }
  return true;
}

// Returns a new field with the same operation code and leaves this one unchanged.
OPFieldPtr OPField::empty_field() const {
  std::vector<FieldValue> values;
  for (EmptyOperand e : field_layout(op_code).empty) values.push_back(empty_operand_value(e));
  return std::make_shared<OPField>(op_code, std::move(values));
}

std::string OPField::repr() const {
  std::string out = "[";
  bool first = true;
  // Prints what the bits decode to, so registers appear as plain numbers.
  for (const auto& v : fields()) {
    if (!first) out += ", ";
    first = false;
    if (auto* i = std::get_if<PyInt>(&v)) out += to_string(*i);
    else out += std::get<IEEE754Ptr>(v)->repr();
  }
  return out + "]";
}

}  // namespace vexakit::zk1
