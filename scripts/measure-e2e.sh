#!/usr/bin/env bash
# Measures the main job end to end: builds the headless host and the listening service in Release, then,
# inside a fresh network namespace, runs coturn, the service, the host and headless Chromium and reports
# the latency from the host's processBlock to the page's playout (Studio and Auto buffers), the host's CPU
# per listener and its resident memory (see benchmarks/e2e/measure_e2e.py). Needs root (or user
# namespaces) for the namespace; takes about 8 minutes with the default 3-minute memory run.
#
#   scripts/measure-e2e.sh [measure_e2e.py options...]   e.g. --memory-minutes 10, --parts latency
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORVANE_BUILD_DIR:-$root/build-release}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build "$build" -j "${ORVANE_JOBS:-$(nproc)}" --target orvane-listening-service orvane-headless-host

exec "$root/scripts/netns-run.sh" python3 "$root/benchmarks/e2e/measure_e2e.py" \
    --host "$build/tools/headless-host/orvane-headless-host" \
    --service "$build/service/orvane-listening-service" \
    --out "$build/measure-e2e" "$@"
