// zk2_translator_core and zk2_translator: the compiler record UOPzk2CompilerBase and the
// zk2 neuron-equation compiler UOPzk2Compiler, through the shared compiler binding.
#include "bindings/compiler_bind.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/flow/zk2_translator.hpp"

using namespace vexakit;
using namespace vexakit::bindings;

namespace {

// The traits through which the shared CompilerBinding template is fitted to zk2: the types it
// works on, a few names and the way to the results. The template looks these members up by name,
// so renaming one here breaks its instantiation.
struct Zk2Binding {
  using Base = zk2::UOPzk2CompilerBase;
  using Compiler = zk2::UOPzk2Compiler;
  using Register = zk2::Registerzk2;
  using RegPtr = zk2::RegPtr;
  using Collection = zk2::RegisterCollection;
  using CollectionPtr = zk2::RegisterCollectionPtr;
  using Statement = zk2::UOPzk2;
  using StatementPtr = zk2::UOPzk2Ptr;
  static constexpr const char* kRegisterKind = "Registerzk2";
  static constexpr const char* kStatementKind = "UOPzk2";
  static constexpr const char* kResultsName = "uopzk2_results";
  static constexpr const char* kResultsCache = "_uopzk2_results_list";
  // Gives a reference to the compiler's own vector, so changes made through it reach the compiler.
  // It is valid as long as c is.
  static std::vector<StatementPtr>& results(Compiler& c) { return c.uopzk2_results; }
};

using Binding = compiler_bind::CompilerBinding<Zk2Binding>;

}  // namespace

VEXAKIT_BINDING(zk2_translator_core, 410) {
  Binding::bind_base_class(m, "UOPzk2CompilerBase",
                           "The record of one zk2 neuron-equation compilation: functions, registers, "
                           "statement results and constants.",
                           "vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator_core");
}

VEXAKIT_BINDING(zk2_translator, 420) {
  // The class object is kept because compile is added here, on top of what the shared binding
  // defines.
  auto cls = Binding::bind_compiler_class(m, "UOPzk2Compiler",
                                          "The zk2 neuron-equation compiler of one set of update functions.");
  cls.def(
      "compile",
      [](nb::handle self, nb::handle predefined_regs) {
        // None is handed on as it is, so text_map_from settles what a missing map means. The map
        // is a named local and so lives through the whole compilation.
        TextMap predefined = compiler_bind::text_map_from(predefined_regs, "predefined_regs");
        return Binding::compile_and_list(self, predefined);
      },
      nb::arg("predefined_regs").none() = nb::none());
  Binding::bind_compile_in_turn(m);
  set_public_module(cls, "vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator");
}
