#!/usr/bin/env bash
# Creates a local certificate authority and a server certificate signed by it, for running the listening
# service on this machine (the demo and the tests).
#
#   scripts/make-certs.sh [--install] [--name DNS] [--ip ADDRESS] [FOLDER]
#
# FOLDER defaults to .local/certs in the repository. It receives ca.crt and ca.key (the authority) and
# server.crt and server.key (valid for localhost, 127.0.0.1 and ::1, plus every --name and --ip given).
# A second run reuses what is there: the authority is kept, and the server certificate is only issued
# again when it is missing, does not chain to the authority, lacks a requested name or expires within
# 30 days. With --install (as root), the authority is added to the system's trust store
# (update-ca-certificates), which libcurl and OpenSSL clients on this machine then trust.
set -euo pipefail

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; }

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
folder="$repo_root/.local/certs"
install=0
dns_names=(localhost)
ip_addresses=(127.0.0.1 ::1)

while (($#)); do
  case "$1" in
    --install) install=1 ;;
    --name) dns_names+=("${2:?--name needs a host name}"); shift ;;
    --ip) ip_addresses+=("${2:?--ip needs an address}"); shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "make-certs: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) folder="$1" ;;
  esac
  shift
done

command -v openssl >/dev/null || { echo "make-certs: openssl is not installed" >&2; exit 1; }
mkdir -p "$folder"
chmod 700 "$folder"
cd "$folder"
umask 077

ca_crt=ca.crt; ca_key=ca.key; server_crt=server.crt; server_key=server.key

if [[ -s $ca_crt && -s $ca_key ]]; then
  echo "make-certs: reusing the local authority in $folder"
else
  echo "make-certs: creating a local authority in $folder"
  openssl ecparam -name prime256v1 -genkey -noout -out "$ca_key"
  openssl req -x509 -new -key "$ca_key" -sha256 -days 3650 -out "$ca_crt" \
    -subj "/O=Orvane Pelko local/CN=Orvane Pelko local CA ($(hostname))" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash"
  rm -f "$server_crt" "$server_key" # anything signed by an earlier authority is useless now
fi

san=""
for name in "${dns_names[@]}"; do san+="${san:+,}DNS:$name"; done
for address in "${ip_addresses[@]}"; do san+="${san:+,}IP:$address"; done

server_is_usable() {
  [[ -s $server_crt && -s $server_key ]] || return 1
  openssl verify -CAfile "$ca_crt" "$server_crt" >/dev/null 2>&1 || return 1
  openssl x509 -in "$server_crt" -noout -checkend $((30 * 24 * 3600)) >/dev/null || return 1
  local present
  present="$(openssl x509 -in "$server_crt" -noout -ext subjectAltName 2>/dev/null | tail -n +2 | tr -d ' ')"
  local wanted
  for wanted in "${dns_names[@]}"; do [[ ",$present," == *",DNS:$wanted,"* ]] || return 1; done
  for wanted in "${ip_addresses[@]}"; do
    # OpenSSL prints IPv6 addresses as eight groups of upper-case hexadecimal without leading zeros.
    local shown="$wanted"
    [[ $wanted == *:* ]] && shown="$(python3 -c 'import ipaddress,sys; print(":".join("%X" % int(g, 16) for g in ipaddress.ip_address(sys.argv[1]).exploded.split(":")))' "$wanted")"
    [[ ",$present," == *",IPAddress:$wanted,"* || ",$present," == *",IPAddress:$shown,"* ]] || return 1
  done
}

if server_is_usable; then
  echo "make-certs: reusing the server certificate in $folder"
else
  echo "make-certs: issuing a server certificate for $san"
  openssl ecparam -name prime256v1 -genkey -noout -out "$server_key"
  openssl req -new -key "$server_key" -out server.csr -subj "/O=Orvane Pelko local/CN=${dns_names[0]}"
  cat > server.ext <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT
  openssl x509 -req -in server.csr -CA "$ca_crt" -CAkey "$ca_key" -CAcreateserial -sha256 -days 397 \
    -extfile server.ext -out "$server_crt" 2>/dev/null
  rm -f server.csr server.ext ca.srl
fi
chmod 600 "$ca_key" "$server_key"
chmod 644 "$ca_crt" "$server_crt"

if ((install)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "make-certs: --install needs root (it writes the system's trust store)" >&2
    exit 1
  fi
  command -v update-ca-certificates >/dev/null || { echo "make-certs: update-ca-certificates is missing (package ca-certificates)" >&2; exit 1; }
  target=/usr/local/share/ca-certificates/orvane-pelko-local-ca.crt
  if [[ -f $target ]] && cmp -s "$ca_crt" "$target"; then
    echo "make-certs: the local authority is already trusted by the system"
  else
    install -m 644 "$ca_crt" "$target"
    update-ca-certificates >/dev/null
    echo "make-certs: the local authority is now trusted by the system ($target)"
  fi
fi

echo "make-certs: certificate $folder/$server_crt, key $folder/$server_key, authority $folder/$ca_crt"
