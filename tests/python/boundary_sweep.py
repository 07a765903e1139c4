"""Calls every bound constructor, function, method and settable property of the extension,
and the public classes and functions of the Python faces in front of it, with a table of
bad arguments, each entry point in a child process of its own, and prints one JSON line per
fault: a child that died (a crash or an abort), one that hung, or an error that shows a C++
library text instead of the kit's own. Bad arguments go in every position at once, under
every parameter name, and one at a time among plausible values of the bound types (so the
checks behind the first one are reached too). `boundary_sweep.py AREA...` sweeps the named
submodules alone.

Run as a script in a fresh interpreter (tests/python/test_boundary.py does): the children
are forked from it, so they start fast and share no threads with a test runner.
"""

import inspect
import json
import os
import re
import signal
import sys
import tempfile
import time

import numpy as np
import vexakit._core as core

BAD = [None, "x", "", 1.5, -1, 0, 2**31, 2**63, 2**70, -(2**70), [], {}, (), [None], [2**70],
       {2**70: None}]
# Texts that only a C++ library or the binding layer's internals would produce.
LEAK = re.compile(r"std::|bad_cast|bad_alloc|basic_string|_M_create|vector::|nanobind")
TIMEOUT_S = 20
PARALLEL = 4  # children at a time
# Counts that ask for that much work and get it (one directory per step, as the run tree is
# defined): a huge value there is a long job, not a fault. Entry -> (parameter, position).
ASKED_WORK = {"zk2_run.create_spike_dirs": ("steps", 1),
              "common_io.reverse_by_group": ("group_size", 1)}  # a group_size x 1 array
# The areas this sweep covers: every submodule of the extension whose entry points check
# their arguments. An area that joins the extension adds its submodule names here once they
# do; a run may name other areas on the command line to sweep them alone.
AREAS = {"arith_stmt", "brainpylib", "common_io", "grammar", "nop", "regalloc", "support", "transc_stmt",
         "uop_zk2", "zk2_basics", "zk2_emitter", "zk2_frontend", "zk2_generators", "zk2_isa", "zk2_neuron_gen",
         "zk2_numerics", "zk2_progwriter", "zk2_regfile", "zk2_translator", "zk2_translator_core",
         # zk1 numerics, registers, statements and compiler; the zk1 synapse store
         "zk1_numerics", "zk1_regfile", "zk1_isa", "uop_zk1", "assign_stmt", "math_stmt", "branch_stmt",
         "memxfer_stmt", "zk1_nop", "zk1_emitter", "zk1_translator", "zk1_synstore",
         # FPGA register bank and micro-operations; router; run path; operand images
         "fpga_register", "fpga_regbank", "fpga_uop", "fpga_uop_builder", "router", "zk2_run", "zk1_run",
         "tooling", "zk2_operand_image"}


# The Python classes and functions users script against in front of those areas: the mesh,
# store and run faces and the zk1 and FPGA compiler faces.
FACES = ["vexakit.Mapping.Router", "vexakit.Mapping.synfold", "vexakit.Mapping.zk1_synstore",
         "vexakit.Mapping.zk2_synstore", "vexakit.Mapping.zk2_dense_store",
         "vexakit.Mapping.zk2_subsample_store", "vexakit.BrainpyLib.zk2_launch",
         "vexakit.BrainpyLib.pulse_feeder", "vexakit.BrainpyLib.zk2_verdict",
         "vexakit.SNNCompiler.snn_compiler_zk1.zk1_gen_float", "vexakit.SNNCompiler.snn_compiler_zk1.hwparams",
         "vexakit.SNNCompiler.snn_compiler_zk1._zk1_program", "vexakit.SNNCompiler.zk1_progwriter",
         "vexakit.SNNCompiler.snn_compiler_FPGA.proto_gen"]


def face_samples():
    """Instances of the Python faces to call the methods on, by class name."""
    from vexakit.BrainpyLib.zk2_launch import zk2_launch
    from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
    from vexakit.Mapping.Router import OneChip, zk1_Router, zk2_Router

    mesh = {"nCol": 2, "nRow": 2, "Tile_NpuNum": 4, "Npu_NeuronNum": 4096, "Router_GroupNum": 1024,
            "Is_Y_First": True}
    return {"zk2_Router": lambda: zk2_Router(dict(mesh), 10), "zk1_Router": lambda: zk1_Router(dict(mesh), 10),
            "OneChip": lambda: OneChip(0), "zk2_launch": lambda: zk2_launch("dl", "ul"),
            "zk2_verdict": lambda: zk2_verdict("dl", "ul", 2)}


