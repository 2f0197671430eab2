#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmarks on loopback.
#
#   ./bench.sh                 all benchmarks
#   ./bench.sh websocket ...   only the named ones
#   ./bench.sh --list          names of the benchmarks
#
# BENCH_WS_ARGS adds options to every bench_ws run (see build/bench/bench_ws --help),
# e.g. BENCH_WS_ARGS="--window 4 --load-ms 5000"; BENCH_ROUNDS (default 3) sets
# how many times each target is measured; BENCH_CPUS (a taskset list, e.g. 0)
# keeps every process on those CPUs, as latency on loopback depends much on
# whether the two ends of a wake-up share a CPU. BENCH_CONNECTION_THREADS (default
# 2) is the number of shared connection threads the websocket, http and abuse
# benchmarks measure beside the baseline of a thread per connection.
#
# A benchmark is a function bench_<name> registered in BENCHMARKS below; it
# starts what it needs with start_service / start_echo_server (stopped on exit)
# and prints its own table.
source "$(dirname "$0")/scripts/common.sh"

BENCHMARKS=(websocket http idle imgdecode engine av-sync glue abuse idle-x11 follow-x11)

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${BENCHMARKS[@]}"
  exit 0
fi
for name in "$@"; do
  printf '%s\n' "${BENCHMARKS[@]}" | grep -qx -- "$name" || { echo "unknown benchmark: $name" >&2; exit 2; }
done

ensure_packages "${BUILD_PACKAGES[@]}"
build

BENCH_BIN="$BUILD/bench"
PIN=()
[ -z "${BENCH_CPUS:-}" ] || PIN=(taskset -c "$BENCH_CPUS")
WORK="$(mktemp -d "${TMPDIR:-/tmp}/localservice-bench.XXXXXX")"
PIDS=()
# Command words before the service (e.g. prlimit), for the benchmarks that need them.
LAUNCH=()
# The service's two ways to place connections on threads, measured side by side:
# a few threads shared by all connections (its default), and the baseline of a
# thread per connection.
SHARED_THREADS="${BENCH_CONNECTION_THREADS:-2}"
SHARED_LAUNCH=(env "LOCALSERVICE_CONNECTION_THREADS=$SHARED_THREADS")
PER_CONNECTION_LAUNCH=(env LOCALSERVICE_CONNECTION_THREADS=0)

# Every process started here gets SIGTERM (the service then shuts down and
# releases its single-instance segment), and SIGKILL if it lingers.
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until a process started in the background logs its start-up line, then
# prints the port it listens on. Fails when the process exits first or is slow.
wait_for_port() {
  local pid="$1" log="$2" done_pattern="$3"
  for _ in $(seq 150); do
    if grep -q -- "$done_pattern" "$log" 2>/dev/null; then
      grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$log" | head -n1 | grep -o '[0-9]*$' && return 0
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "no listening port from pid $pid; its output:" >&2
  cat "$log" >&2
  return 1
}

