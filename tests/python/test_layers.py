"""The include check of the C++ layers (tools/check_layers.py), over a small tree of its own."""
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
