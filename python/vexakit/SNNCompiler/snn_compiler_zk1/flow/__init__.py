"""The zk1 neuron-equation compiler."""
