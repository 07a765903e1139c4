"""Front end of the zk1 compiler: the StableHLO front end every compiler shares."""
