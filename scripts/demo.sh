#!/usr/bin/env bash
# The demo: builds certset and the certificate service, lays out a scratch
# device from examples/, starts the service and runs a short client-mode
# session with certset. Run it from anywhere, as root on a fresh Debian 12
# machine (it installs what is missing) or as any user once the packages are
# there:
#
#   bash scripts/demo.sh
#
# Settings: DEMO_BUILD_DIR (default: build-demo in the source tree),
# DEMO_KEEP=1 keeps the scratch device for a look afterwards.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${DEMO_BUILD_DIR:-$source_dir/build-demo}

if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
heading() { printf '\n%s== %s ==%s\n' "$bold" "$*" "$plain"; }
say() { printf '%s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# ---- what the build needs ----------------------------------------------------
heading "Packages"
packages=(cmake ninja-build g++ pkg-config libglib2.0-dev libjson-glib-dev
          libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} == 0)); then
  say "All there: ${packages[*]}"
else
  say "Installing: ${missing[*]}"
  [[ $(id -u) -eq 0 ]] || die "installing packages needs root; run as root or install: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- build ---------------------------------------------------------------------
heading "Build"
say "cmake -S . -B ${build_dir#"$source_dir"/} -G Ninja && ninja certset certservice"
mkdir -p "$build_dir"
build_log=$build_dir/demo-build.log
if ! { cmake -S "$source_dir" -B "$build_dir" -G Ninja -DRIRAREDARI_TESTS=OFF \
         -DRIRAREDARI_BENCH=OFF && ninja -C "$build_dir" certset certservice; } \
       >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  die "the build failed; the whole log is in $build_log"
fi
say "Built $build_dir/bin/certset and $build_dir/bin/certservice"
certset_bin=$build_dir/bin/certset
certservice_bin=$build_dir/bin/certservice

# ---- a scratch device ----------------------------------------------------------
heading "A scratch device"
prefix=$(mktemp -d "${TMPDIR:-/tmp}/riraredari-demo.XXXXXX")
service_pid=
cleanup() {
  if [[ -n $service_pid ]] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [[ ${DEMO_KEEP:-0} == 1 ]]; then
    printf '\nThe scratch device stays in %s\n' "$prefix"
  else
    rm -rf -- "$prefix"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export CERT_PREFIX=$prefix
# Without a "certs" group on this machine the configuration goes to group 0,
# which only root may hand out: an ordinary user stands in with their own.
if [[ $(id -u) -ne 0 && -z ${CERT_GROUP:-} ]] && ! getent group certs >/dev/null; then
  export CERT_GROUP=$(id -gn)
fi
mkdir -p "$prefix/etc/certs" "$prefix/run" "$prefix/var/log" "$prefix/var/lib/certs/sets"
cp "$source_dir/examples/cert_properties.conf" "$source_dir/examples/cert_set.conf" \
   "$prefix/etc/certs/"
# Every set of the example has its directory below the certificate root, as
# on a device where the sets were provisioned before.
while IFS= read -r set_path; do
  [[ $set_path =~ ^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*$ ]] || die "odd set path '$set_path'"
  mkdir -p -m 0750 "$prefix/var/lib/certs/sets/$set_path"
done < <(sed -n 's/^path=//p' "$prefix/etc/certs/cert_set.conf")
say "CERT_PREFIX=$prefix"
say "  etc/certs/cert_properties.conf   the certificate inventory"
say "  etc/certs/cert_set.conf          the certificate sets"
say "  var/lib/certs/sets/              one directory per set"

# ---- the certificate service -------------------------------------------------------
heading "The certificate service"
"$certservice_bin" --foreground >"$prefix/certservice.log" 2>&1 &
service_pid=$!
socket=$prefix/run/certservice.sock
for _ in $(seq 100); do
  [[ -S $socket ]] && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$prefix/certservice.log" >&2; die "certservice did not start"; }
  sleep 0.05
done
[[ -S $socket ]] || die "certservice did not open $socket"
say "certservice (pid $service_pid) listens on \$CERT_PREFIX/run/certservice.sock"

# ---- the session ------------------------------------------------------------------
# Shows the command, runs it and insists on the exit status the step expects:
# the demo stops at anything unexpected.
step() {
  local expected=$1
  shift
  printf '\n$ certset %s\n' "$*"
  local status=0
  "$certset_bin" "$@" || status=$?
  if ((status != 0)); then
    printf '(exit status %d)\n' "$status"
  fi
  ((status == expected)) || die "expected exit status $expected from 'certset $*', got $status"
}

heading "1. The sets of the device"
step 0 list

heading "2. A new event client set for the alarm receiver"
say "An event client set gets every CA certificate of the inventory."
step 0 create alarm_http event client http
step 0 show alarm_http

heading "3. A newly installed CA, across all event client sets"
step 0 ca-add partner_root_ca_2026
step 0 list

heading "4. ... and taken back again"
step 0 ca-remove partner_root_ca_2026

heading "5. A mistake is refused, and nothing changes"
step 1 add web_server ca webserver_2025

heading "6. Is a certificate in use?"
say "Event client sets do not count: they follow the CA inventory on their own."
say "Like grep, in-use exits with 0 for yes and 1 for no."
step 0 in-use root_ca_2024
step 1 in-use webserver_2025
step 0 in-use root_ca_2024 --json

heading "7. The configuration file now: \$CERT_PREFIX/etc/certs/cert_set.conf"
cat "$prefix/etc/certs/cert_set.conf"

heading "8. The switch log: \$CERT_PREFIX/var/log/cert_switch.log"
cat "$prefix/var/log/cert_switch.log"

heading "Done"
kill -TERM "$service_pid"
wait "$service_pid" || true
service_pid=
say "certservice stopped. Try 'certset --help' ($certset_bin) for more."
