"""A reader of the graph-convolution memory image for the tests, written from the layout
alone, and the values an image of given inputs must hold."""

import numpy as np


def read_image(data: bytes) -> dict:
    words = np.frombuffer(data, dtype="<u4")
    layer_num = int(words[0])
    layer_dim = [int(w) for w in words[1:1 + layer_num]]
    node_num = int(words[1 + layer_num])
    starts = [int(w) for w in words[2 + layer_num:7 + layer_num]]
    assert starts[0] == layer_num + 7 and starts[-1] == len(words)
    addr, values, dst, store = (words[a:b] for a, b in zip(starts, starts[1:]))
    ends = addr.astype(np.int64)
    degrees = np.diff(np.r_[0, ends])
    features = values[:node_num * layer_dim[0]].view(np.float32).reshape(node_num, layer_dim[0])
    pairs = dst.view(np.float32).reshape(-1, 2)
    layers, at = [], 0
    for k in range(1, layer_num):
        w_len = layer_dim[k - 1] * layer_dim[k]
        w = store[at:at + w_len].view(np.float32).reshape(layer_dim[k - 1], layer_dim[k])
        bias = store[at + w_len:at + w_len + layer_dim[k]].view(np.float32)
        layers.append((w, bias))
        at += w_len + layer_dim[k]
    assert at == len(store)
    return {"layer_dim": layer_dim, "node_num": node_num, "degrees": degrees,
            "features": features, "outputs": values[node_num * layer_dim[0]:],
            "destinations": pairs[:, 0], "weights": pairs[:, 1], "layers": layers}


def check_image(data: bytes, adjacency, features, layers):
    """The image read back against its inputs: widths, counts, degrees, features, the
    normalised edge list in row-major order, the zeroed output areas and the weights."""
    a = np.asarray(adjacency)
    x = np.asarray(features)
    image = read_image(data)
    assert image["layer_dim"] == [x.shape[1]] + [len(b) for _, b in layers]
    assert image["node_num"] == x.shape[0]
    degree = (a == 1).sum(axis=1)
    np.testing.assert_array_equal(image["degrees"], degree)
    np.testing.assert_array_equal(image["features"], x.astype(np.float32))
    assert not image["outputs"].any()
    assert len(image["outputs"]) == x.shape[0] * sum(len(b) for _, b in layers)
    src, dst = np.nonzero(a == 1)
    np.testing.assert_array_equal(image["destinations"], dst.astype(np.float32))
    expected = np.array([1.0 / (np.sqrt(degree[s]) * np.sqrt(degree[d]))
                         for s, d in zip(src, dst)], dtype=np.float32)
    np.testing.assert_array_equal(image["weights"], expected)
    for (w, b), (w_read, b_read) in zip(layers, image["layers"]):
        np.testing.assert_array_equal(w_read, np.asarray(w, dtype=np.float32))
        np.testing.assert_array_equal(b_read, np.asarray(b, dtype=np.float32))
