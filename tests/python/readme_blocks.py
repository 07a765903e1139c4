"""The README's indented blocks, read as a user copies them."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def readme_block(lead: str) -> str:
    """The indented block that follows the README's text `lead` (ending in a blank line),
    its four spaces of indentation removed."""
    text = README.read_text(encoding="utf8")
    block = text[text.index(lead) + len(lead):]
    # The block runs to the first line that is neither blank nor indented.
    end = re.search(r"^(?! {4})\S", block, re.MULTILINE)
    return "\n".join(line[4:] for line in block[:end.start()].splitlines()).strip("\n") + "\n"
