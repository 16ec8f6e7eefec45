#!/usr/bin/env bash
# Unary echo over gRPC: our server against grpc++'s callback server. Same method and path
# (/zuvbench.Echo/Echo), same request bytes, both driven by h2load over loopback, both pinned to
# the same two CPUs. Prints calls per second and latency for each server side by side.
#
#   bench/grpc_echo/run.sh
#
# Settings (environment):
#   REQUESTS=50000    calls per measured run
#   STREAMS="1 64"    concurrent streams per connection of each measured run
#   CONNECTIONS=1     HTTP/2 connections of each run (one, as one client channel sends its calls)
#   ROUNDS=3          rounds; each round measures every server once, in turn, and the figures
#                     shown are the median over the rounds (the machine is shared: expect noise)
#   PAYLOAD=64        bytes in EchoMsg.payload
#   TIME_LIMIT=120    seconds one h2load run may take before it is stopped and counted as failed
#   SERVER_CPUS=0,1   CPUs both servers are pinned to
#   CLIENT_CPUS=2,3   CPUs h2load is pinned to
#   SERVERS="grpcpp zuv"
#
# Each server runs with its h2load in a network namespace of its own that has only loopback.
# A run counts only if every call succeeded with the echoed reply: h2load's 2xx count, every
# reply's DATA bytes equal to the request's, one call checked by curl for "grpc-status: 0" and
# a byte-identical reply before and after the load, and the server still alive afterwards.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
source "$top/bench/common/h2load.sh"

REQUESTS=${REQUESTS:-50000}
STREAMS=${STREAMS:-"1 64"}
CONNECTIONS=${CONNECTIONS:-1}
ROUNDS=${ROUNDS:-3}
PAYLOAD=${PAYLOAD:-64}
TIME_LIMIT=${TIME_LIMIT:-120}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2,3}
SERVERS=${SERVERS:-"grpcpp zuv"}
PORT=50100
METHOD_PATH=/zuvbench.Echo/Echo

# --- inside a namespace: one server, all its measured runs ---------------------------------------

# One call by curl: HTTP 200, "grpc-status: 0" among the trailers, the reply frame byte-identical
# to the request frame (an echo).
check_one_call() {
    local dir=$1 body=$2
    curl -sS --max-time 5 --http2-prior-knowledge -X POST \
        -H 'content-type: application/grpc' -H 'te: trailers' \
        --data-binary "@$body" -D "$dir/curl.headers" -o "$dir/curl.reply" \
        "http://[::1]:$PORT$METHOD_PATH" || return 1
    tr -d '\r' <"$dir/curl.headers" >"$dir/curl.fields"
    grep -q '^HTTP/2 200' "$dir/curl.fields" || { echo "not HTTP 200:" >&2; cat "$dir/curl.fields" >&2; return 1; }
    grep -qx 'grpc-status: 0' "$dir/curl.fields" || { echo "no grpc-status 0:" >&2; cat "$dir/curl.fields" >&2; return 1; }
    cmp -s "$dir/curl.reply" "$body" || { echo "reply differs from the request" >&2; return 1; }
}

h2load_run() {  # requests streams log-file
    timeout --signal=INT "$TIME_LIMIT" taskset -c "$CLIENT_CPUS" \
        h2load -n "$1" -c "$CONNECTIONS" -m "$2" -t 1 \
        -H 'content-type: application/grpc' -H 'te: trailers' \
        -d "$body" ${3:+--log-file "$3"} "http://[::1]:$PORT$METHOD_PATH"
}

