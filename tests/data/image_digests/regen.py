"""Builds the image directories of a set of small networks on every target and records the
SHA-256 of every file they hold in digests.json beside this script, and the files
themselves in images.tar.xz (so that a failure can show the first word that differs).

    PYTHONPATH=python python3 tests/data/image_digests/regen.py [name ...]

The networks cover the neuron model families (Lif and LifRef with CUBA and COBA outputs,
the LTC forms, Izhikevich and IzhikevichRef, ExpIF, AdExIF and AdQuaIF with a refractory
form, HH), NMDA synapses of one synapse group, two populations feeding two synapse groups,
every projection form and the just-in-time layers. Each is built on the targets that take
it: zk2 binary images in run modes 0 and 1, zk2 text images, zk2 mode 2 (tiles paired),
zk2 at the other page number formats (where a refractory hold is counted instead of
clocked), zk1 fp32, int16 and int8, the FPGA target and both 28nm bindings.

test_image_digests.py rebuilds them and compares file by file: a change of the kit that
leaves the chip's images as they were keeps them byte for byte. Every file counts but the
build log (log.txt), whose texts are no image; config.json counts with its build
directory's path replaced by a fixed word. Running this script is the deliberate act of
accepting new images: review what changed (the test names each file) before committing
the new digests. Names on the command line rebuild those builds only, the others kept.
"""

from __future__ import annotations

import hashlib
import io
import json
import os
import sys
import tarfile
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy as bp  # noqa: E402
import brainpy.math as bm  # noqa: E402
import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
DIGESTS = HERE / "digests.json"
IMAGES = HERE / "images.tar.xz"
# What stands for the build directory in config.json.
DIRECTORY_WORD = b"<build directory>"
SKIPPED = ("log.txt",)

LIF = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0)
FORMS = ("FullProjAlignPostMg", "FullProjAlignPost", "FullProjAlignPreSDMg",
         "FullProjAlignPreDSMg", "FullProjAlignPreSD", "FullProjAlignPreDS")


@dataclass(frozen=True)
class Network:
    """A network of two populations E and I of one neuron model, both sending (two synapse
    groups) unless `senders` says otherwise, Expon synapses (or NMDA) with an `out` output
    in the projection form `form` through a CSR layer (or a just-in-time one)."""

    model: str
    params: dict = field(default_factory=dict)
    out: str = "COBA"
    syn: str = "Expon"
    form: str = "FullProjAlignPostMg"
    layer: str = "csr"
    senders: tuple = ("E", "I")
    sizes: tuple = (12, 4)
    weights: tuple = (0.3, 3.0)
    V_init: tuple | None = None
    seed: int = 7

    def build(self):
        net = bp.DynSysGroup()
        net.initState = (0, self.seed)
        params = dict(self.params)
        if self.V_init is not None:
            params["V_initializer"] = bp.init.Normal(*self.V_init)
        model = getattr(bp.dyn, self.model)
        pops = {name: model(size, **params) for name, size in zip(("E", "I"), self.sizes)}
        for name, pop in pops.items():
            setattr(net, name, pop)
        we, wi = self.weights
        outs = ((bp.dyn.COBA, dict(E=0.0)), (bp.dyn.COBA, dict(E=-80.0))) \
            if self.out == "COBA" else ((bp.dyn.CUBA, {}), (bp.dyn.CUBA, {}))
        if self.out == "CUBA":
            wi = -wi
        k = 0
        for i, (pre_name, pre) in enumerate(pops.items()):
            if pre_name not in self.senders:
                continue
            w, tau, (out, out_args) = (we, 5.0, outs[0]) if i == 0 else (wi, 10.0, outs[1])
            for post in pops.values():
                conn = _connection(pre.num, post.num, self.seed + k)
                setattr(net, f"P{k}", self._project(pre, post, conn, w, tau, out, out_args))
                k += 1
        return net

    def _project(self, pre, post, conn, w, tau, out, out_args):
        method = self.params.get("method", "exp_auto")
        pre_aligned = self.form.startswith("FullProjAlignPre")
        if self.syn == "NMDA":
            return bp.dyn.FullProjAlignPreDSMg(
                pre=pre, delay=None, syn=bp.dyn.NMDA.desc(pre.num, method=method),
                comm=bp.dnn.CSRLinear(conn, w), out=out(**out_args), post=post)
        if self.layer == "jit":
            layer = bp.dnn.EventJitFPHomoLinear(pre.num, post.num, prob=0.3, weight=w,
                                                seed=self.seed)
        elif self.layer == "jit normal":
            layer = bp.dnn.EventJitFPNormalLinear(pre.num, post.num, prob=0.3, w_mu=w,
                                                  w_sigma=abs(w) / 10, seed=self.seed)
        else:
            layer = (bp.dnn.CSRLinear if pre_aligned else bp.dnn.EventCSRLinear)(conn, w)
        syn = bp.dyn.Expon.desc(size=pre.num if pre_aligned else post.num, tau=tau,
                                method=method)
        description = out.desc(**out_args)
        return getattr(bp.dyn, self.form)(
            pre=pre, delay=None, comm=layer, syn=syn if self.form.endswith("Mg") else syn(),
            out=description if self.form == "FullProjAlignPostMg" else description(),
            post=post)


