#!/usr/bin/env bash
# Builds the release program and the load generator, then runs the standard
# scenarios, each against a fresh copy of the program in a fresh program
# directory, inside a private network namespace: archiving on, event log to a
# JSON file. Prints one table per run.
#
# Run as root, every run gets a file system of its own: a fresh ext4 image,
# loop-mounted in a mount namespace of this script's own (never in the
# machine's mount table) and removed at the end, so that files deleted
# elsewhere on the machine do not decide the figures. Otherwise the program
# directories are made in KVX_BENCH_DIR (default /tmp).
#
# Environment: KVX_BENCH_CLEAN=1 rebuilds from scratch; KVX_BENCH_SCENARIOS
# picks some of "latency throughput sync files watched tls balanced stream
# idle trickle" (default: all but trickle);
# KVX_BENCH_PROGRAM runs another build of the program (for comparisons);
# KVX_BENCH_DIR is where the program directories (or, as root, the file
# system images) are made; KVX_BENCH_RUNS repeats everything (default 1);
# KVX_BENCH_FRESH_FS=0 skips the file system of its own even as root;
# KVX_BENCH_PERF=DIR records the service's CPU samples during each load
# into DIR/<scenario>.data (perf; KVX_BENCH_PERF_CALLS=1 with call graphs);
# KVX_BENCH_KEEP=DIR keeps each service's entries there, and after a load
# with errors its threads' stacks (gdb) and its /metrics;
# KVX_BENCH_STREAM_LAYOUTS ("stream pinned") and KVX_BENCH_STREAM_MODES
# ("local replicated") narrow the stream scenario.
#
#   1 client COM      latency: one connection, one frame at a time
#   50 clients COM    throughput, against the archive-file limit of this run
#   1 client sync     the first with ArchiveSync True (the journal)
#   50 clients sync   the second with ArchiveSync True
#   50x1000 sync      50 x 1000 frames with ArchiveSync True: checkpoints
#                     under load
#   50x600 files      50 x 600 frames, 4 outstanding: counts the files left
#   1 client watch    the first two with the HTTP endpoint scraped every
#   50 clients watch  second
#   10000 idle        CPU time and resident memory with idle connections
#   2000 idle TLS     the same over TLS (each connection handshaken)
#   stream off        50 clients x 1000 frames three times beside three local
#   stream local      nats-servers with an R3 stream (scripts/bench_stream.sh):
#   stream replicated no stream, StreamAck local, StreamAck replicated;
#   pinned ...        the same three with the servers on core 1 and the
#                     service and the load on core 0
#   trickle           one-byte segments behind 15 MiB parked, ReceiveTimeout
#   trickle timeout   off and on (only when asked for: KVX_BENCH_SCENARIOS)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
base=${KVX_BENCH_DIR:-/tmp}
# The stream scenario and its notes.
source "$root/scripts/bench_stream.sh"

# Table output: the RESULT lines of kvx_bench, one file per run.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
label() { sed -n 's/^RESULT label=\(.*\) fps=.*/\1/p' <<<"$1"; }
row() { printf '| %-16s | %8s | %6s | %6s | %6s | %7s | %6s | %8s | %9s | %9s | %8s | %6s | %7s |\n' "$@"; }
mib() { awk -v k="$1" 'BEGIN{printf "%.1f", k/1024}'; }
quotient() { awk -v a="$1" -v b="$2" 'BEGIN{if (a > 0 && b > 0) printf "%.2f", a/b; else printf "-"}'; }
percent() { awk -v a="$1" -v b="$2" 'BEGIN{if (a > 0 && b > 0) printf "%.1f", 100*a/b; else printf "-"}'; }
# median VALUES...: the middle one (the mean of the two middle ones).
median() {
  { printf '%s\n' "$@" | grep -v '^-*$' || true; } | sort -g |
    awk '{v[NR]=$1} END{if (NR==0) print "-"; else if (NR%2) print v[(NR+1)/2];
      else printf "%g\n", (v[NR/2]+v[NR/2+1])/2}'
}
# find FILE LABEL: that scenario's RESULT line of the run.
find_result() { grep "^RESULT label=$2 fps=" "$1" | head -1 || true; }

