"""Graph-convolution memory image of the citation-shaped sample (2708 papers, 1433
features, 5429 citations) with a two-layer model 1433 -> 16 -> 7.

Prints, side by side in one run: the time to build and write the image (every section,
checks and the whole-file replacement) against one buffered write of the same bytes, and
the peak resident memory the build adds (measured in a fresh child) beside the size of
its dense adjacency input.
"""

import contextlib
import importlib.util
import io
import tempfile
import time
from pathlib import Path

import torch

from benchkit import in_child, median, seconds, write_floor
from vexakit.GraphLib.citegraph_sample import GCN_Cora
from vexakit.GraphLib.graphconv_store import Weight28nm

ROOT = Path(__file__).resolve().parent.parent
REPEATS = 5
CONFIG = {"NPU0_start": "0x0", "NPU0_end": "0x100000"}


def citation_generator():
    spec = importlib.util.spec_from_file_location(
        "make_citation_sample", ROOT / "tools" / "make_citation_sample.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.write_citation_sample


def write_sample(scratch: Path):
    """The sample and a model under scratch; returns the sample's data paths."""
    data = citation_generator()(scratch / "cora")
    generator = torch.Generator().manual_seed(1433)
    torch.save({"layer1.W": torch.randn(1433, 16, generator=generator),
                "layer1.bias": torch.randn(16, generator=generator),
                "layer2.W": torch.randn(16, 7, generator=generator),
                "layer2.bias": torch.randn(7, generator=generator)},
               scratch / "model.pt")
    return data


def load(scratch: str, data):
    """The loaded sample and the build's inputs (also the set-up of the measuring child)."""
    sample = GCN_Cora(Path(scratch) / "model.pt", data)
    info = {"connection_matrix": sample.adj_matrix, "node_features": sample.node_features,
            "GRAPHCONV_store": sample.Conv_weights}
    return sample, info, Path(scratch) / "bin"


def build(info, out: Path):
    with contextlib.redirect_stdout(io.StringIO()):
        Weight28nm(Graph_info_dic=info, config_28nm=CONFIG).write_to_bin(out)


def build_in_child(_sample, info, out):
    build(info, out)


def main():
    with tempfile.TemporaryDirectory() as scratch:
        data = write_sample(Path(scratch))
        start = time.perf_counter()
        sample, info, out = load(scratch, data)
        load_seconds = time.perf_counter() - start

        build(info, out)
        image = (out / "weight" / "weight_0.bin").read_bytes()
        build_seconds = seconds(lambda: build(info, out), REPEATS, median)
        write_seconds = write_floor([("plain.bin", image)], scratch, REPEATS, median)
        peak = in_child(build_in_child, scratch, data, setup=load).peak_mib

    mib = 1 << 20
    print(f"graph-convolution image, citation-shaped sample: {len(image) // 4} words "
          f"({len(image) / mib:.1f} MiB); loading the sample took {load_seconds:.2f} s")
    print(f"  build and write the image   {build_seconds * 1e3:8.1f} ms")
    print(f"  one buffered write of it    {write_seconds * 1e3:8.1f} ms   "
          f"ratio {build_seconds / write_seconds:.1f}x")
    print(f"  peak resident rise of a build {peak:6.1f} MiB   "
          f"(dense adjacency input {sample.adj_matrix.nbytes / mib:.1f} MiB)")


if __name__ == "__main__":
    main()
