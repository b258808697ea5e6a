#!/usr/bin/env bash
# Configures and builds vyr into build/<name> (default: build/dev) with CMake and Ninja.
# The importable package lands in build/<name>/python; extra arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${VYR_BUILD_DIR:-dev}
dir=build/$name
cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$PWD/.venv/bin/python" "$@" >/dev/null
cmake --build "$dir"
