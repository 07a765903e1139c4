// The zk2 disassembler: the text of any 64-bit zk2 word, read field by field through the
// word layouts of zk2_isa, so that a listing of a program names each instruction.
#pragma once

#include <cstdint>
#include <string>

namespace vexakit::zk2 {

// One line for a word, for example "CALCU_REG R8 = R0 * R8; R9 = R1 * R9",
// "ASSIGN_IMM ncu 00000000: SR0 = 0.0; SR1 = 0.0" or "BUS_LOAD". Each ALU slot shows as
// "dest = expression" ("-" for an idle slot that holds no operand of its own); a slot's sources are
// R<n>, -R<n> (negated), SR<n> or an ALU result (ADD_S0 ... ALU_NONE); an immediate shows
// as its float32 value. Bits a layout reserves show as "reserved <hex>" when set, a type
// code past SPIKE_GEN as "type <code>" with the word in hexadecimal.
std::string disassemble(uint64_t word);

}  // namespace vexakit::zk2
