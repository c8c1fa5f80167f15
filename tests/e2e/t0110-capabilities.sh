#!/bin/bash
# The capabilities that --version names are the ones the binary has: each one
# listed as missing ends with "not built yet" when asked for, each one listed
# as present is used without that message.
. "$(dirname "$0")/lib.sh"

"$TAVRO" --version >"$_scratch/version" || { echo "tavro --version failed"; exit 1; }

# Each row: capability | command that needs it (run in $T with a tree in src/).
while IFS='|' read -r cap cmd; do
    [ -n "$cap" ] || continue
    claim "--version tells the truth about $cap" '
        mkdir src && echo data >src/f && ln src/f src/g && ln -s f src/l
        grep -q "^    .*\b'"$cap"'\b" "$_scratch/version" || { echo "--version does not name '"$cap"'"; exit 1; }
        rc=0; '"$cmd"' >out 2>err || rc=$?
        if grep -Eq "(^|[ ,])no '"$cap"'(,|$)" "$_scratch/version"; then
            [ "$rc" -ne 0 ] || { echo "exit 0 although --version says no '"$cap"'"; cat err; exit 1; }
            contains err "not built yet"
        else
            lacks err "not built yet"
            [ "$rc" -ne 4 ] || { echo "exit 4 although --version names '"$cap"'"; cat err; exit 1; }
        fi
    '
done <<'ROWS'
hardlinks|tavro -aH src/ dst/
symlinks|tavro -rl src/ dst/ && [ -L dst/l ]
batchfiles|tavro -a --write-batch="$T/batch" src/ dst/
inplace|tavro -a --inplace src/ dst/
append|tavro -a --append src/ dst/
ACLs|tavro -aA src/ dst/
xattrs|tavro -aX src/ dst/
iconv|tavro -a --iconv=UTF-8,UTF-8 src/ dst/
daemon|tavro --daemon --no-detach --config="$T/missing.conf"
IPv6|tavro -6 --contimeout=5 "tavro://[::1]:1/module/" dst/
ROWS

finish
