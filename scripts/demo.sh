#!/usr/bin/env bash
# The main demonstration: installs what the build needs, builds the C demo (and the
# Python module when the Python demo is present) in build/main, and runs them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
PYTHON=/usr/bin/python3
BUILD=build/main

bash scripts/setup-deps.sh

# Same configuration as the main test leg, so both share one build.
mkdir -p "$BUILD"
if ! cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$PYTHON" >"$BUILD/configure.log" 2>&1; then
  cat "$BUILD/configure.log" >&2
  exit 1
fi
targets=(quillfern_demo)
[ -f examples/demo.py ] && targets+=(_quillfern)
cmake --build "$BUILD" --target "${targets[@]}" >"$BUILD/demo-build.log" 2>&1 || {
  cat "$BUILD/demo-build.log" >&2
  exit 1
}

"$BUILD/examples/quillfern_demo"
if [ -f examples/demo.py ]; then
  echo
  PYTHONPATH="$BUILD/python" "$PYTHON" examples/demo.py
fi
