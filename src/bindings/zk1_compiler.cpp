// zk1_translator: the compiler record UOPzk1CompilerBase and the zk1 neuron-equation
// compiler UOPzk1Compiler, through the shared compiler binding.
#include "bindings/compiler_bind.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/flow/zk1_translator.hpp"

using namespace vexakit;
using namespace vexakit::bindings;

namespace {

// Gives the shared CompilerBinding template the zk1 types, the names it shows to Python and the
// way to the result list; the template then does the binding. The block at the end binds the
// record class first, then the compiler class and its compile methods.
struct Zk1Binding {
  using Base = zk1::UOPzk1CompilerBase;
  using Compiler = zk1::UOPzk1Compiler;
  using Register = zk1::Registerzk1;
  using RegPtr = zk1::RegPtr;
  using Collection = zk1::RegisterCollection;
  using CollectionPtr = zk1::RegisterCollectionPtr;
  using Statement = zk1::UOPzk1;
  using StatementPtr = zk1::UOPzk1Ptr;
  static constexpr const char* kRegisterKind = "Registerzk1";
  static constexpr const char* kStatementKind = "UOPzk1";
  static constexpr const char* kResultsName = "uopzk1_results";
  static constexpr const char* kResultsCache = "_uopzk1_results_list";
  // Returns a reference, so the shared code works on the compiler's own vector and not on a copy
  // that would miss later statements.
  static std::vector<StatementPtr>& results(Compiler& c) { return c.uopzk1_results; }
};

using Binding = compiler_bind::CompilerBinding<Zk1Binding>;
constexpr const char* kModule = "vexakit.SNNCompiler.snn_compiler_zk1.flow.zk1_translator";

}  // namespace

VEXAKIT_BINDING(zk1_translator, 900) {
  Binding::bind_base_class(m, "UOPzk1CompilerBase",
                           "The record of one zk1 neuron-equation compilation: functions, registers, "
                           "statement results and constants.",
                           kModule);
  auto cls = Binding::bind_compiler_class(m, "UOPzk1Compiler",
                                          "The zk1 neuron-equation compiler of one set of update functions.");
  // Takes self as a handle and not as a Compiler&, because compile_and_list is given the Python
  // object itself.
  cls.def("compile", [](nb::handle self) { return Binding::compile_and_list(self); });
  Binding::bind_compile_in_turn(m);
  set_public_module(cls, kModule);
}