measure() {
    local name=$1 bin=$2 round=$3
    body=$4
    local dir=$5/$name.$round
    mkdir -p "$dir"
    local body_size
    body_size=$(stat -c %s "$body")

    # The server prints "listening on ..." once bound; read it from a FIFO, bounded in time.
    mkfifo "$dir/ready"
    exec {ready}<>"$dir/ready"
    taskset -c "$SERVER_CPUS" "$bin" "$PORT" >"$dir/ready" 2>"$dir/server.stderr" &
    local pid=$!
    trap "kill -KILL $pid 2>/dev/null || true" EXIT
    local line=""
    if ! read -r -t 10 -u "$ready" line || [[ $line != "listening on "* ]]; then
        cat "$dir/server.stderr" >&2
        die "$name did not start listening within 10 s"
    fi

    check_one_call "$dir" "$body" || die "$name: the check call before the load failed"
    h2load_run 2000 16 "" >"$dir/warmup.txt" || die "$name: warm-up failed"
    local threads_idle rss_before
    threads_idle=$(proc_threads "$pid")
    rss_before=$(proc_rss_kb "$pid")

    local m
    for m in $STREAMS; do
        local log=$dir/h2load.$m.log txt=$dir/h2load.$m.txt
        local cpu0 cpu1 rc=0
        cpu0=$(proc_cpu_ticks "$pid")
        h2load_run "$REQUESTS" "$m" "$log" >"$txt" || rc=$?
        cpu1=$(proc_cpu_ticks "$pid")
        kill -0 "$pid" 2>/dev/null || die "$name died during the run with $m streams"

        local rps ok failed errored twoxx data verdict cpu_s
        h2load_figures "$txt"
        verdict=$(h2load_verdict "$rc" "$REQUESTS" "$body_size")
        cpu_s=$(cpu_seconds $((cpu1 - cpu0)))
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$round" "$m" "${rps:--}" \
            "$(percentile "$log" 0.50)" "$(percentile "$log" 0.99)" "$cpu_s" \
            "$((${failed:-0} + ${errored:-0}))" "$verdict" >>"$5/runs.tsv"
    done

    local threads_after rss_after
    threads_after=$(proc_threads "$pid")
    rss_after=$(proc_rss_kb "$pid")
    check_one_call "$dir" "$body" || die "$name: the check call after the load failed"

    kill -TERM "$pid"
    timeout 10 tail --pid="$pid" -f /dev/null || die "$name did not stop within 10 s of SIGTERM"
    local exit_code=0
    wait "$pid" || exit_code=$?
    trap - EXIT
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$round" "$threads_idle" "$threads_after" \
        "$rss_before" "$rss_after" "$(wc -l <"$dir/server.stderr")" "$exit_code" >>"$5/process.tsv"
}

if [[ ${1:-} == --measure ]]; then
    shift
    require_loopback_only
    measure "$@"
    exit 0
fi

# --- outside: build, then each server in turn, then the table ------------------------------------

require_h2load
python=$("$top/scripts/setup" | tail -n 1)
out=$(mktemp -d /tmp/grpc_echo.XXXXXX)
build=$top/build/bench
targets=(grpc_echo_body)
for name in $SERVERS; do targets+=("grpc_echo_$name"); done
build_bench "$top" "$build" "$out" "$python" "${targets[@]}"
bins=$build/bench/grpc_echo

"$bins/grpc_echo_body" "$PAYLOAD" "$out/body.bin"
echo "request: $(stat -c %s "$out/body.bin") bytes (gRPC frame of an EchoMsg with a $PAYLOAD-byte payload)"
echo "calls per run: $REQUESTS on $CONNECTIONS connection(s); rounds: $ROUNDS; servers on CPUs $SERVER_CPUS, h2load on CPUs $CLIENT_CPUS"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

for ((round = 1; round <= ROUNDS; round++)); do
    for name in $SERVERS; do
        case $name in
            grpcpp) bin=$bins/grpc_echo_grpcpp ;;
            zuv) bin=$bins/grpc_echo_zuv ;;
            *) die "unknown server $name (grpcpp, zuv)" ;;
        esac
        echo "round $round: $name" >&2
        "$top/tests/netns-run" "$here/run.sh" --measure "$name" "$bin" "$round" "$out/body.bin" "$out"
    done
done

echo
field() { awk -F'\t' -v n="$1" -v m="$2" -v c="$3" '$1 == n && $3 == m {print $c}' "$out/runs.tsv"; }

echo "Median over $ROUNDS rounds (latency per call, from its request's start to the end of its reply;"
echo "cpu_s: the server's CPU time for the run):"
printf '%-8s %-7s %10s %9s %9s %7s %12s  %s\n' streams server calls/s p50_us p99_us cpu_s calls/cpu_s verdicts
for m in $STREAMS; do
    for name in $SERVERS; do
        label=$([[ $name == zuv ]] && echo ours || echo grpc++)
        rps=$(field "$name" "$m" 4 | median)
        cpu=$(field "$name" "$m" 7 | median)
        per_cpu=$(awk -v r="$REQUESTS" -v c="$cpu" 'BEGIN {if (c > 0) printf "%.0f", r / c; else print "-"}')
        printf '%-8s %-7s %10.0f %9s %9s %7s %12s  %s\n' "$m" "$label" "$rps" \
            "$(field "$name" "$m" 5 | median)" "$(field "$name" "$m" 6 | median)" "$cpu" "$per_cpu" \
            "$(field "$name" "$m" 9 | tally)"
    done
done
echo
echo "Server processes (per round: threads idle/after the load, resident kB before/after the load, stderr lines, exit code):"
sort -k1,1 -k2,2n "$out/process.tsv" | awk -F'\t' '{printf "  %-7s round %s: threads %s/%s, rss %s/%s kB, stderr %s lines, exit %s\n", $1, $2, $3, $4, $5, $6, $7, $8}'
echo
echo "raw output: $out"
if awk -F'\t' '$9 != "ok" {bad = 1} END {exit !bad}' "$out/runs.tsv"; then
    die "some runs did not answer every call with its echo (see verdicts)"
fi