def _connection(n_pre: int, n_post: int, seed: int):
    """Each pair connected with probability 0.3, drawn by NumPy (BrainPy's FixedProb
    compiles a kernel of its own for every connection, seconds in all)."""
    pre, post = np.nonzero(np.random.default_rng(seed).random((n_pre, n_post)) < 0.3)
    return bp.conn.IJConn(i=pre, j=post)(pre_size=n_pre, post_size=n_post)


EULER = dict(method="euler")
REF = dict(tau_ref=5.0)
# Networks by name, with the targets each is built on beyond zk2 modes 0 and 1 and the
# zk2 text images, which every network is built on.
NETWORKS = {
    "Lif CUBA": (Network("Lif", LIF, out="CUBA", weights=(1.6, 9.0), V_init=(-55.0, 2.0)),
                 ("zk1 fp32", "fpga", "zk2 mode 2")),
    "Lif COBA": (Network("Lif", LIF, V_init=(-55.0, 2.0)),
                 ("zk1 fp32", "zk1 int16", "zk1 int8", "fpga", "zk2 int16", "zk2 int8")),
    "LifRef CUBA": (Network("LifRef", dict(LIF, tau_ref=2.5), out="CUBA", weights=(1.6, 9.0),
                            V_init=(-55.0, 2.0)), ("zk1 fp32", "fpga", "28nm")),
    "LifRef COBA": (Network("LifRef", dict(LIF, **REF), V_init=(-55.0, 2.0)),
                    ("zk1 fp32", "fpga", "zk2 fp16", "zk2 int16")),
    "LifLTC COBA": (Network("LifLTC", dict(LIF, **EULER), V_init=(-55.0, 2.0)),
                    ("zk1 fp32", "fpga")),
    "LifRefLTC CUBA": (Network("LifRefLTC", dict(LIF, **REF, **EULER), out="CUBA",
                               weights=(1.6, 9.0), V_init=(-55.0, 2.0)), ("zk1 fp32", "fpga")),
    "Izhikevich CUBA": (Network("Izhikevich", EULER, out="CUBA", weights=(0.1, 1.0)),
                        ("zk1 fp32",)),
    "IzhikevichRef CUBA": (Network("IzhikevichRef", dict(EULER, **REF), out="CUBA",
                                   weights=(0.1, 1.0)), ("zk1 fp32", "zk2 fp16")),
    "IzhikevichLTC COBA": (Network("IzhikevichLTC", EULER), ("zk1 fp32",)),
    "ExpIF COBA": (Network("ExpIF", EULER, V_init=(-65.0, 3.0)), ()),
    "ExpIFRef COBA": (Network("ExpIFRef", dict(EULER, **REF), V_init=(-65.0, 3.0)), ()),
    "AdExIF COBA": (Network("AdExIF", EULER, V_init=(-65.0, 3.0)), ()),
    "AdExIFRef CUBA": (Network("AdExIFRef", dict(EULER, **REF), out="CUBA",
                               V_init=(-65.0, 3.0)), ("zk2 int16",)),
    "AdQuaIF COBA": (Network("AdQuaIF", EULER, V_init=(-65.0, 3.0)), ()),
    "AdQuaIFRef COBA": (Network("AdQuaIFRef", dict(EULER, **REF), V_init=(-65.0, 3.0)), ()),
    "HH COBA": (Network("HH", weights=(0.03, 0.3)), ()),
    "HH CUBA euler": (Network("HH", EULER, out="CUBA", weights=(0.03, 0.3)), ()),
    "Lif COBA exp_auto LTC": (Network("LifLTC", LIF, V_init=(-55.0, 2.0)), ()),
    "Lif COBA NMDA": (Network("Lif", LIF, syn="NMDA", senders=("E",), V_init=(-55.0, 2.0)),
                      ()),
    "LifRef CUBA NMDA": (Network("LifRef", dict(LIF, **REF), out="CUBA", syn="NMDA",
                                 senders=("E",), weights=(1.0, 1.0), V_init=(-55.0, 2.0)),
                         ()),
    "Lif COBA one group": (Network("Lif", LIF, senders=("E",), V_init=(-55.0, 2.0)),
                           ("zk1 fp32", "fpga")),
    "Lif COBA jit": (Network("Lif", LIF, layer="jit", V_init=(-55.0, 2.0)), ("fpga",)),
    "Lif CUBA jit normal": (Network("Lif", LIF, out="CUBA", layer="jit normal",
                                    weights=(1.6, 9.0), V_init=(-55.0, 2.0)), ()),
    **{f"Lif CUBA {form}": (Network("Lif", LIF, out="CUBA", form=form, weights=(1.6, 9.0),
                                    V_init=(-55.0, 2.0)), ("zk1 fp32", "fpga"))
       for form in FORMS[1:]},
    "Lif COBA FullProjAlignPreDSMg": (Network("Lif", LIF, form="FullProjAlignPreDSMg",
                                              V_init=(-55.0, 2.0)), ()),
}
ZK2_EVERY = ("zk2 mode 0", "zk2 mode 1", "zk2 hex")


