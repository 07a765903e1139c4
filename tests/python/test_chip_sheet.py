"""The chip sheets as the kit's Python reads them, against the entries the fixtures under
tests/data were made with."""

import pytest

from chip_facts import ZK1, ZK2, changed_entries
from vexakit import hw_settings


def test_the_fixtures_were_made_with_this_sheet():
    changed = changed_entries()
    assert not changed, "\n".join(changed + [
        "A chip fact changed on purpose changes the fixtures made with it: regenerate them "
        "(docs/maintainers.md, 'Changing a chip fact'), then record the sheet with "
        "`PYTHONPATH=python python3 tests/python/chip_facts.py`."])


def test_the_sheet_is_read_only_and_the_settings_tables_follow_it():
    with pytest.raises(AttributeError):
        ZK2.ncu_lines = 1
    with pytest.raises(TypeError):
        ZK2.values_per_word["fp32"] = 2
    for name, state in hw_settings.NCU_STATE.items():
        assert state == {"scale": ZK2.ncu_lines * ZK2.values_per_word[name],
                         "row": ZK2.values_per_word[name]}
    assert hw_settings.ZK1_NEURONS_PER_NPU == dict(ZK1.neurons_per_npu)
