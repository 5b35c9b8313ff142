#!/usr/bin/env bash
# fetch-mipsel.sh - the distribution's 32-bit little-endian MIPS kernel for
# the Malta board, with what a test guest needs, unpacked into a cache that
# later runs reuse. Nothing of mipsel is installed on this machine: the
# packages are downloaded and unpacked only.
#
#   tests/vm/fetch-mipsel.sh [--cache DIR] [--offline]
#
# Unpacks, under DIR/<release>/root (DIR defaults to
# ${XDG_CACHE_HOME:-~/.cache}/loopdetect/mipsel):
#   boot/vmlinuz-<release>, lib/modules/<release> (with modules.dep),
#   usr/src/linux-headers-<release> (a build tree for out-of-tree modules:
#   its scripts are the host's linux-kbuild of the same series),
#   bin/busybox (static), sbin/ip, sbin/tc, sbin/bridge with their libraries
#   and the loader.
# Prints two lines on stdout for the caller to read:
#   KVER=<release>
#   ROOT=<directory>
# <release> is the one the linux-image-4kc-malta meta-package depends on;
# with --offline (or when the package lists cannot say) the newest complete
# release in the cache is used.
set -euo pipefail

cache=${XDG_CACHE_HOME:-$HOME/.cache}/loopdetect/mipsel
offline=0
while [ $# -gt 0 ]; do
    case "$1" in
    --cache) cache=${2:?--cache needs a directory}; shift ;;
    --offline) offline=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed -e '/^set -euo/d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fetch-mipsel: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
log() { echo "fetch-mipsel: $*" >&2; }
die() { log "$*"; exit 1; }

# The guest's user space: busybox, and iproute2 (busybox's ip makes no
# veth) with the libraries it links to.
user_packages=(busybox-static iproute2 libc6 libbpf1 libbsd0 libcap2 libelf1 libmnl0 libmd0
               libxtables12 zlib1g)

newest_cached() {
    local d
    for d in $(ls -1d "$cache"/*/ 2>/dev/null | sort -rV); do
        [ -e "$d/complete" ] && { basename "$d"; return 0; }
    done
    return 1
}

kver=""
if [ "$offline" = 0 ]; then
    if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
        [ "$(id -u)" = 0 ] || die "the mipsel architecture is not known to apt: run 'dpkg --add-architecture mipsel && apt-get update' as root"
        log "adding the mipsel architecture to apt (download only; nothing is installed)"
        dpkg --add-architecture mipsel
        apt-get update -qq >&2 || die "apt-get update failed"
    fi
    kver=$(apt-cache depends linux-image-4kc-malta:mipsel 2>/dev/null |
           sed -n 's/^ *Depends: linux-image-\(.*-4kc-malta\):mipsel$/\1/p' | head -n1)
    if [ -z "$kver" ] && [ "$(id -u)" = 0 ]; then
        apt-get update -qq >&2 || true
        kver=$(apt-cache depends linux-image-4kc-malta:mipsel 2>/dev/null |
               sed -n 's/^ *Depends: linux-image-\(.*-4kc-malta\):mipsel$/\1/p' | head -n1)
    fi
fi
if [ -z "$kver" ]; then
    kver=$(newest_cached) || die "no mipsel kernel in the package lists and none cached in $cache"
    log "using the cached $kver"
fi

dir=$cache/$kver
root=$dir/root
if [ ! -e "$dir/complete" ]; then
    series=${kver%%-*}                      # 6.1.0
    series=${series%.*}                     # 6.1
    common=linux-headers-${kver%-4kc-malta}-common
    kbuild=/usr/lib/linux-kbuild-$series
    [ -d "$kbuild/scripts" ] || die "no $kbuild on this machine (it comes with linux-headers-amd64 of the same series)"
    rm -rf "$dir"
    mkdir -p "$dir/debs" "$root"
    pkgs=("linux-image-$kver:mipsel" "linux-headers-$kver:mipsel" "$common")
    for p in "${user_packages[@]}"; do pkgs+=("$p:mipsel"); done
    log "downloading ${pkgs[*]}"
    (cd "$dir/debs" && apt-get -q -o APT::Sandbox::User=root download "${pkgs[@]}" >&2) ||
        die "apt-get download failed"
    for deb in "$dir"/debs/*.deb; do
        dpkg-deb -x "$deb" "$root" || die "cannot unpack $deb"
    done
    rm -rf "$dir/debs"

    # The headers tree: its scripts and tools links point at the kbuild
    # package, which is the host's own; its Makefile includes the common
    # tree by absolute path, which is here instead.
    headers=$root/usr/src/linux-headers-$kver
    [ -f "$headers/Makefile" ] || die "no headers tree in linux-headers-$kver"
    mkdir -p "$root/usr/lib"
    ln -sfn "$kbuild" "$root/usr/lib/linux-kbuild-$series"
    sed -i "s|^include /usr/src/|include $root/usr/src/|" "$headers/Makefile"
    grep -q "^include $root/usr/src/$common/Makefile" "$headers/Makefile" ||
        die "unexpected Makefile in the headers tree: $(head -c 200 "$headers/Makefile")"

    # The image package leaves modules.dep to its install script.
    depmod -b "$root" "$kver" || die "depmod failed for $kver"

    for f in "boot/vmlinuz-$kver" "lib/modules/$kver/modules.dep" bin/busybox sbin/ip sbin/tc \
             sbin/bridge; do
        [ -e "$root/$f" ] || die "$f missing after unpacking"
    done
    touch "$dir/complete"
    log "$kver unpacked in $root"
fi
echo "KVER=$kver"
echo "ROOT=$root"
