#!/bin/sh
# Profiles vd on the benchmark's rows that have goals; the figures behind bench/PROFILE.md.
#
#   bench/profile_goal_rows.sh WORK OUT [VD]
#
# WORK is run_bench.py's --work after a full run (the fixtures, the compiled
# floor walker and slowfs); OUT receives one file per figure; VD defaults to
# build-rel/vd. Needs root, perf (software events and tracepoints are
# enough), strace, valgrind, taskset, setsid and /usr/bin/time. Mounts the
# tree's first top-level directory through slowfs at OUT/share and unmounts
# it on the way out. callgrind runs on that directory read directly (10,110
# entries), the smaller tree; everything else on the benchmark's fixtures.
set -eu
WORK=${1:?usage: profile_goal_rows.sh WORK OUT [VD]}
OUT=${2:?usage: profile_goal_rows.sh WORK OUT [VD]}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VD=${3:-$ROOT/build-rel/vd}
TREE=$WORK/full/tree
MILLION=$WORK/million/flat
FLOOR=$WORK/floor_walk
SLOWFS=$WORK/slowfs
export TZ=UTC LC_ALL=C
unset VD_THREADS || true
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
SMALL=$TREE/$(ls "$TREE" | LC_ALL=C sort | head -1)
PROCESSORS=$(nproc)
TIME_FORMAT="%e s wall, %U user, %S sys, %M KiB peak, %w voluntary, %c involuntary switches"

SHARE=$OUT/share
SLOWFS_PID=
unmount() {
    if mountpoint -q "$SHARE" 2>/dev/null; then fusermount3 -u "$SHARE" || umount -l "$SHARE"; fi
    if [ -n "$SLOWFS_PID" ]; then wait "$SLOWFS_PID" 2>/dev/null || true; fi
}
trap unmount EXIT INT TERM

# timed NAME RUNS COMMAND...: /usr/bin/time of each run, appended to NAME-time.txt
timed() {
    name=$1 runs=$2
    shift 2
    i=0
    while [ "$i" -lt "$runs" ]; do
        /usr/bin/time -f "$TIME_FORMAT" -a -o "$OUT/$name-time.txt" "$@" >/dev/null
        i=$((i + 1))
    done
}

# sched NAME COMMAND...: per-thread run time and sched-in counts (perf sched). perf sched
# records the whole machine, so only the threads of the process started here are kept: it
# writes its pid and execs the command (taskset, setsid and sh -c exec keep that pid).
sched() {
    name=$1
    shift
    perf sched record -q -o "$OUT/$name.sched" sh -c 'echo $$ > "$0"; exec "$@"' "$OUT/$name.pid" "$@" \
        >/dev/null 2>&1 || true
    pid=$(cat "$OUT/$name.pid")
    perf sched timehist -i "$OUT/$name.sched" -s 2>/dev/null | sed -n '/Runtime summary/,$p' \
        | grep -E "comm|\[$pid\]|\[[0-9]+/$pid\]" > "$OUT/$name-sched.txt" || true
    rm -f "$OUT/$name.sched" "$OUT/$name.pid"
}

# samples NAME COMMAND...: on-CPU samples by symbol (software clock) and by thread
samples() {
    name=$1
    shift
    perf record -q -o "$OUT/$name.perf" -e cpu-clock -F 4999 "$@" >/dev/null 2>&1 || true
    perf report -i "$OUT/$name.perf" --no-children --sort sym --stdio 2>/dev/null \
        | grep -v '^#' | grep -v '^$' | head -40 > "$OUT/$name-symbols.txt" || true
    perf report -i "$OUT/$name.perf" --no-children --sort pid --stdio 2>/dev/null \
        | grep -v '^#' | grep -v '^$' | head -20 > "$OUT/$name-threads.txt" || true
    rm -f "$OUT/$name.perf"
}

# calls NAME COMMAND...: system calls of all threads (strace -c; it does not know listxattrat)
calls() {
    name=$1
    shift
    strace -c -f -o "$OUT/$name-strace.txt" "$@" >/dev/null 2>&1 || true
}

# counts NAME COMMAND...: counts of the calls that matter here, listxattrat and getxattrat included
COUNTED="newfstatat listxattrat getxattrat listxattr getxattr openat getdents64 futex sched_yield write"
counts() {
    name=$1
    shift
    events=
    for call in $COUNTED; do events="$events${events:+,}syscalls:sys_enter_$call"; done
    perf stat -x, -e "$events" -o "$OUT/$name-counts.txt" "$@" >/dev/null 2>&1 || true
}

