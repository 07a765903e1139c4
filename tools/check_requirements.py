"""Exit 0 when every pinned requirement is installed at its pinned version."""
import re
import sys
from importlib import metadata


def main(path: str) -> int:
    bad = []
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.match(r"^([A-Za-z0-9_.\-]+)\s*(==\s*(\S+))?$", line)
        if not m:
            bad.append(line)
            continue
        name, _, version = m.groups()
        try:
            have = metadata.version(name)
        except metadata.PackageNotFoundError:
            bad.append(name)
            continue
        # A local build label ("2.13.0+cpu") satisfies its public version, as pip's
        # own "==" does.
        if version and have != version and have.split("+", 1)[0] != version:
            bad.append(f"{name} {have} != {version}")
    if bad:
        print("missing or different:", ", ".join(bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
