#!/usr/bin/env bash
# The Debian package from end to end, without touching this machine:
#  1. builds it with dpkg-buildpackage from a copy of the source tree and
#     checks it with lintian (no error, no warning);
#  2. checks its contents: stripped programs and a -dbgsym package, the
#     conffile (the template, byte for byte), the links that let the program
#     find it, a manual page for every program, copyright and changelog;
#  3. installs it with dpkg into a throwaway root (maintainer scripts run
#     with DPKG_ROOT, under fakeroot, with a debconf database of their own):
#     user kavero, the archive directory group kavero, set-group-ID and
#     group-writable, the configuration readable by kavero only, the unit
#     enabled and its sandbox's score;
#  4. edits the conffile and upgrades to a higher version whose unit changed
#     (a repack of the same build): the edit is kept, the unit refreshed;
#  5. removes it, purges it answering the purge question with the default
#     (the archive stays), installs it again and purges it answering "delete"
#     (the archive goes).
# Runs as root (or under unshare -r) inside a private network namespace,
# and hides a running systemd from the maintainer scripts with a mount
# namespace of its own. Usage: package_test.sh <source directory>.
# Exit 77: skipped.
set -euo pipefail

source_dir=${1:?usage: package_test.sh <source directory>}
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: the package test needs root (dpkg); run it as root or inside unshare -r"
  exit 77
fi
if [[ $(grep -c ':' /proc/net/dev) -ne 1 ]] || ! grep -q '^ *lo:' /proc/net/dev; then
  echo "SKIP: not in a private network namespace; run under unshare -rn (see scripts/test.sh)"
  exit 77
fi
for tool in dpkg-buildpackage dh lintian dpkg dpkg-deb fakeroot scdoc \
  systemd-sysusers systemd-analyze debconf-set-selections; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/deps.sh installs it)"
    exit 77
  fi
done
# The maintainer scripts call systemctl when /run/systemd/system exists:
# in a mount namespace of our own it does not.
if [[ -d /run/systemd/system && -z ${KVX_PACKAGE_TEST_PRIVATE_RUN:-} ]]; then
  exec unshare -m env KVX_PACKAGE_TEST_PRIVATE_RUN=1 bash -c \
    'mount -t tmpfs none /run/systemd && exec bash "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d /tmp/kvx-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
started=$SECONDS

# 1. Build from a copy (dpkg-buildpackage writes beside the source tree).
src=$work/src/kvx-tcp-server
mkdir -p "$src"
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$source_dir" ls-files -z -co --exclude-standard |
    (cd "$source_dir" && tar --null -cf - -T -) | tar -C "$src" -xf -
else
  tar -C "$source_dir" --exclude=./build --exclude='./obj-*' -cf - . |
    tar -C "$src" -xf -
fi
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$work/src
fi
if [[ -n ${KVX_PACKAGE_PREBUILT:-} ]]; then
  # For work on this script: the packages of an earlier build.
  cp "$KVX_PACKAGE_PREBUILT"/kvx-tcp-server*_* "$work/src/"
else
  (cd "$src" && DEB_BUILD_OPTIONS="parallel=2" dpkg-buildpackage -us -uc -b) \
    >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; fail "dpkg-buildpackage"; }
fi
deb=$(echo "$work"/src/kvx-tcp-server_*_amd64.deb)
dbgsym=$(echo "$work"/src/kvx-tcp-server-dbgsym_*.deb)
[[ -f $deb && -f $dbgsym ]] || fail "no package and -dbgsym package in $work/src"
version=$(dpkg-deb -f "$deb" Version)
echo "built $(basename "$deb") and its -dbgsym package in $((SECONDS - started)) s"
lintian --fail-on error,warning "$work"/src/kvx-tcp-server_*.changes \
  >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian"; }
echo "lintian: $(grep -c '^[EW]:' "$work/lintian.log" || true) errors and warnings"

# 2. Contents and control data.
contents=$(dpkg-deb -c "$deb")
has() { grep -qE -- "$1" <<<"$contents" || fail "the package lacks $1:"$'\n'"$contents"; }
has ' \./usr/lib/kvx-tcp-server/KvxTCPServer$'
has ' \./usr/sbin/KvxTCPServer -> \.\./lib/kvx-tcp-server/KvxTCPServer$'
has ' \./usr/lib/kvx-tcp-server/KvxTCPConfig\.xml -> /etc/kavero/KvxTCPConfig\.xml$'
has ' \./usr/lib/kvx-tcp-server/KvxTCPIP -> /var/lib/kavero/KvxTCPIP$'
has ' \./usr/bin/kvx-send$'
has ' \./usr/bin/kvx-monitor$'
has ' \./usr/bin/kvx-stream$'
has ' \./usr/bin/kvx-collect$'
has ' \./lib/systemd/system/KaveroTCPIP\.service$'
has ' \./usr/lib/sysusers\.d/kvx-tcp-server\.conf$'
has ' \./var/lib/kavero/KvxTCPIP/XML/$'
has ' \./usr/share/doc/kvx-tcp-server/copyright$'
has ' \./usr/share/doc/kvx-tcp-server/changelog\.gz$'
for program in $(sed -n 's|^.* \./usr/s\?bin/\([^ ]*\).*$|\1|p' <<<"$contents"); do
  has " \./usr/share/man/man[18]/$program\.[18]\.gz$"
