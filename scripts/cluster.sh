#!/usr/bin/env bash
# The listening service as an operator scales it out, on this machine: Redis (append-only file), three
# service instances over it on ports of their own, nginx in front of them (TLS at nginx, round robin, so
# that consecutive requests of one plug-in land on different instances) and coturn; then the headless host
# streams the demo signal through nginx exactly as scripts/demo.sh does. Ctrl-C stops the stream; the
# cluster keeps running for the next stream or a plug-in in a DAW. "scripts/cluster.sh stop" stops it.
#
#   scripts/cluster.sh [headless-host options...]
#   scripts/cluster.sh stop
#
# Ports: nginx on ORVANE_SERVICE_PORT (8443, the address the plug-in is built with), the instances on
# ORVANE_CLUSTER_PORTS ("8444 8445 8446"); Redis listens on a unix socket only.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
local_dir="$root/.local"
cluster_dir="$local_dir/cluster"
build="${ORVANE_BUILD_DIR:-$root/build-release}"
service_port="${ORVANE_SERVICE_PORT:-8443}"
read -r -a instance_ports <<< "${ORVANE_CLUSTER_PORTS:-8444 8445 8446}"
turn_port="${ORVANE_TURN_PORT:-3478}"
service_url="https://localhost:$service_port"
redis_socket="$cluster_dir/redis.sock"

# shellcheck source=scripts/demo-parts.sh
. "$root/scripts/demo-parts.sh"

stop_pidfile() {
    local file="$1"
    [[ -s "$file" ]] || return 0
    local pid
    pid="$(cat "$file")"
    kill "$pid" 2> /dev/null && echo "stopped $(basename "$file" .pid) ($pid)"
    rm -f "$file"
}

if [[ "${1:-}" == "stop" ]]; then
    stop_pidfile "$cluster_dir/nginx.pid"
    for port in "${instance_ports[@]}"; do stop_pidfile "$cluster_dir/service-$port.pid"; done
    stop_pidfile "$cluster_dir/redis.pid"
    exit 0
fi

# ORVANE_SKIP_BUILD=1 uses the binaries already in ORVANE_BUILD_DIR (tests build them themselves).
[[ "${ORVANE_SKIP_BUILD:-0}" == 1 ]] || install_and_build
make_local_certificates
start_coturn
mkdir -p "$cluster_dir/redis" "$cluster_dir/service-data" "$cluster_dir/nginx-tmp"

say "Redis (append-only file, fsync every second)"
if redis-cli -s "$redis_socket" ping > /dev/null 2>&1; then
    echo "Redis already runs at $redis_socket"
else
    redis-server --port 0 --unixsocket "$redis_socket" --unixsocketperm 700 \
        --dir "$cluster_dir/redis" --appendonly yes --appendfsync everysec --save "" \
        --maxmemory-policy noeviction \
        --daemonize yes --pidfile "$cluster_dir/redis.pid" --logfile "$cluster_dir/redis.log"
    for _ in $(seq 1 50); do
        redis-cli -s "$redis_socket" ping > /dev/null 2>&1 && break
        sleep 0.1
    done
    redis-cli -s "$redis_socket" ping > /dev/null 2>&1 || fail "Redis did not start; see $cluster_dir/redis.log"
    echo "Redis listens on $redis_socket (data: $cluster_dir/redis)"
fi

say "Three listening service instances"
for port in "${instance_ports[@]}"; do
    if curl -sf --max-time 3 "https://localhost:$port/version" > /dev/null 2>&1; then
        echo "An instance already runs on port $port"
        continue
    fi
    port_in_use "$port" && fail "TCP port $port is in use by another program; set ORVANE_CLUSTER_PORTS."
    nohup "$build/service/orvane-listening-service" \
        --port "$port" \
        --cert "$local_dir/certs/server.crt" --key "$local_dir/certs/server.key" \
        --turn-url "turn:127.0.0.1:$turn_port" --turn-url "turn:127.0.0.1:$turn_port?transport=tcp" \
        --turn-secret-file "$secret_file" \
        --data-dir "$cluster_dir/service-data" \
        --store "unix://$redis_socket" \
        --trusted-proxy 127.0.0.1 \
        >> "$cluster_dir/service-$port.log" 2>&1 &
    echo $! > "$cluster_dir/service-$port.pid"
    wait_for_service "https://localhost:$port" "$cluster_dir/service-$port.log"
    echo "Instance on port $port (log: $cluster_dir/service-$port.log)"
done

say "nginx in front (TLS, round robin)"
if [[ -s "$cluster_dir/nginx.pid" ]] && kill -0 "$(cat "$cluster_dir/nginx.pid")" 2> /dev/null; then
    echo "nginx already runs on port $service_port"
else
    port_in_use "$service_port" && fail "TCP port $service_port is in use (the single-process demo?).
Stop it (kill \$(cat .local/service.pid)) or set ORVANE_SERVICE_PORT."
    upstreams=""
    for port in "${instance_ports[@]}"; do upstreams+="        server 127.0.0.1:$port max_fails=1 fail_timeout=5s;"$'\n'; done
    cat > "$cluster_dir/nginx.conf" <<CONF
daemon on;
worker_processes 2;
$([[ $(id -u) -eq 0 ]] && echo "user root;")
pid $cluster_dir/nginx.pid;
error_log $cluster_dir/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $cluster_dir/nginx-tmp;
    proxy_temp_path $cluster_dir/nginx-tmp;
    fastcgi_temp_path $cluster_dir/nginx-tmp;
    uwsgi_temp_path $cluster_dir/nginx-tmp;
    scgi_temp_path $cluster_dir/nginx-tmp;
    client_max_body_size 2m;

    upstream orvane_instances {
$upstreams        keepalive 32;
    }
    server {
        listen 127.0.0.1:$service_port ssl;
        ssl_certificate $local_dir/certs/server.crt;
        ssl_certificate_key $local_dir/certs/server.key;
        location / {
            proxy_pass https://orvane_instances;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host \$host;
            # The instances believe this header from 127.0.0.1 only (--trusted-proxy).
            proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
            proxy_ssl_trusted_certificate $local_dir/certs/ca.crt;
            proxy_ssl_verify on;
            proxy_ssl_name localhost;
            proxy_ssl_session_reuse on;
            # An instance that is down is skipped (also for POSTs, which were never sent to it).
            proxy_next_upstream error timeout http_502;
            proxy_connect_timeout 2s;
            proxy_read_timeout 30s;
        }
    }
}
CONF
    /usr/sbin/nginx -p "$cluster_dir" -e "$cluster_dir/nginx-error.log" -c "$cluster_dir/nginx.conf" \
        || fail "nginx did not start; see $cluster_dir/nginx-error.log"
    wait_for_service "$service_url" "$cluster_dir/nginx-error.log"
    echo "nginx serves $service_url in front of ports ${instance_ports[*]}"
fi

stream_demo_signal "$@"
