#!/usr/bin/env bash
# The package as a user installs it: `pip install <checkout>` into a new virtual environment
# outside the checkout, then examples/demo.py, copied to a directory outside the checkout,
# run by that environment's Python with nothing of the checkout on its path.
#
#   tools/check_install.sh [work directory]   (default: a new directory under $TMPDIR or /tmp)
#
# pip reads its configuration as a user's pip would (indexes, find-links, constraints), so
# the check installs what `pip install .` installs on this machine. JOBS sets the build's
# parallel jobs.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
PY=${PY:-python3}
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/vexakit-install.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)
case "$work/" in
  "$checkout"/*) echo "check-install: $work lies inside the checkout; choose a directory outside it" >&2
                 exit 2 ;;
esac

venv="$work/venv"
run="$work/run"
rm -rf "$venv" "$run"
mkdir -p "$run"

# What the user's shell holds after activating the environment, and nothing of this one's.
unset PYTHONPATH PYTHONHOME
export VIRTUAL_ENV="$venv"
export PATH="$venv/bin:$PATH"
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-$(nproc)}

started=$SECONDS
# Debian's Python makes environments only with python3-venv installed.
if ! "$PY" -c "import ensurepip" 2>/dev/null; then
  VEXAKIT_EXTRA_PACKAGES=debian-packages-venv.txt PY="$PY" "$checkout/tools/ensure_deps.sh"
fi
"$PY" -m venv "$venv"
echo "check-install: pip install $checkout into $venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$checkout"
installed=$SECONDS

cp "$checkout/examples/demo.py" "$run/"
cd "$run"
# The package must come from the environment, not from the checkout.
"$venv/bin/python" - "$checkout" <<'EOF'
import sys
from pathlib import Path

import vexakit

where = Path(vexakit.__file__).resolve()
if Path(sys.argv[1]).resolve() in where.parents:
    sys.exit(f"check-install: vexakit was imported from the checkout ({where})")
print(f"check-install: vexakit imported from {where.parent}")
EOF
echo "check-install: running demo.py in $run"
"$venv/bin/python" demo.py
done_at=$SECONDS

echo "check-install: passed; install $((installed - started)) s, demo $((done_at - installed)) s," \
     "total $((done_at - started)) s (environment and outputs in $work)"
