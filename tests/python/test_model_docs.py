"""The docs' model lists and tables are made from the model table (tools/model_docs.py)."""
import dataclasses
import importlib.util
from pathlib import Path

from vexakit.BrainpyLib import models

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("model_docs", ROOT / "tools" / "model_docs.py")
model_docs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(model_docs)


def test_the_docs_lists_are_what_the_table_makes():
    assert model_docs.stale() == []
    # Every list the tool makes stands somewhere.
    used = {m.group(2) for name in model_docs.FILES
            for m in model_docs.SPAN.finditer((ROOT / name).read_text())}
    assert used == set(model_docs.SPANS)


def test_a_model_added_to_the_table_reaches_the_lists(monkeypatch):
    lif = models.FAMILIES[0]
    added = dataclasses.replace(lif, name="QuaIF", chips=("zk2", "fpga"), older=None,
                                slope="its slope changes sign",
                                lacks=(("zk1", "zk1's tails are not written for it"),))
    families = models.FAMILIES + (added,)
    monkeypatch.setattr(models, "FAMILIES", families)
    monkeypatch.setattr(models, "NEURONS", {m.name: m for f in families for m in f.models()})
    assert "`QuaIF`" in model_docs.neuron_models()
    assert model_docs.fpga_models().endswith("`QuaIF`, `QuaIFRef`, `QuaIFLTC` and `QuaIFRefLTC`")
    assert "`QuaIFRef`" in model_docs.refractory_models()
    assert "`QuaIF` (all variants)" in model_docs.method_table()
    stale = model_docs.stale()
    assert "README.md: span neurons" in stale and "docs/networks.md: span method-table" in stale


def test_an_unknown_list_is_named(tmp_path, monkeypatch):
    (tmp_path / "x.md").write_text("a <!-- models: fpga-modles -->`Lif`<!-- /models --> b\n"
                                   "`<!-- models: NAME -->` stays text\n")
    monkeypatch.setattr(model_docs, "ROOT", tmp_path)
    monkeypatch.setattr(model_docs, "FILES", ("x.md",))
    assert model_docs.stale() == ["x.md: span fpga-modles is no span"]
    assert model_docs.main(["model_docs", "--check"]) == 1


def test_a_changed_chip_sheet_entry_names_the_figures_made_from_it(monkeypatch):
    monkeypatch.setattr(model_docs, "_ZK2", model_docs._ZK2._replace(tile_npus=8))
    stale = model_docs.stale()
    assert ("README.md: span capacity-table (made from the chip sheet's zk2.neurons_per_npu, "
            "zk2.values_per_word, zk2.tile_npus, zk1.neurons_per_npu, zk1.tile_npus, "
            "zk1.row_neurons, zk1.line_words, zk1.memory_lines, zk1.entry_words)") in stale
    assert "README.md: span zk2-tile-npus (made from the chip sheet's zk2.tile_npus)" in stale
    assert "| zk2 | fp32 | 4096 | 8 | 32768 | 6 | 1 |" in model_docs.capacity_table()
    # Every span of chip figures names its entries, and each is an entry of the sheets.
    assert set(model_docs.SHEET_ENTRIES) <= set(model_docs.SPANS)
    sheets = {f"{chip}.{name}" for chip in ("zk2", "zk1")
              for name in getattr(model_docs.chip_sheet, chip)._fields}
    assert {e for entries in model_docs.SHEET_ENTRIES.values() for e in entries} <= sheets
