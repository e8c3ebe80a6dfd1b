#!/usr/bin/env bash
# A minimal Debian root with systemd, made once and kept for what boots or
# builds in one (the package's booted test, the package built for another
# release):
#
#   raiz.sh RELEASE [PACKAGE...]
#
# RELEASE is a Debian codename (bookworm, trixie); each PACKAGE a package
# name, or NAME/SUITE to take it from another suite of the release (e.g.
# tdsodbc/trixie-backports), which the root's sources then list. Prints the
# root's path as the last line of its output; what it does goes to standard
# error.
#
# Kept in $TELVORA_CACHE_SISTEMA (/var/cache/telvora-teste): RELEASE-base,
# made by debootstrap --variant=minbase from the machine's own Debian mirror
# with systemd, and for each set of extra packages a copy of it with them
# installed, RELEASE-HASH (its list in RELEASE-HASH.pacotes). A root is
# written only while it is made, then moved into place whole: callers that
# need to write in one boot or build on a copy or an overlay of it. A lock
# per root lets parallel callers wait for one another. To make a root anew
# (newer packages), delete its directory.
set -euo pipefail

uso() {
  echo "usage: raiz.sh RELEASE [PACKAGE[/SUITE]...]" >&2
  exit 2
}
erro() {
  echo "raiz.sh: $*" >&2
  exit 1
}
[ $# -ge 1 ] || uso
versao=$1
shift
[[ $versao =~ ^[a-z]+$ ]] || uso
pacotes=()
suites=()
for p in "$@"; do
  [[ $p =~ ^[a-z0-9][a-z0-9+.-]*(/([a-z0-9-]+))?$ ]] || erro "not a package name: '$p'"
  pacotes+=("$p")
  [ -z "${BASH_REMATCH[2]}" ] || suites+=("${BASH_REMATCH[2]}")
done

[ "$(id -u)" -eq 0 ] || erro "needs root (debootstrap, systemd-nspawn)"
for c in debootstrap systemd-nspawn flock sha256sum; do
  command -v "$c" >/dev/null || erro "$c is not installed (scripts/setup testes installs it)"
done

cache=${TELVORA_CACHE_SISTEMA:-/var/cache/telvora-teste}
mkdir -p "$cache"

# The machine's own Debian mirror (the one its apt uses).
espelho=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
  awk '/^URIs:/ { print $2 } /^deb / { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; break } }' |
  grep -v security | grep -m 1 '/debian/\?$' || true)
espelho=${espelho:-http://deb.debian.org/debian}

# travar NOME: this shell holds the lock of root NOME until it ends (each
# root its own descriptor, so one caller may hold two).
travar() {
  local fd
  exec {fd}>"$cache/.trava-$1"
  flock "$fd"
}

base=$cache/$versao-base
travar "$versao-base"
if [ ! -d "$base" ]; then
  echo "raiz.sh: debootstrap $versao from $espelho (about a minute)" >&2
  rm -rf "$base.novo"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,adduser,ca-certificates \
    "$versao" "$base.novo" "$espelho" >"$base.log" 2>&1 ||
    erro "no $versao root could be made (see $base.log)"
  mv "$base.novo" "$base"
fi
if [ ${#pacotes[@]} -eq 0 ]; then
  echo "$base"
  exit 0
fi

mapfile -t lista < <(printf '%s\n' "${pacotes[@]}" | sort -u)
raiz=$cache/$versao-$(printf '%s\n' "${lista[@]}" | sha256sum | cut -c 1-12)
travar "${raiz##*/}"
if [ ! -d "$raiz" ]; then
  echo "raiz.sh: $versao with ${lista[*]}" >&2
  rm -rf "$raiz.novo"
  cp -a "$base" "$raiz.novo"
  for s in $(printf '%s\n' "${suites[@]}" | sort -u); do
    echo "deb $espelho $s main" >"$raiz.novo/etc/apt/sources.list.d/$s.list"
  done
  cp /etc/resolv.conf "$raiz.novo/etc/resolv.conf" 2>/dev/null || true
  # Not booted: the packages' maintainer scripts find no manager to start
  # services with, and leave them to the system that boots the root.
  systemd-nspawn -q -D "$raiz.novo" --register=no --keep-unit --console=pipe --machine="raiz-$$" env DEBIAN_FRONTEND=noninteractive sh -c \
    "apt-get update -qq && apt-get install -y -qq --no-install-recommends ${lista[*]} && apt-get clean" \
    >"$raiz.log" 2>&1 || erro "the packages could not be installed in the $versao root (see $raiz.log)"
  printf '%s\n' "${lista[@]}" >"$raiz.pacotes"
  mv "$raiz.novo" "$raiz"
fi
echo "$raiz"
