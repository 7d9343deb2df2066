#!/usr/bin/env bash
# Makes a throw-away test CA and a server certificate signed by it.
# Usage: tests/pbx/make-cert.sh OUT_DIR HOST [HOST...]
# Writes OUT_DIR/ca.pem, OUT_DIR/ca.key, OUT_DIR/server.pem and OUT_DIR/server.key;
# the server certificate names every HOST (the first as its subject) and is
# valid for two days. Nothing outside OUT_DIR is read or written.
set -euo pipefail
out=${1:?usage: make-cert.sh OUT_DIR HOST [HOST...]}
shift
(($#)) || { echo "make-cert.sh: at least one host name" >&2; exit 2; }
mkdir -p "$out"
cd "$out"
export OPENSSL_CONF=/dev/null RANDFILE="$PWD/.rnd"

san=""
for h in "$@"; do
  if [[ $h =~ ^[0-9.]+$ || $h == *:* ]]; then san+="${san:+,}IP:$h"; else san+="${san:+,}DNS:$h"; fi
done

openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout ca.key -out ca.pem \
  -days 2 -subj "/O=Orvanta tests/CN=Orvanta test CA" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout server.key -out server.csr \
  -subj "/O=Orvanta tests/CN=$1" 2>/dev/null
printf 'basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
  "$san" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 -extfile server.ext \
  -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl .rnd
chmod 600 ca.key server.key
