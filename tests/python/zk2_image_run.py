"""A built zk2 image directory stepped by the kit's interpreter (`vexakit.interp.zk2`)
beside BrainPy's run of the same network.

`compare_images(spec)` builds the network of a `NetworkSpec` (`zk2_network_run`) with the
kit's own build (netscan, then `zk2_spiking(...).gen_bin_data` in mode 0, binary images),
steps the image directory with the interpreter, which reads nothing but its files, has
the dumps it writes decoded by the kit's result checker, and sets them beside BrainPy's
DSRunner run: what the tests hold the interpreter to is BrainPy's run, never the kit's
own layout code.
"""

from __future__ import annotations

import tempfile
from dataclasses import replace
from pathlib import Path

import numpy as np
from projection_forms import ZK2_FORM_CASES
from zk2_network_run import NETWORKS, Comparison, NetworkSpec, run_beside_brainpy

from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
from vexakit.interp.zk2 import Zk2Chip

__all__ = ["build_images", "run_images", "compare_images", "image_networks"]

F32 = np.float32


# --- building and comparing ---------------------------------------------------------------

def build_images(scan, config: dict, directory, grid=(1, 1), matrix=None, states=None):
    """The kit's mode-0 binary build of a scanned network into `directory`: its
    Base/Split/Dtype `config` on a grid of nRow x nCol tiles; `matrix` and `states` in
    place of the scan's connection matrix and initial states when given."""
    sizes = [end - start for start, end in scan.index_map.values()]
    user = {"nRow": grid[0], "nCol": grid[1], **{k: config[k] for k in ("Base", "Split", "Dtype")}}
    hw = zk2_config(user).hw_config
    zk2_spiking(sizes, scan.parameterInit if states is None else states,
                scan.connection_matrix if matrix is None else matrix, scan.neuron_name,
                scan.compiler_input, hw, mode=0).gen_bin_data(str(directory))
    return Path(directory)


def write_dumps(chip: Zk2Chip, upload_dir, step: int) -> None:
    """The spike_check and ncu_check dumps of every NPU after a step."""
    step_dir = Path(upload_dir) / f"step{step}"
    (step_dir / "spike_check").mkdir(parents=True, exist_ok=True)
    (step_dir / "ncu_check").mkdir(parents=True, exist_ok=True)
    for name, spike, ncu in chip.dumps():
        (step_dir / "spike_check" / name).write_bytes(spike)
        (step_dir / "ncu_check" / name).write_bytes(ncu)


def run_images(directory, steps: int, upload_dir) -> tuple[np.ndarray, np.ndarray]:
    """`steps` steps of a built image directory, their dumps written to `upload_dir` and
    decoded by the kit's result checker: (spikes, V), steps x neurons."""
    chip = Zk2Chip(directory)
    for i in range(steps):
        chip.step()
        write_dumps(chip, upload_dir, i)
    spikes, V = zk2_verdict(str(directory), str(upload_dir), steps - 1).bin2npy(print_log=False)
    return spikes.astype(bool), V.astype(F32)


def compare_images(spec: NetworkSpec) -> Comparison:
    """The network of `spec` built into an image directory and stepped from it, beside
    BrainPy's run, `spec.steps` steps each."""
    def chip_run(scan):
        with tempfile.TemporaryDirectory(prefix="zk2-images-") as tmp:
            images = build_images(scan, spec.config, Path(tmp) / "images")
            return run_images(images, spec.steps, Path(tmp) / "run")

    return run_beside_brainpy(spec, chip_run)


def image_networks() -> dict[str, NetworkSpec]:
    """The networks of the image table, by name: each model family, three populations,
    the projection forms, and an 800 + 200 network at Split 1 and 2."""
    specs = [NETWORKS[name] for name in ("Lif CUBA", "Lif COBA", "LifRef 5 ms",
                                         "IzhikevichRef euler", "ExpIF euler", "AdExIF euler",
                                         "HH COBA")]
    # Three populations, of which the first and the last send (a program sums the weights
    # of two presynaptic groups): J's weights arrive as the second word.
    specs.append(replace(NETWORKS["Lif COBA"], name="Lif COBA, three populations",
                         sizes=(60, 20, 20), senders=("E", "J")))
    specs += [replace(NETWORKS[f"Lif {output}"], form=form, name=f"Lif {output} {form}")
              for output, form in ZK2_FORM_CASES]
    large = replace(NETWORKS["Lif COBA"], name="Lif COBA 800 + 200", sizes=(800, 200),
                    prob=0.02)
    specs += [large, replace(large, name=f"{large.name}, Split 2",
                             config=dict(large.config, Split=2))]
    return {spec.name: spec for spec in specs}