print_table() {
  local file=$1
  row scenario "frames/s" "p50 µs" "p90 µs" "p99 µs" "max µs" errors \
    "ratio %" "svc µs/fr" "probe µs/f" quotient "CPU %" "RSS MiB"
  printf '|%s|\n' "------------------|---------:|-------:|-------:|-------:|--------:|-------:|---------:|----------:|----------:|---------:|-------:|--------:"
  local r name svc probe
  while read -r r; do
    name=$(label "$r")
    if [[ "$(field fps "$r")" == 0 ]]; then
      row "$name" - - - - - "$(field errors "$r")" - - - - \
        "$(field cpu "$r")" "$(mib "$(field rss_kib "$r")")"
      continue
    fi
    svc=$(field service_us "$r")
    probe=$(field probe_us "$r")
    if [[ "$(field limit "$r")" == 0 ]]; then probe=-; fi
    row "$name" "$(field fps "$r")" "$(field p50 "$r")" "$(field p90 "$r")" \
      "$(field p99 "$r")" "$(field max "$r")" "$(field errors "$r")" \
      "$([[ $probe == - ]] && echo - || field ratio "$r")" "$svc" "$probe" \
      "$(quotient "$svc" "$probe")" "$(field cpu "$r")" \
      "$(mib "$(field rss_kib "$r")")"
  done <"$file"
}

# The comparisons of one run below its table; appends the run's figures to
# the arrays the medians are taken from.
print_notes() {
  local file=$1 off on files
  off=$(find_result "$file" "50 clients COM")
  on=$(find_result "$file" "50 clients sync")
  files=$(find_result "$file" "50x600 files")
  if [[ -n "$off" ]]; then
    ratios+=("$(field ratio "$off")")
    quotients+=("$(quotient "$(field service_us "$off")" "$(field probe_us "$off")")")
  fi
  if [[ -n "$on" && -n "$off" ]]; then
    local share
    share=$(percent "$(field fps "$on")" "$(field fps "$off")")
    shares+=("$share")
    echo "ArchiveSync True: $(field fps "$on") frames/s, p99 $(field p99 "$on") µs" \
      "= $share % of ArchiveSync off ($(field fps "$off") frames/s, p99" \
      "$(field p99 "$off") µs); $(field syncs "$on") syncs issued;" \
      "$(field checkpoints "$on") checkpoints, mean $(field ckpt_ms "$on") ms," \
      "max $(field ckpt_max_ms "$on") ms; journal at most $(field journal_mb "$on") MB;" \
      "one flush of the device $(field flush_us "$on") µs (probe)"
    sync_p99s+=("$(field p99 "$on")")
  fi
  local long_sync
  long_sync=$(find_result "$file" "50x1000 sync")
  if [[ -n "$long_sync" ]]; then
    echo "ArchiveSync True, 50 x 1000: $(field fps "$long_sync") frames/s," \
      "p99 $(field p99 "$long_sync") µs; $(field checkpoints "$long_sync")" \
      "checkpoints, mean $(field ckpt_ms "$long_sync") ms, max" \
      "$(field ckpt_max_ms "$long_sync") ms; journal at most" \
      "$(field journal_mb "$long_sync") MB"
  fi
  local one_sync
  one_sync=$(find_result "$file" "1 client sync")
  if [[ -n "$one_sync" ]]; then
    echo "ArchiveSync True, 1 client: p50 $(field p50 "$one_sync") µs," \
      "p99 $(field p99 "$one_sync") µs, $(field fps "$one_sync") frames/s"
    sync_p50s+=("$(field p50 "$one_sync")")
  fi
  if [[ -n "$files" ]]; then
    echo "50 x 600 frames, 4 outstanding: $(field raw_files "$files") TCP_COMx_" \
      "and $(field decoded_files "$files") TCP_COM_ files left (30000 each" \
      "expected; errors $(field errors "$files"))"
  fi
  stream_notes "$file" stream
  stream_notes "$file" pinned
  local one
  one=$(find_result "$file" "1 client COM")
  if [[ -n "$one" ]]; then
    p50s+=("$(field p50 "$one")")
    p99s+=("$(field p99 "$one")")
  fi
}

