"""Calls every bound constructor, function, method and settable property of the extension
with a table of bad arguments, each entry point in a child process of its own, and prints
one JSON line per fault: a child that died (a crash or an abort), one that hung, or an
error that shows a C++ library text instead of the kit's own.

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

import vexakit._core as core

BAD = [None, "x", "", 1.5, -1, 2**31, 2**63, 2**70, -(2**70), [], {}, (), [None], [2**70],
       {2**70: None}]
# Texts that only a C++ library or the binding layer's internals would produce.
LEAK = re.compile(r"std::|bad_cast|bad_alloc|basic_string|_M_create|vector::|nanobind")
TIMEOUT_S = 20
# The areas this sweep covers: the zk2 parts and what they share. An area that joins the
# extension adds its submodule names here once its entry points check their arguments.
AREAS = {"arith_stmt", "brainpylib", "common_io", "grammar", "nop", "regalloc", "support", "transc_stmt",
         "uop_zk2", "zk2_basics", "zk2_emitter", "zk2_frontend", "zk2_generators", "zk2_isa", "zk2_neuron_gen",
         "zk2_numerics", "zk2_progwriter", "zk2_regfile", "zk2_translator", "zk2_translator_core"}


def samples():
    """Instances to call the bound methods on, by class name: any class that builds with no
    arguments, and these that need some."""
    from vexakit._core.arith_stmt import ARITH_STMT
    from vexakit._core.transc_stmt import TRANSC_STMT
    from vexakit._core.zk2_isa import CalField, OPType
    from vexakit._core.zk2_numerics import IBinary, IEEE754
    from vexakit._core.zk2_regfile import RegisterBase, RegisterCollection, Registerzk2

    return {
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
    if inspect.isclass(f):
        f = f.__init__
    names = []
    for sig in getattr(f, "__nb_signature__", None) or ():
        inner = sig[0][sig[0].index("(") + 1:]
        for n in re.findall(r"(?:^|, )\*{0,2}(\w+)(?=:| =|,|\))", inner):
            if n not in ("self", "args", "kwargs") and n not in names:
                names.append(n)
    return names


def entry_points():
    """(label, how to call) for every bound entry point; `make` builds the instance for a
    method or a property, None for a function, a class or a static function."""
    known = samples()
    for subname in sorted(n for n in dir(core) if n in AREAS and inspect.ismodule(getattr(core, n))):
        sub = getattr(core, subname)
        for name in sorted(n for n in dir(sub) if not n.startswith("__")):
            obj = getattr(sub, name)
            if inspect.isclass(obj):
                if issubclass(obj, BaseException):
                    continue
                yield f"{subname}.{name}()", obj, None, None
                make = known.get(name)
                if make is None:
                    make = obj
                for attr, member in sorted(vars(obj).items()):
                    if attr.startswith("__") and attr not in ("__getitem__", "__setitem__", "__contains__",
                                                              "__or__", "__sub__", "__ior__", "__eq__"):
                        continue
                    kind = type(member).__name__
                    if kind == "nb_func":
                        yield f"{subname}.{name}.{attr}", getattr(obj, attr), None, None
                    elif kind == "nb_method":
                        yield f"{subname}.{name}().{attr}", None, make, attr
                    elif isinstance(member, property) and member.fset is not None:
                        yield f"{subname}.{name}().{attr} =", None, make, ("set", attr)
            elif callable(obj):
                yield f"{subname}.{name}", obj, None, None


def faults_of(label, func, make, attr):
    """Calls the entry point with every bad argument in every position (all at once, one
    to four of them) and under every parameter name; returns the texts that leaked."""
    leaks = []

    def call(args, kwargs):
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
    target = func if make is None else getattr(make, attr, None) if inspect.isclass(make) else None
    for name in param_names(target) if target is not None else []:
        for bad in BAD:
            call([], {name: bad})
    return leaks


def run_child(label, func, make, attr, workdir):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        code = 0
        try:
            os.chdir(workdir)
            sys.stdout = open(os.devnull, "w")
            leaks = faults_of(label, func, make, attr)
            os.write(write_end, json.dumps(leaks).encode())
        except BaseException:
            code = 3
        os._exit(code)
    os.close(write_end)
    data, deadline, status = b"", time.monotonic() + TIMEOUT_S, None
    os.set_blocking(read_end, False)
    while status is None:
        try:
            data += os.read(read_end, 1 << 16)
        except BlockingIOError:
            pass
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
        elif time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = "hung"
        else:
            time.sleep(0.002)
    try:
        data += os.read(read_end, 1 << 20)
    except BlockingIOError:
        pass
    os.close(read_end)
    if status == "hung":
        return [{"entry": label, "fault": f"no answer within {TIMEOUT_S} s"}]
    if os.WIFSIGNALED(status):
        return [{"entry": label, "fault": f"died of signal {os.WTERMSIG(status)}"}]
    if os.WEXITSTATUS(status) != 0:
        return [{"entry": label, "fault": f"exited with {os.WEXITSTATUS(status)}"}]
    return [{"entry": label, "fault": text} for text in json.loads(data or b"[]")]


def main():
    count = 0
    with tempfile.TemporaryDirectory() as workdir:
        for label, func, make, attr in entry_points():
            count += 1
            for fault in run_child(label, func, make, attr, workdir):
                print(json.dumps(fault, ensure_ascii=False))
    print(json.dumps({"entries": count}))


if __name__ == "__main__":
    main()
