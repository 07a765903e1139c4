"""zk1 numeric and register model."""
