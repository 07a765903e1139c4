"""Front end of the neuron-equation compilers: lowered update functions read and merged."""
