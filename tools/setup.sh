#!/usr/bin/env bash
# Installs and fetches what building and testing needs, idempotently:
#   - Debian packages: mingw-w64 g++ (posix threads) and binutils, 64-bit Wine,
#     cmake, ninja, the host compiler, libzstd-dev, googletest;
#   - libzstd's source from Debian's own source package (the version that matches
#     the host's libzstd-dev), built for x86_64-w64-mingw32 as a static,
#     decompression-only library under .deps/.
# A second run finds everything in place and returns in about a second.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps=${VESPRA_DEPS_DIR:-$repo/.deps}
say() { printf 'setup: %s\n' "$*" >&2; }

packages=(
  g++ cmake ninja-build pkg-config
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64
  libzstd-dev zstd googletest libgtest-dev
  dpkg-dev xz-utils util-linux tmux
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else say "need root to run: $*"; exit 2
  fi
}

install_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# deb-src entries with the URIs, suites and components of the machine's own deb
# entries, in one-line form, from both the classic and the deb822 files.
derive_source_list() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb([[:space:]]+\[[^]]*\])?[[:space:]]+/deb-src\1 /p' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^|[[:space:]])deb([[:space:]]|$)/ && enabled != "no") {
          n = split(uris, U, /[[:space:]]+/); m = split(suites, S, /[[:space:]]+/)
          opt = (signed != "" ? " [signed-by=" signed "]" : "")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
            if (U[i] != "" && S[j] != "") printf "deb-src%s %s %s %s\n", opt, U[i], S[j], comps
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      { key = tolower($1); sub(/^[^:]*:[[:space:]]*/, "") }
      key == "types:" { types = $0 } key == "uris:" { uris = $0 } key == "suites:" { suites = $0 }
      key == "components:" { comps = $0 } key == "signed-by:" { signed = $0 } key == "enabled:" { enabled = tolower($0) }
      END { flush() }' "$f"
  done
}

fetch_zstd_source() {
  local version src=$deps/libzstd-src
  version=$(dpkg-query -W -f='${source:Version}' libzstd-dev)
  if [ -f "$src/.version" ] && [ "$(cat "$src/.wanted")" = "$version" ]; then return 0; fi
  say "fetching Debian's libzstd $version source package"
  local apt=$deps/apt
  rm -rf "$apt" "$src"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/fetch"
  derive_source_list > "$apt/sources.list"
  [ -s "$apt/sources.list" ] || { say "no deb entries found in the apt configuration"; exit 2; }
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/none"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
  apt-get "${opts[@]}" update -qq
  # The host's exact version first; a mirror may lack that one's sources, so then
  # any other source version of the same upstream release.
  local upstream=${version%%+*} candidates v fetched=""
  upstream=${upstream%%-*}
  candidates=$( { echo "$version"; apt-cache "${opts[@]}" showsrc libzstd 2>/dev/null |
    awk '/^Version:/ { print $2 }' | sort -r -V; } | awk -v u="$upstream" 'index($0, u) == 1 && !seen[$0]++')
  for v in $candidates; do
    rm -rf "$apt/fetch"/*
    if (cd "$apt/fetch" && apt-get "${opts[@]}" source -qq "libzstd=$v" >/dev/null 2>&1); then
      fetched=$v; break
    fi
  done
  [ -n "$fetched" ] || { say "could not fetch the libzstd $upstream source package (tried: $(echo $candidates))"; exit 2; }
  [ "$fetched" = "$version" ] || say "using libzstd source $fetched (the mirror has no sources for $version)"
  version=$fetched
  local dir
  dir=$(find "$apt/fetch" -mindepth 1 -maxdepth 1 -type d -name 'libzstd-*' | head -n 1)
  [ -n "$dir" ] && [ -f "$dir/lib/zstd.h" ] || { say "libzstd source did not unpack"; exit 2; }
  mv "$dir" "$src"
  echo "$version" > "$src/.version"
  dpkg-query -W -f='${source:Version}' libzstd-dev > "$src/.wanted"
  rm -rf "$apt/fetch"
}

build_zstd_for_windows() {
  local src=$deps/libzstd-src out=$deps/zstd-mingw
  local stamp=$out/.built-from
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(cat "$src/.version")" ]; then return 0; fi
  say "building libzstd (decompression only) for x86_64-w64-mingw32"
  rm -rf "$out"
  mkdir -p "$out/obj" "$out/lib" "$out/include"
  local cc=x86_64-w64-mingw32-gcc-posix c objs=()
  for c in "$src"/lib/common/{entropy_common,error_private,fse_decompress,xxhash,zstd_common}.c \
           "$src"/lib/decompress/{huf_decompress,zstd_ddict,zstd_decompress,zstd_decompress_block}.c; do
    local o=$out/obj/$(basename "${c%.c}").o
    "$cc" -O2 -DNDEBUG -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0 -DZSTD_TRACE=0 -DZSTD_MULTITHREAD=0 \
      -DXXH_NAMESPACE=ZSTD_ -I"$src/lib" -I"$src/lib/common" -c "$c" -o "$o" &
    objs+=("$o")
  done
  wait
  x86_64-w64-mingw32-ar rcs "$out/lib/libzstd.a" "${objs[@]}"
  cp "$src/lib/zstd.h" "$src/lib/zstd_errors.h" "$out/include/"
  rm -rf "$out/obj"
  cat "$src/.version" > "$stamp"
}

install_packages
fetch_zstd_source
build_zstd_for_windows