def face_entry_points():
    import enum
    import importlib

    known = face_samples()
    for modname in FACES:
        mod = importlib.import_module(modname)
        short = modname.rsplit(".", 1)[-1]
        for name, obj in sorted(vars(mod).items()):
            if name.startswith("_") or getattr(obj, "__module__", None) != modname:
                continue
            if inspect.isfunction(obj):
                yield f"{short}.{name}", obj, None, None, obj
            elif inspect.isclass(obj) and not issubclass(obj, (BaseException, enum.Enum)):
                yield f"{short}.{name}()", obj, None, None, obj
                make = known.get(name)
                if make is None:
                    continue
                for attr, member in sorted(vars(obj).items()):
                    if attr.startswith("_"):
                        continue
                    if inspect.isfunction(member):
                        yield f"{short}.{name}().{attr}", None, make, attr, member
                    elif isinstance(member, property) and member.fset is not None:
                        yield f"{short}.{name}().{attr} =", None, make, ("set", attr), None


def samples():
    """Instances to call the bound methods on, by class name: any class that builds with no
    arguments, and these that need some."""
    from vexakit._core.arith_stmt import ARITH_STMT
    from vexakit._core.transc_stmt import TRANSC_STMT
    from vexakit._core.zk2_isa import CalField, OPType
    from vexakit._core.zk2_numerics import IBinary, IEEE754
    from vexakit._core.zk2_regfile import RegisterBase, RegisterCollection, Registerzk2

    def csr():
        from vexakit.BrainpyLib.connection_matrix import ZK1_WEIGHTS, read_connections

        return read_connections({0: {1: 0.5}, 1: {2: 1.0}}, ZK1_WEIGHTS, 4)

    def leak(V, I):
        return V + 0.5 * (I - V)

    def fpga_regs():
        return core.fpga_regbank.RegisterCollection()

    return {
        "RouterCore": lambda: core.router.RouterCore(2, 2, 4, 16, 4, False, 100, -1),
        "Store": lambda: core.zk1_synstore.Store(csr(), 4, 0, 16, 4, None, np.zeros(0)),
        "OperandImageWriter": lambda: core.zk2_operand_image.OperandImageWriter([1, 8, 8, 8], 0),
        "PackedSynapses": lambda: core.synfold.pack(
            csr(), core.synfold.TransformGeometry(2, 2, 1, 1, "fp32", 2, 2, 4), 1),
        "UOPFactory": lambda: core.fpga_uop_builder.UOPFactory(fpga_regs()),
        "BankRegisters": lambda: fpga_regs().all_registers,
        "GrammarElement": lambda: core.uop_zk1.UOPzk1.get_register_parser(core.zk1_regfile.RegisterCollection()),
        "UOPCompiler": lambda: core.fpga_translator.UOPCompiler({"V": leak}),
        "UOPCompilerBase": lambda: core.fpga_translator_core.UOPCompilerBase({"V": leak}),
        "UOPCompilerBaseWithMethods": lambda: core.fpga_translator_ops.UOPCompilerBaseWithMethods({"V": leak}),
        "UOPzk1Compiler": lambda: core.zk1_translator.UOPzk1Compiler({"V": leak}),
        "UOPzk1CompilerBase": lambda: core.zk1_translator.UOPzk1CompilerBase({"V": leak}),
        "IRStatement": lambda: core.fpga_frontend.IRStatement(1, "add", []),
        "IBinary": lambda: IBinary(5, 8),
        "IEEE754": lambda: IEEE754(1.5),
        "RegisterBase": lambda: RegisterBase(1, "R1", {1, 2}),
        "Registerzk2": lambda: Registerzk2(2, "R2", {3}),
        "UserSet": lambda: Registerzk2(2, "R2", {3}).used_by,
        "CalField": lambda: CalField(OPType.CALCU_IMM, [1.5, 0, 1, 0, 2, 0, 3, 0, 4]),
        "ARITH_STMT": lambda: ARITH_STMT("R1 = R2 + R3", RegisterCollection()),
        "TRANSC_STMT": lambda: TRANSC_STMT("R1 = exp(R2)", RegisterCollection()),
    }