print_tables() {
  local results=$1 runs=$2 run
  ratios=() quotients=() shares=() p50s=() p99s=() sync_p50s=() sync_p99s=()
  stream_local_shares=() stream_replicated_shares=() stream_local_lags=()
  pinned_local_shares=() pinned_replicated_shares=() pinned_local_lags=()
  for ((run = 1; run <= runs; ++run)); do
    echo
    if [[ $runs -gt 1 ]]; then echo "run $run:"; fi
    print_table "$results/run$run"
    print_notes "$results/run$run"
  done
  if [[ $runs -gt 1 ]]; then
    echo
    echo "median of $runs runs: 50 clients COM archive ratio $(median "${ratios[@]}") %," \
      "CPU quotient service/probe $(median "${quotients[@]}");" \
      "ArchiveSync True $(median "${shares[@]}") % of off," \
      "p99 $(median "${sync_p99s[@]}") µs, 1 client p50 $(median "${sync_p50s[@]}") µs;" \
      "1 client p50 $(median "${p50s[@]}") µs, p99 $(median "${p99s[@]}") µs"
    stream_medians "$runs"
  fi
}

# --mounted RESULTS: as root, in the script's own mount namespace: a fresh
# ext4 file system for one run, then the run inside the network namespace.
if [[ "${1:-}" == "--mounted" ]]; then
  # Sparse; about 2 GiB is written (the stream loads' servers keep 300,000
  # messages three times). One inode per 8 KiB: every scenario's files
  # (about 220,000 small files, and the stream loads' 100,000 each, removed
  # after each load) fit.
  source "$root/scripts/fresh_fs.sh"
  mount_fresh_fs "$base" 8G
  mnt=$fresh_mnt
  echo "file system: fresh ext4 on $(findmnt -n -o SOURCE "$mnt"), $(df -h --output=size "$mnt" | tail -1 | tr -d ' '), $(df --output=itotal "$mnt" | tail -1 | tr -d ' ') inodes"
  unshare -rn bash "$0" --inner "$mnt/work" "$2"
  exit $?
fi

if [[ "${1:-}" != "--inner" ]]; then
  bash scripts/deps.sh >/dev/null
  cmake --preset release >/dev/null
  clean=()
  if [[ "${KVX_BENCH_CLEAN:-0}" == 1 ]]; then clean=(--clean-first); fi
  cmake --build --preset release --target KvxTCPServer kvx_bench kvx-stream -j2 "${clean[@]}"
  results=$(mktemp -d "$base/kvx_bench_results.XXXXXX")
  work=
  finish() {
    rm -rf "$results"
    if [[ -n "$work" ]]; then rm -rf "$work"; fi
  }
  trap finish EXIT
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo |
    cut -d: -f2- | sed 's/^ //'), kernel $(uname -r); $(date '+%Y-%m-%d %H:%M')"
  runs=${KVX_BENCH_RUNS:-1}
  fresh=0
  if [[ $EUID -eq 0 && "${KVX_BENCH_FRESH_FS:-1}" != 0 ]]; then fresh=1; fi
  for ((run = 1; run <= runs; ++run)); do
    echo "=== run $run of $runs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
    if [[ $fresh == 1 ]]; then
      unshare -m bash "$0" --mounted "$results/run$run"
    else
      work=$(mktemp -d "$base/kvx_bench.XXXXXX")
      echo "file system: $(findmnt -n -o SOURCE,FSTYPE -T "$work")"
      unshare -rn bash "$0" --inner "$work" "$results/run$run"
      rm -rf "$work"
      work=
    fi
    echo "load average at the end of run $run: $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  print_tables "$results" "$runs"
  exit 0
fi

# Inside the network namespace from here on; nothing but loopback may be
# reachable.
work=$2
result_file=$3
if ip -o link show | grep -qv ': lo:'; then
  echo "bench.sh: not in a private network namespace" >&2
  exit 1
fi
ip link set lo up
ip route add default dev lo
ulimit -n "$(ulimit -Hn)"
program=${KVX_BENCH_PROGRAM:-$root/build/release/src/KvxTCPServer}
bench=$root/build/release/bench/kvx_bench
: >"$result_file"
pid=

