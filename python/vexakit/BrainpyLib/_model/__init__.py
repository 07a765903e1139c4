"""What the model's equations (`equations`) take of BrainPy's own arithmetic: the float32
numbers of a model's step as BrainPy's compiled step finds them, without compiling
anything (`float32`)."""
