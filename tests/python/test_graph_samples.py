"""The two sample loaders on small hand-made files, the model loading's parameter names,
and model files that must be refused without running anything."""

import pickle
import sys

import numpy as np
import pytest
import torch

from vexakit.GraphLib.citegraph_sample import GCN_Cora
from vexakit.GraphLib.clubgraph_sample import (GCN_Karate, create_adjacency_matrix,
                                               create_features, dataset_loader, label_create)


def write(directory, name, text):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_text(text)
    return directory


def save_params(path, params):
    path.parent.mkdir(parents=True, exist_ok=True)
    torch.save({k: torch.as_tensor(v, dtype=torch.float32) for k, v in params.items()}, path)
    return path


TWO_LAYERS = {"layer1.W": np.ones((4, 2)), "layer1.bias": np.zeros(2),
              "layer2.W": np.ones((2, 1)), "layer2.bias": np.zeros(1)}


@pytest.fixture
def karate_files(tmp_path):
    """Four nodes: "node" stands last, roles and communities in other letter cases count
    as nothing; edges (0, 1) twice and reversed, (1, 2) and the self loop (3, 3)."""
    d = tmp_path / "karate"
    write(d, "attributes.csv", "club,kind,node\nInstructor,Instructor,10\n"
          "administrator,Administrator,11\nMember,Administrator,12\nAdministrator,x,13\n")
    write(d, "edges.csv", "a,b\n0,1\n1,0\n0,1\n1,2\n3,3\n")
    save_params(tmp_path / "model" / "model.pt", TWO_LAYERS)
    return tmp_path


def test_karate_dataset(karate_files):
    data = dataset_loader(str(karate_files / "karate"))
    graph = data["graph"]
    assert graph.x.dtype == torch.float32 and torch.equal(graph.x, torch.eye(4))
    assert graph.edge_index.dtype == torch.int64 and graph.edge_index.is_contiguous()
    assert graph.edge_index.tolist() == [[0, 1, 0, 1, 3, 1, 0, 1, 2, 3],
                                         [1, 0, 1, 2, 3, 0, 1, 0, 1, 3]]
    assert graph.y.tolist() == [[0.0], [1.0], [1.0], [0.0]]
    assert graph.train_mask.tolist() == [True, False, False, True]
    assert data["train_dataset"]["input"] == [0, 3]
    assert data["test_dataset"]["input"] == [0, 1, 2, 3]
    labels = data["test_dataset"]["label"]
    assert [t.dtype for t in labels] == [torch.int64] * 4
    assert [t.tolist() for t in labels] == [[0], [1], [1], [0]]
    expected = np.array([[0, 1, 0, 0], [1, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]])
    np.testing.assert_array_equal(graph.edge_attr.numpy(), expected)

    loader = GCN_Karate(str(karate_files / "model"), str(karate_files / "karate"))
    assert loader.gcn_model_path == str(karate_files / "model" / "model.pt")
    assert loader.node_features.dtype == np.float32 and loader.adj_matrix.dtype == np.int32
    np.testing.assert_array_equal(loader.adj_matrix, expected)
    assert [sorted(layer) for layer in loader.Conv_weights] == [["W", "bias"], ["W", "bias"]]
    assert loader.Conv_weights[0]["W"].shape == (4, 2)


def test_karate_refusals(karate_files):
    with pytest.raises(ValueError, match="^Graph_node must be a dict or a Data object$"):
        create_features({1: {}}.items())
    from collections import OrderedDict
    with pytest.raises(ValueError, match="Graph_node must be a dict"):
        label_create(OrderedDict())
    # Node 3 has no edge: the adjacency is 3 x 3 for 4 feature rows.
    write(karate_files / "karate", "edges.csv", "a,b\n0,1\n1,2\n")
    with pytest.raises(ValueError, match="^Node features and adjacency matrix must have the "
                                         "same shape!$"):
        GCN_Karate(karate_files / "model", karate_files / "karate")
    with pytest.raises(ValueError, match="must not be negative"):
        create_adjacency_matrix(torch.tensor([[0, -1]]))


@pytest.fixture
def cora_files(tmp_path):
    d = tmp_path / "cora"
    write(d, "cora.content", "35\t1\t0\t1\tTheory\n7\t0\t0\t1\tRL\n"
          "1000\t1\t1\t0\tTheory\n42\t0\t1\t1\tRL\n")
    write(d, "cora.cites", "35\t7\n7\t35\n1000\t1000\n35\t1000\n")
    save_params(tmp_path / "model" / "model.pt",
                {**TWO_LAYERS, "layer1.W": np.ones((3, 2))})
    return tmp_path


def test_cora_matrices(cora_files):
    loader = GCN_Cora(cora_files / "model" / "model.pt", cora_files / "cora")
    np.testing.assert_array_equal(loader.node_features,
                                  [[1, 0, 1], [0, 0, 1], [1, 1, 0], [0, 1, 1]])
    assert loader.adj_matrix.dtype == np.float64
    np.testing.assert_array_equal(loader.adj_matrix, [[1, 1, 1, 0], [1, 1, 0, 0],
                                                      [1, 0, 1, 0], [0, 0, 0, 1]])
    assert len(loader.Conv_weights) == 2


