# Shared helpers for end-to-end claims. Source it from a tNNNN-area.sh script:
#   . "$(dirname "$0")/lib.sh"
#   claim 'a copy of a tree matches its source' '
#       mktree "$T/src" ... && tavro -a "$T/src/" "$T/dst/" && same_tree "$T/src" "$T/dst"
#   '
#   finish
# Each claim runs in a fresh scratch directory $T, in a subshell with `set -e`.
set -u
TAVRO=${TAVRO:-$(command -v tavro || true)}
[ -x "$TAVRO" ] || { echo "lib.sh: TAVRO does not name an executable" >&2; exit 2; }
E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PROTOCOLS=${PROTOCOLS:-"30 29 27 25"}
_pass=0 _fail=0 _skip=0
_scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavro-e2e.XXXXXX")
trap 'rm -rf "$_scratch"' EXIT

# EXTRA_OPTS: options put in front of every `tavro` call of a script, e.g.
# EXTRA_OPTS=--no-inc-recursive to run a suite without incremental recursion.
EXTRA_OPTS=${EXTRA_OPTS:-}
tavro() { "$TAVRO" $EXTRA_OPTS "$@"; }

# claim NAME BODY: run BODY with set -e in a new scratch directory.
claim() {
    local name=$1 body=$2 out rc
    T=$(mktemp -d "$_scratch/c.XXXXXX")
    export T
    # Plain statement context on purpose: inside `a && b || c` bash ignores set -e,
    # and a claim must fail at its first failing command.
    (cd "$T" || exit 1; set -e; eval "$body") >"$T/.claim-log" 2>&1
    rc=$?
    out=$(cat "$T/.claim-log")
    if [ $rc -eq 0 ]; then
        _pass=$((_pass + 1)); echo "ok - $name"
    elif [ $rc -eq 77 ]; then
        _skip=$((_skip + 1)); echo "skip - $name: $(printf '%s' "$out" | tail -n 1)"
    else
        _fail=$((_fail + 1)); echo "FAIL - $name (rc=$rc)"; printf '%s\n' "$out" | sed 's/^/    /' | tail -n 40
    fi
}

# skip REASON: inside a claim, skip it with a reason.
skip() { echo "$*"; exit 77; }
need_root() { [ "$(id -u)" -eq 0 ] || skip "needs root"; }
# need_plain_build: skip when the binary carries AddressSanitizer, whose shadow
# memory cannot live under an address-space limit (ulimit -v).
need_plain_build() { ! ldd "$TAVRO" 2>/dev/null | grep -q libasan || skip "address-space limits do not apply to a sanitizer build"; }
need_cmd() { command -v "$1" >/dev/null 2>&1 || skip "needs $1"; }

# expect_rc CODE CMD...: run CMD, fail unless it exits with CODE. Output in $T/out, $T/err.
expect_rc() {
    local want=$1 rc; shift
    "$@" >"$T/out" 2>"$T/err" && rc=0 || rc=$?
    if [ "$rc" -ne "$want" ]; then
        echo "expected exit $want, got $rc from: $*"; echo "--- stdout"; cat "$T/out"; echo "--- stderr"; cat "$T/err"
        return 1
    fi
}

# contains FILE TEXT: FILE contains the fixed string TEXT.
contains() { grep -qF -- "$2" "$1" || { echo "'$1' lacks: $2"; echo "--- $1:"; cat "$1"; return 1; }; }
lacks() { ! grep -qF -- "$2" "$1" || { echo "'$1' unexpectedly has: $2"; return 1; }; }

# tree_listing DIR: type, mode, size, mtime, link target and content hash of
# every entry below DIR, computed without tavro.
tree_listing() {
    (cd "$1" && find . -mindepth 1 -printf '%P|%y|%m|%s|%l\n' | LC_ALL=C sort | while IFS='|' read -r p y m s l; do
        h=-; [ "$y" = f ] && h=$(md5sum <"$p" | cut -c1-32)
        t=-; [ "$y" != l ] && [ "$y" != d ] && t=$(stat -c %Y "$p")
        printf '%s|%s|%s|%s|%s|%s|%s\n' "$p" "$y" "$m" "$( [ "$y" = d ] && echo - || echo "$s")" "$l" "$t" "$h"
    done)
}

# same_tree A B: the two trees agree in names, types, modes, sizes, file mtimes,
# link targets and contents.
same_tree() {
    diff <(tree_listing "$1") <(tree_listing "$2") || { echo "trees differ: $1 $2"; return 1; }
}

finish() {
    echo "$_pass passed, $_fail failed, $_skip skipped"
    [ "$_fail" -eq 0 ]
}