port_in_use() {
  (: <>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# First port of a range of $1 ports that nothing listens on.
free_port_range() {
  local count="$1" start p
  for _ in $(seq 200); do
    start=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    for ((p = start; p < start + count; p++)); do
      port_in_use "$p" && continue 2
    done
    echo "$start"
    return 0
  done
  echo "no free port range found" >&2
  return 1
}

# Starts the service from its own copy of the service folder, with a config on
# a free port range and a key no other instance uses; sets SERVICE_PORT.
start_service() {
  local dir="$WORK/service.$1" count=8 start
  mkdir -p "$dir"
  cp -a "$BUILD/bin/." "$dir/"
  start="$(free_port_range "$count")"
  cat >"$dir/LocalServiceConfig.json" <<EOF
{"ServicePortStart":$start,"ServicePortEnd":$((start + count)),"SingleInstance":"localservice-bench-$$-$1-$RANDOM"}
EOF
  # Only the service's own debug lines: Qt's categories would slow it down.
  (cd "$dir" && QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="default.debug=true" \
    exec "${PIN[@]}" "${LAUNCH[@]}" ./localservice >"$dir/service.log" 2>&1) &
  PIDS+=("$!")
  SERVICE_PORT="$(wait_for_port "$!" "$dir/service.log" "server start end")"
}

# Stops what was started last (SIGTERM, SIGKILL after 5 s) and waits for it.
stop_last_started() {
  local pid="${PIDS[-1]}"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset 'PIDS[-1]'
}

# Starts the echo server on a port the system picks; sets ECHO_PORT.
start_echo_server() {
  local log="$WORK/echo.$1.log"
  "${PIN[@]}" "$BENCH_BIN/bench_echo_server" --port 0 >"$log" 2>&1 &
  PIDS+=("$!")
  ECHO_PORT="$(wait_for_port "$!" "$log" "listening on")"
}

# Runs bench_ws in a mode against a port, named by the label (default: the
# mode); shows its report on stderr and prints its RESULT line.
run_ws() {
  local label="${3:-$1}"
  local out="$WORK/bench_ws.$label.out"
  # shellcheck disable=SC2086  # BENCH_WS_ARGS is a list of options
  timeout --kill-after=5 60 "${PIN[@]}" "$BENCH_BIN/bench_ws" --mode "$1" --label "$label" ${BENCH_WS_ARGS:-} \
    "ws://127.0.0.1:$2" >"$out"
  grep -v '^RESULT' "$out" >&2
  grep '^RESULT' "$out"
}

# A value of a RESULT line: result_value <line> <key>.
result_value() {
  sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"
}

# Median of numbers given one per line.
median_of() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# ---- websocket: request-to-answer latency and throughput, service vs. plain echo ----
# Rounds rotate which target goes first, and each figure is the median over
# rounds, so a burst of other work on the machine hits every target alike. The
# service runs twice: with a thread per connection, and on shared connection threads.
bench_websocket() {
  local rounds="${BENCH_ROUNDS:-3}" round target i
  LAUNCH=("${PER_CONNECTION_LAUNCH[@]}")
  start_service websocket
  local -A port=([service]="$SERVICE_PORT")
  LAUNCH=("${SHARED_LAUNCH[@]}")
  start_service websocket-shared
  LAUNCH=()
  port[shared]="$SERVICE_PORT"
  start_echo_server websocket
  port[echo]="$ECHO_PORT"
  echo "== websocket: service on 127.0.0.1:${port[service]}, on $SHARED_THREADS shared threads on" \
    "127.0.0.1:${port[shared]}, echo on 127.0.0.1:${port[echo]}, $rounds rounds, CPUs ${BENCH_CPUS:-any}," \
    "load average $(cut -d' ' -f1 /proc/loadavg) =="

  local targets=(service shared echo)
  local -A results=([service]="" [shared]="" [echo]="")
  for ((round = 1; round <= rounds; round++)); do
    for ((i = 0; i < ${#targets[@]}; i++)); do
      target="${targets[(i + round - 1) % ${#targets[@]}]}"
      local mode=service
      [ "$target" = echo ] && mode=echo
      results[$target]+="$(run_ws "$mode" "${port[$target]}" "$target")"$'\n'
    done
  done

  local key
  local -A figure=()
  for target in "${targets[@]}"; do
    for key in median_us p99_us msgs_per_s; do
      figure[$target.$key]="$(while read -r line; do
        if [ -n "$line" ]; then result_value "$line" "$key"; fi
      done <<<"${results[$target]}" | median_of)"
    done
  done

  echo
  # Literal header: printf pads by bytes and "µ" takes two.
  echo "target                       median µs       p99 µs       msgs/s   (median of $rounds rounds)"
  printf '%-26s %12s %12s %12.0f\n' "service, thread/connection" "${figure[service.median_us]}" \
    "${figure[service.p99_us]}" "${figure[service.msgs_per_s]}"
  printf '%-26s %12s %12s %12.0f\n' "service, $SHARED_THREADS shared threads" "${figure[shared.median_us]}" \
    "${figure[shared.p99_us]}" "${figure[shared.msgs_per_s]}"
  printf '%-26s %12s %12s %12.0f\n' "echo" "${figure[echo.median_us]}" "${figure[echo.p99_us]}" \
    "${figure[echo.msgs_per_s]}"
  awk -v s="${figure[service.median_us]}" -v p="${figure[shared.median_us]}" -v e="${figure[echo.median_us]}" \
    -v st="${figure[service.msgs_per_s]}" -v pt="${figure[shared.msgs_per_s]}" 'BEGIN {
    ratio = s / e
    printf "ratio service/echo (median): %.2f; shared/thread-per-connection: median %.2f, msgs/s %.2f\n",
      ratio, p / s, pt / st
    printf "aim: service median within 2x of echo (%s)\n", ratio <= 2 ? "met" : "not met"
  }'
  echo
}

# ---- http: request-to-answer over HTTP beside the WebSocket round trip ----
# Both ways of placing connections on threads, each service measured over both channels.
bench_http() {
  LAUNCH=("${PER_CONNECTION_LAUNCH[@]}")
  start_service http
  local service_port="$SERVICE_PORT"
  LAUNCH=("${SHARED_LAUNCH[@]}")
  start_service http-shared
  LAUNCH=()
  local shared_port="$SERVICE_PORT"
  echo "== http: service on 127.0.0.1:$service_port, on $SHARED_THREADS shared threads on 127.0.0.1:$shared_port =="
  local target ws http out="$WORK/bench_http.out"
  local -A figure=()
  for target in service shared; do
    local port="$service_port"
    [ "$target" = shared ] && port="$shared_port"
    ws="$(run_ws service "$port" "$target")"
    timeout --kill-after=5 120 "${PIN[@]}" "$BENCH_BIN/bench_http" "$port" 1000 >"$out"
    grep -v '^RESULT' "$out" >&2
    http="$(grep '^RESULT' "$out")"
    figure[$target.http]="$(result_value "$http" median_us)"
    figure[$target.http_p99]="$(result_value "$http" p99_us)"
    figure[$target.ws]="$(result_value "$ws" median_us)"
  done
  echo "target                       http median µs   http p99 µs   ws median µs   http/ws"
  awk -v h="${figure[service.http]}" -v hp="${figure[service.http_p99]}" -v w="${figure[service.ws]}" \
    -v sh="${figure[shared.http]}" -v shp="${figure[shared.http_p99]}" -v sw="${figure[shared.ws]}" \
    -v n="$SHARED_THREADS" 'BEGIN {
    printf "%-26s %16.1f %13.1f %14.1f %9.2f\n", "service, thread/connection", h, hp, w, h / w
    printf "%-26s %16.1f %13.1f %14.1f %9.2f\n", "service, " n " shared threads", sh, shp, sw, sh / sw
    printf "aim: http median within 5x of the websocket median (%s)\n", h / w <= 5 ? "met" : "not met"
  }'
  echo
}

# ---- idle: CPU share of an idle service holding 16 follower windows ----
bench_idle() {
  echo "== idle: window timers over still browser windows (simulated desktop) =="
  "${PIN[@]}" "$BENCH_BIN/bench_idle" 10
  echo
}

# ---- imgdecode: decoding a ~64 KiB image-channel message, one pass vs. the reference algorithm ----
bench_imgdecode() {
  echo "== imgdecode: decoding a ~64 KiB image-channel message, one-pass vs. baseline =="
  "${PIN[@]}" "$BENCH_BIN/bench_imgdecode"
  echo
}

# ---- engine: four 720p RTSP streams in four panes beside ffmpeg's decode floor ----
# Starts scripts/rtsp_server.py on a free port; sets RTSP_PORT.
start_rtsp_server() {
  local log="$WORK/rtsp.$1.log"
  shift
  /usr/bin/python3 "$ROOT/scripts/rtsp_server.py" "$@" >"$log" 2>&1 &
  PIDS+=("$!")
  RTSP_PORT="$(wait_for_port "$!" "$log" "listening on")"
}

bench_engine() {
  ensure_packages "${ENGINE_TEST_PACKAGES[@]}"
  local seconds=10 media="$WORK/720p.h264" i
  echo "== engine: 4 panes x 1280x720 25 fps H.264 over RTSP for ${seconds} s, load average $(cut -d' ' -f1 /proc/loadavg) =="
  # Moving pictures, a key frame a second and no B-frames, as cameras send.
  ffmpeg -v error -y -f lavfi -i "testsrc2=s=1280x720:r=25" -t 40 -c:v libx264 -preset veryfast -bf 0 -g 25 \
    -pix_fmt yuv420p -f h264 "$media"
  start_rtsp_server streams /s1="$media" /s2="$media" /s3="$media" /s4="$media"
  local urls=()
  for i in 1 2 3 4; do urls+=("rtsp://127.0.0.1:$RTSP_PORT/s$i"); done

  local out="$WORK/bench_engine.out"
  QT_QPA_PLATFORM=offscreen timeout --kill-after=5 120 "${PIN[@]}" "$BENCH_BIN/bench_engine" play "$seconds" \
    "${urls[@]}" >"$out"
  grep -v '^RESULT' "$out" >&2
  local engine
  engine="$(grep '^RESULT' "$out")"

  # The floor: the same streams decoded by ffmpeg, one process per stream, CPU of all four.
  local floor_cpu
  floor_cpu="$( (TIMEFORMAT='%U %S'; time (
    for url in "${urls[@]}"; do
      timeout --kill-after=5 60 "${PIN[@]}" ffmpeg -v error -rtsp_transport tcp -i "$url" -t "$seconds" -f null - &
    done
    wait)) 2>&1 >/dev/null | tail -n1 | awk '{ print $1 + $2 }')"

  awk -v shown="$(result_value "$engine" shown)" -v dropped="$(result_value "$engine" dropped)" \
    -v cpu="$(result_value "$engine" cpu_s)" -v floor="$floor_cpu" -v s="$seconds" 'BEGIN {
    printf "%-34s %10s %10s %10s\n", "", "shown/pane", "dropped", "CPU s"
    printf "%-34s %10.0f %10.0f %10.2f\n", "engine (4 panes, one process)", shown / 4, dropped, cpu
    printf "%-34s %10s %10s %10.2f\n", "ffmpeg -f null (4 processes)", "-", "-", floor
    ratio = floor > 0 ? cpu / floor : 0
    printf "ratio engine/floor CPU: %.2f (frames expected per pane: %d)\n", ratio, s * 25
    printf "aim: no frame dropped (%s), CPU within 1.5x of the floor (%s)\n", dropped == 0 ? "met" : "not met",
      ratio <= 1.5 ? "met" : "not met"
  }'

  # Time to the first picture on a running stream with a key frame a second:
  # one shared stream kept running by an ffmpeg client, as a camera would be.
  start_rtsp_server live --shared /live="$media"
  local live="rtsp://127.0.0.1:$RTSP_PORT/live"
  ffmpeg -v error -rtsp_transport tcp -i "$live" -f null - >/dev/null 2>&1 &
  PIDS+=("$!")
  sleep 2
  QT_QPA_PLATFORM=offscreen timeout --kill-after=5 120 "${PIN[@]}" "$BENCH_BIN/bench_engine" latency 10 "$live" >"$out"
  grep -v '^RESULT' "$out" >&2
  local latency
  latency="$(grep '^RESULT' "$out")"
  awk -v m="$(result_value "$latency" median_ms)" -v lo="$(result_value "$latency" min_ms)" \
    -v hi="$(result_value "$latency" max_ms)" 'BEGIN {
    printf "startPlay to playing, median of 10: %.0f ms (min %.0f, max %.0f)\n", m, lo, hi
    printf "aim: under 1200 ms (%s)\n", m < 1200 ? "met" : "not met"
  }'
  echo
}

