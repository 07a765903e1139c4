#!/bin/sh
# The Python tests on the extension built under AddressSanitizer and UBSan (make
# test-asan-python): BUILD is the sanitizer build's directory, PY the Python, JOBS pytest's
# workers; the rest are pytest's arguments (the test files).
#
# The package the tests import is a tree of its own under BUILD: a copy of python/vexakit
# without its extension, and the sanitizer build's extension, so that the checkout's
# extension is neither needed nor replaced. A copy, not links: where a file's path leads
# through a link, the kit's own frames are not known for its package's (a refusal names
# the kit's line for the user's). The runtime of the sanitizers comes
# first in every process (LD_PRELOAD, which child processes keep): an extension built with
# them cannot load into a Python started without it; libstdc++ is preloaded beside it, or
# the runtime's interception of C++ exceptions aborts at every one thrown. Leaks are not
# looked for (the interpreter keeps its objects at exit by design). Each report is written
# under BUILD/sanitizer-reports and ends its process; the target fails naming them.
set -u
build=$1 py=$2 jobs=$3
shift 3
here=$(pwd)
tree="$build/python"
rm -rf "$tree"
mkdir -p "$tree/vexakit"
(cd python/vexakit && find . -name __pycache__ -prune -o -type f ! -name '_core*.so' \
  ! -name '.*.new' -print) | while IFS= read -r f; do
  mkdir -p "$tree/vexakit/${f%/*}"
  cp -p "python/vexakit/$f" "$tree/vexakit/$f"
done
found=$(ls "$build"/_core*.so 2>/dev/null | head -n 1)
if [ -z "$found" ]; then
  echo "test-asan-python: no sanitizer build of the extension in $build" >&2
  exit 1
fi
cp -p "$found" "$tree/vexakit/"

reports="$here/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
cxx=${CXX:-c++}
LD_PRELOAD="$($cxx -print-file-name=libasan.so) $($cxx -print-file-name=libstdc++.so)"
ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan"
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS
if [ "$jobs" = 0 ]; then workers=""; else workers="-n $jobs"; fi
# shellcheck disable=SC2086  # the workers' option is two words or none
# A test's time limit four times the usual: a JAX compile takes minutes with the
# sanitizers' allocator beside it.
PYTHONPATH="$here/$tree" "$py" -m pytest -q -p no:cacheprovider $workers \
  -o timeout=1200 -o faulthandler_timeout=1170 "$@"
status=$?
unset LD_PRELOAD
if [ -n "$(ls -A "$reports")" ]; then
  echo "test-asan-python: sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "== $f" >&2
    head -n 40 "$f" >&2
  done
  exit 1
fi
echo "test-asan-python: no sanitizer reports"
exit $status
