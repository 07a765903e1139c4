"""zk2 back end: instruction words, statements and the statement builders."""
