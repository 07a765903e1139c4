"""Graph-convolution memory image of the citation-shaped sample (2708 papers, 1433
features, 5429 citations) with a two-layer model 1433 -> 16 -> 7.

Prints, side by side in one run: the time to build and write the image (every section,
checks and the whole-file replacement) against one buffered write of the same bytes, and
the peak memory the build allocates beside the size of its dense adjacency input.
"""

import contextlib
import importlib.util
import io
import statistics
import tempfile
import time
import tracemalloc
from pathlib import Path

import torch

from vexakit.GraphLib.citegraph_sample import GCN_Cora
from vexakit.GraphLib.graphconv_store import Weight28nm

ROOT = Path(__file__).resolve().parent.parent
REPEATS = 5


def citation_generator():
    spec = importlib.util.spec_from_file_location(
        "make_citation_sample", ROOT / "tools" / "make_citation_sample.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.write_citation_sample


def median_seconds(action):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        data = citation_generator()(scratch / "cora")
        generator = torch.Generator().manual_seed(1433)
        torch.save({"layer1.W": torch.randn(1433, 16, generator=generator),
                    "layer1.bias": torch.randn(16, generator=generator),
                    "layer2.W": torch.randn(16, 7, generator=generator),
                    "layer2.bias": torch.randn(7, generator=generator)},
                   scratch / "model.pt")
        start = time.perf_counter()
        sample = GCN_Cora(scratch / "model.pt", data)
        load_seconds = time.perf_counter() - start
        info = {"connection_matrix": sample.adj_matrix, "node_features": sample.node_features,
                "GRAPHCONV_store": sample.Conv_weights}
        config = {"NPU0_start": "0x0", "NPU0_end": "0x100000"}

        def build():
            with contextlib.redirect_stdout(io.StringIO()):
                Weight28nm(Graph_info_dic=info, config_28nm=config).write_to_bin(scratch / "bin")

        build()
        image = (scratch / "bin" / "weight" / "weight_0.bin").read_bytes()

        def plain_write():
            with open(scratch / "plain.bin", "wb") as f:
                f.write(image)

        build_seconds = median_seconds(build)
        write_seconds = median_seconds(plain_write)
        tracemalloc.start()
        build()
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()

    mib = 1 << 20
    print(f"graph-convolution image, citation-shaped sample: {len(image) // 4} words "
          f"({len(image) / mib:.1f} MiB); loading the sample took {load_seconds:.2f} s")
    print(f"  build and write the image   {build_seconds * 1e3:8.1f} ms")
    print(f"  one buffered write of it    {write_seconds * 1e3:8.1f} ms   "
          f"ratio {build_seconds / write_seconds:.1f}x")
    print(f"  peak allocated by the build {peak / mib:8.1f} MiB   "
          f"(dense adjacency input {sample.adj_matrix.nbytes / mib:.1f} MiB)")


if __name__ == "__main__":
    main()
