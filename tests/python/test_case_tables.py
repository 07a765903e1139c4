"""The refusal of a case table whose key is written twice (conftest.py)."""

from case_tables import repeated_keys


def test_a_key_written_twice_is_found_where_it_is_repeated():
    text = ('CASES = {\n    "a": 1,\n    **{f"b{k}": k for k in (1, 2)},\n    "c": f({"a": 2, '
            '"a": 3}),\n    "a": 4,\n}\nOTHER = {"a": 5, 1: 6, 1.0: 7}\n')
    assert repeated_keys(text, "t.py") == [
        "t.py:4: 'a' (first at line 4)", "t.py:5: 'a' (first at line 2)",
        "t.py:7: 1.0 (first at line 7)"]