@pytest.mark.parametrize("content,cites,kind,message", [
    ("35\t1\tA\n7\t0\tB\n", "35\t7\n7\t99\n8\t35\n", KeyError, "99"),
    ("35\t1\tA\n7\t0\tB\n", "35\t7\n8\t99\n", KeyError, "8"),
    ("35\t1\tA\n7\t0\tB\n35\t0\tC\n", "35\t7\n", ValueError, "paper id 35 is on more than one"),
])
def test_cora_refusals(cora_files, content, cites, kind, message):
    write(cora_files / "cora", "cora.content", content)
    write(cora_files / "cora", "cora.cites", cites)
    with pytest.raises(kind, match=message):
        GCN_Cora(cora_files / "model", cora_files / "cora")


@pytest.mark.parametrize("loader,data", [(GCN_Karate, "karate"), (GCN_Cora, "cora")])
def test_model_path_is_a_directory_or_a_file_and_the_search_path_stays(karate_files, cora_files,
                                                                       loader, data,
                                                                       monkeypatch):
    before = list(sys.path)
    monkeypatch.chdir(karate_files / "model")
    assert loader("", str(karate_files / data)).gcn_model_path == "model.pt"
    for model in (karate_files / "model", f"{karate_files}/model/",
                  karate_files / "model" / "model.pt"):
        built = loader(model, str(karate_files / data))
        assert built.gcn_model_path == str(karate_files / "model" / "model.pt")
    assert sys.path == before


class Layer(torch.nn.Module):
    def __init__(self, width_in, width_out):
        super().__init__()
        self.W = torch.nn.Parameter(torch.ones(width_in, width_out))
        self.bias = torch.nn.Parameter(torch.zeros(width_out))


class Head(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.layer3 = Layer(1, 1)


class Net(torch.nn.Module):
    def __init__(self, with_head=False):
        super().__init__()
        self.layer1 = Layer(4, 2)
        self.layer2 = Layer(2, 1)
        if with_head:
            self.head = Head()


@pytest.mark.parametrize("params,expected", [
    ({"layer1.W": 1, "conv.layer2.lin.weight": 2, "embed.scale": 3},
     [{"W": 1}, {"weight": 2}]),
    ({"layer1.W": 1, "layer1.bias": 2, "block.layer1.W": 3}, [{"W": 3, "bias": 2}]),
    ({"layers.0.weight": 1}, (ValueError, "invalid literal for int")),
    ({"layer1.W": 1, "layer3.W": 2}, (AssertionError, "^Error: model layer index out of range$")),
    ({"layer1.W": 1, "layer0.W": 2}, (ValueError, "'layer0.W' has layer number 0")),
    ({"layer1.W": 1, "layer-1.bias": 2}, (ValueError, "'layer-1.bias' has layer number -1")),
    ({"layer1": 1}, (IndexError, "'layer1' has no layer number")),
])
def test_parameter_names(karate_files, params, expected):
    path = save_params(karate_files / "names" / "model.pt", params)
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1]):
            GCN_Karate(path, karate_files / "karate")
        return
    loader = GCN_Karate(path, karate_files / "karate")
    assert [{k: float(v) for k, v in layer.items()} for layer in loader.Conv_weights] == expected


def test_whole_model_only_with_its_classes_named(karate_files):
    whole = karate_files / "whole" / "model.pt"
    whole.parent.mkdir()
    torch.save(Net(), whole)
    with pytest.raises(pickle.UnpicklingError, match="holds an object the kit does not load"):
        GCN_Karate(whole, karate_files / "karate")
    loader = GCN_Karate(whole, karate_files / "karate", model_classes=[Net, Layer])
    assert [sorted(layer) for layer in loader.Conv_weights] == [["W", "bias"], ["W", "bias"]]
    assert loader.Conv_weights[0]["W"] is not None and loader.Conv_weights[1]["W"].shape == (2, 1)
    # A child "head" holds head.layer3.W: two layer children, layer number 3.
    torch.save(Net(with_head=True), whole)
    with pytest.raises(AssertionError, match="model layer index out of range"):
        GCN_Karate(whole, karate_files / "karate", model_classes=[Net, Layer, Head])


class Trap:
    """Unpickling calls open() on the marker path, creating the file."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return (open, (self.marker, "w"))


def test_model_file_that_would_run_code_is_refused_without_running_it(karate_files):
    marker = karate_files / "ran"
    path = karate_files / "trap" / "model.pt"
    path.parent.mkdir()
    torch.save({"layer1.W": torch.ones(1), "layer1.extra": Trap(marker)}, path)
    assert not marker.exists()
    for loader, data in ((GCN_Karate, "karate"), (GCN_Cora, "cora")):
        with pytest.raises(pickle.UnpicklingError, match="holds an object the kit does not load"):
            loader(path.parent, karate_files / data)
    assert not marker.exists()
