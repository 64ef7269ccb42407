# Sourced by bench.sh inside its network namespace: the scenario "stream".
# Three nats-servers on loopback form a JetStream cluster, their stores in
# the run's work directory (the run's fresh file system as root); kvx-stream
# makes an R3 stream over the gateway's subjects; then the 50-client load of
# "50 clients COM" runs three times against fresh services: without a
# stream, with StreamAck local and with StreamAck replicated. After each
# stream load the script waits until the forwarder has nothing pending,
# reads /metrics and counts the stream's new messages.

stream_tool=$root/build/release/src/tools/kvx-stream
stream_name=KAVERO
stream_metrics=9101
nats_pids=()

# stream_cluster_start DIR: three servers (client 4221-4223, routes
# 6221-6223, monitoring 8221-8223 on 127.0.0.1), then the stream; sets
# stream_urls. False when the servers or the stream do not come up.
stream_cluster_start() {
  local dir=$1 n routes=
  stream_urls=
  for n in 1 2 3; do
    routes+="${routes:+, }\"nats://127.0.0.1:622$n\""
    stream_urls+="${stream_urls:+,}nats://127.0.0.1:422$n"
  done
  for n in 1 2 3; do
    mkdir -p "$dir/n$n"
    cat >"$dir/n$n/server.conf" <<EOF
server_name: n$n
listen: "127.0.0.1:422$n"
http: "127.0.0.1:822$n"
jetstream {
  store_dir: "$dir/n$n/store"
  max_memory_store: 268435456
  max_file_store: 2147483648
}
cluster {
  name: kvx
  listen: "127.0.0.1:622$n"
  routes: [ $routes ]
}
EOF
    nats-server -c "$dir/n$n/server.conf" >"$dir/n$n/server.log" 2>&1 &
    nats_pids+=($!)
  done
  # Made as soon as the meta group has a leader; until then it fails.
  local tries=0
  until "$stream_tool" --server "$stream_urls" --timeout 5 create \
    "$stream_name" --replicas 3 >"$dir/create.log" 2>&1; do
    if ((++tries > 60)) || ! kill -0 "${nats_pids[@]}" 2>/dev/null; then
      echo "stream: no R3 stream (a server ended, or 60 tries failed):" >&2
      cat "$dir/create.log" "$dir"/n*/server.log | tail -30 >&2
      return 1
    fi
    sleep 0.5
  done
  echo "stream: three nats-servers ($(nats-server --version | awk '{print $2}')," \
    "pids ${nats_pids[*]}), stream $stream_name with 3 replicas"
}

