# Steps shared by scripts/demo.sh and scripts/cluster.sh; sourced, not run. The caller sets root, local_dir,
# build, service_url and turn_port.

say() { printf '\n== %s\n' "$*"; }
fail() { printf '\nERROR: %s\n' "$*" >&2; exit 1; }

port_in_use() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
udp_port_in_use() { ss -Hlun "sport = :$1" 2>/dev/null | grep -q .; }

# Installs what is missing and builds the plug-in, the listening service and the headless host (Release),
# with the plug-in pointed at service_url, and installs the VST3 for the user.
install_and_build() {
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
}

# The local authority and the certificate for localhost, trusted by the machine.
make_local_certificates() {
    say "Local certificates"
    mkdir -p "$local_dir"
    if [[ $(id -u) -eq 0 ]]; then
        "$root/scripts/make-certs.sh" --install "$local_dir/certs"
    else
        sudo "$root/scripts/make-certs.sh" --install "$local_dir/certs"
    fi
}

# coturn on 127.0.0.1:turn_port with the secret in $local_dir/turn-secret (reused when it already runs).
start_coturn() {
    say "TURN relay (coturn)"
    secret_file="$local_dir/turn-secret"
    if [[ ! -s "$secret_file" ]]; then
        (umask 077; openssl rand -hex 32 > "$secret_file")
    fi
    if udp_port_in_use "$turn_port"; then
        echo "Something already listens on UDP port $turn_port; assuming it is the demo's coturn."
        return
    fi
    local conf="$local_dir/turnserver.conf"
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
}

# Waits until url/version answers with a trusted certificate; explains what is wrong otherwise.
wait_for_service() {
    local url="$1" log="$2"
    for _ in $(seq 1 50); do
        curl -sf --max-time 1 "$url/version" > /dev/null 2>&1 && return 0
        sleep 0.2
    done
    if curl -sfk --max-time 3 "$url/version" > /dev/null 2>&1; then
        fail "The listening service runs at $url, but its certificate is not trusted on this machine.
Run scripts/make-certs.sh --install as root, then try again."
    fi
    fail "The listening service did not come up at $url; see $log"
}

# Streams the demo signal through the service at service_url until Ctrl-C.
stream_demo_signal() {
    say "Streaming"
    echo "Open the listen link below in a browser on this machine (Chromium or Firefox)."
    echo "Until a browser opens it, the status reads 'Waiting for listeners'. Press Ctrl-C to stop."
    ORVANE_SERVICE_URL="$service_url" exec "$build/tools/headless-host/orvane-headless-host" "$@"
}