# --- builds ------------------------------------------------------------------------------

def scan(network: Network):
    from vexakit.BrainpyLib.netscan import netscan

    old_dt = bm.get_dt()
    bm.set_dt(0.1)
    try:
        bm.clear_name_cache()
        bm.random.seed(network.seed)
        return netscan(network.build(), 10.0)
    finally:
        bm.set_dt(old_dt)


def _sizes(s):
    return [end - start for start, end in s.index_map.values()]


def _zk2(s, directory, mode=0, hex_text=False, **settings):
    from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking

    hw = zk2_config({"nRow": 1, "nCol": 1, **settings}).hw_config
    from vexakit._core.chip_sheet import zk2 as sheet

    # Mode 2 pairs tiles: two tiles of fp32 neurons at Base 1.
    sizes = [2 * sheet.tile_npus * sheet.ncu_lines] if mode == 2 else _sizes(s)
    build = zk2_spiking(sizes, s.parameterInit, s.connection_matrix, s.neuron_name,
                        s.compiler_input, hw, mode=mode)
    if hex_text:
        build.gen_hex_data(str(directory))
    else:
        build.gen_bin_data(str(directory))


# The seed of the zk1 integer programs' draw of the NPUs that get the input current: the
# build leaves that draw unseeded, so the recorded images fix it.
DRAW_SEED = 3


