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

# The destination directory itself, made by this run: new at protocol 29
# and later in every direction. Before 29 no item flags travel, so only a
# pull, whose generator is the client, itemizes directories at all.
for p in $PROTOCOLS; do
    for dir in local push pull; do
        claim "a destination directory the run creates itemizes as new ($dir, protocol $p)" '
            mkdir src
            echo a >src/a
            copy "$dir" -a -i --protocol="$p"
            if [ "$p" -ge 29 ] || [ "$dir" = pull ]; then
                [ "$(head -n 1 "$T/out")" = "cd+++++++++ ./" ] || { cat "$T/out"; false; }
            else
                lacks "$T/out" " ./"
            fi
            # Once it exists, only its time can differ.
            touch -d "2001-01-01" src
            copy "$dir" -a -i --protocol="$p"
            if [ "$p" -ge 29 ] || [ "$dir" = pull ]; then
                [ "$(cat "$T/out")" = ".d..t...... ./" ] || { cat "$T/out"; false; }
            fi
        '
    done
done

finish
