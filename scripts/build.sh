#!/usr/bin/env bash
# Installs what the build needs, builds the plug-in in Release, installs "Orvane Pelko.vst3" into
# ~/.vst3 for any VST3 host and leaves the Standalone application in the build folder.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

"$root/scripts/install-deps.sh"

jobs="${ORVANE_JOBS:-$(nproc)}"
build="${ORVANE_BUILD_DIR:-$root/build-release}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs" --target OrvanePelko_VST3 OrvanePelko_Standalone

artefacts="$build/OrvanePelko_artefacts/Release"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Orvane Pelko.vst3"
cp -r "$artefacts/VST3/Orvane Pelko.vst3" "$HOME/.vst3/"

echo
echo "Installed:  $HOME/.vst3/Orvane Pelko.vst3"
echo "Standalone: $artefacts/Standalone/Orvane Pelko"
