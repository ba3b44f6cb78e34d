#!/usr/bin/env bash
# The whole demo on one machine: installs what is missing, builds the plug-in, the listening service and
# the headless host, creates the local certificates, starts coturn and the listening service (reusing
# them when they already run), then streams a demo signal (440 Hz left, 880 Hz right) and prints the
# link to open in a browser. Ctrl-C ends the session cleanly.
#
#   scripts/demo.sh [headless-host options...]     e.g. --rate 44100, --wav song.wav, --buffer-ms 60
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
local_dir="$root/.local"
build="${ORVANE_BUILD_DIR:-$root/build-release}"
service_port="${ORVANE_SERVICE_PORT:-8443}"
turn_port="${ORVANE_TURN_PORT:-3478}"
service_url="https://localhost:$service_port"

# shellcheck source=scripts/demo-parts.sh
. "$root/scripts/demo-parts.sh"

# ORVANE_SKIP_BUILD=1 uses the binaries already in ORVANE_BUILD_DIR.
[[ "${ORVANE_SKIP_BUILD:-0}" == 1 ]] || install_and_build
make_local_certificates
start_coturn

say "Listening service"
if curl -sf --max-time 3 "$service_url/version" > /dev/null 2>&1; then
    echo "The listening service already runs at $service_url"
elif port_in_use "$service_port"; then
    fail "TCP port $service_port is in use by another program, and it is not the listening service.
Stop that program, or run with ORVANE_SERVICE_PORT set to a free port."
else
    mkdir -p "$local_dir/service-data"
    nohup "$build/service/orvane-listening-service" \
        --port "$service_port" \
        --cert "$local_dir/certs/server.crt" --key "$local_dir/certs/server.key" \
        --turn-url "turn:127.0.0.1:$turn_port" --turn-url "turn:127.0.0.1:$turn_port?transport=tcp" \
        --turn-secret-file "$secret_file" \
        --data-dir "$local_dir/service-data" \
        > "$local_dir/service.log" 2>&1 &
    echo $! > "$local_dir/service.pid"
    wait_for_service "$service_url" "$local_dir/service.log"
    echo "The listening service runs at $service_url (log: $local_dir/service.log)"
fi

stream_demo_signal "$@"
