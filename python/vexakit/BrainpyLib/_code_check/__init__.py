"""The code check: whether two traced steps compute one function, decided on their
programs in an exact normal form (`step_programs`, `normal_form`), the operations on
constants folded with NumPy as the compiled step computes them (`numpy_program`)."""
