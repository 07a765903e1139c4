"""FPGA back end: the 32-bit statement and its builders."""
