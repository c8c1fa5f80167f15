#!/bin/bash
# Per-file output: with --progress each file is named once, before its
# progress, in every direction; a destination directory that the run
# creates itemizes as new.
. "$(dirname "$0")/lib.sh"

RSH="bash $E2E_DIR/rsh-local.sh"

# copy DIRECTION ARGS...: src/ to dst/ in DIRECTION, output in $T/out.
copy() {
    local dir=$1
    shift
    case $dir in
    local) tavro "$@" src/ dst/ ;;
    push) tavro -e "$RSH" --tavro-path="$TAVRO" "$@" src/ "localhost:$T/dst/" ;;
    pull) tavro -e "$RSH" --tavro-path="$TAVRO" "$@" "localhost:$T/src/" dst/ ;;
    esac >"$T/out"
}

# sequence: the file lines of $T/out as "N:name" and progress lines as "P".
sequence() {
    awk '/xfer#/ { printf "P "; next }
         $NF == "a" || $NF == "b" { printf "N:%s ", $NF }' "$T/out"
}

for p in $PROTOCOLS; do
    for dir in local push pull; do
        for opts in "-v --progress" "-P" "-i --progress"; do
            claim "$opts names each file once, before its progress ($dir, protocol $p)" '
                mkdir src
                head -c 100000 /dev/urandom >src/a
                echo small >src/b
                copy "$dir" -r --protocol="$p" $opts
                [ "$(sequence)" = "N:a P N:b P " ] || { echo "sequence: $(sequence)"; cat -A "$T/out"; false; }
            '
        done
    done
done

finish