# ---- av-sync: a pane's sound against its pictures, from files and a live stream ----
# A PulseAudio server of its own with a null sink stands in for the speakers
# (as in test_video_control_sound); bench_engine paints the pane and records
# the sink's monitor.
bench_av-sync() {
  ensure_packages "${ENGINE_TEST_PACKAGES[@]}"
  local seconds=15 pulse="$WORK/pulse" sink=engine_bench
  echo "== av-sync: a white picture and a 1 kHz beep together each second; the beep at the sink less the picture painted =="
  # Black and silence but for 40 ms a second: one picture at 25 a second, and the beep.
  local video="color=black:s=320x240:r=25,drawbox=c=white:t=fill:enable='lt(mod(t,1),0.04)'"
  local beep="volume=volume=0:enable='gte(mod(t,1),0.04)'"
  ffmpeg -v error -y -f lavfi -i "$video" -f lavfi -i "sine=frequency=1000:sample_rate=48000,$beep" -t 60 \
    -c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p -c:a aac "$WORK/sync-aac.mp4"
  # G.711 in pieces of 20 ms, as cameras send it.
  ffmpeg -v error -y -f lavfi -i "$video" \
    -f lavfi -i "sine=frequency=1000:sample_rate=8000:samples_per_frame=160,$beep" -t 60 \
    -c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p -c:a pcm_mulaw "$WORK/sync-mulaw.mkv"

  mkdir -p "$pulse"
  HOME="$pulse" XDG_RUNTIME_DIR="$pulse" PULSE_RUNTIME_PATH="$pulse" pulseaudio --system=false -n --daemonize=no \
    --exit-idle-time=-1 --use-pid-file=false --disable-shm --log-level=error \
    -L "module-null-sink sink_name=$sink rate=48000" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$pulse/native" >"$WORK/pulse.log" 2>&1 &
  PIDS+=("$!")
  for _ in $(seq 100); do [ -S "$pulse/native" ] && break; sleep 0.1; done
  start_rtsp_server av-sync /mulaw="$WORK/sync-mulaw.mkv"

  local out="$WORK/bench_av_sync.out" name url result
  printf "%-28s %8s %10s %8s %8s  %s\n" "" "pairs" "median ms" "min ms" "max ms" "aim"
  for name in "file, AAC" "file, G.711" "live RTSP, G.711"; do
    case "$name" in
      "file, AAC") url="$WORK/sync-aac.mp4" ;;
      "file, G.711") url="$WORK/sync-mulaw.mkv" ;;
      *) url="rtsp://127.0.0.1:$RTSP_PORT/mulaw" ;;
    esac
    PULSE_SERVER="unix:$pulse/native" QT_QPA_PLATFORM=offscreen timeout --kill-after=5 120 "${PIN[@]}" \
      "$BENCH_BIN/bench_engine" avsync "$seconds" "$url" "$sink" >"$out" || true
    grep -v '^RESULT' "$out" >&2
    result="$(grep '^RESULT' "$out" || true)"
    awk -v name="$name" -v live="$([ "${name#live}" != "$name" ] && echo 1 || echo 0)" \
      -v n="$(result_value "$result" paired)" -v m="$(result_value "$result" median_ms)" \
      -v lo="$(result_value "$result" min_ms)" -v hi="$(result_value "$result" max_ms)" 'BEGIN {
      if (live) { aim = "sound no more than 100 ms behind"; met = n > 0 && hi <= 100 }
      else { aim = "sound within 45 ms early, 125 ms late"; met = n > 0 && lo >= -45 && hi <= 125 }
      printf "%-28s %8d %10.1f %8.1f %8.1f  %s (%s)\n", name, n, m, lo, hi, aim, met ? "met" : "not met"
    }'
  done
  echo "(positive: the sound after the picture; the sound errs late by parec's own few ms)"
  echo
}

