// The record of one zk2 neuron-equation compilation and its first stage: the update
// functions loaded as one program, argument and result registers, resolved operands and
// the substitution of result registers (the chip-neutral CompilerBase with zk2's types).
#pragma once

#include <span>
#include <string_view>

#include "vexakit/SNNCompiler/common/compiler_base.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_emitter.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_regfile.hpp"

namespace vexakit {
struct RewriteRule;
}

namespace vexakit::zk2 {

struct Zk2Target {
  using Register = Registerzk2;
  using Collection = RegisterCollection;
  using Builder = UOPzk2Factory;
  static constexpr std::string_view register_kind = "Registerzk2";
  // The operations zk2's builders have, and what becomes of every other command.
  static std::span<const RewriteRule> rewrite_rules();
};

using UOPzk2CompilerBase = CompilerBase<Zk2Target>;

}  // namespace vexakit::zk2

extern template class vexakit::CompilerBase<vexakit::zk2::Zk2Target>;
