"""zk1 back end: instruction set, statements and the statement builders."""
