#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the sample
# daemon need. Runs apt-get update once, installs only what is missing, and fails loudly
# when a package cannot be had.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgrpc-dev libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libprotobuf-c-dev protobuf-c-compiler
  libthrift-dev thrift-compiler python3-thrift
  libboost-dev libcjson-dev libxml2-dev libpam0g-dev libpam-wrapper pamtester
  libmosquitto-dev mosquitto mosquitto-clients
  libgtest-dev libgmock-dev libbenchmark-dev
  libnss-wrapper python3-paho-mqtt openssl libssl-dev
  nginx-light python3-h2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "setup: FAILED to install: ${missing[*]}" >&2
  exit 1
fi
for p in "${missing[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "setup: package $p is still not installed" >&2
    exit 1
  fi
done
