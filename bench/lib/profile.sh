#!/bin/bash
# Profile one tavro command across all of its processes.
#
#   bench/lib/profile.sh OUTDIR tavro ARGS...
#
# With perf (software clock event, works inside VMs without PMU access):
# OUTDIR/perf.data plus a report per process, per shared object and per
# symbol.  Without perf: callgrind, one OUTDIR/cg.<pid> file per process and
# the top of callgrind_annotate for each.  Run it on a warmed, smaller
# instance (callgrind is ~50x slower than native); for system-call counts run
# the same command under `strace -f -c` after resetting the destination.
set -uo pipefail
out=$1; shift
mkdir -p "$out"
if command -v perf >/dev/null && perf record -e cpu-clock -o "$out/.probe" true >/dev/null 2>&1; then
    perf record -F 2000 -e cpu-clock -g -o "$out/perf.data" "$@" >/dev/null 2>"$out/perf.err"
    rc=$?
    {
        echo "# exit code $rc"
        echo "## samples per process"
        perf report -i "$out/perf.data" --no-children --sort pid --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$'
        echo "## per process and object"
        perf report -i "$out/perf.data" --no-children --sort pid,dso --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -20
        echo "## symbols"
        perf report -i "$out/perf.data" --no-children --sort pid,dso,sym --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -60
    } > "$out/report.txt"
else
    valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$out/cg.%p" "$@" >/dev/null 2>"$out/valgrind.err"
    rc=$?
    {
        echo "# exit code $rc"
        for f in "$out"/cg.*; do
            echo "## $f"
            callgrind_annotate --inclusive=no "$f" 2>/dev/null | sed -n '/PROGRAM TOTALS/,+25p'
        done
    } > "$out/report.txt"
fi
echo "$out/report.txt"
exit $rc
