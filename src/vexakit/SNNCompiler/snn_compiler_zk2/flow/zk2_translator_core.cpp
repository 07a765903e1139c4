/*
 * Holds the explicit instantiation that the header's extern template declaration refers to.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/flow/zk2_translator_core.hpp"

template class vexakit::CompilerBase<vexakit::zk2::Zk2Target>;