# ---- abuse: hostile connections against a service with 1024 descriptors ----
# Run twice, one service after the other: with a thread per connection, and on
# shared connection threads; the figures side by side at the end.
bench_abuse() {
  local connections="${ABUSE_CONNECTIONS:-5000}" settle="${ABUSE_SETTLE_SECONDS:-70}" target
  echo "== abuse: $connections hostile connections in 10 s, descriptor limit 1024, one ordinary page," \
    "thread per connection and $SHARED_THREADS shared threads =="
  local -A result=()
  for target in service shared; do
    LAUNCH=("${PER_CONNECTION_LAUNCH[@]}" prlimit --nofile=1024:1024 --)
    [ "$target" = shared ] && LAUNCH=("${SHARED_LAUNCH[@]}" prlimit --nofile=1024:1024 --)
    start_service "abuse-$target"
    LAUNCH=()
    local out="$WORK/bench_abuse.$target.out"
    timeout --kill-after=5 $((settle + 90)) "$BENCH_BIN/bench_abuse" "$SERVICE_PORT" "${PIDS[-1]}" "$connections" 10 \
      "$settle" >"$out" || true
    echo "-- $target"
    grep -v '^RESULT' "$out"
    result[$target]="$(grep '^RESULT' "$out" || true)"
    # One service at a time: the next one gets the machine to itself.
    stop_last_started
  done
  echo
  local key
  printf '%-16s %14s %14s\n' "" "thread/conn." "$SHARED_THREADS shared"
  for key in median_ms p99_ms peak_rss_mb peak_threads peak_fds idle_kib_per_page alive; do
    printf '%-16s %14s %14s\n' "$key" "$(result_value "${result[service]}" "$key")" \
      "$(result_value "${result[shared]}" "$key")"
  done
  for target in service shared; do
    awk -v p99="$(result_value "${result[$target]}" p99_ms)" -v rss="$(result_value "${result[$target]}" peak_rss_mb)" \
      -v alive="$(result_value "${result[$target]}" alive)" -v t="$target" 'BEGIN {
      printf "aim (%s): ordinary page p99 under 100 ms (%s), peak RSS under 200 MB (%s), alive (%s)\n", t,
        p99 != "" && p99 < 100 ? "met" : "not met", rss != "" && rss < 200 ? "met" : "not met",
        alive == 1 ? "met" : "not met"
    }'
  done
  echo
  # The memory attacks of the hostile tests, each on a service of its own
  # (its high-water mark is then the attack's), with the real engine.
  echo "== abuse: memory attacks, each on a fresh service ($SHARED_THREADS shared threads), one ordinary page =="
  local attack line
  printf '%-40s %12s %12s %12s %8s\n' "attack" "idle RSS MB" "peak RSS MB" "page p99 ms" "aim"
  while IFS= read -r attack; do
    [ -n "$attack" ] || continue
    LAUNCH=("${SHARED_LAUNCH[@]}")
    start_service "memory"
    LAUNCH=()
    line="$(timeout --kill-after=5 200 "$BENCH_BIN/bench_abuse" --memory "$attack" "$SERVICE_PORT" "${PIDS[-1]}" \
      2>&1 | grep '^RESULT' || true)"
    stop_last_started
    awk -v a="$attack" -v idle="$(result_value "$line" idle_rss_mb)" -v peak="$(result_value "$line" peak_rss_mb)" \
      -v p99="$(result_value "$line" p99_ms)" -v alive="$(result_value "$line" alive)" 'BEGIN {
      met = peak != "" && peak < 200 && p99 != "" && p99 < 100 && alive == 1
      printf "%-40s %12s %12s %12s %8s\n", a, idle, peak, p99, met ? "met" : "not met"
    }'
  done < <("$BENCH_BIN/bench_abuse" --memory list 2>&1 | sed -n 's/^  //p')
  echo "aim: peak RSS under 200 MB and the ordinary page's p99 under 100 ms in every case"
  echo
}

