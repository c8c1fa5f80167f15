#!/bin/bash
# Peak memory and wall time of a whole-tree copy with and without incremental
# recursion, against cp -a on the same tree, in the same run.
#
#   bench/incmem.sh [--dir DIR] [--files N] [--per-dir K] [--tavro BIN] [--keep]
#
# The tree has N files (default 200000) spread K to a directory (default 10)
# over a two-level layout, sizes 0..8 KiB. Each command copies into an empty
# destination; the page cache is warmed first and every copy is checked with
# diff -r. Peak RSS per tavro process comes from lib/peakmem.c.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
dir=${TAVRO_BENCH_DIR:-/tmp/tavro-bench}/incmem
files=200000
per=10
tavro=""
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --dir) dir=$2; shift ;;
        --files) files=$2; shift ;;
        --per-dir) per=$2; shift ;;
        --tavro) tavro=$2; shift ;;
        --keep) keep=1 ;;
        -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
        *) echo "incmem.sh: unknown argument $1" >&2; exit 1 ;;
    esac
    shift
done

if [ -z "$tavro" ]; then
    build="$repo/build-bench"
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF >/dev/null
    cmake --build "$build" --target tavro -j"${BENCH_BUILD_JOBS:-3}" >/dev/null
    tavro="$build/tavro"
fi
mkdir -p "$dir"
preload="$dir/peakmem.so"
cc -O2 -shared -fPIC -Wall -Wextra -o "$preload" "$here/lib/peakmem.c"

src="$dir/src"
if [ ! -f "$src/.complete-$files-$per" ]; then
    rm -rf "$src"
    python3 - "$src" "$files" "$per" <<'EOF'
import os, random, sys
top, n, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(8)
ndirs = (n + per - 1) // per
fan = max(1, int(ndirs ** 0.5))
made = 0
for d in range(ndirs):
    path = os.path.join(top, f"g{d // fan}", f"d{d}")
    os.makedirs(path, exist_ok=True)
    for j in range(min(per, n - made)):
        with open(os.path.join(path, f"f{j}"), "wb") as f:
            f.write(rng.randbytes(rng.randrange(8193)))
        made += 1
EOF
    touch "$src/.complete-$files-$per"
fi
nfiles=$(find "$src" -type f ! -name '.complete-*' | wc -l)
ndirs=$(find "$src" -type d | wc -l)

warm() { find "$src" >/dev/null; find "$src" -type f -print0 | xargs -0 cat >/dev/null; sync; }

# run NAME CMD...: wall time of CMD into $dir/dst, then a check of the copy.
run() {
    local name=$1; shift
    rm -rf "$dir/dst" "$dir/proc.log"
    warm
    local s e
    s=$(date +%s.%N)
    BENCH_PROCLOG="$dir/proc.log" LD_PRELOAD="$preload" "$@"
    e=$(date +%s.%N)
    diff -r "$src" "$dir/dst" >/dev/null || { echo "incmem.sh: $name: copy differs" >&2; exit 1; }
    wall[$name]=$(echo "$e - $s" | bc)
    # By pid: the client (sender), its child (generator), then the receiver.
    rss[$name]=$(sort -n "$dir/proc.log" | awk '$3 == "tavro" {printf "%s%.1f", sep, $4 / 1024; sep = "/"}')
}

declare -A wall rss
run cp cp -a "$src" "$dir/dst"
run inc "$tavro" -a "$src/" "$dir/dst/"
run whole "$tavro" -a --no-inc-recursive "$src/" "$dir/dst/"
rm -rf "$dir/dst"
[ "$keep" = 1 ] || rm -rf "$src"

printf '%d files in %d directories, %s\n\n' "$nfiles" "$ndirs" "$(date '+%Y-%m-%d %H:%M')"
printf '| command | wall s | vs cp -a | peak RSS MiB sender/generator/receiver |\n|---|---:|---:|---|\n'
printf '| cp -a | %.2f | 1.00x | - |\n' "${wall[cp]}"
for k in inc whole; do
    label="tavro -a"; [ $k = whole ] && label="tavro -a --no-inc-recursive"
    printf '| %s | %.2f | %.2fx | %s |\n' "$label" "${wall[$k]}" "$(echo "${wall[$k]} / ${wall[cp]}" | bc -l)" "${rss[$k]}"
done
