#!/usr/bin/env bash
# Runs a command inside a fresh network namespace, so that whatever it sends
# (ICE checks, STUN, TURN, browser traffic) never reaches the machine's real
# interfaces.
#
#   scripts/netns-run.sh <command> [args...]
#
# The namespace has loopback up and a veth pair whose both ends stay inside
# it: veth0 10.200.0.1/24 and veth1 10.200.0.2/24, with the default route via
# veth0, so that programs that look for "the" local address find one. The
# exit status is the command's. As root the namespace is made directly; other
# users get one inside a user namespace of their own where they map to root.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

setup='
set -e
ip link set lo up
ip link add veth0 type veth peer name veth1
ip addr add 10.200.0.1/24 dev veth0
ip addr add 10.200.0.2/24 dev veth1
ip link set veth0 up
ip link set veth1 up
ip route add default via 10.200.0.2 dev veth0
exec "$@"
'

if [[ $(id -u) -eq 0 ]]; then
  exec unshare --net -- /bin/bash -c "$setup" netns-run "$@"
fi
exec unshare --user --map-root-user --net -- /bin/bash -c "$setup" netns-run "$@"