# ---- glue: the demo page's attached window while the page scrolls (headless Chromium) ----
bench_glue() {
  echo "== glue: demo page scrolled for 5 s in headless Chromium, window attached (simulated desktop) =="
  local node chromium
  node="$(command -v node || command -v nodejs || true)"
  chromium="${CHROMIUM:-$(command -v chromium || true)}"
  if [ -z "$node" ] || [ -z "$chromium" ]; then
    echo "skipped: needs node and chromium (Debian packages nodejs and chromium)"
    echo
    return 0
  fi
  timeout --kill-after=5 120 "${PIN[@]}" "$node" "$ROOT/tests/browser/run.mjs" --bin "$BUILD/bin" --web "$ROOT/web" \
    --chromium "$chromium" --bench glue
  echo
}

# ---- idle-x11: the idle figure on a real X server (Xvfb + openbox) ----
# 16 plain X windows titled with page uuids, the service binary on xcb with one
# 200x120 plug-in window over each, 10 s of nothing: followers, then embedded.
bench_idle-x11() {
  ensure_packages "${X11_TEST_PACKAGES[@]}"
  echo "== idle-x11: 16 plug-in windows over 16 X windows for 10 s (Xvfb + openbox), beside the simulated desktop =="
  local out="$WORK/bench_x11.idle.out" simulated follower embedded
  simulated="$("${PIN[@]}" "$BENCH_BIN/bench_idle" 10 2>/dev/null | sed -n 's/.*= \([0-9.]*\)% of one core.*/\1/p')"
  timeout --kill-after=5 120 "${PIN[@]}" "$ROOT/tests/x11/with_x11.sh" "$BENCH_BIN/bench_x11" idle 16 0 10 >"$out"
  grep -v '^RESULT' "$out" >&2
  follower="$(result_value "$(grep '^RESULT' "$out")" cpu_pct)"
  timeout --kill-after=5 120 "${PIN[@]}" "$ROOT/tests/x11/with_x11.sh" "$BENCH_BIN/bench_x11" idle 16 1 10 >"$out"
  grep -v '^RESULT' "$out" >&2
  embedded="$(result_value "$(grep '^RESULT' "$out")" cpu_pct)"
  awk -v s="$simulated" -v f="$follower" -v e="$embedded" 'BEGIN {
    printf "%-34s %8s\n", "service CPU, share of one core", "%"
    printf "%-34s %8.2f\n", "simulated desktop, followers", s
    printf "%-34s %8.2f   aim: under 1%% (%s)\n", "X11, followers", f, f != "" && f < 1 ? "met" : "not met"
    printf "%-34s %8.2f   aim: under 0.5%% (%s)\n", "X11, embedded", e, e != "" && e < 0.5 ? "met" : "not met"
  }'
  echo
}

