#!/bin/sh
# Profiles vd on the benchmark's rows; the figures behind bench/PROFILE.md.
#
#   bench/profile_rows.sh WORK OUT
#
# WORK is run_bench.py's --work (fixtures and the compiled floor walker);
# OUT receives one folder per row. Needs root (perf, drop_caches), perf,
# strace, valgrind and /usr/bin/time. Builds vd with symbols and frame
# pointers in build-prof, so the call graphs resolve; the code is Release's.
set -eu
WORK=${1:?usage: profile_rows.sh WORK OUT}
OUT=${2:?usage: profile_rows.sh WORK OUT}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TREE=$WORK/full/tree
MILLION=$WORK/million/flat
FLOOR=$WORK/floor_walk
export TZ=UTC LC_ALL=C
unset VD_THREADS || true

cmake -S "$ROOT" -B "$ROOT/build-prof" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer" -DVD_TESTS=OFF -DVD_BENCH=OFF >/dev/null
cmake --build "$ROOT/build-prof" --target vd >/dev/null
VD=$ROOT/build-prof/vd
mkdir -p "$OUT"

drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }

# row NAME COLD PATH PREFIX...: vd $ARGS PATH and the floor on PATH, each after PREFIX
row() {
    name=$1 cold=$2 path=$3
    shift 3
    dir=$OUT/$name
    mkdir -p "$dir"
    echo "== $name" >&2
    : > "$dir/time.txt"
    for i in 1 2 3 4 5; do
        [ "$cold" = 1 ] && drop
        /usr/bin/time -f "%e s wall, %U user, %S sys, %M KiB peak, %w voluntary, %c involuntary switches" \
            -a -o "$dir/time.txt" "$@" "$VD" $ARGS "$path" >/dev/null
    done
    for i in 1 2 3; do
        [ "$cold" = 1 ] && drop
        /usr/bin/time -f "floor: %e s wall, %U user, %S sys, %M KiB peak, %w voluntary, %c involuntary" \
            -a -o "$dir/time.txt" "$@" "$FLOOR" -s "$path"
    done
    [ "$cold" = 1 ] && drop
    perf stat -o "$dir/perf-stat.txt" -e task-clock,context-switches,cpu-migrations,page-faults \
        "$@" "$VD" $ARGS "$path" >/dev/null
    [ "$cold" = 1 ] && drop
    perf record -q -o "$dir/perf.data" -e cpu-clock -F 4999 --call-graph fp \
        "$@" "$VD" $ARGS "$path" >/dev/null 2>&1
    perf report -i "$dir/perf.data" --no-children --sort sym --stdio -g none --percent-limit 0.7 \
        2>/dev/null | grep -v '^#' | grep -v '^$' > "$dir/perf-self.txt"
    perf report -i "$dir/perf.data" --no-children --sort comm,tid --stdio -g none 2>/dev/null \
        | grep -v '^#' | grep -v '^$' | head -30 > "$dir/perf-threads.txt"
    [ "$cold" = 1 ] && drop
    strace -c -f -o "$dir/strace.txt" "$@" "$VD" $ARGS "$path" >/dev/null
    [ "$cold" = 1 ] && drop
    strace -c -f -o "$dir/strace-floor.txt" "$@" "$FLOOR" -s "$path"
    [ "$cold" = 1 ] && drop
    perf sched record -q -o "$dir/sched.data" "$@" "$VD" $ARGS "$path" >/dev/null 2>&1 || true
    perf sched timehist -i "$dir/sched.data" -s 2>/dev/null | sed -n '/Runtime summary/,$p' > "$dir/sched-summary.txt" || true
    [ "$cold" = 1 ] && drop
    perf record -q -o "$dir/lock.data" -e lock:contention_begin,lock:contention_end \
        "$@" "$VD" $ARGS "$path" >/dev/null 2>&1 || true
    perf lock contention -i "$dir/lock.data" 2>&1 | head -25 > "$dir/lock.txt" || true
}

ARGS="-p -r"
row tree-all 0 "$TREE" env
row tree-cpu0 0 "$TREE" taskset -c 0
row tree-cpu01 0 "$TREE" taskset -c 0,1
row tree-threads15 0 "$TREE" env VD_THREADS=15
row tree-cold 1 "$TREE" env
ARGS="-p"
row million 0 "$MILLION" env

# Instruction counts where the threads do not blur them: one core, and the
# 1M flat directory (all threads, each counted).
# taskset goes outside: valgrind would follow taskset, not vd.
taskset -c 0 valgrind --tool=callgrind --callgrind-out-file="$OUT/tree-cpu0/callgrind.out" \
    "$VD" -p -r "$TREE" >/dev/null 2>"$OUT/tree-cpu0/callgrind.log"
callgrind_annotate "$OUT/tree-cpu0/callgrind.out" 2>/dev/null | head -45 \
    > "$OUT/tree-cpu0/callgrind-self.txt"
callgrind_annotate --inclusive=yes "$OUT/tree-cpu0/callgrind.out" 2>/dev/null | head -45 \
    > "$OUT/tree-cpu0/callgrind-inclusive.txt"
valgrind --tool=callgrind --callgrind-out-file="$OUT/million/callgrind.out" \
    "$VD" -p "$MILLION" >/dev/null 2>"$OUT/million/callgrind.log"
callgrind_annotate "$OUT/million/callgrind.out" 2>/dev/null | head -45 \
    > "$OUT/million/callgrind-self.txt"
callgrind_annotate --inclusive=yes "$OUT/million/callgrind.out" 2>/dev/null | head -45 \
    > "$OUT/million/callgrind-inclusive.txt"
valgrind --tool=callgrind --callgrind-out-file="$OUT/tree-all/callgrind.out" \
    "$VD" -p -r "$TREE" >/dev/null 2>"$OUT/tree-all/callgrind.log"
callgrind_annotate "$OUT/tree-all/callgrind.out" 2>/dev/null | head -45 \
    > "$OUT/tree-all/callgrind-self.txt"
# Where the 1M directory's peak heap sits.
valgrind --tool=massif --massif-out-file="$OUT/million/massif.out" --threshold=2 \
    "$VD" -p "$MILLION" >/dev/null 2>"$OUT/million/massif.log"
ms_print "$OUT/million/massif.out" > "$OUT/million/massif.txt"
echo "done: $OUT" >&2
