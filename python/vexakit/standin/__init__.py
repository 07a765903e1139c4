"""`vexakit-chip-standin`: the kit's stand-in for the chip makers' run tools.

The makers' tools run on no machine here. The stand-in takes the same command line,
checks it against the image directory (config.json and the image files) and writes the
result directory a real run leaves, so the road from a built image directory to decoded
results runs end to end. Its dumps are computed: the kit's interpreter of the chip
(`vexakit.interp`) steps the directory's instruction, parameter and synapse images from
their initial memory, with the run's input spikes, as the chip steps them; a verdict on
them judges the chip's arithmetic on the built files. Where no interpreter runs the
build's format, or with `--from-reference`, the dumps are filled from the software
reference in soft_data (zeros where there is none), and the first line says so. It exits
0 when it wrote the results and non-zero with a message on standard error on any
mismatch.

    vexakit-chip-standin [--contract NAME] [--corrupt N[,N...]] [--from-reference] ARGUMENTS...

ARGUMENTS are those the run wrapper passes to the maker's tool (the wrapper gets the
stand-in as its command or sender path). Each chip generation's command-line contract is a
`Contract` registered here; the stand-in picks the one that recognises the arguments, or
the one `--contract` names. `--corrupt` (or the environment variable
VEXAKIT_STANDIN_CORRUPT, for runs started by a wrapper) names result columns (neurons)
whose dumped values are changed, so that a checker's mismatch report can be shown.

Run without installing: `python -m vexakit.standin ARGUMENTS...`.
"""

from __future__ import annotations

import argparse
import os
import sys

from vexakit.standin.contract import PROGRAM, Contract, Options, StandinError
from vexakit.tooling import one_line

__all__ = ["Contract", "StandinError", "Options", "CONTRACTS", "register", "main"]
CORRUPT_VARIABLE = "VEXAKIT_STANDIN_CORRUPT"

CONTRACTS: list[Contract] = []


def register(contract: Contract) -> Contract:
    """Add a generation's command-line contract (its `name` must be new)."""
    if any(c.name == contract.name for c in CONTRACTS):
        raise ValueError(f"a contract named {contract.name!r} is registered already")
    CONTRACTS.append(contract)
    return contract


def _neuron_list(text: str) -> list[int]:
    try:
        neurons = [int(part) for part in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of neuron numbers: {text!r}") from None
    if any(n < 0 for n in neurons):
        raise argparse.ArgumentTypeError(f"neuron numbers must be 0 or more: {text!r}")
    return neurons


# The stand-in's own options, with a value and without; any other word starts the tool's
# arguments (the zk1 fetch line begins with --model).
_OWN_OPTIONS = ("--contract", "--corrupt")
_OWN_FLAGS = ("--from-reference",)


def _split_options(argv: list[str]) -> tuple[list[str], list[str]]:
    """The stand-in's own options come before the tool's arguments."""
    i = 0
    while i < len(argv):
        if argv[i] in _OWN_FLAGS:
            i += 1
        elif argv[i].split("=")[0] in _OWN_OPTIONS:
            i += 1 if "=" in argv[i] else 2
        else:
            break
    return argv[:i], argv[i:]


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog=PROGRAM, add_help=False)
    p.add_argument("--contract", choices=[c.name for c in CONTRACTS])
    p.add_argument("--corrupt", type=_neuron_list, default=None)
    p.add_argument("--from-reference", action="store_true")
    return p


def _choose(args: list[str], name: str | None) -> Contract:
    if name is not None:
        return next(c for c in CONTRACTS if c.name == name)
    matching = [c for c in CONTRACTS if c.recognises(args)]
    if len(matching) == 1:
        return matching[0]
    known = "; ".join(f"{c.name}: {c.usage}" for c in CONTRACTS)
    if not matching:
        raise StandinError(f"no chip tool takes these {len(args)} arguments ({known})")
    raise StandinError("the arguments fit more than one chip tool: " +
                       ", ".join(c.name for c in matching) + " (name one with --contract)")


def main(argv=None) -> int:
    """Entry of the installed command; returns the exit status."""
    if argv is None:
        # Run as the program: a path that is no UTF-8 reaches it as os.fsdecode gives it,
        # and its messages give it back as the bytes it was (the run wrapper's echo shows
        # them), where print would fail on it.
        for stream in (sys.stdout, sys.stderr):
            if hasattr(stream, "reconfigure"):
                stream.reconfigure(errors="surrogateescape")
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    own, args = _split_options(argv)
    try:
        parsed = _parser().parse_args(own)
    except SystemExit as e:  # argparse has printed the usage error
        return int(e.code or 2)
    corrupt = parsed.corrupt
    if corrupt is None and os.environ.get(CORRUPT_VARIABLE):
        try:
            corrupt = _neuron_list(os.environ[CORRUPT_VARIABLE])
        except argparse.ArgumentTypeError as e:
            print(f"{PROGRAM}: error: {CORRUPT_VARIABLE}: {e}", file=sys.stderr)
            return 2
    try:
        contract = _choose(args, parsed.contract)
        return contract.run(args, Options(corrupt=tuple(corrupt or ()),
                                          from_reference=parsed.from_reference))
    # One line each, whatever the names in them hold.
    except StandinError as e:
        print(f"{PROGRAM}: error: {one_line(str(e))}", file=sys.stderr)
        return 2
    except OSError as e:  # a file the checks could not read or the results could not take
        print(f"{PROGRAM}: error: {one_line(str(e))}", file=sys.stderr)
        return 1
    except MemoryError:  # a build larger than the memory this process may take
        print(f"{PROGRAM}: error: the run needs more memory than this process may take",
              file=sys.stderr)
        return 1


from vexakit.standin import zk2 as _zk2  # noqa: E402  (registers the zk2 contract)

register(_zk2.Zk2RunTool())

from vexakit.standin import zk1 as _zk1  # noqa: E402  (registers the zk1 contracts)

register(_zk1.Zk1Tool(host=False))
register(_zk1.Zk1Tool(host=True))
register(_zk1.Zk1Fetch())
