"""The karate-club sample graph with its trained graph-convolution model.

`GCN_Karate` loads the model's parameters by layer (`Conv_weights`), the one-hot node
features and the symmetric adjacency matrix of the sample. `dataset_loader` reads the two
CSV files of a sample directory ("attributes.csv", "edges.csv") into a PyTorch Geometric
graph and a training and test split. Run as a script, the module loads the sample that
ships with the kit and prints both matrices with their shapes.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import pandas as pd
import torch
from torch_geometric.data import Data

from vexakit.GraphLib._gcn_model import input_named, load_conv_weights, model_file

__all__ = ["GCN_Karate", "dataset_loader", "create_features", "create_adjacency_matrix",
           "label_create", "SAMPLE_DATA_PATH", "SAMPLE_MODEL_PATH"]

_SAMPLES = Path(__file__).resolve().parent / "data"
# The sample that ships with the kit: the karate-club graph and a model trained on it.
SAMPLE_DATA_PATH = str(_SAMPLES / "karate")
SAMPLE_MODEL_PATH = str(_SAMPLES / "karate_model")

_NOT_A_DICT = "Graph_node must be a dict or a Data object"


def _check_plain_dict(graph_node):
    if type(graph_node) is not dict:
        raise ValueError(_NOT_A_DICT)


def create_features(graph_node):
    """The N x N identity (float32): one one-hot feature row per node."""
    _check_plain_dict(graph_node)
    return torch.eye(len(graph_node), dtype=torch.float32)


def label_create(graph_node):
    """(labels, training marks): label 1 for community "Administrator", marked for
    training when the role is "Administrator" or "Instructor"; rows by position."""
    _check_plain_dict(graph_node)
    n = len(graph_node)
    labels = torch.zeros((n, 1), dtype=torch.float32)
    train_mask = torch.tensor([False] * n)
    for i, key in enumerate(graph_node):
        record = graph_node[key]
        if record["role"] in ("Administrator", "Instructor"):
            train_mask[i] = True
        if record["community"] == "Administrator":
            labels[i] = 1
    return labels, train_mask


def create_adjacency_matrix(edges):
    """The V x V symmetric adjacency (float32) of an edge list with one edge per row,
    V = largest node number + 1; no diagonal entries are added."""
    edges = torch.as_tensor(edges)
    if edges.ndim != 2 or edges.shape[1] < 2:
        raise ValueError(f"edges must hold one edge per row, two node numbers each; got "
                         f"shape {tuple(edges.shape)}")
    if edges.numel() == 0:
        raise ValueError("the edge list is empty: there is no largest node number")
    if int(edges.min()) < 0:
        # A negative number would index from the far end of the matrix.
        raise ValueError(f"node numbers must not be negative, got {int(edges.min())}")
    v = int(edges.max()) + 1
    adjacency = torch.zeros((v, v), dtype=torch.float32)
    a, b = edges[:, 0], edges[:, 1]
    adjacency[a, b] = 1
    adjacency[b, a] = 1
    return adjacency


def dataset_loader(data_path):
    """The sample under `data_path` as {"graph": Data, "train_dataset": {...},
    "test_dataset": {...}}."""
    attributes = pd.read_csv(os.path.join(data_path, "attributes.csv"), index_col=["node"])
    graph_node = {}
    for position, row in enumerate(attributes.itertuples(index=False, name=None)):
        graph_node[position] = {"role": row[0], "community": row[1]}
    features = create_features(graph_node)
    labels, train_mask = label_create(graph_node)

    table = pd.read_csv(os.path.join(data_path, "edges.csv")).to_numpy()
    edge_list = torch.tensor(np.concatenate([table, table[:, ::-1]]), dtype=torch.int64)
    adjacency = create_adjacency_matrix(edge_list)
    graph = Data(x=features, edge_index=edge_list.t().contiguous(), edge_attr=adjacency,
                 y=labels, train_mask=train_mask)

    train_input, train_label, test_input, test_label = [], [], [], []
    for p in range(len(graph.train_mask)):
        label = graph.y[p].to(torch.int64)
        if graph.train_mask[p]:
            train_input.append(p)
            train_label.append(label)
        test_input.append(p)
        test_label.append(label)
    return {"graph": graph,
            "train_dataset": {"input": train_input, "label": train_label},
            "test_dataset": {"input": test_input, "label": test_label}}


class GCN_Karate:
    """A trained model and the karate sample: `Conv_weights`, `node_features` (N x N
    float32) and `adj_matrix` (symmetric, int32).

    `gcn_model_path` is the model file or a directory holding "model.pt"; a file that
    holds a whole model object rather than its parameters loads only when its classes
    are named in `model_classes`.
    """

    def __init__(self, gcn_model_path, graph_data_path, model_classes=()):
        self.gcn_model_path = model_file(gcn_model_path)
        self.graph_data_path = graph_data_path
        self.model_classes = tuple(model_classes)
        with input_named("--gcn_model_path", gcn_model_path):
            self.model_load()
        with input_named("--graph_data_path", graph_data_path):
            self.data_load()
        if self.node_features.shape[0] != self.adj_matrix.shape[0]:
            raise ValueError("Node features and adjacency matrix must have the same shape!")

    def model_load(self):
        self.Conv_weights = load_conv_weights(self.gcn_model_path, self.model_classes)

    def data_load(self):
        graph = dataset_loader(self.graph_data_path)["graph"]
        self.node_features = graph.x.numpy().astype(np.float32)
        self.adj_matrix = graph.edge_attr.numpy().astype(np.int32)


if __name__ == "__main__":
    DATA_PATH = SAMPLE_DATA_PATH
    MODEL_PATH = SAMPLE_MODEL_PATH
    GCN_karate_handle = GCN_Karate(MODEL_PATH, DATA_PATH)
    print("node_features:\n", GCN_karate_handle.node_features, "\nshape:",
          GCN_karate_handle.node_features.shape)
    print("adj_matrix:\n", GCN_karate_handle.adj_matrix, "\nshape:",
          GCN_karate_handle.adj_matrix.shape)