def param_names(f):
    if not hasattr(f, "__nb_signature__") and not isinstance(f, type(core)):
        try:  # a Python callable of the kit's own faces
            return [n for n, p in inspect.signature(f).parameters.items()
                    if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD) and n != "self"]
        except (TypeError, ValueError):
            return []
    if inspect.isclass(f):
        f = f.__init__
    names = []
    for sig in getattr(f, "__nb_signature__", None) or ():
        inner = sig[0][sig[0].index("(") + 1:]
        for n in re.findall(r"(?:^|, )\*{0,2}(\w+)(?=:| =|,|\))", inner):
            if n not in ("self", "args", "kwargs") and n not in names:
                names.append(n)
    return names


def typed_params(f):
    """(name, type text) of the parameters of the first signature of a bound callable."""
    if inspect.isclass(f):
        f = f.__init__
    sigs = getattr(f, "__nb_signature__", None) or ()
    if not sigs:
        return []
    text = sigs[0][0]
    inner = text[text.index("(") + 1:text.rindex(") ->") if ") ->" in text else len(text)]
    params, depth, start = [], 0, 0
    for i, ch in enumerate(inner + ","):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            part = inner[start:i].strip()
            start = i + 1
            name, _, kind = part.partition(":")
            name = name.strip().lstrip("*")
            if name and name not in ("self", "args", "kwargs", "/", "*"):
                params.append((name, kind.split("=")[0].strip()))
    return params


def plausible(kind, known, workdir):
    """A value of the kind a parameter is bound with, so that one bad argument among
    plausible ones reaches the checks behind the first."""
    base = kind.split(" | ")[0].strip()
    if base.startswith("ndarray"):
        dtype = re.search(r"dtype=(\w+)", base)
        return np.zeros(2, dtype=dtype.group(1) if dtype else "float64")
    if base in ("int", "typing.SupportsInt"):
        return 1
    if base == "bool":
        return False
    if base in ("float", "typing.SupportsFloat"):
        return 1.0
    if base == "str" or "PathLike" in kind:
        return os.path.join(workdir, "p")
    if base.startswith(("collections.abc.Sequence", "list", "collections.abc.Iterable")):
        inner = base[base.index("[") + 1:-1] if "[" in base else ""
        return [plausible(inner, known, workdir)] if inner in ("int", "float", "str") else []
    if base.startswith(("collections.abc.Mapping", "dict")):
        return {}
    make = known.get(base.rsplit(".", 1)[-1])
    if make is not None:
        try:
            return make()
        except Exception:
            return None
    return None


def entry_points():
    """(label, how to call) for every bound entry point; `make` builds the instance for a
    method or a property, None for a function, a class or a static function."""
    known = samples()
    areas = set(sys.argv[1:]) or AREAS  # a run may name the areas it sweeps
    for subname in sorted(n for n in dir(core) if n in areas and inspect.ismodule(getattr(core, n))):
        sub = getattr(core, subname)
        for name in sorted(n for n in dir(sub) if not n.startswith("__")):
            obj = getattr(sub, name)
            if inspect.isclass(obj):
                if issubclass(obj, BaseException):
                    continue
                yield f"{subname}.{name}()", obj, None, None, obj
                make = known.get(name)
                if make is None:
                    make = obj
                for attr, member in sorted(vars(obj).items()):
                    if attr.startswith("__") and attr not in ("__getitem__", "__setitem__", "__contains__",
                                                              "__or__", "__sub__", "__ior__", "__eq__"):
                        continue
                    kind = type(member).__name__
                    if kind == "nb_func":
                        yield f"{subname}.{name}.{attr}", getattr(obj, attr), None, None, getattr(obj, attr)
                    elif kind == "nb_method":
                        yield f"{subname}.{name}().{attr}", None, make, attr, getattr(obj, attr)
                    elif isinstance(member, property) and member.fset is not None:
                        yield f"{subname}.{name}().{attr} =", None, make, ("set", attr), None
            elif callable(obj):
                yield f"{subname}.{name}", obj, None, None, obj


