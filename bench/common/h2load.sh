# Shell helpers of the h2load benchmarks, sourced by their run.sh scripts (bash, set -euo pipefail).

die() { echo "run.sh: $*" >&2; exit 1; }

require_h2load() { command -v h2load >/dev/null || die "h2load not found (scripts/setup installs nghttp2-client)"; }

# Inside the namespace: refuses to measure where any network link other than loopback exists.
require_loopback_only() {
    ip link show | grep -q -v -E '^[0-9]+: lo:|^ ' && die "refusing to run with a network link other than loopback"
    return 0
}

# /proc figures of a process: threads, resident kB, CPU ticks (user + system).
proc_threads() { ls "/proc/$1/task" | wc -l; }
proc_rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
proc_cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# CPU ticks as seconds, two decimals.
cpu_seconds() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}'; }

# Percentile (in µs) of the HTTP 200 answers in an h2load log file.
percentile() {
    awk '$2 == 200 {print $3}' "$1" | sort -n |
        awk -v p="$2" '{v[NR] = $1} END {
            if (NR == 0) { print "-"; exit }
            i = NR * p; if (i > int(i)) i = int(i) + 1; if (i < 1) i = 1
            print v[i] }'
}

# Reads h2load's summary (a file) into the caller's rps, ok, failed, errored, twoxx and data (the
# DATA bytes received), each empty where the summary lacks it.
h2load_figures() {
    rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' "$1")
    ok=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' "$1")
    failed=$(sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p' "$1")
    errored=$(sed -n 's/^requests: .* \([0-9]*\) errored.*/\1/p' "$1")
    twoxx=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$1")
    data=$(sed -n 's/^traffic: .* (\([0-9]*\)) data.*/\1/p' "$1")
}

# The verdict on one run of `requests` calls whose reply is `reply_size` bytes of DATA each, from
# h2load's exit code and the figures h2load_figures read: "ok" only if every call was answered
# 2xx with its reply.
h2load_verdict() {  # exit-code requests reply-size
    local rc=$1 requests=$2 reply_size=$3
    if ((rc != 0)) || [[ -z $rps ]]; then
        echo "h2load-exit-$rc"
    elif ((ok != requests || twoxx != requests)); then
        echo "only-$ok/$requests-ok-$twoxx-2xx"
    elif ((data != requests * reply_size)); then
        # A gRPC error is still HTTP 200 but carries no reply frame.
        echo "reply-bytes-$data-not-$((requests * reply_size))"
    else
        echo ok
    fi
}

# --- for the scripts that run services of the module in a namespace, each run in its own $dir ---

# Waits until something listens on [::1]:port; fails at once if the process that should listen
# has ended (showing $dir/name.stderr). Bounded.
wait_listening() {  # port pid name seconds
    local deadline=$((SECONDS + $4))
    until (exec 3<>"/dev/tcp/::1/$1") 2>/dev/null; do
        kill -0 "$2" 2>/dev/null || { cat "$dir/$3.stderr" >&2; die "$3 ended before it listened"; }
        ((SECONDS < deadline)) || die "$3 did not listen within $4 s"
        sleep 0.1  # the next look; listening itself is what is awaited
    done
}

# One service function of the module in a process of its own on `cpus`, run from $dir (where its
# config.toml is) with the module in $module_dir under $python; its pid goes to pids[name].
start_service() {  # name cpus
    (cd "$dir" && exec taskset -c "$2" env NO_COLOR=1 PYTHONPATH="$module_dir" "$python" -c \
        "import zuv_api_core; zuv_api_core.$1_runtime()" >"$dir/$1.stdout" 2>"$dir/$1.stderr") &
    pids[$1]=$!
}

# $dir/config.toml with every link on loopback (the flight controller at 127.0.0.1:port): nothing
# may reach the drone's LAN address.
write_loopback_config() {  # flight-controller-port
    cat >"$dir/config.toml" <<EOF
[msp]
ip = "127.0.0.1"
port = $1
transport = "tcp"
[gpio]
address = "127.0.0.1"
[vision.camera]
url = "ws://127.0.0.1:9/"
EOF
}

# The median of the numbers on standard input, one a line; "-" when there are none.
median() { sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]; else print "-"}'; }

# Counts of the words on standard input, one a line: "word xN, other xM".
tally() { sort | uniq -c | awk '{printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1}'; }

# Builds `targets...` in `build-dir` (Release, benchmarks on, no C++ tests) for `python`; the
# output goes to `out`/build.log and is shown on failure.
build_bench() {  # top build-dir out python targets...
    local top=$1 build=$2 out=$3 python=$4
    shift 4
    {
        cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUV_BENCH=ON -DZUV_CXX_TESTS=OFF \
            -DPython3_EXECUTABLE="$python" &&
            cmake --build "$build" -j "${JOBS:-4}" --target "$@"
    } >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; die "build failed"; }
}
