"""Writes the karate sample that ships with the kit and trains its model.

    PYTHONPATH=python python3 tools/make_karate_sample.py

Dataset (python/vexakit/GraphLib/data/karate): "attributes.csv" (node, role, community)
and "edges.csv" (source, target) from networkx's karate-club graph: 34 nodes, 78 edges;
role "Instructor" for node 0, "Administrator" for node 33, "Member" otherwise; community
"Administrator" for the officer's club and "Instructor" for the instructor's.

Model (python/vexakit/GraphLib/data/karate_model/model.pt): a two-layer graph
convolution 34 -> 16 -> 2 over the same normalised adjacency the chip uses
(1 / sqrt(deg_src * deg_dst), no self loops), trained from a fixed seed on the two
marked nodes and saved as its parameters only: layer1.W, layer1.bias, layer2.W,
layer2.bias. Regenerating the files is a deliberate act: the tests read them.
"""

from __future__ import annotations

import csv
import sys
from pathlib import Path

import networkx as nx
import numpy as np
import torch

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "python" / "vexakit" / "GraphLib" / "data"
SEED = 20260101
HIDDEN = 16
EPOCHS = 200


class GraphConv(torch.nn.Module):
    def __init__(self, width_in, width_out):
        super().__init__()
        self.W = torch.nn.Parameter(torch.empty(width_in, width_out))
        self.bias = torch.nn.Parameter(torch.zeros(width_out))
        torch.nn.init.xavier_uniform_(self.W)

    def forward(self, norm_adjacency, x):
        return norm_adjacency @ (x @ self.W) + self.bias


class KarateGCN(torch.nn.Module):
    def __init__(self, width_in, hidden, classes):
        super().__init__()
        self.layer1 = GraphConv(width_in, hidden)
        self.layer2 = GraphConv(hidden, classes)

    def forward(self, norm_adjacency, x):
        h = torch.relu(self.layer1(norm_adjacency, x))
        return self.layer2(norm_adjacency, h)


def write_dataset(directory: Path):
    graph = nx.karate_club_graph()
    last = graph.number_of_nodes() - 1
    directory.mkdir(parents=True, exist_ok=True)
    with open(directory / "attributes.csv", "w", newline="", encoding="utf-8") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["node", "role", "community"])
        for node, attrs in graph.nodes(data=True):
            role = "Instructor" if node == 0 else "Administrator" if node == last else "Member"
            community = "Administrator" if attrs["club"] == "Officer" else "Instructor"
            out.writerow([node, role, community])
    with open(directory / "edges.csv", "w", newline="", encoding="utf-8") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["source", "target"])
        out.writerows(sorted(tuple(sorted(e)) for e in graph.edges()))
    return graph


def train(graph) -> KarateGCN:
    torch.manual_seed(SEED)
    n = graph.number_of_nodes()
    adjacency = torch.tensor(nx.to_numpy_array(graph, nodelist=range(n), weight=None),
                             dtype=torch.float32)
    root = adjacency.sum(1).sqrt()
    norm = adjacency / root[:, None] / root[None, :]
    x = torch.eye(n)
    labels = torch.tensor([int(graph.nodes[v]["club"] == "Officer") for v in range(n)])
    marked = torch.tensor([0, n - 1])
    model = KarateGCN(n, HIDDEN, 2)
    optimiser = torch.optim.Adam(model.parameters(), lr=0.01, weight_decay=5e-4)
    for _ in range(EPOCHS):
        optimiser.zero_grad()
        loss = torch.nn.functional.cross_entropy(model(norm, x)[marked], labels[marked])
        loss.backward()
        optimiser.step()
    with torch.no_grad():
        accuracy = (model(norm, x).argmax(1) == labels).float().mean().item()
    print(f"trained: loss {loss.item():.4f}, accuracy on all nodes {accuracy:.2f}")
    return model


def main() -> int:
    graph = write_dataset(DATA / "karate")
    model = train(graph)
    (DATA / "karate_model").mkdir(parents=True, exist_ok=True)
    torch.save(model.state_dict(), DATA / "karate_model" / "model.pt")
    print(f"wrote {DATA / 'karate'} and {DATA / 'karate_model' / 'model.pt'}")
    return 0


if __name__ == "__main__":
    np.random.seed(SEED)
    sys.exit(main())
