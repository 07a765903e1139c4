// The zk1 statement package: the base and the five statement kinds the assembler tries.
#pragma once

#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/assign_stmt.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/branch_stmt.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/math_stmt.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/memxfer_stmt.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/nop.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1.hpp"
