#!/usr/bin/env bash
# Sets up, builds and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
VYR_BUILD_DIR=dev bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_MODULE=ON
PYTHONPATH="$PWD/build/dev/python" exec .venv/bin/python examples/demo.py "$@"
