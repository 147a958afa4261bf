#!/usr/bin/env bash
# Fetches Debian's lwIP 2.1.3 source package (lwip 2.1.3+dfsg1-N) into the folder given as the
# only argument, for the build to compile with the project's own options and port.
# Idempotent: when the folder already holds a verified copy, nothing is done.
# The package comes from the configured Debian mirrors (deb-src entries, added by
# scripts/install-deps.sh); apt checks it against the signed source index.
set -euo pipefail

dest="${1:?usage: fetch-lwip.sh <folder>}"
upstream="2.1.3"
stamp="$dest/.vq-lwip-version"

fail() {
  echo "fetch-lwip: $*" >&2
  exit 1
}

version_ok() {
  case "$1" in "$upstream"+dfsg1-*) return 0 ;; *) return 1 ;; esac
}

# The release numbers that lwIP's own header states.
header_ok() {
  local h="$1/src/include/lwip/init.h"
  [ -f "$h" ] || return 1
  grep -Eq '^#define LWIP_VERSION_MAJOR +2[[:space:]]*$' "$h" &&
    grep -Eq '^#define LWIP_VERSION_MINOR +1[[:space:]]*$' "$h" &&
    grep -Eq '^#define LWIP_VERSION_REVISION +3[[:space:]]*$' "$h"
}

if [ -f "$stamp" ] && version_ok "$(cat "$stamp")" && header_ok "$dest"; then
  exit 0
fi

command -v apt-get >/dev/null || fail "apt-get is missing; lwIP $upstream comes from Debian's source package"
command -v dpkg-source >/dev/null || fail "dpkg-source is missing; install dpkg-dev (scripts/install-deps.sh)"

parent="$(dirname "$dest")"
mkdir -p "$parent"
work="$(mktemp -d "$parent/.lwip-fetch.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

fetch() {
  (cd "$work" && apt-get source -q lwip >"$work/log" 2>&1)
}

if ! fetch; then
  # A fresh machine may have deb-src entries whose index was never downloaded.
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq >/dev/null 2>&1 || true
  fi
  if ! fetch; then
    sed 's/^/  /' "$work/log" >&2 || true
    fail "cannot fetch Debian's source package lwip (needs deb-src entries and a reachable Debian mirror; run scripts/install-deps.sh)"
  fi
fi

dsc="$(find "$work" -maxdepth 1 -name 'lwip_*.dsc' | head -n 1)"
[ -n "$dsc" ] || fail "apt-get source lwip produced no .dsc file"
version="$(sed -n 's/^Version: *//p' "$dsc" | head -n 1)"
version_ok "$version" || fail "Debian's lwip source package is version '$version', expected $upstream+dfsg1-N"

tree="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'lwip-*' | head -n 1)"
[ -n "$tree" ] || fail "apt-get source lwip unpacked no source tree"
header_ok "$tree" || fail "the unpacked lwIP source does not state release $upstream in src/include/lwip/init.h"

rm -rf "$dest"
mv "$tree" "$dest"
echo "$version" >"$stamp"
echo "fetch-lwip: lwIP source $version in $dest"
