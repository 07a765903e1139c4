"""The citation sample graph with its trained graph-convolution model.

"cora.content" holds one paper a line (tab-separated: id, feature values, a label that is
not read), "cora.cites" one citation a line (the ids of the two papers). `GCN_Cora` loads
the model's parameters by layer, the feature rows in file order and the dense symmetric
adjacency matrix with ones on the diagonal.
"""

from __future__ import annotations

import os

import numpy as np
import pandas as pd

from vexakit.GraphLib._gcn_model import input_named, load_conv_weights, model_file

__all__ = ["GCN_Cora"]


def _read_table(path):
    return pd.read_csv(path, sep="\t", header=None)


class GCN_Cora:
    """A trained model and a citation graph: `Conv_weights`, `node_features` (papers x
    features, as parsed) and `adj_matrix` (papers x papers, float64).

    `gcn_model_path` is the model file or a directory holding "model.pt"; see `GCN_Karate`
    for `model_classes`.
    """

    def __init__(self, gcn_model_path, graph_data_path, model_classes=()):
        self.gcn_model_path = model_file(gcn_model_path)
        self.graph_data_path = graph_data_path
        self.model_classes = tuple(model_classes)
        with input_named("--gcn_model_path", gcn_model_path):
            self.model_load()
        with input_named("--graph_data_path", graph_data_path):
            self.data_load()

    def model_load(self):
        self.Conv_weights = load_conv_weights(self.gcn_model_path, self.model_classes)

    def data_load(self):
        content = _read_table(os.path.join(self.graph_data_path, "cora.content"))
        ids = pd.Index(content.iloc[:, 0])
        repeated = ids[ids.duplicated()]
        if len(repeated):
            # Citations could reach only one of the two lines; the other paper would keep
            # its features and silently lose every citation.
            raise ValueError(f"paper id {_plain(repeated[0])!r} is on more than one line of "
                             "cora.content")
        self.node_features = content.iloc[:, 1:-1].to_numpy()

        cites = _read_table(os.path.join(self.graph_data_path, "cora.cites"))
        pairs = cites.iloc[:, :2].to_numpy()
        rows = ids.get_indexer(pairs.ravel())
        if (rows < 0).any():
            # The first missing id in file order, the citing paper before the cited one.
            raise KeyError(_plain(pairs.ravel()[np.argmax(rows < 0)]))
        x, y = rows[0::2], rows[1::2]
        n = len(ids)
        adjacency = np.zeros((n, n), dtype=np.float64)
        adjacency[x, y] = 1.0
        adjacency[y, x] = 1.0
        adjacency[np.arange(n), np.arange(n)] = 1.0
        self.adj_matrix = adjacency


def _plain(value):
    """A NumPy scalar as the Python value it holds (for messages and key errors)."""
    return value.item() if isinstance(value, np.generic) else value