def faults_of(label, func, make, attr, target, workdir):
    """Calls the entry point with every bad argument in every position (all at once, one
    to four of them) and under every parameter name; returns the texts that leaked."""
    leaks = []

    def call(args, kwargs):
        if label in ASKED_WORK:
            name, pos = ASKED_WORK[label]
            count = kwargs.get(name, args[pos] if len(args) > pos else 0)
            if isinstance(count, int) and count > 1000:
                return
        try:
            if make is None:
                func(*args, **kwargs)
            else:
                try:
                    inst = make()
                except Exception:
                    return
                if isinstance(attr, tuple):
                    setattr(inst, attr[1], args[0])
                else:
                    getattr(inst, attr)(*args, **kwargs)
        except Exception as e:  # every Python exception is an answer; only its text is checked
            text = f"{type(e).__name__}: {e}"
            if LEAK.search(text) or isinstance(e, SystemError):
                leaks.append(f"{label} args={args!r:.80} kwargs={kwargs!r:.80} -> {text[:300]}")

    if isinstance(attr, tuple):
        for bad in BAD:
            call([bad], {})
        return leaks
    call([], {})
    for n in range(1, 5):
        for bad in BAD:
            call([bad] * n, {})
    for name in param_names(target) if target is not None else []:
        for bad in BAD:
            call([], {name: bad})
    # One bad argument among plausible ones, in each position in turn.
    params = typed_params(target) if target is not None else []
    known = samples()
    good = [plausible(kind, known, workdir) for _, kind in params]
    call(list(good), {})
    for i in range(len(params)):
        for bad in BAD:
            call(good[:i] + [bad] + good[i + 1:], {})
    return leaks