# instructions NAME COMMAND...: callgrind, one profile per thread, and the walk's thread annotated.
# CG_PREFIX (taskset) goes before valgrind: valgrind would follow taskset, not vd.
CG_PREFIX=
instructions() {
    name=$1
    shift
    $CG_PREFIX valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$OUT/$name.cg" "$@" \
        >/dev/null 2>"$OUT/$name-callgrind.log" || true
    # One thread writes no numbered part.
    [ -e "$OUT/$name.cg-01" ] || cp "$OUT/$name.cg" "$OUT/$name.cg-01"
    for part in "$OUT/$name".cg-*; do
        printf '%s %s\n' "$(basename "$part")" "$(grep -m1 '^totals:' "$part" | cut -d' ' -f2)"
    done > "$OUT/$name-per-thread.txt"
    callgrind_annotate "$OUT/$name.cg-01" 2>/dev/null | sed -n '/file:function/,$p' | head -30 \
        > "$OUT/$name-walk-thread.txt" || true
    [ -e "$OUT/$name.cg-02" ] && callgrind_annotate "$OUT/$name.cg-02" 2>/dev/null \
        | sed -n '/file:function/,$p' | head -20 > "$OUT/$name-a-worker.txt" || true
}

echo "== tree, all cores" >&2
timed tree-all 5 "$VD" -p -r "$TREE"
timed tree-all-floor 5 "$FLOOR" -s "$TREE"
sched tree-all "$VD" -p -r "$TREE"
sched tree-all-floor "$FLOOR" -s "$TREE"
samples tree-all "$VD" -p -r "$TREE"
calls tree-all "$VD" -p -r "$TREE"
calls tree-all-floor "$FLOOR" -s "$TREE"
counts tree-all "$VD" -p -r "$TREE"
counts tree-all-floor "$FLOOR" -s "$TREE"

echo "== tree, one and two cores" >&2
timed tree-cpu0 5 taskset -c 0 "$VD" -p -r "$TREE"
timed tree-cpu0-floor 5 taskset -c 0 "$FLOOR" -s "$TREE"
samples tree-cpu0 taskset -c 0 "$VD" -p -r "$TREE"
samples tree-cpu0-floor taskset -c 0 "$FLOOR" -s "$TREE"
sched tree-cpu01 taskset -c 0,1 "$VD" -p -r "$TREE"
timed tree-cpu01 5 taskset -c 0,1 "$VD" -p -r "$TREE"
timed tree-cpu01-bfs 5 taskset -c 0,1 bfs "$TREE" -printf '%s %TY-%Tm-%Td %TH:%TM %p\n'

echo "== tree, cold cache" >&2
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
for i in 1 2 3; do
    drop; timed tree-cold 1 "$VD" -p -r "$TREE"
    drop; timed tree-cold-floor 1 "$FLOOR" -s "$TREE"
done
drop; sched tree-cold "$VD" -p -r "$TREE"
drop; sched tree-cold-floor "$FLOOR" -s "$TREE"
drop; counts tree-cold "$VD" -p -r "$TREE"
"$FLOOR" "$TREE"  # warm again

echo "== pausing with no terminal" >&2
# Alternated, so that the machine's load falls on both alike.
for i in 1 2 3 4 5 6 7; do
    timed no-terminal 1 setsid sh -c 'exec "$@" </dev/null' sh "$VD" -r "$TREE"
    timed no-terminal-p 1 setsid sh -c 'exec "$@" </dev/null' sh "$VD" -p -r "$TREE"
done
sched no-terminal setsid sh -c 'exec "$@" </dev/null' sh "$VD" -r "$TREE"
calls no-terminal setsid sh -c 'exec "$@" </dev/null' sh "$VD" -r "$TREE"
# Which of the program's variables share a 64-byte line with the pager's line count.
nm -C "$VD" | awk '$2 ~ /^[bBdD]$/ {print}' | sort > "$OUT/data-symbols.txt"
python3 - "$OUT/data-symbols.txt" > "$OUT/line-of-g_line_count.txt" <<'EOF_PY'
import sys
rows = [line.split(None, 2) for line in open(sys.argv[1])]
rows = [row for row in rows if len(row) == 3]
where = {row[2].strip(): int(row[0], 16) for row in rows}
line = where["g_line_count"] // 64
for row in rows:
    if int(row[0], 16) // 64 == line:
        print(row[0], row[1], row[2].strip())
