"""What the result checkers read besides the dumps, refused with a message that names the
file: a run description (config.json, read with a YAML safe loader) that is empty, neither
YAML nor JSON, not a mapping, holds a key of the wrong kind or a run the checker cannot
hold; a compared array under soft_data that does not fit the run (missing, too few rows,
another neuron count); an array loaded and never compared only when it is missing or no
array."""

import json

import numpy as np
import pytest

from vexakit.BrainpyLib.zk1_verdict import zk1_verdict
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict

STEPS, NEURONS = 3, 10
# checker: (class, a run description it reads, the arrays the comparison loads)
CHECKERS = {
    "zk2": (zk2_verdict, dict(mode=0, nNeuron=NEURONS, Base=0, Dtype=0),
            ("spike", "V", "wacc1", "wacc2"), ("s", "v", "u", "wacc1", "wacc2")),
    "zk1": (zk1_verdict, dict(nNeuron=NEURONS, nRow=1, nCol=1, nTile=1, Is_Y_First=1, Dtype=0),
            ("spike", "V"), ("s", "v")),
}


def images(tmp_path, text):
    d = tmp_path / "img"
    d.mkdir(exist_ok=True)
    if isinstance(text, bytes):
        (d / "config.json").write_bytes(text)
    else:
        (d / "config.json").write_text(text)
    return d


def description(name, **changes):
    return json.dumps({**CHECKERS[name][1], **changes})


@pytest.mark.parametrize("name", list(CHECKERS))
@pytest.mark.parametrize("text, error, says", [
    ("", ValueError, "config.json is empty: no run description"),
    ("\n  \n", ValueError, "config.json is empty"),
    ('{"nNeuron": 10,', ValueError, "config.json is no YAML or JSON (expected the node content, "
                                    "but found '<stream end>' at line 1 column 16): no run "
                                    "description"),
    (b"\xff\xfe{}", ValueError, "config.json is no UTF-8 text (byte 0): no run description"),
    ("[10, 0]", TypeError, "config.json holds a list, not the mapping of a run description"),
    ("null", TypeError, "config.json holds a null value, not the mapping"),
    (dict(nNeuron="10"), TypeError, "config.json: 'nNeuron' must be an integer of 0 or more, "
                                    "not '10'"),
    (dict(nNeuron=10.0), TypeError, "config.json: 'nNeuron' must be an integer of 0 or more, not "
                                   "10.0"),
    (dict(nNeuron=-1), ValueError, "config.json: 'nNeuron' must be 0 or more, not -1"),
    (dict(nNeuron=...), KeyError, "config.json has no 'nNeuron'"),  # ...: the key left out
    (dict(Dtype=True), TypeError, "config.json: 'Dtype' must be an integer, not True"),
    (dict(Dtype=7), KeyError, "config.json: 'Dtype' 7 is no number format code this checker "
                              "decodes (0 (fp32), "),
])
def test_a_run_description_that_cannot_be_read_is_refused_naming_the_file_and_key(
        tmp_path, name, text, error, says):
    if isinstance(text, dict):
        config = {**CHECKERS[name][1], **text}
        text = json.dumps({k: v for k, v in config.items() if v is not ...})
    d = images(tmp_path, text)
    with pytest.raises(error) as raised:
        CHECKERS[name][0](d, tmp_path / "res", STEPS)
    message = raised.value.args[0]
    assert message.startswith(str(d / "config.json")), message
    assert says in message, message


def save(directory, arrays):
    directory.mkdir(parents=True, exist_ok=True)
    for file, a in arrays.items():
        np.save(directory / f"{file}.npy", a)


@pytest.mark.parametrize("name", list(CHECKERS))
@pytest.mark.parametrize("reference, error, found", [
    (None, FileNotFoundError, "no software reference"),
    ((STEPS, NEURONS), ValueError, f"holds an array of shape ({STEPS}, {NEURONS})"),
    ((STEPS + 1, NEURONS - 2), ValueError, f"holds an array of shape ({STEPS + 1}, {NEURONS - 2})"),
    ((STEPS + 1, NEURONS + 1), ValueError, f"holds an array of shape ({STEPS + 1}, {NEURONS + 1})"),
    ((STEPS + 1,), ValueError, f"holds an array of shape ({STEPS + 1},)"),
])
def test_a_reference_that_does_not_fit_the_run_is_refused_naming_it_and_the_shapes(
        tmp_path, capsys, name, reference, error, found):
    checker, config, quantities, results = CHECKERS[name]
    d = images(tmp_path, description(name))
    res = tmp_path / "res"
    save(res, {f"hw_{q}": np.zeros((STEPS + 1, NEURONS)) for q in results})
    if reference is not None:
        save(d / "soft_data", {f"N_{q}": np.zeros(reference) for q in quantities})
    first = d / "soft_data" / "N_spike.npy"
    with pytest.raises(error) as raised:
        checker(d, res, STEPS).npyVSnpy(print_log=False)
    # zk2's neuron count is config.json's nNeuron, which a reference of other neurons
    # alone is refused naming.
    whose = (f" ({d}/config.json's nNeuron)" if name == "zk2" and reference is not None
             and len(reference) == 2 and reference[0] > STEPS else "")
    assert str(raised.value) == (
        f"{'no software reference' if reference is None else 'software reference'} {first}"
        f"{': ' if reference is None else ' ' + found + '; '}the run needs {STEPS + 1} rows "
        f"(steps 0 to {STEPS}) of {NEURONS} neurons{whose}: shape ({STEPS + 1}, {NEURONS})")
    assert capsys.readouterr().out == ""
    # A reference that fits (more steps than compared, or one column for every neuron)
    # gives a verdict.
    for shape in ((STEPS + 2, NEURONS), (STEPS + 1, 1)):
        save(d / "soft_data", {f"N_{q}": np.zeros(shape) for q in quantities})
        assert checker(d, res, STEPS).npyVSnpy(print_log=False) is False


