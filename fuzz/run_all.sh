#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them for a bounded
# time, starting from a scratch copy of its seed corpus so that the committed
# seeds never change. Fails when any target crashes, hangs, leaks or reports
# undefined behaviour; the input that did it is kept under
# <build>/fuzz-artifacts/<target>/.
#
# Usage: fuzz/run_all.sh [seconds per target, default 30]
# BUILD_DIR names the build directory (default: build-fuzz in the checkout).
set -euo pipefail

seconds=${1:-30}
case "$seconds" in
'' | *[!0-9]*)
    echo "usage: $0 [seconds per target]" >&2
    exit 2
    ;;
esac

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$repo/build-fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)

CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DVD_FUZZ=ON >/dev/null
cmake --build "$build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
shopt -s nullglob
sources=("$repo"/fuzz/*_fuzz.cpp)
if [ ${#sources[@]} -eq 0 ]; then
    echo "no fuzz targets in $repo/fuzz" >&2
    exit 1
fi

for source in "${sources[@]}"; do
    name=$(basename "$source" .cpp)
    seeds=$repo/fuzz/corpus/$name
    run=$work/$name
    mkdir -p "$run/corpus" "$run/artifacts"
    if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
        echo "== $name: no seed corpus in $seeds" >&2
        status=1
        continue
    fi
    cp -R "$seeds/." "$run/corpus/"

    echo "== $name: ${seconds} s from $(ls "$seeds" | wc -l) seeds"
    # Run inside the scratch directory: whatever a target writes stays there.
    if (cd "$run" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$build/$name" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$run/artifacts/" corpus >"$run/log" 2>&1); then
        grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$run/log" || true
        echo "   corpus grew to $(ls "$run/corpus" | wc -l) inputs"
    else
        status=1
        echo "!! $name failed; the end of its log:" >&2
        tail -n 60 "$run/log" >&2
        kept=$build/fuzz-artifacts/$name
        mkdir -p "$kept"
        cp -R "$run/artifacts/." "$kept/"
        cp "$run/log" "$kept/log"
        echo "!! inputs kept in $kept" >&2
    fi
done

exit $status
