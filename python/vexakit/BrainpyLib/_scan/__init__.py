"""The network scan's steps: each module reads one part of a BrainPy network for netscan,
whose pipeline runs them (`context` holds what they share, `parts` the helpers they all
use to read a network's parts and to name them in messages)."""