@pytest.mark.parametrize("name", list(CHECKERS))
def test_a_run_description_reads_as_yaml_or_as_json_the_yaml_reader_refuses(tmp_path, name):
    config = CHECKERS[name][1]
    as_json = vars(CHECKERS[name][0](images(tmp_path, description(name)), tmp_path / "res", 1))
    texts = ["".join(f"{k}: {v}\n" for k, v in config.items()),  # a YAML mapping
             json.dumps(config, indent="\t")]  # JSON indented with tabs, which YAML refuses
    for text in texts:
        assert vars(CHECKERS[name][0](images(tmp_path, text), tmp_path / "res", 1)) == as_json


@pytest.mark.parametrize("name", list(CHECKERS))
def test_a_run_the_checker_cannot_hold_is_refused_naming_config_json_key_and_value(tmp_path,
                                                                                   name):
    d = images(tmp_path, description(name, nNeuron=10**12))
    res = tmp_path / "res"
    res.mkdir()
    with pytest.raises(MemoryError) as raised:
        CHECKERS[name][0](d, res, STEPS).bin2npy(print_log=False)
    assert str(raised.value).startswith(f"{d / 'config.json'}: 'nNeuron' 1000000000000 "), \
        raised.value
    assert " cannot be decoded here: its " in str(raised.value)
    assert "more than the memory this process may take" in str(raised.value)
    assert not any(res.iterdir())
    if name == "zk2":
        # Decoding nChip chips' dumps, refused alike: the checker keeps the run's neurons.
        checker = zk2_verdict(images(tmp_path, description(name)), res, STEPS)
        with pytest.raises(MemoryError, match=r"^nChip 10000000 cannot be decoded here: "):
            checker.bin2npy(nChip=10**7, print_log=False)
        assert checker.nNeuron == NEURONS and not any(res.iterdir())


@pytest.mark.parametrize("name", list(CHECKERS))
def test_arrays_loaded_and_never_compared_need_only_be_there_and_load(tmp_path, name):
    checker, config, quantities, results = CHECKERS[name]
    d = images(tmp_path, description(name))
    res = tmp_path / "res"
    compared = {"zk2": ("spike", "V", "wacc1"), "zk1": ("spike", "V")}[name]
    never = {"zk2": (res / "hw_u.npy", res / "hw_wacc2.npy", d / "soft_data/N_wacc2.npy"),
             "zk1": (res / "hw_u.npy", d / "soft_data/N_u.npy")}[name]
    options = {"zk2": {}, "zk1": {"u_dump": True}}[name]
    save(res, {f"hw_{q}": np.zeros((STEPS + 1, NEURONS)) for q in results + ("u",)})
    save(d / "soft_data", {f"N_{q}": np.zeros((STEPS + 1, NEURONS)) for q in compared})
    for path in never:
        np.save(path, np.ones((1, 1)))  # any shape, any values
    assert checker(d, res, STEPS).npyVSnpy(print_log=False, **options) is False
    for path in never:
        path.write_bytes(b"no array")
        with pytest.raises(ValueError, match=f"{path} is no saved array"):
            checker(d, res, STEPS).npyVSnpy(print_log=False, **options)
        path.unlink()
        with pytest.raises(FileNotFoundError, match=f"{path}"):
            checker(d, res, STEPS).npyVSnpy(print_log=False, **options)
        np.save(path, np.ones(3))
    # A compared array of the wrong shape is still refused.
    np.save(d / "soft_data/N_V.npy", np.ones((1, 1)))
    with pytest.raises(ValueError, match="holds an array of shape"):
        checker(d, res, STEPS).npyVSnpy(print_log=False, **options)
