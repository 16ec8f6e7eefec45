#!/usr/bin/env bash
# Large replies through the REST gateway: images per second of GET /zuv-api/gateway/vis/image for
# clients that read and the time a small GET takes beside them on the same connection, this tree
# against a baseline tree (another checkout, e.g. a worktree of main) in one run, and the gateway's
# resident memory under clients that do not read (this tree only). The gateway runs as it does on
# the drone, a process of the Python module (gateway_runtime), let start by the scripted observer
# of the tests (tests/config/fake_observer.py, which permits at once), in front of the vision
# manager's stand-in, a process of its own, whose GetImage answers a 1,000,000-byte image:
# 3,000,007 bytes of JSON, and of the MSP service (msp_runtime, with the configuration service
# it asks) over the simulated flight controller (zuv_fcsim), which answers the small GET,
# msp/attitude.
#
#   bench/gateway/images.sh BASE_TREE
#
# Loads of clients that read (each: "ok" answers 200 with the whole image, "refused" the others:
# streams reset with REFUSED_STREAM, which h2load counts as failed; images/s counts only the ok
# ones):
#   h2load 1x12 w16   h2load -c1 -m12 -n100 -w16 -W16 (64 KiB windows)
#   h2load 1x20       h2load -c1 -m20 -n200 (h2load's own windows)
#   h2load 4x20       h2load -c4 -m20 -n400
#   h2 8 / h2 100     python3-h2 handing back every byte at once, 64 KiB windows, 8 or 100
#                     requests in flight, 200 in all
# A small GET beside images (python3-h2, one connection, 64 KiB windows): 8 image requests kept in
# flight and GET msp/attitude every 100 ms for SMALL_SECONDS, the images read at once, then at
# 2 MB/s (their bytes handed back as window at that rate); the small GETs' median, 90th percentile
# and longest time from request to the end of the reply.
# Clients that do not read: 20 connections, each opening 100 requests in one burst with an initial
# window of 0, then of 1 byte; the gateway's resident memory before, while they hold, and after
# they have closed, against the bound of 20 x (16 MiB + the small requests' 1 MiB + one reply).
# Then 20 HTTP/1.1 connections that each send 50 requests at once and read nothing: the memory
# before, while they hold, and 4 s after they have closed.
#
# Settings (environment): ROUNDS=3 (each round runs the baseline, then this tree; figures are
# medians), LOADS (the loads of images; all of the above), SMALL_SECONDS=10, TIME_LIMIT=300
# (seconds one load may take), SERVER_CPUS=0,1 (the gateway), CLIENT_CPUS=2,3 (the clients),
# PEER_CPUS=4 (the stand-in, the observer, the MSP and configuration services and the simulator).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
source "$top/bench/common/h2load.sh"

ROUNDS=${ROUNDS:-3}
TIME_LIMIT=${TIME_LIMIT:-300}
SMALL_SECONDS=${SMALL_SECONDS:-10}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2,3}
PEER_CPUS=${PEER_CPUS:-4}
IMAGE_SIZE=1000000
REPLY_SIZE=3000007
GATEWAY_PORT=50061
OBSERVER_PORT=50060
URL="http://[::1]:$GATEWAY_PORT/zuv-api/gateway/vis/image"
LOADS=${LOADS-"h2load_1x12_w16 h2load_1x20 h2load_4x20 h2_8 h2_100"}

# --- inside a namespace: observer, stand-in and gateway of one tree ------------------------------

stop_all() {
    [[ -n ${pids[gateway]:-} ]] && kill -INT "${pids[gateway]}" 2>/dev/null || true
    local name
    for name in msp config fcsim standin observer; do
        [[ -n ${pids[$name]:-} ]] && kill -TERM "${pids[$name]}" 2>/dev/null || true
    done
}

image_size() { curl -sS --max-time 30 --http2-prior-knowledge -o /dev/null -w '%{http_code} %{size_download}' "$URL"; }

start_system() {
    declare -gA pids=()
    trap stop_all EXIT
    write_loopback_config 5760
    # The scripted observer runs until its standard input, a FIFO this shell holds, closes.
    mkfifo "$dir/observer.in"
    exec {observer_in}<>"$dir/observer.in"
    taskset -c "$PEER_CPUS" /usr/bin/python3 "$top/tests/config/fake_observer.py" permit <"$dir/observer.in" \
        >"$dir/observer.stdout" 2>"$dir/observer.stderr" &
    pids[observer]=$!
    wait_listening "$OBSERVER_PORT" "${pids[observer]}" observer 30
    taskset -c "$PEER_CPUS" "$build/tools/standins/zuv_standin" vision --image-size "$IMAGE_SIZE" --quiet \
        >"$dir/standin.stdout" 2>"$dir/standin.stderr" &
    pids[standin]=$!
    wait_listening 50053 "${pids[standin]}" standin 30
    taskset -c "$PEER_CPUS" "$build/tools/fcsim/zuv_fcsim" --tcp 127.0.0.1:5760 --board TQ58 \
        >"$dir/fcsim.stdout" 2>"$dir/fcsim.stderr" &
    pids[fcsim]=$!
    start_service config "$PEER_CPUS"
    wait_listening 50059 "${pids[config]}" config 60
    start_service msp "$PEER_CPUS"
    wait_listening 50051 "${pids[msp]}" msp 60
    start_service gateway "$SERVER_CPUS"
    wait_listening "$GATEWAY_PORT" "${pids[gateway]}" gateway 60
    local got
    got=$(image_size) || true
    [[ $got == "200 $REPLY_SIZE" ]] || die "GET vis/image answered '$got', not 200 with $REPLY_SIZE bytes"
    got=$(curl -sS --max-time 30 --http2-prior-knowledge -o /dev/null -w '%{http_code}' "${URL%/vis/image}/msp/attitude") || true
    [[ $got == 200 ]] || die "GET msp/attitude answered '$got', not 200"
}