def _zk1(s, directory, dtype="fp32", asic=True):
    from unittest import mock

    from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
    from vexakit.SNNCompiler.zk1_progwriter import Compiler_SNN

    hw = zk1_config({"Dtype": dtype}).hw_config
    hw["IsAsic"] = asic
    with mock.patch.object(Compiler_SNN.__init__, "__defaults__", (DRAW_SEED,)):
        zk1_spiking(_sizes(s), s.parameterInit, s.connection_matrix, s.neuron_name,
                    s.compiler_input, hw).gen_bin_data(str(directory))


def _28nm(network: Network, directory):
    from vexakit.GraphLib import gcn_runner, zk2_gcnflow

    hw = {"Tile_NpuNum": 16, "Npu_NeuronNum": 1, "Y_TileNum": 6, "nRow": 2, "nCol": 1,
          "nTile": 2, "Base": 1, "Split": 1, "Dtype": "fp32", "group_to_disable": 0,
          "offset": 0, "only_ncu": False, "Router_GroupNum": 4, "Is_Y_First": True,
          "IsAsic": True, "cfg": 0, "FileType": "bin"}
    config_file = Path(directory).parent / "hw.yaml"
    config_file.write_text("".join(f"{k}: {str(v).lower() if isinstance(v, bool) else v}\n"
                                   for k, v in hw.items()), encoding="utf8")
    spikes = np.zeros((3, sum(network.sizes)))
    spikes[0, 3] = spikes[2, [1, sum(network.sizes) - 1]] = 1
    for name, runner in (("gcn_runner", gcn_runner.gcn_runner),
                         ("zk2_gcnflow", zk2_gcnflow.gcn_runner)):
        bm.set_dt(0.1)
        bm.clear_name_cache()
        bm.random.seed(network.seed)
        net = network.build()
        net.neuron_scale = list(network.sizes)
        runner(net, spikes, config_file).gen_bin_data(Path(directory) / name)


TARGETS = {
    "zk2 mode 0": lambda s, d: _zk2(s, d),
    "zk2 mode 1": lambda s, d: _zk2(s, d, mode=1),
    "zk2 hex": lambda s, d: _zk2(s, d, hex_text=True),
    "zk2 mode 2": lambda s, d: _zk2(s, d, mode=2, nRow=2),
    "zk2 fp16": lambda s, d: _zk2(s, d, Dtype="fp16"),
    "zk2 int16": lambda s, d: _zk2(s, d, Dtype="int16"),
    "zk2 int8": lambda s, d: _zk2(s, d, Dtype="int8"),
    "zk1 fp32": lambda s, d: _zk1(s, d),
    "zk1 int16": lambda s, d: _zk1(s, d, "int16"),
    "zk1 int8": lambda s, d: _zk1(s, d, "int8"),
    "fpga": lambda s, d: _zk1(s, d, asic=False),
}


def builds():
    """(build name, network name, target) of every build, in order."""
    for name, (_, extra) in NETWORKS.items():
        for target in ZK2_EVERY + tuple(extra):
            yield f"{name} / {target}", name, target


def recorded_bytes(directory: Path, path: Path) -> bytes:
    """The bytes of `path` (a file of the build `directory`) as they are recorded: a
    config.json with its build directory's path replaced by a fixed word."""
    data = path.read_bytes()
    if path.name == "config.json":
        data = data.replace(os.fsencode(os.path.realpath(directory)), DIRECTORY_WORD)
        data = data.replace(os.fsencode(str(directory)), DIRECTORY_WORD)
    return data


def recorded_files(directory: Path):
    """(relative path, recorded bytes) of every file under `directory` but the build logs."""
    for path in sorted(p for p in directory.rglob("*") if p.is_file()):
        if path.name not in SKIPPED:
            yield path.relative_to(directory).as_posix(), recorded_bytes(directory, path)


