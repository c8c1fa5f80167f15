#!/bin/bash
# Compare tavro with cp -a, tar | tar, rclone sync and md5sum on the same data.
#
#   bench/run.sh [--quick] [--dir DIR] [--reps N] [--only LIST] [--keep] [--no-build]
#
# --quick      small data sets, a check of the harness itself (about a minute)
# --dir DIR    scratch directory (default $TAVRO_BENCH_DIR or /tmp/tavro-bench);
#              the full run needs about 12 GiB free there and 1.2 million inodes
# --reps N     repetitions per scenario (default 3, 2 with --quick; a scenario
#              whose slowest command exceeds 20 s stops after the first rep)
# --only LIST  comma list of parts: small,medium,big,usr,memory
# --keep       keep the generated source trees for the next run
# --no-build   use the tavro already built in build-bench
# Results: DIR/results.md (also printed) and DIR/results.json; logs in DIR/logs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build="$repo/build-bench"
mode=full
dir=${TAVRO_BENCH_DIR:-/tmp/tavro-bench}
keep=0
build_it=1
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) mode=quick ;;
        --dir) dir=$2; shift ;;
        --reps) extra+=(--reps "$2"); shift ;;
        --only) extra+=(--only "$2"); shift ;;
        --keep) keep=1 ;;
        --no-build) build_it=0 ;;
        -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
        *) echo "run.sh: unknown argument $1" >&2; exit 1 ;;
    esac
    shift
done

for tool in cmake python3 cc cp tar md5sum diff; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is required" >&2; exit 1; }
done
if ! command -v rclone >/dev/null; then
    echo "run.sh: installing rclone (Debian package)" >&2
    if [ "$(id -u)" = 0 ]; then
        apt-get install -y rclone >/dev/null || { apt-get update >/dev/null && apt-get install -y rclone >/dev/null; } || true
    else
        sudo apt-get install -y rclone >/dev/null || true
    fi
fi
command -v rclone >/dev/null || { echo "run.sh: rclone unavailable; its comparisons are skipped" >&2; extra+=(--no-rclone); }

if [ "$build_it" = 1 ]; then
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF >/dev/null
    cmake --build "$build" --target tavro -j"${BENCH_BUILD_JOBS:-3}" >/dev/null
fi
[ -x "$build/tavro" ] || { echo "run.sh: $build/tavro missing" >&2; exit 1; }
cc -O2 -shared -fPIC -Wall -Wextra -o "$build/bench-peakmem.so" "$here/lib/peakmem.c"

mkdir -p "$dir"
rc=0
python3 "$here/lib/harness.py" --mode "$mode" --dir "$dir" --tavro "$build/tavro" \
    --preload "$build/bench-peakmem.so" --repo "$repo" "${extra[@]}" || rc=$?
rm -rf "$dir/dst"
if [ "$keep" = 0 ]; then
    rm -rf "$dir/src"
fi
echo "results: $dir/results.md" >&2
exit $rc
