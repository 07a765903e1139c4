// The zk2 program generators that need no compiled equations: the matrix-multiply and
// pooling programs, the fixed steps of the four-step conductance programs, the program
// length check, and the statement utilities of the four-step generator modules.
#include <limits>

#include "bindings/bind_util.hpp"
#include "bindings/common.hpp"
#include "bindings/zk2_program_bind.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_conductance_gen.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_matmul_gen.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_stmt_utils.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_subsample_gen.hpp"

using namespace vexakit;
using namespace vexakit::zk2;
using namespace vexakit::bindings;
using namespace vexakit::bindings::zk2_program;
using namespace nb::literals;

namespace {

// The public module names that set_public_module gives UOP_zk2_GEMM and UOP_zk2_Pool once their
// methods are bound, in place of the extension module that holds them.
constexpr const char* kMatmulModule = "vexakit.SNNCompiler.snn_compiler_zk2.zk2_matmul_gen";
constexpr const char* kSubsampleModule = "vexakit.SNNCompiler.snn_compiler_zk2.zk2_subsample_gen";

// A register table is a dict from the numbers 0-15: a key Python finds there is an int,
// or a real equal to one; anything else is a KeyError carrying the key itself.
int64_t register_key(nb::handle key) {
  // bool is a subclass of int, so True selects register 1, as it would in a dict keyed by 1.
  // Integers below 0, above 15 or too big for long long fall through to the KeyError at the end.
  if (PyLong_Check(key.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    if (!overflow && n >= 0 && n < 16) return n;
  } else if (PyFloat_Check(key.ptr())) {
    const double d = PyFloat_AsDouble(key.ptr());
    // The range test must stay ahead of the cast, since converting a double that int64_t cannot
    // hold is undefined. NaN fails the first comparison. 3.0 gives 3, while 3.5 truncates to 3,
    // compares unequal and ends as a KeyError.
    if (d >= 0 && d < 16 && d == static_cast<double>(static_cast<int64_t>(d)))
      return static_cast<int64_t>(d);
  }
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw nb::python_error();
}

// operator.index() of a position, clamped to the 64-bit range as slice bounds are.
int64_t position(nb::handle h) {
  // The null second argument makes Python clamp instead of raising: 2**70 becomes the largest
  // Py_ssize_t.
  const Py_ssize_t v = PyNumber_AsSsize_t(h.ptr(), nullptr);
  // -1 is both a valid position and the error marker, so only a pending Python exception tells the
  // two apart.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return static_cast<int64_t>(v);
}

// A register number written into assembler text: any integer, as operator.index() gives.
int64_t register_number(nb::handle h) {
  // PyNumber_Index returns a new reference, which steal takes over. It returns null with a
  // TypeError set when the object is no integer; floats are refused here, unlike in register_key.
  nb::object index = nb::steal(PyNumber_Index(h.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // Only the 64-bit range is enforced at this point. A number such as 16 passes, where
  // register_key would raise KeyError.
  if (overflow) throw OverflowError("register number out of range: " + py_repr_of(h));
  return n;
}

std::vector<nb::object> objects_of(nb::handle iterable) {
  std::vector<nb::object> out;
  // Each item is borrowed with its own reference, so the vector stays valid after a generator or
  // temporary list is gone. A one-shot iterator is used up by this call.
  for (nb::handle item : nb::iter(iterable)) out.push_back(nb::borrow(item));
  return out;
}

nb::list objects_to_python(const std::vector<nb::object>& objects) {
  nb::list out;
  for (const auto& o : objects) out.append(o);
  return out;
}

}  // namespace

VEXAKIT_BINDING(zk2_generators, 500) {
  m.attr("NPU_PROGRAM_WORDS") = kNpuProgramWords;
  // Only the length is read, so the program can be any object with a length; a bare generator
  // raises TypeError.
  m.def(
      "check_program_fits", [](nb::handle program) { check_program_fits(nb::len(program)); },
      "program"_a,
      "ValueError when the program has more words than an NPU's instruction memory holds.");

  nb::class_<UOP_zk2_GEMM> gemm(m, "UOP_zk2_GEMM");
  gemm.def(nb::init<>())
      .def_static(
          "get_sum_sr", [](nb::handle id) { return UOP_zk2_GEMM::get_sum_sr(register_key(id)); },
          "id"_a.none())
      .def("func_to_bin",
           [](const UOP_zk2_GEMM& g) { return program_to_python(g.func_to_bin()); });
  set_public_module(gemm, kMatmulModule);

  nb::class_<UOP_zk2_Pool> pool(m, "UOP_zk2_Pool");
  pool.def(nb::init<>())
      .def_static(
          "get_pooling_vset",
          [](nb::handle reg_list) {
            // The first entry is converted before the second, so its error is the one reported
            // when both are bad. Entries after the second are not read.
            const int64_t a = register_number(reg_list[0]);
            const int64_t b = register_number(reg_list[1]);
            return program_to_python(UOP_zk2_Pool::get_pooling_vset(a, b));
          },
          "reg_list"_a.none())
      .def("func_to_bin",
           [](const UOP_zk2_Pool& p) { return program_to_python(p.func_to_bin()); });
  set_public_module(pool, kSubsampleModule);

  m.def("conductance_step1", [] { return result_to_python(conductance_step1()); });
  m.def("conductance_step4", [] { return result_to_python(conductance_step4()); });

  m.def(
      "expr_match",
      [](nb::handle expr) {
        // The matcher works on plain Python objects and learns about them through these two
        // callbacks: one tests for a bound NOP, the other reads the asm_value attribute as a
        // string. An object without that attribute raises AttributeError as soon as its text is
        // asked for.
        const auto is_nop = [](const nb::object& e) { return nb::isinstance<NOP>(e); };
        const auto asm_text = [](const nb::object& e) {
          return nb::cast<std::string>(nb::getattr(e, "asm_value"));
        };
        nb::list out;
        for (const auto& [pos, element] : expr_match(objects_of(expr), is_nop, asm_text))
          out.append(nb::make_tuple(pos, element));
        return out;
      },
      "expr"_a.none());
  m.def(
      "replace_statements",
      [](nb::handle statements, nb::handle idx_sta, nb::handle idx_end,
         nb::handle tmp_uop_result) {
        // Both positions are converted before either iterable is walked, so a bad index raises
        // while a generator passed as statements is still untouched.
        const int64_t sta = position(idx_sta);
        const int64_t end = position(idx_end);
        // The work is done on a copied vector and returned as a new list, so the caller's own list
        // keeps its length and order.
        return objects_to_python(
            replace_statements(objects_of(statements), sta, end, objects_of(tmp_uop_result)));
      },
      "statements"_a.none(), "idx_sta"_a.none(), "idx_end"_a.none(), "tmp_uop_result"_a.none());
  m.def(
      "get_tmp_vset",
      [](nb::handle, nb::handle reg_var_list) {
        // Both entries go through the register table rule: 2 and 2.0 name the same register, and
        // 16 raises KeyError before the generator is called.
        const int64_t first = register_key(reg_var_list[0]);
        const int64_t second = register_key(reg_var_list[1]);
        const int64_t numbers[] = {first, second};
        return get_tmp_vset(numbers);
      },
      "base"_a.none(), "reg_var_list"_a.none());
}
