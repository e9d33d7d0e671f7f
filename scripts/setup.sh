#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine. Idempotent; silent when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config libboost-dev libssl-dev nlohmann-json3-dev
          libfmt-dev libicu-dev libgtest-dev libgmock-dev openssl nodejs npm ca-certificates
          ccache lld)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs may come from another repository with npm bundled: accept a working npm as present.
if [ ${#missing[@]} -gt 0 ] && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = npm ] || [ "$p" = nodejs ] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node packages of the test servers, exactly as locked.
if [ -f tests/servers/package-lock.json ]; then
  stamp=tests/servers/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s tests/servers/package-lock.json "$stamp"; then
    echo "setup: installing the test servers' Node packages"
    (cd tests/servers && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp tests/servers/package-lock.json "$stamp"
  fi
fi
