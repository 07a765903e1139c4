"""zk1 compiler flow: the neuron-equation compiler and the hardware configuration word."""
