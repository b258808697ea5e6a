#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ units under CTest, then pytest.
#   --sanitize   run the C++ unit tests in an AddressSanitizer + UBSan build instead
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
jobs=$(nproc)
if ((sanitize)); then
  VYR_BUILD_DIR=asan bash scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DVYR_BUILD_TESTS=ON \
    -DVYR_SANITIZE=ON -DVYR_BUILD_MODULE=OFF
  # The test binaries carry their sanitizer options and leak suppressions themselves.
  ctest --test-dir build/asan --output-on-failure -j "$jobs"
  exit 0
fi

VYR_BUILD_DIR=test bash scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_BUILD_TESTS=ON \
  -DVYR_BUILD_MODULE=ON
ctest --test-dir build/test --output-on-failure -j "$jobs"
# Under a display of its own so the clipboard tests run; -rs lists every skipped test and why.
PYTHONPATH="$PWD/build/test/python" xvfb-run -a .venv/bin/python -m pytest -q -rs tests/python