def digests_of(directory: Path) -> dict[str, str]:
    """The SHA-256 of every file under `directory` but the build logs, by relative path."""
    return {name: hashlib.sha256(data).hexdigest() for name, data in recorded_files(directory)}


def build_network(name: str, targets, root: Path,
                  directories: dict | None = None) -> dict[str, dict[str, str]]:
    """{build name: file digests} of network `name` on `targets`, built under `root`; each
    build's directory into `directories` when given."""
    network = NETWORKS[name][0]
    out = {}
    s = None
    directories = {} if directories is None else directories
    for target in targets:
        directory = root / f"{name} {target}".replace(" ", "_").replace("/", "_")
        if target == "28nm":
            _28nm(network, directory)
            for binding in sorted(p for p in directory.iterdir()):
                out[f"{name} / 28nm {binding.name}"] = digests_of(binding)
                directories[f"{name} / 28nm {binding.name}"] = binding
            continue
        s = s or scan(network)
        TARGETS[target](s, directory)
        out[f"{name} / {target}"] = digests_of(directory)
        directories[f"{name} / {target}"] = directory
    return out


def member(build: str, path: str) -> str:
    """The name of a recorded file in images.tar.xz."""
    return f"{build.replace(' / ', '/')}/{path}"


def read_recorded(wanted: set[str]) -> dict[str, bytes]:
    """The recorded bytes of the members `wanted` (names as `member` gives them) that
    images.tar.xz holds, read in one pass."""
    out = {}
    if not IMAGES.exists():
        return out
    with tarfile.open(IMAGES, "r:xz") as archive:
        for info in archive:
            if info.name in wanted:
                out[info.name] = archive.extractfile(info).read()
                if len(out) == len(wanted):
                    break
    return out


def _write_images(directories: dict, kept: set[str]) -> None:
    """images.tar.xz anew: the files of the builds in `directories`, then the recorded
    files of the builds in `kept` from the archive as it was."""
    def add(archive, name, data):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))

    fresh = IMAGES.with_name(IMAGES.name + ".new")
    with tarfile.open(fresh, "w:xz", preset=9) as archive:
        for build in sorted(directories):
            for path, data in recorded_files(directories[build]):
                add(archive, member(build, path), data)
        if kept and IMAGES.exists():
            with tarfile.open(IMAGES, "r:xz") as old:
                for info in old:
                    if info.name.split("/")[0] + " / " + info.name.split("/")[1] in kept:
                        add(archive, info.name, old.extractfile(info).read())
    os.replace(fresh, IMAGES)


def build_all(names=None) -> dict[str, dict[str, str]]:
    by_network: dict[str, list[str]] = {}
    for _, name, target in builds():
        if names is None or name in names:
            by_network.setdefault(name, []).append(target)
    out, directories = {}, {}
    with tempfile.TemporaryDirectory(prefix="image-digests-") as tmp:
        for name, targets in by_network.items():
            out.update(build_network(name, targets, Path(tmp), directories))
        kept = set() if names is None else {
            build for build, network, _ in builds() if network not in names} | {
            f"{network} / 28nm {b}" for network in NETWORKS if network not in names
            for b in ("gcn_runner", "zk2_gcnflow")}
        _write_images(directories, kept)
    return out


def main(names: list[str]) -> None:
    unknown = [n for n in names if n not in NETWORKS]
    if unknown:
        raise SystemExit(f"no such network: {', '.join(unknown)}; the networks are "
                         f"{', '.join(NETWORKS)}")
    known = json.loads(DIGESTS.read_text()) if names and DIGESTS.exists() else {}
    known.update(build_all(names or None))
    DIGESTS.write_text(json.dumps(known, indent=1, sort_keys=True) + "\n")
    print(f"{len(known)} builds, {sum(len(v) for v in known.values())} files: {DIGESTS}, "
          f"{IMAGES}")


if __name__ == "__main__":
    main(sys.argv[1:])
