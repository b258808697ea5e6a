#!/usr/bin/env bash
# Sets up, builds and runs the demo. Without a display it runs under a virtual one for a few
# seconds and saves a screenshot (build/demo.png).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
VYR_BUILD_DIR=dev bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_MODULE=ON
export PYTHONPATH="$PWD/build/dev/python"
if [ -n "${DISPLAY:-}" ]; then
  exec .venv/bin/python examples/demo.py "$@"
fi
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 800x600x24 >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done
echo "vyr demo: no display here, running under Xvfb on $display for a few seconds"
DISPLAY=$display VYR_DEMO_SCREENSHOT="$PWD/build/demo.png" .venv/bin/python examples/demo.py "$@"