def start_child(label, func, make, attr, target, workdir):
    """Forks the child that sweeps one entry point; returns what `poll` watches."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        code = 0
        try:
            workdir = os.path.join(workdir, str(os.getpid()))  # no leftovers shared
            os.mkdir(workdir)
            os.chdir(workdir)
            sys.stdout = open(os.devnull, "w")
            quiet = os.open(os.devnull, os.O_WRONLY)  # the C++ side's progress lines too
            os.dup2(quiet, 1)
            os.dup2(quiet, 2)
            leaks = faults_of(label, func, make, attr, target, workdir)
            os.write(write_end, json.dumps(leaks).encode())
        except BaseException:
            code = 3
        os._exit(code)
    os.close(write_end)
    os.set_blocking(read_end, False)
    return {"label": label, "pid": pid, "fd": read_end, "data": b"",
            "deadline": time.monotonic() + TIMEOUT_S}


def poll(child):
    """The faults of a finished child, or None while it still runs."""
    try:
        child["data"] += os.read(child["fd"], 1 << 16)
    except BlockingIOError:
        pass
    label = child["label"]
    done, status = os.waitpid(child["pid"], os.WNOHANG)
    if not done:
        if time.monotonic() <= child["deadline"]:
            return None
        os.kill(child["pid"], signal.SIGKILL)
        os.waitpid(child["pid"], 0)
        status = "hung"
    try:
        child["data"] += os.read(child["fd"], 1 << 20)
    except BlockingIOError:
        pass
    os.close(child["fd"])
    if status == "hung":
        return [{"entry": label, "fault": f"no answer within {TIMEOUT_S} s"}]
    if os.WIFSIGNALED(status):
        return [{"entry": label, "fault": f"died of signal {os.WTERMSIG(status)}"}]
    if os.WEXITSTATUS(status) != 0:
        return [{"entry": label, "fault": f"exited with {os.WEXITSTATUS(status)}"}]
    return [{"entry": label, "fault": text} for text in json.loads(child["data"] or b"[]")]


def main():
    count, running = 0, []
    with tempfile.TemporaryDirectory() as workdir:
        pending = list(entry_points()) + (list(face_entry_points()) if len(sys.argv) < 2 else [])
        while pending or running:
            while pending and len(running) < PARALLEL:
                running.append(start_child(*pending.pop(0), workdir))
                count += 1
            for child in list(running):
                faults = poll(child)
                if faults is not None:
                    running.remove(child)
                    for fault in faults:
                        print(json.dumps(fault, ensure_ascii=False))
            time.sleep(0.002)
    print(json.dumps({"entries": count}))




# ---- build roads: refused settings keep an earlier build ------------------------------------
#
# `boundary_sweep.py --roads` tries every case of ROAD_CASES on every build road: one good
# build into a directory, then the build with one bad setting into the same directory and
# into a directory that does not exist yet. It prints one JSON line per case: the error
# (kind and text, or none when the build went through), whether the earlier build's tree
# is byte for byte what it was, and whether the refused build made a directory.

INT_BAD = [None, "x", "6", 0, -1, 1.5, 6.0, True, 10**12, 2**70, []]
FLAG_BAD = ["yes", 2, None, 1.5]
DTYPE_BAD = ["bogus", "FP32", None, 5, []]
MISSING = "<missing>"


def _road_values(key, road="zk2"):
    """The bad values a setting is tried with (MISSING: the key taken out)."""
    table = {
        "nCol": INT_BAD, "nRow": INT_BAD,
        "Tile_NpuNum": [None, "4", 0, -1, 8, 4.0, True, 10**12],
        "Router_GroupNum": [0, -1, "x", 10**12, None, 1.5, True, 1024.0, 2**70],
        "Base": [0, 3, 2.0, "1", None, True],
        "Split": [0, 3, 8, 2.0, "1", None, True],
        "Dtype": DTYPE_BAD, "Is_Y_First": FLAG_BAD, "only_ncu": FLAG_BAD, "IsAsic": FLAG_BAD,
        # A zk2 NCU group below a negative value: none, so only zk1 refuses -1.
        "group_to_disable": ["x", 1.5, True, 2**70] + ([-1] if road in ("zk1", "FPGA") else []),
        "offset": ["x", -1, 1.5, None, True, 2**70],
        "Npu_NeuronNum": [7, 0, "x", None, 4096.0],
        "cfg": [9, "x", None, 1],
        "Y_TileNum": [0, -1, "x", None, 1.5],
        "NPU0_start": ["x", None, 5, "0xg"],
        "NPU0_end": ["x", None, 5, []],
    }
    if road in ("gcn_runner", "zk2_gcnflow"):
        # The 28nm file sets the tile and NPU sizes itself: only kinds and ranges are wrong.
        table.update({"Tile_NpuNum": [None, "4", 0, -1, 4.0, True],
                      "Npu_NeuronNum": [0, -1, "x", None, 1.0, True], "nTile": INT_BAD})
    return table[key]


def tree_digest(root):
    """One digest of a directory tree: every entry's relative path, kind, link target and
    bytes (None when nothing stands at `root`)."""
    import hashlib
    from pathlib import Path

    root = Path(root)
    if not os.path.lexists(root):
        return None
    h = hashlib.sha256()
    for p in sorted(root.rglob("*")):
        rel = str(p.relative_to(root)).encode("utf-8", "surrogateescape")
        if p.is_symlink():
            h.update(b"L" + rel + b"\0" + os.fsencode(os.readlink(p)) + b"\0")
        elif p.is_dir():
            h.update(b"D" + rel + b"\0")
        else:
            data = p.read_bytes()
            h.update(b"F" + rel + b"\0" + str(len(data)).encode() + b"\0" + data)
    return h.hexdigest()


def _small_network(seed):
    import brainpy as bp

    bp.math.clear_name_cache()
    bp.math.random.seed(seed)
    net = bp.DynSysGroup()
    net.initState = (0, seed)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.05,
               V_initializer=bp.init.Normal(-55.0, 2.0))
    net.E = bp.dyn.LifRef(16, **lif)
    net.I = bp.dyn.LifRef(4, **lif)
    for name, pre, post, w, e in (("E2E", net.E, net.E, 0.6, 0.0), ("E2I", net.E, net.I, 0.6, 0.0),
                                  ("I2E", net.I, net.E, 6.7, -80.0)):
        conn = bp.conn.FixedProb(0.3, pre=pre.num, post=post.num, seed=seed)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, w),
            syn=bp.dyn.Expon.desc(size=post.num, tau=5.0), out=bp.dyn.COBA.desc(E=e),
            post=post))
    net.neuron_scale = [16, 4]
    return net


class _Roads:
    """How each road builds with one setting changed at one place: `user` (the user's
    settings dictionary or the 28nm road's files) or `late` (the hardware configuration,
    after the driver was made). A build
    with a changed setting is of another network (other weights and initial states) than
    the good one, so that whatever it wrote would show in the earlier build's tree."""

    def __init__(self, workdir):
        from vexakit.BrainpyLib.netscan import netscan

        self.workdir = workdir
        self.networks = [_small_network(5), _small_network(6)]
        self.scans = [netscan(n, 20.0) for n in self.networks]
        self.sizes = [e - s for s, e in self.scans[0].index_map.values()]

    def _change(self, mapping, key, value):
        if value is MISSING:
            mapping.pop(key, None)
        else:
            mapping[key] = value

    def _driver(self, config_class, driver_class, key, value, where, **fixed):
        """The build driver of a road, the setting changed where the case says."""
        user = {"nRow": 2, "nCol": 3}
        if where == "user":
            self._change(user, key, value)
        hw = config_class(user).hw_config
        hw.update(fixed)
        s = self.scans[where is not None]
        build = driver_class(self.sizes, s.parameterInit, s.connection_matrix, s.neuron_name,
                             s.compiler_input, hw)
        if where == "late":
            self._change(hw, key, value)
        return build

    def zk2(self, form, directory, key=None, value=None, where=None):
        from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking

        build = self._driver(zk2_config, zk2_spiking, key, value, where)
        (build.gen_bin_data if form == "bin" else build.gen_hex_data)(directory)

    def zk1(self, asic, directory, key=None, value=None, where=None):
        from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking

        self._driver(zk1_config, zk1_spiking, key, value, where,
                     IsAsic=asic).gen_bin_data(directory)

    # The 28nm road reads a YAML hardware file: tiles of 16 NPUs of one neuron each.
    HW28 = {"Tile_NpuNum": 16, "Npu_NeuronNum": 1, "Y_TileNum": 6, "nRow": 2, "nCol": 1,
            "nTile": 2, "Base": 1, "Split": 1, "Dtype": "fp32", "group_to_disable": 0,
            "offset": 0, "only_ncu": False, "Router_GroupNum": 4, "Is_Y_First": True,
            "IsAsic": True, "cfg": 0}

    def graph28(self, binding, directory, key=None, value=None, where=None):
        import numpy as np
        import yaml

        from vexakit.GraphLib import gcn_runner, zk2_gcnflow

        runner_class = {"gcn_runner": gcn_runner.gcn_runner,
                        "zk2_gcnflow": zk2_gcnflow.gcn_runner}[binding]
        settings = dict(self.HW28)
        if where == "user":
            self._change(settings, key, value)
        path = os.path.join(self.workdir, f"hw28-{os.getpid()}.yaml")
        with open(path, "w", encoding="utf8") as f:
            yaml.safe_dump(settings, f)
        spikes = np.zeros((3, 20))
        spikes[0, 3 + (where is not None)] = 1
        runner = runner_class(self.networks[where is not None], spikes, path)
        if where == "late":
            self._change(runner.config, key, value)
        runner.gen_bin_data(directory)

    def graphconv(self, directory, key=None, value=None, where=None):
        import json as _json

        from vexakit.GraphLib import zk2_graphconv_cli

        settings = {"NPU0_start": "0x0", "NPU0_end": "0x8000"}
        if where == "user":
            self._change(settings, key, value)
        cwd = os.getcwd()
        os.makedirs(os.path.join(directory, "config"), exist_ok=True)
        with open(os.path.join(directory, "config", "config28nm.json"), "w") as f:
            _json.dump(settings, f)
        # The image goes under ./bin of the working directory.
        os.chdir(directory)
        try:
            zk2_graphconv_cli.main([])
        finally:
            os.chdir(cwd)


