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

say() { printf '\n== %s\n' "$*"; }
fail() { printf '\nERROR: %s\n' "$*" >&2; exit 1; }

port_in_use() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
udp_port_in_use() { ss -Hlun "sport = :$1" 2>/dev/null | grep -q .; }

say "Installing missing packages"
"$root/scripts/install-deps.sh"

say "Building (Release)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCHMARKS=OFF -DORVANE_SERVICE_URL="$service_url" > /dev/null
cmake --build "$build" -j "${ORVANE_JOBS:-$(nproc)}" \
    --target OrvanePelko_VST3 OrvanePelko_Standalone orvane-listening-service orvane-headless-host
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Orvane Pelko.vst3"
cp -r "$build/OrvanePelko_artefacts/Release/VST3/Orvane Pelko.vst3" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/Orvane Pelko.vst3"

say "Local certificates"
mkdir -p "$local_dir"
if [[ $(id -u) -eq 0 ]]; then
    "$root/scripts/make-certs.sh" --install "$local_dir/certs"
else
    sudo "$root/scripts/make-certs.sh" --install "$local_dir/certs"
fi

say "TURN relay (coturn)"
secret_file="$local_dir/turn-secret"
if [[ ! -s "$secret_file" ]]; then
    (umask 077; openssl rand -hex 32 > "$secret_file")
fi
if udp_port_in_use "$turn_port"; then
    echo "Something already listens on UDP port $turn_port; assuming it is the demo's coturn."
else
    conf="$local_dir/turnserver.conf"
    (umask 077; cat > "$conf" <<CONF
listening-ip=127.0.0.1
relay-ip=127.0.0.1
listening-port=$turn_port
use-auth-secret
static-auth-secret=$(cat "$secret_file")
realm=orvane.local
allow-loopback-peers
no-cli
no-tls
no-dtls
fingerprint
pidfile=$local_dir/turnserver.pid
log-file=$local_dir/turnserver.log
simple-log
CONF
)
    turnserver -c "$conf" --daemon || fail "coturn did not start; see $local_dir/turnserver.log"
    echo "coturn listens on 127.0.0.1:$turn_port"
fi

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
    for _ in $(seq 1 50); do
        curl -sf --max-time 1 "$service_url/version" > /dev/null 2>&1 && break
        sleep 0.2
    done
    if ! curl -sf --max-time 3 "$service_url/version" > /dev/null 2>&1; then
        if curl -sfk --max-time 3 "$service_url/version" > /dev/null 2>&1; then
            fail "The listening service runs, but its certificate is not trusted on this machine.
Run scripts/make-certs.sh --install as root, then try again."
        fi
        fail "The listening service did not come up; see $local_dir/service.log"
    fi
    echo "The listening service runs at $service_url (log: $local_dir/service.log)"
fi

say "Streaming"
echo "Open the listen link below in a browser on this machine (Chromium or Firefox)."
echo "Until a browser opens it, the status reads 'Waiting for listeners'. Press Ctrl-C to stop."
ORVANE_SERVICE_URL="$service_url" exec "$build/tools/headless-host/orvane-headless-host" "$@"
