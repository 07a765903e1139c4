"""The chip numbers of the tests, from the chip sheets (`vexakit._core.chip_sheet`), and
the sheets' entries as the fixtures under tests/data were made with them
(tests/data/chip_sheet.json). An entry changed in the sheet is named by every test run
(the summary's last lines) and by the fixtures' own tests, before their bytes differ."""

from __future__ import annotations

import json
from pathlib import Path

from vexakit._core import chip_sheet

ZK2, ZK1, FORMATS = chip_sheet.zk2, chip_sheet.zk1, chip_sheet.FORMATS
RECORD = Path(__file__).resolve().parents[1] / "data" / "chip_sheet.json"


def entries() -> dict:
    """Every entry of both sheets by its name ("zk2.ncu_lines"), per-format entries as
    mappings of the format names."""
    out = {}
    for chip in ("zk2", "zk1"):
        sheet = getattr(chip_sheet, chip)
        for name in sorted(sheet._fields):
            value = getattr(sheet, name)
            out[f"{chip}.{name}"] = value if isinstance(value, int) else {
                k: list(v) if isinstance(v, tuple) else v for k, v in value.items()}
    return out


def changed_entries() -> list[str]:
    """A line for each entry whose value is not the one the fixtures were made with."""
    recorded = json.loads(RECORD.read_text())
    now = entries()
    return [f"chip sheet entry {name} is {now.get(name)}; the fixtures under tests/data were "
            f"made with {recorded.get(name)}"
            for name in sorted(set(recorded) | set(now)) if recorded.get(name) != now.get(name)]


def write_record() -> None:
    """tests/data/chip_sheet.json from the sheets as they are."""
    RECORD.write_text(json.dumps(entries(), indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    write_record()
    print(f"wrote {RECORD}")