ZK2_KEYS = ["nCol", "nRow", "Tile_NpuNum", "Router_GroupNum", "Base", "Split", "Dtype",
            "Is_Y_First", "group_to_disable", "only_ncu", "offset"]
ZK1_KEYS = ["nCol", "nRow", "Tile_NpuNum", "Router_GroupNum", "Dtype", "Is_Y_First",
            "group_to_disable"]
G28_KEYS = ["Tile_NpuNum", "Npu_NeuronNum", "Y_TileNum", "nRow", "nCol", "nTile", "Base", "Split",
            "Dtype", "group_to_disable", "offset", "only_ncu", "Router_GroupNum",
            "Is_Y_First"]
# Settings one may change in the hardware configuration after the driver is made; the
# layout keys (nRow, nCol) a zk2 build lays out again from the driver's own layout.
LATE_KEYS = ["Router_GroupNum", "Base", "Split", "Dtype", "group_to_disable", "offset",
             "only_ncu", "Tile_NpuNum", "Npu_NeuronNum", "Is_Y_First"]


def road_cases():
    """(road, key, value, where) of every case tried. A key left out of the user's
    settings takes its default, so only the hardware configuration and the 28nm files
    lose keys."""
    cases = []
    for road in ("zk2 bin", "zk2 hex"):
        for key in ZK2_KEYS:
            cases += [(road, key, v, "user") for v in _road_values(key)]
        for key in LATE_KEYS:
            cases += [(road, key, v, "late") for v in _road_values(key) + [MISSING]]
    for road in ("zk1", "FPGA"):
        for key in ZK1_KEYS:
            cases += [(road, key, v, "user") for v in _road_values(key, road)]
        for key in ("Router_GroupNum", "Dtype", "cfg", "IsAsic", "group_to_disable",
                    "Npu_NeuronNum", "Tile_NpuNum"):
            cases += [(road, key, v, "late") for v in _road_values(key, road) + [MISSING]]
    for road in ("gcn_runner", "zk2_gcnflow"):
        for key in G28_KEYS + (["IsAsic", "cfg"] if road == "zk2_gcnflow" else []):
            cases += [(road, key, v, "user") for v in _road_values(key, road) + [MISSING]]
    for key in ("NPU0_start", "NPU0_end"):
        cases += [("graphconv", key, v, "user") for v in _road_values(key) + [MISSING]]
    return cases


