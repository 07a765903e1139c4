// The zk2 code enumerations as Python sees them: string-valued enum.StrEnum classes,
// made from the C++ tables by the zk2_isa binding, with `dec_value` and `operand`. The
// casters below let every bound function take and return their members.
#pragma once

#include <array>
#include <string>

#include "bindings/common.hpp"
#include "bindings/str_enum.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_isa.hpp"

namespace vexakit::bindings {

template <class E>
using Zk2Enum = StrEnumClass<E, zk2::EnumTable<E>::kMembers.size()>;

// A member of E given from Python, or the TypeError "<what> must be an <E>, not <type>"
// (bind the argument as an nb::handle with .none(), so None reaches the check too).
template <class E>
E enum_arg(nb::handle h, std::string_view what) {
  E out;
  if (!Zk2Enum<E>::to_cpp(h.ptr(), out))
    refuse_kind(h, what, "an " + std::string(zk2::EnumTable<E>::kName));
  return out;
}

}  // namespace vexakit::bindings

VEXAKIT_STR_ENUM_CASTER(vexakit::zk2::OPType, "OPType", vexakit::bindings::Zk2Enum<vexakit::zk2::OPType>)
VEXAKIT_STR_ENUM_CASTER(vexakit::zk2::ALU_OPType, "ALU_OPType", vexakit::bindings::Zk2Enum<vexakit::zk2::ALU_OPType>)
VEXAKIT_STR_ENUM_CASTER(vexakit::zk2::ALUOUT_OPType, "ALUOUT_OPType",
                        vexakit::bindings::Zk2Enum<vexakit::zk2::ALUOUT_OPType>)
VEXAKIT_STR_ENUM_CASTER(vexakit::zk2::RS_OPType, "RS_OPType", vexakit::bindings::Zk2Enum<vexakit::zk2::RS_OPType>)
VEXAKIT_STR_ENUM_CASTER(vexakit::zk2::RD_OPType, "RD_OPType", vexakit::bindings::Zk2Enum<vexakit::zk2::RD_OPType>)