done
[[ $(dpkg-deb -I "$deb" conffiles) == /etc/kavero/KvxTCPConfig.xml ]] ||
  fail "the configuration is not the one conffile"
depends=$(dpkg-deb -f "$deb" Depends)
for want in libssl3 libsystemd0 libodbc2 libmicrohttpd12 libnats tdsodbc debconf; do
  grep -q "$want" <<<"$depends" || fail "Depends lacks $want: $depends"
done
unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
for program in usr/lib/kvx-tcp-server/KvxTCPServer usr/bin/kvx-send usr/bin/kvx-monitor \
  usr/bin/kvx-stream usr/bin/kvx-collect; do
  if readelf -S "$unpacked/$program" | grep -q '\.debug_info'; then fail "$program is not stripped"; fi
done
grep -q '\./usr/lib/debug/\.build-id/.*\.debug$' <<<"$(dpkg-deb -c "$dbgsym")" ||
  fail "the -dbgsym package holds no debug symbols"
# The template with the package's archive directory, CR LF, no mark.
expected=$work/KvxTCPConfig.xml
for line in '<?xml version="1.0" encoding="UTF-8"?>' '<KaveroMMserver>' '<Timers>' \
  '<HTTPTimer>10000</HTTPTimer>' '</Timers>' '<TCPServer>' '<Binding>127.0.0.1</Binding>' \
  '<Port>9200</Port>' '</TCPServer>' '<TNCP>' '<Key>Morvek</Key>' '<TOSID>FFFFFFFFFF</TOSID>' \
  '</TNCP>' '<Output>' '<OutputToFile>True</OutputToFile>' \
  '<OutputDirectory>/var/lib/kavero/KvxTCPIP/XML</OutputDirectory>' '</Output>' '<SQL>' \
  '<SQLServer>127.0.0.1</SQLServer>' '<SQLInlognaam>sa</SQLInlognaam>' \
  '<SQLPaswoord>****</SQLPaswoord>' '<SQLDatabase></SQLDatabase>' '</SQL>' '<Serverdata>' \
  '<Verzender>kav</Verzender>' '<Ontvanger>kav</Ontvanger>' '<Protocol>CON_KV</Protocol>' \
  '<Versie>1.0</Versie>' '</Serverdata>' '</KaveroMMserver>'; do
  printf '%s\r\n' "$line"
done >"$expected"
cmp "$expected" "$unpacked/etc/kavero/KvxTCPConfig.xml" || fail "the conffile is not the template"
zcat "$unpacked/usr/share/man/man8/KvxTCPServer.8.gz" | grep -q '^\.TH "KvxTCPServer" "8"' ||
  fail "KvxTCPServer.8 is no manual page"

# 3. Install into a throwaway root with its own dpkg and debconf databases.
root=$work/root
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" \
  "$root/var/lib/dpkg/triggers" "$root/var/cache/debconf"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# debconf reads its configuration and databases under DPKG_ROOT.
cp /etc/debconf.conf "$root/etc/debconf.conf"
export DEBIAN_FRONTEND=noninteractive
state=$work/fakeroot.state
touch "$state"
dpkg_root() {
  FAKEROOTDONTTRYCHOWN=1 fakeroot -i "$state" -s "$state" -- \
    dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless \
    --force-depends --force-not-root "$@" >>"$work/dpkg.out" 2>&1 ||
    { cat "$work/dpkg.out"; fail "dpkg $*"; }
}
# "uid:gid mode" of a path as the maintainer scripts left it.
owner() { fakeroot -i "$state" -- stat -c '%u:%g %a' "$1"; }
dpkg_root -i "$deb"

kavero=$(awk -F: '$1 == "kavero" { print $3 ":" $4 }' "$root/etc/passwd")
[[ -n $kavero && $kavero != 0:* ]] || fail "no system user kavero:"$'\n'"$(cat "$root/etc/passwd")"
archive=$root/var/lib/kavero/KvxTCPIP/XML
[[ $(owner "$archive") == "$kavero 2770" ]] ||
  fail "archive directory $(owner "$archive"), not $kavero 2770"