stream_cluster_stop() {
  if ((${#nats_pids[@]})); then
    kill -TERM "${nats_pids[@]}" 2>/dev/null || true
    wait "${nats_pids[@]}" 2>/dev/null || true
    nats_pids=()
  fi
}

stream_messages() {
  "$stream_tool" --server "$stream_urls" --timeout 5 info "$stream_name" |
    awk '$1 == "Messages" {print $2}'
}

# cpu_ticks PID...: their user + system time together, in clock ticks.
cpu_ticks() {
  local p sum=0
  for p in "$@"; do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}

stream_metric() {
  awk -v m="$1" '$1 == m {print $2}' <<<"$metrics_text"
}

# The quantile Q of the histogram NAME in metrics_text, interpolated inside
# its bucket as Prometheus' histogram_quantile does, in milliseconds; then
# the bucket's upper bound in milliseconds ("-" without observations).
stream_quantile() {
  grep "^$1_bucket{" <<<"$metrics_text" |
    sed 's/.*le="\([^"]*\)"} \([0-9.e+]*\)$/\1 \2/' |
    awk -v q="$2" '{le[NR]=$1; c[NR]=$2} END {
      total = c[NR]; if (total == 0) { print "- -"; exit }
      rank = q * total; lo = 0; below = 0
      for (i = 1; i <= NR; ++i) {
        if (c[i] >= rank) {
          if (le[i] == "+Inf") { printf "%.1f +Inf\n", 1000 * lo; exit }
          printf "%.1f %g\n", 1000 * (lo + (le[i] - lo) * (rank - below) / (c[i] - below)), 1000 * le[i]
          exit
        }
        lo = le[i]; below = c[i]
      }
    }'
}

# Called by run_scenario after the load, before the service stops: waits
# (up to 60 s) until the forwarder has published everything, then adds the
# stream's figures to the RESULT line.
stream_after_load() {
  local tries=0 pending
  while :; do
    metrics_text=$(curl -s "http://127.0.0.1:$stream_metrics/metrics" || true)
    pending=$(stream_metric kvx_stream_pending)
    if [[ "$pending" == 0 ]] || ((++tries > 600)); then break; fi
    sleep 0.1
  done
  local after p99 bound published failures nats_us
  nats_us=$(awk -v t="$(($(cpu_ticks "${nats_pids[@]}") - stream_cpu_before))" \
    -v hz="$(getconf CLK_TCK)" -v n="$stream_frames" \
    'BEGIN{printf "%.0f", 1e6 * t / hz / n}')
  after=$(stream_messages || echo 0)
  read -r p99 bound <<<"$(stream_quantile kvx_stream_forward_seconds 0.99)"
  published=$(stream_metric kvx_stream_published_total)
  failures=$(stream_metric kvx_stream_failures_total)
  echo "stream: ${published:-?} published, ${failures:-?} failures," \
    "${pending:-?} pending; $((after - stream_before)) new messages in the" \
    "stream; forwarding p99 $p99 ms (bucket up to $bound ms); the three" \
    "nats-servers' CPU $nats_us µs per frame, load and catching up"
  result+=" stream_msgs=$((after - stream_before)) lag_p99_ms=$p99"
  result+=" lag_bucket_ms=$bound stream_failures=${failures:-?}"
  result+=" stream_expected=$stream_frames nats_us=$nats_us"
}

# The three loads, each on a fresh service of its own: first with every
# process on both cores ("stream"), then with the servers on core 1 and the
# service and the load on core 0 ("pinned"), as when the servers run on
# machines of their own: what the feed costs the gateway itself.
run_stream_scenarios() {
  if ! command -v nats-server >/dev/null || [[ ! -x "$stream_tool" ]]; then
    echo "stream: nats-server or kvx-stream missing; scenario skipped" >&2
    return 0
  fi
  if ! stream_cluster_start "$work/nats"; then
    stream_cluster_stop
    echo "RESULT label=stream fps=0 errors=failed" >>"$result_file"
    return 0
  fi
  # Long enough for a steady state: the first second's directory probes
  # and the servers' start-up are a small part of it.
  local load=(--connections 50 --frames 1000 --pipeline 1)
  stream_frames=$((50 * 1000))
  local layouts=" ${KVX_BENCH_STREAM_LAYOUTS:-stream pinned} "
  if [[ "$layouts" == *" stream "* ]]; then stream_loads stream "${load[@]}"; fi
  if [[ "$layouts" == *" pinned "* ]] && (($(nproc) >= 2)); then
    local p
    for p in "${nats_pids[@]}"; do taskset -a -p -c 1 "$p" >/dev/null; done
    pin=(taskset -c 0)
    stream_loads pinned "${load[@]}"
    pin=()
  fi
  stream_cluster_stop
}

# stream_loads LABEL BENCH-ARGS...: "LABEL off", "LABEL local" and "LABEL
# replicated".
stream_loads() {
  local label=$1 mode
  shift
  local common="<MetricsPort>$stream_metrics</MetricsPort>"
  extra=$common
  run_scenario "$label off" "$@"
  for mode in ${KVX_BENCH_STREAM_MODES:-local replicated}; do
    extra="$common<StreamServers>$stream_urls</StreamServers>"
    extra+="<StreamAck>$mode</StreamAck><GatewayName>bench-$label-$mode</GatewayName>"
    stream_before=$(stream_messages || echo 0)
    stream_cpu_before=$(cpu_ticks "${nats_pids[@]}")
    after_load=stream_after_load
    run_scenario "$label $mode" "$@"
    after_load=
  done
  extra=
  # 100,000 archive files a load: the six loads would fill the run's file
  # system's inodes, and the next one would wait for disk space.
  for mode in off local replicated; do rm -rf "$work/${label}_$mode"; done
}

# stream_notes FILE LABEL: the line under a run's table for the loads of
# LABEL (stream or pinned); appends to the arrays the medians are taken
# from (LABEL_local_shares, LABEL_replicated_shares, LABEL_local_lags).
stream_notes() {
  local off on mode share line=
  off=$(find_result "$1" "$2 off")
  if [[ -z "$off" ]]; then return 0; fi
  local -n local_shares_of=$2_local_shares replicated_shares_of=$2_replicated_shares
  local -n local_lags_of=$2_local_lags
  for mode in local replicated; do
    on=$(find_result "$1" "$2 $mode")
    if [[ -z "$on" ]]; then continue; fi
    share=$(percent "$(field fps "$on")" "$(field fps "$off")")
    if [[ $mode == local ]]; then
      local_shares_of+=("$share")
      local_lags_of+=("$(field lag_p99_ms "$on")")
    else
      replicated_shares_of+=("$share")
    fi
    line+="; $mode $(field fps "$on") frames/s = $share %"
    line+=" (goal $([[ $mode == local ]] && echo 90 || echo 60) %),"
    line+=" p99 $(field p99 "$on") µs, CPU per frame: service $(field service_us "$on") µs"
    line+=" (off $(field service_us "$off")), nats-servers $(field nats_us "$on") µs;"
    line+=" forwarding p99 $(field lag_p99_ms "$on") ms"
    line+=" (bucket to $(field lag_bucket_ms "$on") ms), $(field stream_msgs "$on")"
    line+=" messages in the stream for $(field stream_expected "$on") frames"
    line+=" ($(field errors "$on") errors)"
  done
  echo "$2: off $(field fps "$off") frames/s, p99 $(field p99 "$off") µs$line"
}

# stream_medians RUNS: the medians over the runs, per layout.
stream_medians() {
  local label
  for label in stream pinned; do
    local -n shares_of=${label}_local_shares lags_of=${label}_local_lags
    local -n replicated_of=${label}_replicated_shares
    if ((${#shares_of[@]} == 0)); then continue; fi
    echo "median of $1 runs, $label: local $(median "${shares_of[@]}") %," \
      "replicated $(median "${replicated_of[@]}") % of no stream;" \
      "forwarding p99 (local) $(median "${lags_of[@]}") ms"
    unset -n shares_of lags_of replicated_of
  done
}
