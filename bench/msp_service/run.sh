#!/usr/bin/env bash
# The whole MSP service under gRPC load: GetAttitude called by h2load against the real services
# (observer, configuration and MSP, each a process of the Python module, as they run on the drone)
# with the flight controller simulated on loopback TCP. Rounds alternate with the echo benchmark
# (bench/grpc_echo/run.sh, our server only) at the same connection and stream counts, on the same
# CPUs, so both figures see the same machine; prints them side by side with the ratio.
#
#   bench/msp_service/run.sh
#
# Settings (environment):
#   REQUESTS=50000       calls per measured run
#   SHAPES="1x1 1x64 64x1"  connections x concurrent streams per connection, one run each
#   ROUNDS=3             rounds; each measures echo, then the MSP service; figures are medians
#   TIME_LIMIT=120       seconds one h2load run may take before it is stopped and counted as failed
#   SERVER_CPUS=0,1      CPUs of the MSP service (and of the echo server)
#   CLIENT_CPUS=2,3      CPUs of h2load
#   PEER_CPUS=4          CPUs of the simulator and of the observer and configuration services
#   TARGET=0.5           the MSP service's share of the echo throughput it must keep at 64 clients
#
# The simulator answers code 108 with a fixed payload, so every call has one right reply, known
# byte for byte. A run counts only if every call got it: h2load's 2xx count, the DATA bytes equal
# to the calls times the reply's size (an error is HTTP 200 too, but carries no reply frame), one
# call checked by curl for "grpc-status: 0" and the exact reply before and after the load, and the
# service still alive afterwards. The MSP service's log lines written during the load are kept.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
source "$top/bench/common/h2load.sh"

REQUESTS=${REQUESTS:-50000}
SHAPES=${SHAPES:-"1x1 1x64 64x1"}
ROUNDS=${ROUNDS:-3}
TIME_LIMIT=${TIME_LIMIT:-120}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2,3}
PEER_CPUS=${PEER_CPUS:-4}
TARGET=${TARGET:-0.5}
SIM_PORT=5760
MSP_PORT=50051
OBSERVER_PORT=50060
ATTITUDE_PATH=/zuv.msp.MspService/GetAttitude
READY_PATH=/zuv.observer.ObserverService/GetServiceReady

# --- inside a namespace: the simulator and the services, all measured runs ----------------------

# One unary call by curl: fails unless HTTP 200 with "grpc-status: 0"; the reply body goes to $3.
grpc_call() {  # url-path request-file reply-file
    local fields
    fields=$(curl -sS --max-time 5 --http2-prior-knowledge -X POST \
        -H 'content-type: application/grpc' -H 'te: trailers' \
        --data-binary "@$2" -D - -o "$3" "http://[::1]:$port$1" | tr -d '\r') || return 1
    grep -q '^HTTP/2 200' <<<"$fields" && grep -qx 'grpc-status: 0' <<<"$fields" && return 0
    echo "$fields" >"$3.fields"
    return 1
}

byte() { printf "$(printf '\\x%02x' "$1")"; }