EOF_PY

echo "== started as .." >&2
for i in 1 2 3 4 5 6 7; do
    (cd "$SMALL" && timed dotdot 1 "$VD" -p -r ..)
    (cd "$(dirname "$TREE")" && timed by-name 1 "$VD" -p -r "$(basename "$TREE")")
done
(cd "$SMALL" && calls dotdot "$VD" -p -r ..)
(cd "$(dirname "$TREE")" && calls by-name "$VD" -p -r "$(basename "$TREE")")

echo "== finding" >&2
(cd "$TREE" && timed finding 5 "$VD" -p -r -u . '*.conf')
(cd "$TREE" && timed finding-floor 5 "$FLOOR" -n .)
(cd "$TREE" && timed finding-bfs 5 bfs . -name '*.conf')
(cd "$TREE" && sched finding "$VD" -p -r -u . '*.conf')
(cd "$TREE" && calls finding "$VD" -p -r -u . '*.conf')
(cd "$TREE" && calls finding-floor "$FLOOR" -n .)
(cd "$TREE" && calls finding-bfs bfs . -name '*.conf')
(cd "$TREE" && samples finding "$VD" -p -r -u . '*.conf')
(cd "$TREE" && counts finding "$VD" -p -r -u . '*.conf')
(cd "$TREE" && counts finding-floor "$FLOOR" -n .)

echo "== flat 1M" >&2
timed million 3 "$VD" -p "$MILLION"
valgrind --tool=massif --massif-out-file="$OUT/million.massif" --threshold=2 "$VD" -p "$MILLION" \
    >/dev/null 2>"$OUT/million-massif.log" || true
ms_print "$OUT/million.massif" > "$OUT/million-massif.txt" 2>/dev/null || true

echo "== instructions on the smaller tree ($SMALL)" >&2
instructions small-all "$VD" -p -r "$SMALL"
CG_PREFIX="taskset -c 0"
instructions small-cpu0 "$VD" -p -r "$SMALL"
instructions small-floor-cpu0 "$FLOOR" -s "$SMALL"
CG_PREFIX=
(cd "$SMALL" && instructions small-finding "$VD" -p -r -u . '*.conf')

echo "== share" >&2
if [ -x "$SLOWFS" ] && [ -e /dev/fuse ]; then
    mkdir -p "$SHARE"
    SLOWFS_DELAY_US=200 "$SLOWFS" "$SMALL" "$SHARE" -f >"$OUT/slowfs.log" 2>&1 &
    SLOWFS_PID=$!
    tries=0
    while ! mountpoint -q "$SHARE" && [ "$tries" -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
    timed share 3 "$VD" -p -r "$SHARE"
    timed share-floor 3 "$FLOOR" -s -t "$PROCESSORS" "$SHARE"
    timed share-cpu01 2 taskset -c 0,1 "$VD" -p -r "$SHARE"
    timed share-cpu01-floor 2 taskset -c 0,1 "$FLOOR" -s -t "$PROCESSORS" "$SHARE"
    timed share-finding 3 "$VD" -p -r -u "$SHARE" '*.conf'
    timed share-finding-bfs 3 bfs "$SHARE" -name '*.conf'
    sched share "$VD" -p -r "$SHARE"
    sched share-floor "$FLOOR" -s -t "$PROCESSORS" "$SHARE"
    sched share-cpu01 taskset -c 0,1 "$VD" -p -r "$SHARE"
    calls share "$VD" -p -r "$SHARE"
    calls share-floor "$FLOOR" -s -t "$PROCESSORS" "$SHARE"
    calls share-finding "$VD" -p -r -u "$SHARE" '*.conf'
    calls share-finding-bfs bfs "$SHARE" -name '*.conf'
    counts share "$VD" -p -r "$SHARE"
    counts share-floor "$FLOOR" -s -t "$PROCESSORS" "$SHARE"
    counts share-finding "$VD" -p -r -u "$SHARE" '*.conf'
    counts share-finding-bfs bfs "$SHARE" -name '*.conf'
else
    echo "no slowfs or /dev/fuse: share figures left out" > "$OUT/share-skipped.txt"
fi
echo "done: $OUT" >&2