stop_service() {
  if [[ -n "$pid" ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
trap stop_service EXIT

# The template is written at the first start; `extra` (optional elements)
# is added to it, and the service started again with it.
configure() {
  local dir=$1
  KVX_EVENT_LOG="$dir/events.json" "$dir/KvxTCPServer" >"$dir/stdout" 2>&1 &
  pid=$!
  local tries=0
  while [[ ! -s "$dir/KvxTCPConfig.xml" ]] && ((tries++ < 300)); do
    sleep 0.1
  done
  sleep 0.5
  stop_service
  sed -i "s#</KaveroMMserver>#$extra\r\n&#" "$dir/KvxTCPConfig.xml"
}

# run_scenario NAME BENCH-ARGS...: a fresh program directory and service.
run_scenario() {
  local name=$1
  shift
  local dir=$work/${name// /_}
  mkdir -p "$dir"
  cp "$program" "$dir/KvxTCPServer"
  if [[ -n "${extra:-}" ]]; then configure "$dir"; fi
  KVX_EVENT_LOG="$dir/events.json" "${pin[@]}" "$dir/KvxTCPServer" \
    >"$dir/stdout" 2>&1 &
  pid=$!
  echo "--- $name (service pid $pid)"
  local scraper=
  if [[ -n "${watch:-}" ]]; then
    # Scraped every second for the whole scenario, as Prometheus would.
    (while sleep 1; do
      curl -s -o /dev/null "http://127.0.0.1:$watch/metrics" || true
    done) &
    scraper=$!
  fi
  local out profiler=
  if [[ -n "${KVX_BENCH_PERF:-}" ]]; then
    # The service's CPU samples during the load, for `perf report -i`.
    perf record -q -e cpu-clock -F 4000 ${KVX_BENCH_PERF_CALLS:+--call-graph dwarf} \
      -p "$pid" -o "$KVX_BENCH_PERF/${name// /_}.data" >/dev/null 2>&1 &
    profiler=$!
  fi
  out=$("${pin[@]}" "$bench" --pid "$pid" --label "$name" "$@" 2>&1) || true
  if [[ -n "$profiler" ]]; then
    kill -INT "$profiler" 2>/dev/null || true
    wait "$profiler" 2>/dev/null || true
  fi
  if [[ -n "$scraper" ]]; then
    kill "$scraper" 2>/dev/null || true
    wait "$scraper" 2>/dev/null || true
    grep -q 'metrics werd met succes gestart' "$dir/events.json" ||
      echo "$name: the HTTP endpoint did not start" >&2
  fi
  echo "$out" | grep -v '^RESULT' || true
  local result
  result=$(echo "$out" | grep '^RESULT' || echo "RESULT label=$name fps=0 errors=failed")
  if [[ -n "${KVX_BENCH_KEEP:-}" ]]; then
    # The service's entries and output, kept beyond the run; after a load
    # with errors, where its threads stand.
    mkdir -p "$KVX_BENCH_KEEP/${name// /_}"
    if [[ "$(field errors "$result")" != 0 ]] && command -v gdb >/dev/null; then
      gdb -batch -p "$pid" -ex 'thread apply all bt' \
        >"$KVX_BENCH_KEEP/${name// /_}/threads.txt" 2>&1 || true
      local metrics_port
      metrics_port=$(sed -n 's#.*<MetricsPort>\([0-9]*\)</MetricsPort>.*#\1#p' <<<"${extra:-}")
      if [[ -n "$metrics_port" ]]; then
        curl -s "http://127.0.0.1:$metrics_port/metrics" \
          >"$KVX_BENCH_KEEP/${name// /_}/metrics.txt" 2>&1 || true
      fi
    fi
    cp "$dir/events.json" "$dir/stdout" "$KVX_BENCH_KEEP/${name// /_}/" 2>/dev/null || true
  fi
  if [[ -n "${after_load:-}" ]]; then "$after_load"; fi
  stop_service
  if [[ "$extra" == *ArchiveSync* ]]; then
    # The entries at stop tell how many syncs (journal flushes) were issued,
    # and what the journal's checkpoints cost.
    local syncs figures checkpoints ckpt_ms ckpt_max_ms journal_mb
    syncs=$(grep -o '[0-9]* keer naar schijf gesynchroniseerd' \
      "$dir/events.json" | grep -o '^[0-9]*' || echo 0)
    # "heeft <n> controlepunten ... (gemiddeld <ms> ms, hoogstens <ms> ms);
    # het journaal besloeg hoogstens <n> MB": the four numbers, in order.
    figures=$(grep -o 'heeft [0-9]* controlepunten van het journaal gemaakt (gemiddeld [0-9.]* ms, hoogstens [0-9.]* ms); het journaal besloeg hoogstens [0-9]* MB' \
      "$dir/events.json" | head -1 |
      sed -E 's/^heeft ([0-9]+) .*gemiddeld ([0-9.]+) ms, hoogstens ([0-9.]+) ms.* hoogstens ([0-9]+) MB$/\1 \2 \3 \4/' || true)
    result+=" syncs=$syncs"
    if [[ -n "$figures" ]]; then
      read -r checkpoints ckpt_ms ckpt_max_ms journal_mb <<<"$figures"
      echo "syncs issued: $syncs; checkpoints: $checkpoints, mean $ckpt_ms ms," \
        "max $ckpt_max_ms ms; journal at most $journal_mb MB"
      result+=" checkpoints=$checkpoints ckpt_ms=$ckpt_ms ckpt_max_ms=$ckpt_max_ms journal_mb=$journal_mb"
    else
      echo "syncs issued: $syncs; no journal figures (the journal was not used)"
    fi
  fi
  echo "$result" >>"$result_file"
}

# What one flush of the device costs here and now: 200 overwrites of 8 KiB
# in a pre-written file, each with its data synced (O_DSYNC), as the
# journal's group commit does; the mean in µs.
flush_probe() {
  local file=$work/flush_probe
  dd if=/dev/zero of="$file" bs=1M count=32 conv=fdatasync status=none
  local start end
  start=$(date +%s%N)
  dd if=/dev/zero of="$file" bs=8k count=200 conv=notrunc oflag=dsync \
    status=none
  end=$(date +%s%N)
  rm -f "$file"
  echo $(((end - start) / 200000))
}

# The probe's files go with the work directory at the end, so that no file
# is deleted while a later scenario runs.
archive() { echo "--archive-dir $work/${1// /_}/KvxTCPIP/XML --archive-keep 1"; }

# The config file is written at the first start; the defaults listen on
# 127.0.0.1:9200 with archiving on.
extra=
watch=
after_load=
pin=()  # a command the service and the load run under (taskset)
scenarios=" ${KVX_BENCH_SCENARIOS:-latency throughput sync files watched tls balanced stream idle} "
if [[ "$scenarios" == *" latency "* ]]; then
  run_scenario "1 client COM" --connections 1 --frames 3000 --pipeline 1 \
    $(archive "1 client COM") --archive-frames 3000
fi
if [[ "$scenarios" == *" throughput "* ]]; then
  run_scenario "50 clients COM" --connections 50 --frames 200 --pipeline 1 \
    $(archive "50 clients COM") --archive-frames 5000
fi
# The same load with every frame's files synced before its reply, right
# after the one without, on the same file system.
if [[ "$scenarios" == *" sync "* ]]; then
  extra="<ArchiveSync>True</ArchiveSync>"
  run_scenario "1 client sync" --connections 1 --frames 3000 --pipeline 1 \
    $(archive "1 client sync") --archive-frames 3000
  flush_us=$(flush_probe)
  echo "flush probe: $flush_us µs per 8 KiB overwrite with its data synced"
  run_scenario "50 clients sync" --connections 50 --frames 200 --pipeline 1 \
    $(archive "50 clients sync") --archive-frames 5000
  sed -i "\$s/\$/ flush_us=$flush_us/" "$result_file"
  # Long enough for the journal's checkpoints (a segment filled, or five
  # seconds) to run during the load.
  run_scenario "50x1000 sync" --connections 50 --frames 1000 --pipeline 1
  extra=
fi
# Every answered frame leaves its two files, none replaced: 30,000 each.
if [[ "$scenarios" == *" files "* ]]; then
  run_scenario "50x600 files" --connections 50 --frames 600 --pipeline 4 \
    --count-dir "$work/50x600_files/KvxTCPIP/XML" --expect-files 30000
fi
# The first two loads with the HTTP endpoint on and scraped every second.
if [[ "$scenarios" == *" watched "* ]]; then
  watch=9100
  extra="<MetricsPort>$watch</MetricsPort>"
  run_scenario "1 client watch" --connections 1 --frames 3000 --pipeline 1 \
    $(archive "1 client watch") --archive-frames 3000
  run_scenario "50 clients watch" --connections 50 --frames 200 --pipeline 1 \
    $(archive "50 clients watch") --archive-frames 5000
  watch=
  extra=
fi
# The first two loads over TLS: a certificate for 127.0.0.1 made for the
# run, the listener speaking TLS only (kvx_bench: one thread a connection).
if [[ "$scenarios" == *" tls "* ]]; then
  certs=$work/certs
  mkdir -p "$certs"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" -keyout "$certs/key.pem" \
    -out "$certs/cert.pem" 2>/dev/null
  extra="<TLSCertificate>$certs/cert.pem</TLSCertificate><TLSKey>$certs/key.pem</TLSKey>"
  run_scenario "1 client TLS" --connections 1 --frames 3000 --pipeline 1 \
    --tls 1 --ca "$certs/cert.pem" \
    $(archive "1 client TLS") --archive-frames 3000
  run_scenario "50 clients TLS" --connections 50 --frames 200 --pipeline 1 \
    --tls 1 --ca "$certs/cert.pem" \
    $(archive "50 clients TLS") --archive-frames 5000
  extra=
fi
# The 50-client load through the balancer recipe (deploy/haproxy) to two
# gateways that read its PROXY header, on this one machine: the cost of the
# balancer's hop beside "50 clients COM" of the same run.
if [[ "$scenarios" == *" balanced "* ]] && command -v haproxy >/dev/null; then
  name="50 clients balanced"
  dir=$work/${name// /_}
  pids=()
  for n in 1 2; do
    mkdir -p "$dir/gw$n"
    cp "$program" "$dir/gw$n/KvxTCPServer"
    extra="<ProxyProtocol>True</ProxyProtocol>"
    configure "$dir/gw$n"
    sed -i "s#<Port>9200</Port>#<Port>920$n</Port>#" "$dir/gw$n/KvxTCPConfig.xml"
    KVX_EVENT_LOG="$dir/gw$n/events.json" "$dir/gw$n/KvxTCPServer" \
      >"$dir/gw$n/stdout" 2>&1 &
    pids+=($!)
  done
  extra=
  # The recipe for loopback: no system log, chroot, user or daemon mode.
  sed -e '/^ *log \/dev\/log/d' -e '/^ *chroot /d' -e '/^ *user /d' \
    -e '/^ *group /d' -e '/^ *daemon/d' -e 's#bind :9200#bind 127.0.0.1:9200#' \
    -e 's#maxconn 100000#maxconn 1000#' \
    -e 's#server gw1 .*#server gw1 127.0.0.1:9201#' \
    -e 's#server gw2 .*#server gw2 127.0.0.1:9202#' \
    "$root/deploy/haproxy/haproxy.cfg" >"$dir/haproxy.cfg"
  haproxy -db -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 &
  balancer=$!
  sleep 4  # the health checks mark both gateways up (rise 3, inter 1s)
  echo "--- $name (gateways ${pids[*]}, balancer $balancer)"
  out=$("$bench" --pid "${pids[0]}" --label "$name" --timeout 60 --connections 50 \
    --frames 200 --pipeline 1 2>&1) || true
  echo "$out" | grep -v '^RESULT' || true
  echo "$out" | grep '^RESULT' >>"$result_file" ||
    echo "RESULT label=$name fps=0 errors=failed" >>"$result_file"
  kill -TERM "$balancer" "${pids[@]}" 2>/dev/null || true
  wait "$balancer" "${pids[@]}" 2>/dev/null || true
fi
# The 50-client load without a stream, with StreamAck local and replicated.
if [[ "$scenarios" == *" stream "* ]]; then
  trap 'stop_service; stream_cluster_stop' EXIT
  run_stream_scenarios
fi
# One connection parks 15 MiB without a frame end, then trickles one-byte
# segments: the service's CPU time per segment, ReceiveTimeout off and on.
if [[ "$scenarios" == *" trickle "* ]]; then
  run_scenario "trickle" --connections 0 --trickle 3000
  extra="<ReceiveTimeout>60</ReceiveTimeout>"
  run_scenario "trickle timeout" --connections 0 --trickle 3000
  extra=
fi
if [[ "$scenarios" == *" idle "* ]]; then
  run_scenario "10000 idle" --connections 0 --idle 10000 --seconds 10 \
    --sources 8
  # The same over TLS, fewer (each one a handshake): what an idle TLS
  # connection costs beside a clear-text one.
  certs=$work/certs
  mkdir -p "$certs"
  [[ -f "$certs/cert.pem" ]] ||
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
      -addext "subjectAltName=IP:127.0.0.1" -keyout "$certs/key.pem" \
      -out "$certs/cert.pem" 2>/dev/null
  extra="<TLSCertificate>$certs/cert.pem</TLSCertificate><TLSKey>$certs/key.pem</TLSKey>"
  run_scenario "2000 idle TLS" --connections 0 --idle 2000 --seconds 10 \
    --tls 1 --ca "$certs/cert.pem"
  extra=
fi