# ---- follow-x11: lag of a follower window behind a moving browser window ----
# The browser stand-in moves 100 times, 50 ms apart; each move is timed until
# the follower stands at its new place. Once with the registry's tick alone
# (LOCALSERVICE_X11_TICK_ONLY=1), once driven by the browser window's events.
bench_follow-x11() {
  ensure_packages "${X11_TEST_PACKAGES[@]}"
  echo "== follow-x11: follower behind a browser window moved 100 times, 50 ms apart (Xvfb + openbox) =="
  local out="$WORK/bench_x11.follow.out" tick events
  LOCALSERVICE_X11_TICK_ONLY=1 timeout --kill-after=5 120 "${PIN[@]}" "$ROOT/tests/x11/with_x11.sh" \
    "$BENCH_BIN/bench_x11" follow 100 >"$out" || true
  grep -v '^RESULT' "$out" >&2
  tick="$(grep '^RESULT' "$out" || true)"
  timeout --kill-after=5 120 "${PIN[@]}" "$ROOT/tests/x11/with_x11.sh" "$BENCH_BIN/bench_x11" follow 100 >"$out" || true
  grep -v '^RESULT' "$out" >&2
  events="$(grep '^RESULT' "$out" || true)"
  awk -v tm="$(result_value "$tick" median_ms)" -v tp="$(result_value "$tick" p99_ms)" \
    -v tx="$(result_value "$tick" max_ms)" -v em="$(result_value "$events" median_ms)" \
    -v ep="$(result_value "$events" p99_ms)" -v ex="$(result_value "$events" max_ms)" \
    -v missed="$(result_value "$events" missed)" 'BEGIN {
    printf "%-26s %10s %10s %10s\n", "move to follower in place", "median ms", "p99 ms", "max ms"
    printf "%-26s %10.2f %10.2f %10.2f\n", "tick alone (15 ms)", tm, tp, tx
    printf "%-26s %10.2f %10.2f %10.2f\n", "window events", em, ep, ex
    printf "aim: median under 3 ms (%s), p99 under 8 ms (%s), no move missed (%s)\n",
      em != "" && em < 3 ? "met" : "not met", ep != "" && ep < 8 ? "met" : "not met", missed == "0" ? "met" : "not met"
  }'
  echo
}

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${BENCHMARKS[@]}")
for name in "${selected[@]}"; do
  "bench_$name"
done
