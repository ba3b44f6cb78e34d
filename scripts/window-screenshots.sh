#!/usr/bin/env bash
# Takes the README's pictures of the plug-in window from the real-window tests: builds them in the given
# build folder (default build-tests, as scripts/test.sh makes it), runs them (ctest -L window: the Standalone
# under Xvfb with JACK's dummy backend, the listening service and a headless-Chromium listener), and copies
# the plug-in window's pictures (idle, waiting for listeners, live, muted, both settings tabs, the update
# screen) to docs/.
#
#   scripts/window-screenshots.sh [BUILD_FOLDER]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-tests}"
pictures="$build/test-artefacts/window"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  echo "window-screenshots: $build is not a configured build folder (run scripts/test.sh once)" >&2
  exit 2
fi

cmake --build "$build" --target orvane_window_tests -j "${ORVANE_JOBS:-2}"
ctest --test-dir "$build" -L window --output-on-failure

mkdir -p "$root/docs"
copy() {
  cp "$pictures/$1/editor-$2.png" "$root/docs/window-$3.png"
  echo "docs/window-$3.png"
}
for name in idle waiting-for-listeners live muted; do
  copy StreamsToABrowserListenerAndStopsFromClicks "$name" "$name"
done
copy SettingsAndADiagnosticReportFromClicks settings settings
copy SettingsAndADiagnosticReportFromClicks diagnostic-sent settings-updates
copy CoversTheWindowAndRefusesToStart update-required update-required