# Waits until the observer reports `name` ready: its GetServiceReady answers {ready: true}.
# Bounded; fails at once if the process that should become ready has ended.
wait_ready() {  # name pid seconds
    local name=$1 pid=$2 request=$dir/ready.$1.bin
    # ServiceRequest {name}: field 1, a text shorter than 128 bytes, in one gRPC frame.
    { printf '\0\0\0\0'; byte $((${#name} + 2)); byte 10; byte "${#name}"; printf '%s' "$name"; } >"$request"
    printf '\0\0\0\0\x02\x08\x01' >"$dir/ready.yes"
    local deadline=$((SECONDS + $3))
    until port=$OBSERVER_PORT grpc_call "$READY_PATH" "$request" "$dir/ready.$name.reply" 2>/dev/null &&
        cmp -s "$dir/ready.$name.reply" "$dir/ready.yes"; do
        kill -0 "$pid" 2>/dev/null || { cat "$dir/$name.stderr" >&2; die "$name ended before it was ready"; }
        ((SECONDS < deadline)) || { cat "$dir/$name.stderr" >&2; die "$name not ready within $3 s"; }
        sleep 0.1  # the next question; readiness itself is what is awaited
    done
}

stop_all() {
    local name
    for name in msp config observer; do
        [[ -n ${pids[$name]:-} ]] && kill -INT "${pids[$name]}" 2>/dev/null || true
    done
    [[ -n ${pids[sim]:-} ]] && kill -TERM "${pids[sim]}" 2>/dev/null || true
}

h2load_run() {  # requests connections streams log-file
    timeout --signal=INT "$TIME_LIMIT" taskset -c "$CLIENT_CPUS" \
        h2load -n "$1" -c "$2" -m "$3" -t 1 \
        -H 'content-type: application/grpc' -H 'te: trailers' \
        -d "$frames/request.bin" ${4:+--log-file "$4"} "http://[::1]:$MSP_PORT$ATTITUDE_PATH"
}

hex() { od -An -v -tx1 "$1" | tr -d '\n'; }

check_attitude() {  # when
    port=$MSP_PORT grpc_call "$ATTITUDE_PATH" "$frames/request.bin" "$dir/check.reply" ||
        { cat "$dir/check.reply.fields" >&2 2>/dev/null; die "GetAttitude $1 the load failed"; }
    cmp -s "$dir/check.reply" "$frames/reply.bin" ||
        die "GetAttitude $1 the load answered$(hex "$dir/check.reply"), not$(hex "$frames/reply.bin")"
}

measure() {  # round out-dir
    local round=$1 out=$2
    dir=$out/msp.$round
    mkdir -p "$dir"
    declare -gA pids=()
    trap stop_all EXIT
    local reply_size payload
    reply_size=$(stat -c %s "$frames/reply.bin")
    payload=$(cat "$frames/payload.hex")

    write_loopback_config "$SIM_PORT"

    # The simulator prints "fcsim: listening on ..." once bound; read it from a FIFO, bounded.
    mkfifo "$dir/sim.out"
    exec {sim_out}<>"$dir/sim.out"
    taskset -c "$PEER_CPUS" "$fcsim" --tcp "127.0.0.1:$SIM_PORT" --script "108:payload=$payload" \
        >"$dir/sim.out" 2>"$dir/sim.stderr" &
    pids[sim]=$!
    local line=""
    read -r -t 10 -u "$sim_out" line && [[ $line == "fcsim: listening on "* ]] ||
        { cat "$dir/sim.stderr" >&2; die "the simulator did not listen within 10 s"; }

    # The configuration service asks the observer once, without retry: the observer goes first.
    start_service observer "$PEER_CPUS"
    wait_listening "$OBSERVER_PORT" "${pids[observer]}" observer 30
    start_service config "$PEER_CPUS"
    wait_ready config "${pids[config]}" 30
    start_service msp "$SERVER_CPUS"
    wait_ready msp "${pids[msp]}" 60
    local pid=${pids[msp]}

    check_attitude before
    h2load_run 2000 1 16 "" >"$dir/warmup.txt" || die "warm-up failed"
    local threads_idle rss_before log_before
    threads_idle=$(proc_threads "$pid")
    rss_before=$(proc_rss_kb "$pid")
    log_before=$(wc -l <"$dir/msp.stderr")

    local shape
    for shape in $SHAPES; do
        local c=${shape%x*} m=${shape#*x}
        local log=$dir/h2load.$shape.log txt=$dir/h2load.$shape.txt
        local cpu0 cpu1 sim0 sim1 lines0 rc=0
        cpu0=$(proc_cpu_ticks "$pid")
        sim0=$(proc_cpu_ticks "${pids[sim]}")
        lines0=$(wc -l <"$dir/msp.stderr")
        h2load_run "$REQUESTS" "$c" "$m" "$log" >"$txt" || rc=$?
        cpu1=$(proc_cpu_ticks "$pid")
        sim1=$(proc_cpu_ticks "${pids[sim]}")
        kill -0 "$pid" 2>/dev/null || die "the MSP service died during the run $shape"
        sed -n "$((lines0 + 1)),\$p" "$dir/msp.stderr" >"$dir/msp.stderr.$shape"

        local rps ok failed errored twoxx data verdict cpu_s sim_s
        h2load_figures "$txt"
        verdict=$(h2load_verdict "$rc" "$REQUESTS" "$reply_size")
        cpu_s=$(cpu_seconds $((cpu1 - cpu0)))
        sim_s=$(cpu_seconds $((sim1 - sim0)))
        printf 'msp\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$c" "$m" "${rps:--}" \
            "$(percentile "$log" 0.50)" "$(percentile "$log" 0.99)" "$cpu_s" \
            "$((${failed:-0} + ${errored:-0}))" "$verdict" "$sim_s" \
            "$(wc -l <"$dir/msp.stderr.$shape")" >>"$out/runs.tsv"
    done

    local threads_after rss_after log_lines
    threads_after=$(proc_threads "$pid")
    rss_after=$(proc_rss_kb "$pid")
    log_lines=$(($(wc -l <"$dir/msp.stderr") - log_before))
    check_attitude after

    kill -INT "$pid"
    timeout 10 tail --pid="$pid" -f /dev/null || die "the MSP service did not stop within 10 s of SIGINT"
    local exit_code=0
    wait "$pid" || exit_code=$?
    printf 'msp\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$threads_idle" "$threads_after" \
        "$rss_before" "$rss_after" "$log_lines" "$exit_code" >>"$out/process.tsv"
}

if [[ ${1:-} == --measure ]]; then
    shift
    require_loopback_only
    frames=$3 fcsim=$4 module_dir=$5 python=$6
    measure "$1" "$2"
    exit 0
fi

# --- outside: build, then alternate the echo server and the MSP service, then the table ---------

require_h2load
python=$("$top/scripts/setup" | tail -n 1)
out=$(mktemp -d /tmp/msp_service_bench.XXXXXX)
build=$top/build/bench
build_bench "$top" "$build" "$out" "$python" zuv_api_core zuv_fcsim_bin msp_service_frames
mkdir -p "$out/frames"
"$build/bench/msp_service/msp_service_frames" "$out/frames" >"$out/frames/payload.hex"

# The echo benchmark takes one connection count per run: group the shapes by it.
declare -A echo_streams=()
for shape in $SHAPES; do
    [[ $shape =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] || die "bad shape $shape (CONNECTIONSxSTREAMS, e.g. 1x64)"
    echo_streams[${shape%x*}]+="${echo_streams[${shape%x*}]:+ }${shape#*x}"
done

echo "GetAttitude: request $(stat -c %s "$out/frames/request.bin") bytes, reply $(stat -c %s "$out/frames/reply.bin") bytes"
echo "calls per run: $REQUESTS; rounds: $ROUNDS; servers on CPUs $SERVER_CPUS, h2load on CPUs $CLIENT_CPUS, simulator and peers on CPUs $PEER_CPUS"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

for ((round = 1; round <= ROUNDS; round++)); do
    for c in "${!echo_streams[@]}"; do
        echo "round $round: echo, $c connection(s)" >&2
        echo_out=$(ROUNDS=1 SERVERS=zuv REQUESTS=$REQUESTS CONNECTIONS=$c STREAMS="${echo_streams[$c]}" \
            TIME_LIMIT=$TIME_LIMIT SERVER_CPUS=$SERVER_CPUS CLIENT_CPUS=$CLIENT_CPUS \
            "$top/bench/grpc_echo/run.sh" 2>"$out/echo.$round.$c.stderr") || true
        echo_raw=$(sed -n 's/^raw output: //p' <<<"$echo_out")
        [[ -f $echo_raw/runs.tsv ]] || { cat "$out/echo.$round.$c.stderr" >&2; die "the echo benchmark failed"; }
        # Its columns: server round streams calls/s p50 p99 cpu_s failed verdict.
        awk -F'\t' -v OFS='\t' -v r="$round" -v c="$c" '{print "echo", r, c, $3, $4, $5, $6, $7, $8, $9, "-", "-"}' \
            "$echo_raw/runs.tsv" >>"$out/runs.tsv"
    done
    echo "round $round: MSP service" >&2
    "$top/tests/netns-run" "$here/run.sh" --measure "$round" "$out" "$out/frames" \
        "$build/tools/fcsim/zuv_fcsim" "$build/python" "$python"
done

echo
field() { awk -F'\t' -v s="$1" -v c="$2" -v m="$3" -v f="$4" '$1 == s && $3 == c && $4 == m {print $f}' "$out/runs.tsv"; }

# The MSP service's calls/s over the echo server's, per round: each pair ran back to back.
round_shares() {
    awk -F'\t' -v c="$1" -v m="$2" '$3 == c && $4 == m {rps[$1, $2] = $5; round[$2] = 1}
        END {for (r in round) if (rps["echo", r] > 0 && ("msp", r) in rps) print rps["msp", r] / rps["echo", r]}' "$out/runs.tsv"
}

echo "Median over $ROUNDS rounds (latency per call, from its request's start to the end of its reply;"
echo "cpu_s: the server's CPU time for the run; sim_s: the simulator's; log: MSP service log lines;"
echo "of_echo: median over the rounds of the MSP service's calls/s over the echo server's in that round):"
printf '%-6s %-5s %10s %9s %9s %7s %6s %5s %7s  %s\n' shape server calls/s p50_us p99_us cpu_s sim_s log of_echo verdicts
target_missed=0 target_measured=0
for shape in $SHAPES; do
    c=${shape%x*} m=${shape#*x}
    for server in echo msp; do
        rps=$(field "$server" "$c" "$m" 5 | median)
        share=1.00
        [[ $server == msp ]] && share=$(round_shares "$c" "$m" | median | awk '{printf "%.2f", $1}')
        printf '%-6s %-5s %10.0f %9s %9s %7s %6s %5s %7s  %s\n' "$shape" "$server" "$rps" \
            "$(field "$server" "$c" "$m" 6 | median)" "$(field "$server" "$c" "$m" 7 | median)" \
            "$(field "$server" "$c" "$m" 8 | median)" "$(field "$server" "$c" "$m" 11 | median)" \
            "$(field "$server" "$c" "$m" 12 | sort -g | tail -n 1)" "$share" \
            "$(field "$server" "$c" "$m" 10 | tally)"
        if [[ $server == msp ]] && ((c * m == 64)); then
            target_measured=1
            awk -v s="$share" -v t="$TARGET" 'BEGIN {exit !(s == "-" || s < t)}' && target_missed=1
        fi
    done
done
echo
echo "MSP service (per round: threads idle/after the load, resident kB before/after, log lines during the load, exit code):"
sort -k2,2n "$out/process.tsv" | awk -F'\t' '{printf "  round %s: threads %s/%s, rss %s/%s kB, log %s lines, exit %s\n", $2, $3, $4, $5, $6, $7, $8}'
echo
echo "raw output: $out"
if awk -F'\t' '$10 != "ok" {bad = 1} END {exit !bad}' "$out/runs.tsv"; then
    die "some runs did not answer every call with the right reply (see verdicts)"
fi
if ((!target_measured)); then
    echo "target: not measured (no shape with 64 calls in flight)"
elif ((target_missed)); then
    echo "target: the MSP service kept less than $TARGET of the echo throughput at 64 clients"
    exit 3
else
    echo "target: the MSP service kept at least $TARGET of the echo throughput at 64 clients"
fi