# One load; appends "tree round load ok refused other seconds" to runs.tsv.
run_load() {  # load
    local load=$1 ok refused other seconds
    local txt=$dir/$load.txt
    case $load in
        h2load_*)
            local -A args=([h2load_1x12_w16]="-c 1 -m 12 -n 100 -w 16 -W 16" [h2load_1x20]="-c 1 -m 20 -n 200"
                [h2load_4x20]="-c 4 -m 20 -n 400")
            local requests
            requests=$(awk '{for (i = 1; i < NF; i++) if ($i == "-n") print $(i + 1)}' <<<"${args[$load]}")
            # shellcheck disable=SC2086 # the arguments are words
            timeout --signal=INT "$TIME_LIMIT" taskset -c "$CLIENT_CPUS" \
                h2load ${args[$load]} -t 1 -H ":authority: [::1]:$GATEWAY_PORT" "$URL" >"$txt" 2>&1 || true
            local rps ok failed errored twoxx data
            h2load_figures "$txt"
            [[ -n $rps && -n $twoxx ]] || { cat "$txt" >&2; die "$load: no figures from h2load"; }
            seconds=$(sed -n 's/^finished in \([0-9.]*\)\(m\?s\),.*/\1 \2/p' "$txt" |
                awk '{print ($2 == "ms" ? $1 / 1000 : $1)}')
            ((data == twoxx * REPLY_SIZE)) || die "$load: $data bytes of DATA for $twoxx answers"
            ok=$twoxx
            refused=$((requests - twoxx))  # h2load counts a refused stream as failed
            other=0
            ;;
        h2_*)
            local line
            line=$(timeout "$TIME_LIMIT" taskset -c "$CLIENT_CPUS" /usr/bin/python3 "$here/h2_images.py" read \
                "$GATEWAY_PORT" "${load#h2_}" 200) || die "$load failed"
            read -r _ ok _ refused _ other _ seconds <<<"$line"
            ;;
    esac
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$tree" "$round" "$load" "$ok" "$refused" "$other" "$seconds" >>"$out/runs.tsv"
}

# The small GET beside images read at `rate` bytes/s; appends "tree round rate figures..." to
# small.tsv.
run_small() {  # rate
    local line
    line=$(timeout "$TIME_LIMIT" taskset -c "$CLIENT_CPUS" /usr/bin/python3 "$here/h2_images.py" small \
        "$GATEWAY_PORT" "$1" "$SMALL_SECONDS") || die "small beside images at $1 B/s failed"
    printf '%s\t%s\t%s\t%s\n' "$tree" "$round" "$1" "$line" >>"$out/small.tsv"
}

# The stand-in's connection and the allocator's first large blocks.
warm_up() {
    h2load -c 1 -m 4 -n 20 -t 1 -H ":authority: [::1]:$GATEWAY_PORT" "$URL" >"$dir/warmup.txt" 2>&1 || die "warm-up failed"
}

measure() {
    dir=$out/$tree.$round
    mkdir -p "$dir"
    start_system
    warm_up
    local load
    for load in $LOADS; do run_load "$load"; done
    run_small 0
    run_small 2000000
    kill -0 "${pids[gateway]}" 2>/dev/null || die "the gateway ended during the loads"
}

hold() {
    dir=$out/$tree.hold
    mkdir -p "$dir"
    start_system
    warm_up
    local window
    for window in 0 1; do
        printf 'window %s: ' "$window" >>"$out/hold.txt"
        timeout "$TIME_LIMIT" /usr/bin/python3 "$here/h2_images.py" hold "$GATEWAY_PORT" "${pids[gateway]}" 20 100 "$window" \
            >>"$out/hold.txt" || die "hold with window $window failed"
    done
    printf 'HTTP/1.1: ' >>"$out/hold.txt"
    timeout "$TIME_LIMIT" /usr/bin/python3 "$here/h2_images.py" hold1 "$GATEWAY_PORT" "${pids[gateway]}" 20 50 \
        >>"$out/hold.txt" || die "HTTP/1.1 hold failed"
    local got
    got=$(image_size) || true
    [[ $got == "200 $REPLY_SIZE" ]] || die "after the holds GET vis/image answered '$got'"
}

