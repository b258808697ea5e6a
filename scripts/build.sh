#!/usr/bin/env bash
# Configures and builds vyr into build/<name> (default: build/dev) with CMake and Ninja.
# The importable package lands in build/<name>/python; extra arguments go to CMake.
# Quiet on success; on failure the build's output is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${VYR_BUILD_DIR:-dev}
dir=build/$name
mkdir -p "$dir"
if ! cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$PWD/.venv/bin/python" "$@" \
    >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log" >&2
  exit 1
fi
if ! cmake --build "$dir" >"$dir/build.log" 2>&1; then
  cat "$dir/build.log" >&2
  exit 1
fi
