"""Command-line build of the 28nm graph-convolution memory image.

    python -m vexakit.GraphLib.zk2_graphconv_cli [--gcn_model_path P] [--graph_data_path D]
        [--VEXA_config ./config/config28nm.json] [--demo_type karate|cora]

loads a trained model and a sample graph ("karate": "attributes.csv" and "edges.csv";
"cora": "cora.content" and "cora.cites") and writes "./bin/weight/weight_0.bin". The
model path is the model file or a directory holding "model.pt"; without the two path
options the karate sample that ships with the kit is used.

The chip configuration is a JSON object with "NPU0_start" and "NPU0_end", the start and
end address of NPU 0's memory window as hexadecimal text (examples/config28nm.json in the
kit's checkout); any other key is left unread. A file that is missing, no JSON object or
lacks one of them is refused with `ChipConfigError`, naming the file and the keys.

Run as a command, bad input (an option's value, a file it names, a key of the chip
configuration, the directory written) is answered in one line on standard error that
names the option or the key, with exit status 1; `main` raises the errors themselves.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import sys

from vexakit._run_description import open_regular
from vexakit.GraphLib.citegraph_sample import GCN_Cora
from vexakit.GraphLib.clubgraph_sample import (SAMPLE_DATA_PATH, SAMPLE_MODEL_PATH,
                                               GCN_Karate)
from vexakit.GraphLib._gcn_model import input_named
from vexakit.GraphLib.graphconv_store import Weight28nm, config_address
from vexakit.stage_timer import Debug

__all__ = ["ChipConfigError", "ChipConfigKeyError", "MissingChipConfigError", "GCN28nm",
           "main"]

_LOADERS = {"cora": GCN_Cora, "karate": GCN_Karate}
_CONFIG_KEYS = ("NPU0_start", "NPU0_end")
_CONFIG_NEEDS = (
    'the graph-convolution build reads a JSON object with the keys "NPU0_start" and '
    '"NPU0_end", the start and end address of NPU 0\'s memory window as hexadecimal text '
    '(such as {"NPU0_start": "0x0", "NPU0_end": "0x8000"}: examples/config28nm.json in the '
    'kit\'s checkout), from ./config/config28nm.json under the working directory or the file '
    '--VEXA_config names')


class ChipConfigError(ValueError):
    """The chip configuration file is missing, holds no JSON object or lacks a key the
    image needs; the message names the file and the keys."""


class ChipConfigKeyError(ChipConfigError, KeyError):
    """A configuration without a key the image needs (the missing-key error the image
    builder raises for it): read as a sentence (not quoted as a bare KeyError's text
    is)."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class MissingChipConfigError(ChipConfigError, FileNotFoundError):
    """A configuration file that does not exist: a file-not-found error as well, as
    callers of the plain file reader expect."""


def _read_chip_config(path):
    """The chip configuration of the JSON file `path`: an object holding both keys (and
    any others, which the image does not read)."""
    try:
        # A regular file only: a FIFO would be waited on without end.
        with io.TextIOWrapper(open_regular(path), encoding="utf-8") as f:
            config = json.load(f)
    except FileNotFoundError:
        raise MissingChipConfigError(
            f"the chip configuration {path} does not exist: {_CONFIG_NEEDS}") from None
    except ValueError as e:  # not JSON, or not UTF-8 text
        raise ChipConfigError(
            f"the chip configuration {path} is not JSON ({e}): {_CONFIG_NEEDS}") from None
    if not isinstance(config, dict):
        kind = ("null" if config is None else "a boolean" if isinstance(config, bool)
                else "a string" if isinstance(config, str)
                else "an array" if isinstance(config, list) else "a number")
        raise ChipConfigError(f"the chip configuration {path} holds {kind}, not a JSON "
                              f"object: {_CONFIG_NEEDS}")
    missing = [key for key in _CONFIG_KEYS if key not in config]
    if missing:
        raise ChipConfigKeyError(f"the chip configuration {path} lacks "
                                 f"{' and '.join(missing)}: {_CONFIG_NEEDS}")
    with input_named("--VEXA_config", path):
        for key in _CONFIG_KEYS:
            config_address(config, key)
    return config


class GCN28nm:
    """One loaded sample (`Graph_info`) and the chip configuration (`config_28nm`) read
    from the JSON file `args.VEXA_config`."""

    def __init__(self, args):
        self.debug = Debug()
        self.args = args
        loader = _LOADERS.get(args.demo_type) if isinstance(args.demo_type, str) else None
        if loader is None:
            refused = ValueError("Invalid demo type")
            refused.input_option = (f"--demo_type {args.demo_type!r} (it takes "
                                    f"{' or '.join(map(repr, _LOADERS))})")
            raise refused
        self.Graph_info = loader(args.gcn_model_path, args.graph_data_path)
        with input_named("--VEXA_config"):   # its errors name the file
            self.config_28nm = _read_chip_config(args.VEXA_config)

    def gen_bin_data(self, download_dir):
        """Writes the memory image under `download_dir`."""
        Graph_info_dic = {
            "connection_matrix": self.Graph_info.adj_matrix,
            "node_features": self.Graph_info.node_features,
            "GRAPHCONV_store": self.Graph_info.Conv_weights,
        }
        store = Weight28nm(Graph_info_dic=Graph_info_dic, config_28nm=self.config_28nm)
        store.write_to_bin(download_dir)


def _parser():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gcn_model_path", type=str, default=SAMPLE_MODEL_PATH,
                        help="GCN model path")
    parser.add_argument("--graph_data_path", type=str, default=SAMPLE_DATA_PATH,
                        help="graph data path")
    parser.add_argument("--VEXA_config", type=str, default="./config/config28nm.json",
                        help="VEXA config file")
    parser.add_argument("--demo_type", type=str, default="karate", help="demo type")
    return parser


def main(argv=None):
    """Parses `argv` (the process's arguments when None), builds the sample and writes
    the image into "./bin"; returns the build object."""
    global vexaset
    args = _parser().parse_args(argv)
    vexaset = GCN28nm(args=args)
    vexaset.gen_bin_data(download_dir="./bin")
    return vexaset


def _reason(error) -> str:
    """What a refusal says of `error`: a file error's file and cause; the kit's own text;
    the kind and first line of an error a reader of another library raised."""
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        return f"{os.fsdecode(error.filename)}: {error.strerror}"
    frame = error.__traceback__
    while frame is not None and frame.tb_next is not None:
        frame = frame.tb_next
    kit = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if frame is not None and os.path.abspath(frame.tb_frame.f_code.co_filename).startswith(
            kit + os.sep):
        return str(error)
    first = next((line.strip() for line in str(error).splitlines() if line.strip()), "")
    return f"cannot be read ({type(error).__name__}: {first})"


def _command(argv=None) -> int:
    """The command: `main`, bad input answered in one line on standard error naming the
    option it came from (exit status 1); a fault of the kit keeps its traceback."""
    program = "python -m vexakit.GraphLib.zk2_graphconv_cli"
    try:
        main(argv)
    except Exception as e:
        where = getattr(e, "input_option", None)
        if where is None and not isinstance(e, (ValueError, KeyError, OSError)):
            raise
        print(f"{program}: error: {where + ': ' if where else ''}{_reason(e)}",
              file=sys.stderr)
        return 1
    return 0


vexaset = None

if __name__ == "__main__":
    sys.exit(_command())