if [[ ${1:-} == --measure || ${1:-} == --hold ]]; then
    step=$1 tree=$2 round=$3 out=$4 build=$5 python=$6 module_dir=$5/python
    require_loopback_only
    if [[ $step == --measure ]]; then measure; else hold; fi
    exit 0
fi

# --- outside: build both trees, alternate them, then the tables -----------------------------------

[[ $# == 1 && -d $1 ]] || die "usage: bench/gateway/images.sh BASE_TREE"
base=$(cd "$1" && pwd)
require_h2load
python=$("$top/scripts/setup" | tail -n 1)
out=$(mktemp -d /tmp/gateway_images_bench.XXXXXX)
mkdir -p "$out/base" "$out/new"
build_bench "$base" "$base/build/bench" "$out/base" "$python" zuv_api_core zuv_standin zuv_fcsim_bin
build_bench "$top" "$top/build/bench" "$out/new" "$python" zuv_api_core zuv_standin zuv_fcsim_bin
declare -A builds=([base]=$base/build/bench [new]=$top/build/bench)

echo "baseline: $base ($(git -C "$base" rev-parse --short HEAD)); this tree: $top ($(git -C "$top" rev-parse --short HEAD))"
echo "rounds: $ROUNDS; gateway on CPUs $SERVER_CPUS, clients on CPUs $CLIENT_CPUS, stand-in and observer on CPUs $PEER_CPUS"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= ROUNDS; round++)); do
    for tree in base new; do
        echo "round $round: $tree" >&2
        "$top/tests/netns-run" "$here/images.sh" --measure "$tree" "$round" "$out" "${builds[$tree]}" "$python"
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "Images per second of the answers that were 200 with the whole image, median over $ROUNDS rounds;"
echo "ok and refused are summed over the rounds; share: the median over the rounds of this tree's"
echo "images/s over the baseline's in the same round:"
printf '%-16s %10s %8s %10s %10s %8s %10s %6s\n' load base_img/s base_ok base_refused new_img/s new_ok new_refused share
for load in $LOADS; do
    row() {  # tree: median images/s, total ok, total refused
        local m
        m=$(awk -F'\t' -v t="$1" -v l="$load" '$1 == t && $3 == l && $7 > 0 {print $4 / $7}' "$out/runs.tsv" | median)
        printf '%s %s %s' "$m" \
            "$(awk -F'\t' -v t="$1" -v l="$load" '$1 == t && $3 == l {s += $4} END {print s + 0}' "$out/runs.tsv")" \
            "$(awk -F'\t' -v t="$1" -v l="$load" '$1 == t && $3 == l {s += $5 + $6} END {print s + 0}' "$out/runs.tsv")"
    }
    read -r b_rate b_ok b_refused <<<"$(row base)"
    read -r n_rate n_ok n_refused <<<"$(row new)"
    # Each round ran the two trees back to back: the share is the median of the rounds' shares.
    share=$(awk -F'\t' -v l="$load" '$3 == l && $7 > 0 {rate[$1, $2] = $4 / $7; round[$2] = 1}
        END {for (r in round) if (rate["base", r] > 0 && ("new", r) in rate) print rate["new", r] / rate["base", r]}' \
        "$out/runs.tsv" | median)
    share=$(awk -v s="$share" 'BEGIN {printf (s == "-" ? "-" : "%.2f"), s}')
    printf '%-16s %10.1f %8s %10s %10.1f %8s %10s %6s\n' "$load" "$b_rate" "$b_ok" "$b_refused" "$n_rate" "$n_ok" "$n_refused" "$share"
done

echo
echo "A small GET (msp/attitude) every 100 ms beside 8 images in flight on one connection, images read"
echo "at once (0) or at 2 MB/s; milliseconds from request to the end of the reply, medians over the"
echo "rounds of each round's median, 90th percentile and longest; failed and images summed:"
printf '%-8s %-5s %9s %7s %8s %7s %7s\n' rate tree median p90 longest failed images
for rate in 0 2000000; do
    for tree in base new; do
        # small N median_ms M p90_ms P max_ms X failed F images I
        fig() { awk -F'\t' -v t="$tree" -v r="$rate" '$1 == t && $3 == r {split($4, w, " "); print w['"$1"']}' "$out/small.tsv"; }
        printf '%-8s %-5s %9s %7s %8s %7s %7s\n' "$rate" "$tree" "$(fig 4 | median)" "$(fig 6 | median)" \
            "$(fig 8 | median)" "$(fig 10 | awk '{s += $1} END {print s + 0}')" "$(fig 12 | awk '{s += $1} END {print s + 0}')"
    done
done

echo
echo "Clients that do not read, this tree (20 connections x 100 requests in one burst; resident memory"
echo "of the gateway process; bound: 20 x (16 MiB + 1 MiB + $REPLY_SIZE bytes) = $(((20 * (17 * 1048576 + REPLY_SIZE)) / 1024)) kB over before;"
echo "then HTTP/1.1, 20 connections x 50 requests, the memory 4 s after they closed):"
"$top/tests/netns-run" "$here/images.sh" --hold new 0 "$out" "${builds[new]}" "$python"
cat "$out/hold.txt"
echo "raw output: $out"
