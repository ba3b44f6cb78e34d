#!/usr/bin/env bash
# The soak run: coturn, the listening service, the headless host and several headless Chromium listeners,
# with an nftables rule dropping a share of the UDP datagrams at random, for a long stretch; then a report of
# the frames the host did not send, the disconnects on both sides, the host's memory at the start and the
# end, and the browsers' packets lost and samples concealed. Not part of CI.
#
#   scripts/soak.sh [seconds=3600] [listeners=8] [loss percent=5]
#
# Builds orvane-soak in the test build (ORVANE_TEST_BUILD_DIR, default build-tests) if needed and runs it in
# a network namespace of its own (scripts/netns-run.sh), so nothing leaves the machine. Needs what the
# end-to-end tests need: coturn, chromium, nftables. The exit status is 0 when nobody was disconnected.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORVANE_TEST_BUILD_DIR:-$root/build-tests}"
seconds="${1:-3600}"
listeners="${2:-8}"
loss="${3:-5}"

if [[ ! -d "$build" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_TESTS=ON
fi
cmake --build "$build" --target orvane-soak orvane-headless-host orvane-listening-service

soak="$(find "$build" -name orvane-soak -type f -perm -u+x | head -n 1)"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
HOME="$home" "$root/scripts/netns-run.sh" "$soak" "$seconds" "$listeners" "$loss"
