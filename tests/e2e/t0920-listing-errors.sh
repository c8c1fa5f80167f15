#!/bin/bash
# An error the sender meets while listing (here a missing source argument
# beside a real one): at protocol 30 it travels once, as one message after
# the list, and still stops every deletion on the receiving side, whenever
# the deletion would run and in every direction.
. "$(dirname "$0")/lib.sh"

RSH="bash $E2E_DIR/rsh-local.sh"
RECORD_RSH="bash $E2E_DIR/rsh-record.sh"

# io_error_frames FILE SKIP: the I/O-error messages in a recorded stream.
io_error_frames() {
    python3 "$E2E_DIR/frames.py" "$1" "$2" | awk '$1 == 22 { n = $2 } END { print n + 0 }'
}

for dir in push pull; do
    for inc in "" --no-inc-recursive; do
        claim "a listing error crosses the connection once ($dir${inc:+, $inc})" '
            need_cmd python3
            mkdir -p src rec
            echo a >src/a
            export RECORD_DIR=$T/rec
            case $dir in
            push) expect_rc 23 tavro -r $inc -e "$RECORD_RSH" --tavro-path="$TAVRO" src missing "localhost:$T/dst/" ;;
            pull) expect_rc 23 tavro -r $inc -e "$RECORD_RSH" --tavro-path="$TAVRO" "localhost:$T/src" "localhost:$T/missing" dst/ ;;
            esac
            contains "$T/err" "link_stat \"$T/missing\" failed"
            # The sender is the client in a push, the server in a pull.
            from_sender=$(io_error_frames rec/to-server 4) to_sender=$(io_error_frames rec/from-server 9)
            if [ $dir = pull ]; then t=$from_sender from_sender=$to_sender to_sender=$t; fi
            echo "sender to receiver: $from_sender, back: $to_sender"
            [ "$from_sender" = 1 ]
            [ "$to_sender" = 0 ]
            cmp src/a dst/src/a
        '
    done
done

# Without incremental recursion nothing follows the list until files are
# asked for, so the receiving side must make sure no such message is on
# its way before it deletes; with it, each list's error precedes the next.
for dir in local push pull; do
    for mode in --delete-before "--delete-during --no-inc-recursive" "--delete-delay --no-inc-recursive" \
        --delete-after "--delete-during"; do
        claim "a listing error stops deletion ($dir, $mode)" '
            mkdir -p src dst
            echo a >src/a
            echo keep >dst/extraneous
            case $dir in
            local) expect_rc 23 tavro -r $mode src/ missing dst/ ;;
            push) expect_rc 23 tavro -r $mode -e "$RSH" --tavro-path="$TAVRO" src/ missing "localhost:$T/dst/" ;;
            pull) expect_rc 23 tavro -r $mode -e "$RSH" --tavro-path="$TAVRO" "localhost:$T/src/" :"$T/missing" dst/ ;;
            esac
            [ -f dst/extraneous ] || { cat "$T/out" "$T/err"; false; }
            cmp src/a dst/a
            contains "$T/out" "IO error encountered -- skipping file deletion"
        '
    done
done

finish
