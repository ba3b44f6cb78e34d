#!/usr/bin/env bash
# Takes the README's pictures of the plug-in window from the real-window test: builds the test in the given
# build folder (default build-tests, as scripts/test.sh makes it), runs it (ctest -L window: the Standalone
# under Xvfb with JACK's dummy backend, the listening service and a headless-Chromium listener), and copies
# the plug-in window's four pictures (idle, waiting for listeners, live, muted) to docs/.
#
#   scripts/window-screenshots.sh [BUILD_FOLDER]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-tests}"
pictures="$build/test-artefacts/window/StreamsToABrowserListenerAndStopsFromClicks"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  echo "window-screenshots: $build is not a configured build folder (run scripts/test.sh once)" >&2
  exit 2
fi

cmake --build "$build" --target orvane_window_tests -j "${ORVANE_JOBS:-2}"
ctest --test-dir "$build" -L window -R StreamsToABrowserListener --output-on-failure

mkdir -p "$root/docs"
for name in idle waiting-for-listeners live muted; do
  cp "$pictures/editor-$name.png" "$root/docs/window-$name.png"
  echo "docs/window-$name.png"
done
