"""The layer checks (tools/check_layers.py): the C++ includes and the Python imports, each
over a small tree of its own, and the kit's own package against its Python layer table."""
import importlib.util
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("check_layers", ROOT / "tools" / "check_layers.py")
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

TABLE = """\
layer support
layer frontend support
layer compiler support frontend
layer zk2 support compiler
layer zk1 support compiler
file v/support/errors.hpp support
file v/frontend/ir.hpp frontend
file v/common/base.hpp compiler
file v/zk2/isa.hpp zk2
file v/zk2/isa.cpp zk2
file v/zk1/isa.hpp zk1
"""


def faults_of(tmp_path, isa_cpp: str) -> list[str]:
    src = tmp_path / "src"
    for line in TABLE.splitlines():
        kind, name, *_ = line.split()
        if kind == "file":
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text("#pragma once\n")
    (src / "v/zk2/isa.cpp").write_text(isa_cpp)
    (tmp_path / "layers.txt").write_text(TABLE)
    return check_layers.faults(*check_layers.read_table(tmp_path / "layers.txt"), src)


def test_includes_of_the_layer_and_the_layers_it_uses_pass(tmp_path):
    assert faults_of(tmp_path, '#include "isa.hpp"\n#include "v/zk2/isa.hpp"\n'
                               '#include "v/common/base.hpp"\n#include <v/support/errors.hpp>\n'
                               '#include <vector>\n#include "fmt/format.h"\n') == []


def test_an_include_across_layers_is_named_with_where_it_stands(tmp_path):
    cases = {
        '#include "v/zk1/isa.hpp"\n': "v/zk1/isa.hpp of layer zk1",           # another target
        '  #  include <v/zk1/isa.hpp>\n': "v/zk1/isa.hpp of layer zk1",       # spaced, angled
        '#include "../zk1/isa.hpp"\n': "v/zk1/isa.hpp of layer zk1",          # found beside
        '#include "v/frontend/ir.hpp"\n': "v/frontend/ir.hpp of layer frontend",  # only through compiler
    }
    for text, named in cases.items():
        assert faults_of(tmp_path, "// zk2\n" + text) == [
            f"src/v/zk2/isa.cpp:2: includes {named}; "
            "layer zk2 may include compiler, support, zk2"], text


# The Python package's layers: the kit's own package, then a small package of its own.

def test_the_package_keeps_its_python_layers():
    assert check_layers.python_faults(ROOT / "python" / "vexakit") == []


def test_the_maintainers_guide_shows_the_python_layer_table():
    lines = (ROOT / "docs" / "maintainers.md").read_text().splitlines()
    start = lines.index("| layer | Python modules | may import |") + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("| "):
            break
        rows.append(line.strip("| ").split(" | "))
    shown = [(layer.strip("| "),
              [m.strip("`") if m.strip("`") == "vexakit" else "vexakit." + m.strip("`")
               for m in modules.split(", ")],
              [] if uses.startswith("(") else uses.split(", "))
             for layer, modules, uses in rows]
    assert shown == [(n, m, u) for n, m, u in check_layers.PYTHON_LAYERS]


PY_LAYERS = [
    ("support", ["vexakit", "vexakit.tables"], []),
    ("compiler", ["vexakit.SNNCompiler", "vexakit.SNNCompiler._shared"], ["support"]),
    ("zk2", ["vexakit.SNNCompiler.zk2.*"], ["support", "compiler"]),
    ("zk1", ["vexakit.SNNCompiler.zk1.*"], ["support", "compiler"]),
    ("drivers", ["vexakit.SNNCompiler.writer"], ["support", "compiler", "zk2", "zk1"]),
]
PY_MODULES = ["__init__", "tables", "SNNCompiler/__init__", "SNNCompiler/_shared",
              "SNNCompiler/zk2/__init__", "SNNCompiler/zk2/gen", "SNNCompiler/zk1/__init__",
              "SNNCompiler/zk1/gen", "SNNCompiler/writer"]


def python_faults_of(tmp_path, gen_py: str, extra: dict[str, str] = {}) -> list[str]:
    package = tmp_path / "vexakit"
    for name in PY_MODULES:
        (package / f"{name}.py").parent.mkdir(parents=True, exist_ok=True)
        (package / f"{name}.py").write_text("")
    (package / "SNNCompiler/zk2/gen.py").write_text(gen_py)
    for name, text in extra.items():
        (package / f"{name}.py").write_text(text)
    return [f.removeprefix(f"{tmp_path}/") for f in check_layers.python_faults(package, PY_LAYERS)]


def test_python_imports_of_the_layer_and_the_layers_it_uses_pass(tmp_path):
    assert python_faults_of(tmp_path, "import os\nimport vexakit._core\n"
                                      "from vexakit._core import zk1_progs\n"
                                      "from vexakit import tables\nfrom vexakit.tables import x\n"
                                      "from vexakit.SNNCompiler import _shared\n"
                                      "from . import gen\nfrom .. import _shared\n"
                                      "name = 'vexakit.SNNCompiler.writer'  # a text, not imported\n"
                                      ) == []
    # A driver imports both targets, by name too.
    assert python_faults_of(tmp_path, "", {"SNNCompiler/writer": (
        "import importlib\nfrom vexakit.SNNCompiler.zk2 import gen\n"
        "importlib.import_module('vexakit.SNNCompiler.zk1.gen')\n")}) == []


def test_a_python_import_across_layers_is_named_with_where_it_stands(tmp_path):
    allowed = "layer zk2 may import compiler, support, zk2"
    cases = {
        "from vexakit.SNNCompiler.zk1.gen import f\n": "vexakit.SNNCompiler.zk1.gen of layer zk1",
        "import vexakit.SNNCompiler.zk1.gen\n": "vexakit.SNNCompiler.zk1.gen of layer zk1",
        "from vexakit.SNNCompiler.zk1 import gen\n": "vexakit.SNNCompiler.zk1.gen of layer zk1",
        "from ...SNNCompiler.zk1 import gen\n": "vexakit.SNNCompiler.zk1.gen of layer zk1",
        "def f():\n    from vexakit.SNNCompiler import writer\n": "vexakit.SNNCompiler.writer of layer drivers",
        "import importlib\nimportlib.import_module('vexakit.SNNCompiler.writer')\n":
            "vexakit.SNNCompiler.writer of layer drivers",
    }
    for text, named in cases.items():
        line = text.count("\n")
        assert python_faults_of(tmp_path, "# zk2\n" + text) == [
            f"vexakit/SNNCompiler/zk2/gen.py:{line + 1}: imports {named}; {allowed}"], text
    # A module no line takes is named too.
    assert python_faults_of(tmp_path, "", {"stray": ""}) == [
        "vexakit/stray.py: module vexakit.stray is in no layer (add it to PYTHON_LAYERS)"]


def test_the_command_answers_help_and_wrong_arguments_with_its_usage(tmp_path):
    import subprocess
    import sys
    cases = [(["--help"], 0, "stdout", "usage: check_layers.py"),
             ([], 2, "stderr", "wrong arguments: none given"),
             (["--python"], 2, "stderr", "wrong arguments: --python"),
             (["-x", "y"], 2, "stderr", "wrong arguments: -x y"),
             (["--python", str(tmp_path / "none")], 2, "stderr", "no such path")]
    for args, code, stream, said in cases:
        run = subprocess.run([sys.executable, str(ROOT / "tools" / "check_layers.py"), *args],
                             capture_output=True, text=True)
        assert run.returncode == code, args
        out = getattr(run, stream)
        assert said in out and "usage: check_layers.py" in out, args
        assert "Traceback" not in run.stderr, args
