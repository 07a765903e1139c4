"""The graph-convolution path: sample graphs with their trained models, the 28nm chip's
memory image and its command-line build. These modules need PyTorch, PyTorch Geometric
and pandas; nothing else in the kit imports them."""
