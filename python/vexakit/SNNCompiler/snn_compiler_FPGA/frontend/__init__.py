"""Front end of the FPGA compiler: update functions lowered, read and merged."""
