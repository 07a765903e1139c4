// The zk2 statement package: the base and the three statement kinds the assembler tries.
#pragma once

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/arith_stmt.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/nop.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/transc_stmt.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2.hpp"