def _road_build(roads, road, directory, key=None, value=None, where=None):
    if road in ("zk2 bin", "zk2 hex"):
        return roads.zk2(road[4:], directory, key, value, where)
    if road in ("zk1", "FPGA"):
        return roads.zk1(road == "zk1", directory, key, value, where)
    if road == "graphconv":
        return roads.graphconv(directory, key, value, where)
    return roads.graph28(road, directory, key, value, where)


def run_road_case(roads, road, key, value, where, workdir):
    """Tries one case: the earlier build's directory before and after, and a fresh
    directory. A dict of what was seen."""
    import contextlib
    import io

    earlier = os.path.join(workdir, "earlier")
    target = earlier if road != "graphconv" else os.path.join(earlier, "bin")
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        if tree_digest(earlier) is None:
            _road_build(roads, road, earlier)
        before = tree_digest(target)
        error = None
        try:
            _road_build(roads, road, earlier, key, value, where)
        except Exception as e:  # every refusal is an answer; the tree is what is judged
            error = (type(e).__name__, str(e))
        after = tree_digest(target)
        fresh_parent = os.path.join(workdir, "fresh")
        os.makedirs(fresh_parent, exist_ok=True)
        fresh = os.path.join(fresh_parent, "a", "images")
        if road == "graphconv":
            fresh = fresh_parent
            os.makedirs(os.path.join(fresh_parent, "config"), exist_ok=True)
        made = False
        try:
            _road_build(roads, road, fresh, key, value, where)
        except Exception:
            made = sorted(os.listdir(fresh_parent)) not in ([], ["config"])
        import shutil

        shutil.rmtree(fresh_parent, ignore_errors=True)
        if after != before:
            shutil.rmtree(earlier, ignore_errors=True)   # the next case builds it again
    return {"road": road, "key": key, "value": repr(value), "where": where,
            "error": error, "kept": after == before, "made_directory": made}


def road_main():
    import logging

    logging.getLogger("vexakit").setLevel(logging.ERROR)
    counts = {"tried": 0, "refused": 0, "kept": 0, "named": 0, "no_new_directory": 0}
    with tempfile.TemporaryDirectory() as workdir:
        roads = _Roads(workdir)
        for road, key, value, where in road_cases():
            case_dir = os.path.join(workdir, road.replace(" ", "_"))
            os.makedirs(case_dir, exist_ok=True)
            seen = run_road_case(roads, road, key, value, where, case_dir)
            counts["tried"] += 1
            counts["refused"] += seen["error"] is not None
            counts["kept"] += seen["kept"]
            counts["no_new_directory"] += not seen["made_directory"]
            counts["named"] += seen["error"] is not None and key in seen["error"][1]
            print(json.dumps(seen, ensure_ascii=False))
    print(json.dumps(counts))


if __name__ == "__main__":
    if sys.argv[1:] == ["--roads"]:
        road_main()
    else:
        main()
