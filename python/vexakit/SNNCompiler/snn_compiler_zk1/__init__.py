"""zk1 compiler: numeric model, registers, instruction set and statements."""
