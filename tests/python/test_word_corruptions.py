"""A few corruptions of each kind of row of docs/internals.md's word tables, taken from the
case list the corruption sweep runs whole (tools/word_corruptions.py): each is refused
naming its file and word, or the verdict reports a mismatch; and the case list holds a
corruption for every row of the tables."""

import collections

import pytest
import word_corruptions as wc

# (the case's name holds this) -> the outcome the road gives
REPRESENTATIVE = {
    "zk2: word 6 [tag]: flip bit 28": "named",
    "zk2: the grid's row groups [count]: max": "named",
    "zk2: the mesh's router groups [enable]: cleared": "named",
    "zk2: reserved bits [reserved]: a CALCU_REG's bit 50": "named",
    "zk2: words 0-5 [word 4 (slot 1)]: 100.0": "mismatch",
    "zk1: number-format code, bits 12-11 [format]: 0 -> 3": "named",
    "zk1: neuron count, bits 10-0 [count]: 0": "mismatch",
    "zk1: a record's fourth word [fourth word]: set": "named",
    "zk1: an entry's word 3: set": "named",
}


def test_every_row_of_the_word_tables_has_a_corruption_and_every_corruption_a_row():
    rows = wc.doc_rows()
    covered = collections.Counter(wc.find_row(rows, c.chip, *c.row) for c in wc.CASES)
    assert [r.title for r in rows if not covered[r]] == []
    assert {r.kind for r in rows} == {"followed", "checked", "neither"}


@pytest.fixture(scope="module")
def bases(tmp_path_factory):
    made = {}

    def get(name):
        if name not in made:
            made.update(wc.base_directories(tmp_path_factory.mktemp("bases"), [name]))
        return made[name]

    return get


def _case(text):
    found = [c for c in wc.CASES if c.name.startswith(text)]
    assert len(found) == 1, (text, [c.name for c in found])
    return found[0]


@pytest.mark.parametrize("text", list(REPRESENTATIVE))
def test_a_corrupted_word_is_refused_naming_it_or_is_a_mismatch(text, bases, tmp_path):
    case = _case(text)
    outcome = wc.run_case(case, bases(case.base), tmp_path / "case")
    assert outcome.kind == REPRESENTATIVE[text], outcome
