#!/usr/bin/env bash
# Installs everything the build needs, from Debian packages only.
#   - the machine's own suite: compilers, CMake, Python, NumPy, pytest, GoogleTest,
#     Google Benchmark, the AArch64 cross compiler and qemu-user;
#   - Debian's trixie suite, fetched through a private apt state (the system's apt
#     sources stay untouched) and unpacked into a local prefix: nanobind 2.5,
#     robin-map 1.3 and xsimd 13.2, which bookworm does not carry.
# A second run does nothing when everything is in place.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="${QUILLFERN_DEPS_DIR:-$ROOT/build/_deps}"
PREFIX="$DEPS/prefix"

SYSTEM_PACKAGES=(
  cmake ninja-build g++ python3-dev python3-numpy python3-pytest
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  g++-aarch64-linux-gnu qemu-user
)
# package, upstream version expected from the trixie suite
TRIXIE_PACKAGES=(
  "nanobind-dev 2.5.0"
  "robin-map-dev 1.3.0"
  "libxsimd-dev 13.2.0"
)

log() { echo "setup-deps: $*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_system_packages() {
  local missing=()
  for p in "${SYSTEM_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The archive address of the machine's own Debian suite, read from its apt sources
# (deb822 .sources files first, then one-line lists).
debian_archive_uri() {
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$codename" '
      BEGIN { RS = ""; FS = "\n" }
      {
        uris = ""; suites = ""; comps = ""; enabled = 1
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^URIs:/)       { sub(/^URIs:[ \t]*/, "", line); uris = line }
          if (line ~ /^Suites:/)     { sub(/^Suites:[ \t]*/, "", line); suites = " " line " " }
          if (line ~ /^Components:/) { sub(/^Components:[ \t]*/, "", line); comps = " " line " " }
          if (line ~ /^Enabled:[ \t]*no/) enabled = 0
        }
        if (enabled && index(suites, " " suite " ") && index(comps, " main ")) {
          split(uris, u, /[ \t]+/); print u[1]; exit
        }
      }' "$f"
  done | head -n1 | grep . && return 0
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$codename" '
      $1 == "deb" {
        n = 2; if ($2 ~ /^\[/) { while ($n !~ /\]$/) n++; n++ }
        if ($(n + 1) == suite) { print $n; exit }
      }' "$f"
  done | head -n1 | grep . && return 0
  return 1
}

trixie_ready() {
  [ -f "$PREFIX/.complete" ]
}

fetch_trixie_packages() {
  trixie_ready && return 0
  local uri
  uri="$(debian_archive_uri)" || { log "no Debian archive entry found in the apt sources"; exit 1; }
  local state="$DEPS/apt"
  rm -rf "$state" "$PREFIX"
  mkdir -p "$state/lists/partial" "$state/archives/partial" "$state/debs" "$PREFIX"
  echo "deb $uri trixie main" >"$state/sources.list"
  local apt_opts=(
    -o "Dir::Etc::sourcelist=$state/sources.list"
    -o "Dir::Etc::sourceparts=/dev/null"
    -o "Dir::State::Lists=$state/lists"
    -o "Dir::Cache::archives=$state/archives"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
  )
  log "fetching trixie package lists"
  apt-get "${apt_opts[@]}" -qq update
  local entry name want have
  for entry in "${TRIXIE_PACKAGES[@]}"; do
    read -r name want <<<"$entry"
    have="$(apt-cache "${apt_opts[@]}" show "$name" 2>/dev/null | awk '/^Version:/ { print $2; exit }')"
    case "$have" in
      "$want"-*) ;;
      *)
        log "trixie offers $name '${have:-nothing}', expected upstream $want; cannot continue"
        exit 1
        ;;
    esac
    (cd "$state/debs" && apt-get "${apt_opts[@]}" -qq download "$name=$have")
  done
  local deb
  for deb in "$state/debs"/*.deb; do
    dpkg-deb -x "$deb" "$PREFIX"
  done
  touch "$PREFIX/.complete"
  log "trixie packages unpacked into $PREFIX"
}

install_system_packages
fetch_trixie_packages
