"""The FPGA target of zk1: 32-bit statements over a bank of 32 registers."""
