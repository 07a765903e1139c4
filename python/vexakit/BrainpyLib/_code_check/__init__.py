"""The code check: whether two traced steps compute one function, decided on their
programs (`step_programs`) read into a canonical graph (`step_graph`) in an exact normal form
(`normal_form`), what differs said in the user's words (`step_words`), the operations on
constants folded with NumPy as the compiled step computes them (`numpy_program`)."""
