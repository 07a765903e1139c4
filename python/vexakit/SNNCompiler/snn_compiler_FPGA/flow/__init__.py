"""The FPGA neuron-equation compiler."""
