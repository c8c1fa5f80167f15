#!/bin/bash
# Cost of -A and -X: the same tree copied with -a, -aA, -aX and -aAX, and the
# same again when nothing changed (where reading and comparing the metadata
# is most of the work). Times are the best of N runs; ratios are against -a
# measured in the same run.
#
#   bench/meta.sh [--files N] [--reps N] [--dir DIR] [--tavro PATH]
#
# The tree: N files (default 20000) of 1 KiB in N/100 directories; every
# tenth file has a named-user ACL, every fifth two attributes (one of them
# longer than the 32 bytes sent whole), directories a default ACL.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
files=20000
reps=3
dir=${TAVRO_BENCH_DIR:-/tmp/tavro-bench}/meta
tavro=
while [ $# -gt 0 ]; do
    case "$1" in
        --files) files=$2; shift ;;
        --reps) reps=$2; shift ;;
        --dir) dir=$2; shift ;;
        --tavro) tavro=$2; shift ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        *) echo "meta.sh: unknown argument $1" >&2; exit 1 ;;
    esac
    shift
done
for tool in setfacl setfattr python3; do
    command -v "$tool" >/dev/null || { echo "meta.sh: $tool is required" >&2; exit 1; }
done
if [ -z "$tavro" ]; then
    cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF >/dev/null
    cmake --build "$repo/build-bench" --target tavro -j"${BENCH_BUILD_JOBS:-3}" >/dev/null
    tavro=$repo/build-bench/tavro
fi

rm -rf "$dir"
mkdir -p "$dir/src"
python3 - "$dir/src" "$files" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
block = os.urandom(1024)
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 100))
    if i % 100 == 0:
        os.mkdir(d)
    p = os.path.join(d, "f%06d" % i)
    with open(p, "wb") as f:
        f.write(block)
    if i % 5 == 0:
        os.setxattr(p, "user.short", b"s%d" % i)
        os.setxattr(p, "user.long", b"L" * 40 + b"%d" % (i % 7))
EOF
find "$dir/src" -name 'f*0' -print0 | xargs -0 -n 500 setfacl -m u:7:r
find "$dir/src" -mindepth 1 -type d -print0 | xargs -0 -n 500 setfacl -d -m u:7:rwx

# best SECONDS of `reps` runs of: tavro OPTS src/ dst/ (fresh dst when $2=new)
best() {
    local opts=$1 kind=$2 best= t0 t1 t
    for _ in $(seq "$reps"); do
        [ "$kind" = new ] && rm -rf "$dir/dst"
        t0=$(date +%s.%N)
        "$tavro" $opts "$dir/src/" "$dir/dst/"
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    echo "$best"
}

printf '%-6s %12s %8s %12s %8s\n' opts "copy s" ratio "no-change s" ratio
base_new= base_same=
for opts in -a -aA -aX -aAX; do
    new=$(best "$opts" new)
    same=$(best "$opts" same)
    [ -z "$base_new" ] && base_new=$new && base_same=$same
    printf '%-6s %12.3f %8.2f %12.3f %8.2f\n' "$opts" "$new" "$(echo "$new / $base_new" | bc -l)" \
        "$same" "$(echo "$same / $base_same" | bc -l)"
done
rm -rf "$dir"