[[ $(owner "$root/var/lib/kavero/KvxTCPIP/Logs") == "$kavero 750" ]] ||
  fail "logs directory $(owner "$root/var/lib/kavero/KvxTCPIP/Logs")"
[[ $(owner "$root/etc/kavero/KvxTCPConfig.xml") == "0:${kavero#*:} 640" ]] ||
  fail "configuration $(owner "$root/etc/kavero/KvxTCPConfig.xml"), not root:kavero 640"
unit=$root/lib/systemd/system/KaveroTCPIP.service
[[ -L $root/etc/systemd/system/multi-user.target.wants/KaveroTCPIP.service ]] ||
  fail "the unit is not enabled"
grep -qx 'ExecStartPre=/usr/sbin/KvxTCPServer -CHECK -SILENT' "$unit" &&
  grep -qx 'User=kavero' "$unit" && grep -qx 'ReadWritePaths=-/var/lib/kavero' "$unit" ||
  fail "the unit:"$'\n'"$(cat "$unit")"
score=$(systemd-analyze security --offline=true "$unit" 2>&1 |
  sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p')
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "exposure '$score' is above 2.0"
echo "unit exposure $score"
# The program finds its configuration and working tree through the links
# beside it (absolute: they point into this machine's /etc and /var, so
# they are read here, not followed).
[[ $(readlink "$root/usr/lib/kvx-tcp-server/KvxTCPConfig.xml") == /etc/kavero/KvxTCPConfig.xml &&
  $(readlink "$root/usr/lib/kvx-tcp-server/KvxTCPIP") == /var/lib/kavero/KvxTCPIP ]] ||
  fail "the links beside the program"
"$root/usr/sbin/KvxTCPServer" -VERSION | grep -q '^KvxTCPServer [0-9.]*$' || fail "KvxTCPServer -VERSION"
for tool in kvx-send kvx-stream kvx-collect; do
  "$root/usr/bin/$tool" --help | grep -q "^Usage: $tool" || fail "$tool --help"
done

# 4. Edit the conffile, upgrade to a higher version whose unit changed.
sed -i 's|<Port>9200</Port>|<Port>9300</Port>|' "$root/etc/kavero/KvxTCPConfig.xml"
echo "<TCP_COM_ archive file>" >"$archive/TCP_COM_1301202609000013_1.XML"
repack=$work/repack
dpkg-deb -R "$deb" "$repack"
sed -i 's|^Version: .*$|Version: '"$version"'+test1|' "$repack/DEBIAN/control"
sed -i 's|^\[Service\]$|[Service]\nEnvironment=KVX_PACKAGE_TEST=refreshed|' \
  "$repack/lib/systemd/system/KaveroTCPIP.service"
(cd "$repack" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' |
  xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$repack" "$work/upgrade.deb" >/dev/null
dpkg_root -i "$work/upgrade.deb"
[[ $(dpkg-query --root="$root" -W -f='${Version}' kvx-tcp-server) == "$version+test1" ]] ||
  fail "not upgraded"
grep -q '<Port>9300</Port>' "$root/etc/kavero/KvxTCPConfig.xml" || fail "the edit was lost"
grep -qx 'Environment=KVX_PACKAGE_TEST=refreshed' "$unit" || fail "the unit was not refreshed"
[[ $(owner "$archive") == "$kavero 2770" ]] || fail "the upgrade changed the archive directory"

# 5. Remove, purge keeping the archive (the default answer), install again
# and purge answering "delete".
dpkg_root -r kvx-tcp-server
[[ ! -e $root/usr/lib/kvx-tcp-server/KvxTCPServer && ! -e $unit ]] || fail "dpkg -r left the program or the unit"
[[ -f $root/etc/kavero/KvxTCPConfig.xml && -f $archive/TCP_COM_1301202609000013_1.XML ]] ||
  fail "dpkg -r removed the configuration or the archive"
dpkg_root -P kvx-tcp-server
[[ -f $archive/TCP_COM_1301202609000013_1.XML ]] || fail "purge deleted the archive without being asked to"
[[ ! -e $root/etc/kavero ]] || fail "purge left $(find "$root/etc/kavero")"
[[ ! -e $root/etc/systemd/system/multi-user.target.wants/KaveroTCPIP.service ]] ||
  fail "purge left the unit enabled"
dpkg_root -i "$deb"
echo "kvx-tcp-server kvx-tcp-server/purge-data boolean true" |
  DPKG_ROOT=$root debconf-set-selections
dpkg_root -P kvx-tcp-server
[[ ! -e $root/var/lib/kavero ]] || fail "purge answered \"delete\" left $(find "$root/var/lib/kavero")"
if dpkg-query --root="$root" -W kvx-tcp-server >/dev/null 2>&1; then fail "still known to dpkg"; fi
echo "PASS: package built, checked, installed, upgraded, removed and purged in $((SECONDS - started)) s"
