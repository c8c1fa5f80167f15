#!/bin/bash
# Options of a local copy that change how files are written, which files
# are considered, and what an interrupted or failing run leaves behind.
. "$(dirname "$0")/lib.sh"

# slow_copy ARGS...: start a transfer of src/ to dst/ throttled to about
# 500 kB/s in the background; its pid is in $slow_pid.
slow_copy() {
    # The binary itself, not the shell function: the signal must reach it.
    "$TAVRO" --bwlimit=500 "$@" src/ dst/ >"$T/slow.out" 2>"$T/slow.err" &
    slow_pid=$!
}

# wait_for CMD...: poll up to 20 s until CMD succeeds.
wait_for() {
    local i
    for i in $(seq 1 200); do
        "$@" && return 0
        sleep 0.1
    done
    echo "timed out waiting for: $*"
    return 1
}

# A temporary file of dst/big with data in it.
temp_has_data() {
    local f
    for f in dst/.big.??????; do
        [ -s "$f" ] && return 0
    done
    return 1
}

# After the client has gone, give its children a moment to clean up.
settled() { sleep 1; }

for p in $PROTOCOLS; do
    claim "--inplace rewrites the destination file itself (protocol $p)" '
        mkdir src dst
        head -c 300000 /dev/urandom >src/f
        head -c 200000 /dev/urandom >dst/f
        ino=$(stat -c %i dst/f)
        tavro -a --inplace --no-whole-file --protocol='"$p"' src/ dst/
        cmp src/f dst/f
        [ "$(stat -c %i dst/f)" = "$ino" ]
        [ "$(stat -c %Y dst/f)" = "$(stat -c %Y src/f)" ]
    '

    claim "without --inplace a file is replaced by a new inode (protocol $p)" '
        mkdir src dst
        head -c 3000 /dev/urandom >src/f
        head -c 2000 /dev/urandom >dst/f
        ino=$(stat -c %i dst/f)
        tavro -a --protocol='"$p"' src/ dst/
        cmp src/f dst/f
        [ "$(stat -c %i dst/f)" != "$ino" ]
    '

    claim "--inplace creates a missing file (protocol $p)" '
        mkdir src dst
        printf "fresh\n" >src/f
        chmod 0640 src/f
        tavro -a --inplace --protocol='"$p"' src/ dst/
        cmp src/f dst/f
        [ "$(stat -c %a dst/f)" = 640 ]
    '

    claim "--dry-run reports the changes and makes none (protocol $p)" '
        mkdir -p src/sub dst
        printf "x\n" >src/sub/new
        printf "changed\n" >src/old
        printf "old\n" >dst/old
        ls -lAR --time-style=full-iso dst >before
        tavro -a -n -i --protocol='"$p"' src/ dst/ >out
        ls -lAR --time-style=full-iso dst >after
        diff before after
        # Before protocol 29 no flags travel, so the change is unknown ("?").
        if [ '"$p"' -ge 29 ]; then
            contains out ">f+++++++++ sub/new"
            grep -q "^>f\.s\.*t*\.* old$" out
        else
            contains out ">f????????? sub/new"
            contains out ">f????????? old"
        fi
    '

    claim "--temp-dir puts the temporary file in that directory (protocol $p)" '
        mkdir src dst tmpd
        printf "data\n" >src/f
        expect_rc 23 tavro -a --temp-dir="$T/missing" --protocol='"$p"' src/ dst/
        contains "$T/err" "mkstemp"
        contains "$T/err" "missing/.f."
        [ ! -e dst/f ]
        tavro -a --temp-dir="$T/tmpd" --protocol='"$p"' src/ dst/
        cmp src/f dst/f
        [ -z "$(ls -A tmpd)" ]
    '

    # Before protocol 30 --append also verifies the kept part, so a kept
    # part that differs gets the whole file resent.
    if [ "$p" -ge 30 ]; then appended=XXXXXX6789abcdef; else appended=0123456789abcdef; fi
    claim "--append adds the missing tail (protocol $p)" '
        mkdir src dst
        printf "0123456789abcdef" >src/f
        printf "XXXXXX" >dst/f
        printf "short" >src/g
        printf "longer than source" >dst/g
        tavro -r --append --protocol='"$p"' src/ dst/
        [ "$(cat dst/f)" = '"$appended"' ]
        [ "$(cat dst/g)" = "longer than source" ]
    '

    claim "--append-verify resends a file whose kept part differs (protocol $p)" '
        mkdir src dst
        head -c 100000 /dev/urandom >src/f
        head -c 40000 /dev/urandom >dst/f
        head -c 50000 src/f >dst/ok
        cp src/f src/ok
        tavro -r --append-verify --protocol='"$p"' src/ dst/
        cmp src/f dst/f
        cmp src/ok dst/ok
    '

    claim "--existing, --ignore-existing and --update choose files (protocol $p)" '
        mkdir src dst
        printf "new\n" >src/new
        printf "src version\n" >src/both
        printf "dst\n" >dst/both
        printf "newer src\n" >src/newer
        printf "newer dst side\n" >dst/newer
        touch -d "2001-01-01" src/both dst/both
        touch -d "2001-01-01" src/newer
        touch -d "2002-02-02" dst/newer
        cp -a dst dst0
        tavro -a --existing --protocol='"$p"' src/ dst/
        [ ! -e dst/new ]
        cmp src/both dst/both
        rm -rf dst && cp -a dst0 dst
        tavro -a --ignore-existing --protocol='"$p"' src/ dst/
        cmp src/new dst/new
        [ "$(cat dst/both)" = dst ]
        rm -rf dst && cp -a dst0 dst
        tavro -a --update --protocol='"$p"' src/ dst/
        [ "$(cat dst/newer)" = "newer dst side" ]
        cmp src/both dst/both
        cmp src/new dst/new
    '

    claim "--remove-source-files removes exactly the transferred sources (protocol $p)" '
        mkdir -p src/sub keep
        printf "one\n" >src/one
        printf "two\n" >src/sub/two
        cp -a src keep/
        tavro -a --remove-source-files --protocol='"$p"' src/ dst/
        same_tree keep/src dst
        [ ! -e src/one ] && [ ! -e src/sub/two ]
        [ -d src/sub ]
    '

    claim "--max-size and --min-size skip files outside the range (protocol $p)" '
        mkdir src
        head -c 100 /dev/zero >src/small
        head -c 5000 /dev/zero >src/medium
        head -c 50000 /dev/zero >src/large
        tavro -a --max-size=10000 --min-size=1000 --protocol='"$p"' src/ dst/
        [ ! -e dst/small ] && [ ! -e dst/large ]
        cmp src/medium dst/medium
    '
done

claim '--list-only lists the source and copies nothing' '
    mkdir src
    printf "abc\n" >src/file
    chmod 0640 src/file
    tavro -a --list-only src/ dst/ >out
    contains out "-rw-r-----"
    contains out " file"
    [ ! -e dst ]
'

claim '--partial keeps the received part when the receiver is killed' '
    mkdir src dst
    head -c 20000000 /dev/urandom >src/big
    slow_copy -a --partial
    wait_for temp_has_data
    # client -> local server (generator) -> receiver
    receiver=$(pgrep -P "$(pgrep -P $slow_pid)")
    [ -n "$receiver" ]
    kill -TERM $receiver
    rc=0; wait $slow_pid || rc=$?
    [ "$rc" != 0 ]
    settled
    size=$(stat -c %s dst/big)
    echo "kept $size bytes"
    [ "$size" -gt 0 ] && [ "$size" -lt 20000000 ]
    cmp -n "$size" src/big dst/big
    [ -z "$(ls dst/.big.* 2>/dev/null)" ]
    tavro -a --partial --no-whole-file --stats src/ dst/ >out
    cmp src/big dst/big
    contains out "Matched data:"
    lacks out "Matched data: 0 bytes"
'

# Ctrl-C reaches every process of the run at once. The receiver is made to
# pause after each large write has reached the temporary file, so the signal
# lands between the write and its bookkeeping: the kept file must still be
# exactly the start of the source, which --append then trusts.
claim "--partial after SIGINT to the process group during a write keeps a true prefix" '
    [ -n "${SLOW_WRITE_LIB:-}" ] && [ -f "$SLOW_WRITE_LIB" ] || skip "needs the slow-write shim (SLOW_WRITE_LIB)"
    mkdir src dst
    head -c 4000000 /dev/urandom >src/big
    set -m # its own process group, as a shell job on a terminal gets
    SLOW_WRITE_MS=1000 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
        LD_PRELOAD="$SLOW_WRITE_LIB" "$TAVRO" -a --partial src/ dst/ >"$T/slow.out" 2>"$T/slow.err" &
    pid=$!
    set +m
    [ "$(ps -o pgid= -p $pid | tr -d " ")" = "$pid" ]
    wait_for temp_has_data
    kill -INT -- -$pid
    rc=0; wait $pid || rc=$?
    [ "$rc" = 20 ] || { cat "$T/slow.err"; false; }
    settled
    size=$(stat -c %s dst/big)
    echo "kept $size bytes"
    [ "$size" -gt 0 ]
    [ "$size" -lt 4000000 ]
    cmp -n "$size" src/big dst/big
    [ -z "$(ls dst/.big.* 2>/dev/null)" ]
    tavro -a --append src/ dst/
    cmp src/big dst/big
'

claim '--partial-dir keeps the received part in that directory' '
    mkdir src dst
    head -c 20000000 /dev/urandom >src/big
    slow_copy -a --partial-dir=.pd
    wait_for temp_has_data
    kill -INT $slow_pid
    wait $slow_pid || true
    settled
    [ ! -e dst/big ]
    [ -s dst/.pd/big ]
    tavro -a --partial-dir=.pd src/ dst/
    cmp src/big dst/big
    [ ! -e dst/.pd ]
'

claim 'SIGINT ends the run with 20 and leaves no temporary file' '
    mkdir src dst
    head -c 20000000 /dev/urandom >src/big
    slow_copy -a
    wait_for temp_has_data
    kill -INT $slow_pid
    rc=0; wait $slow_pid || rc=$?
    [ "$rc" = 20 ]
    settled
    [ -z "$(ls -A dst)" ] || { ls -la dst; false; }
'

claim '--delay-updates holds finished files back until the end' '
    mkdir src dst
    printf "first\n" >src/a-first
    head -c 3000000 /dev/urandom >src/z-big
    "$TAVRO" --bwlimit=500 -a --delay-updates src/ dst/ >out 2>err &
    pid=$!
    wait_for test -s dst/.~tmp~/a-first
    [ ! -e dst/a-first ]
    wait $pid
    cmp src/a-first dst/a-first
    cmp src/z-big dst/z-big
    [ ! -e dst/.~tmp~ ]
'

claim 'an unreadable source file gives 23 and the other files still arrive' '
    need_cmd setpriv
    chmod go+x "$(dirname "$T")" "$T"
    mkdir -p src/sub dst
    printf "ok\n" >src/ok
    printf "ok too\n" >src/sub/fine
    printf "secret\n" >src/secret
    chmod 0000 src/secret
    chmod -R go+rX src
    chmod 0000 src/secret
    chown nobody dst
    if [ "$(id -u)" -eq 0 ]; then
        expect_rc 23 setpriv --reuid=nobody --regid=nogroup --clear-groups "$TAVRO" -r src/ dst/
    else
        expect_rc 23 tavro -r src/ dst/
    fi
    contains "$T/err" "secret"
    cmp src/ok dst/ok
    cmp src/sub/fine dst/sub/fine
    [ ! -e dst/secret ]
'

# --keep-dirlinks follows the user's own directory symlink in the
# destination even when it was made in the same second as the run; only a
# link made by the run itself is refused.
RSH="bash $E2E_DIR/rsh-local.sh"
for dir in local push pull; do
    claim "--keep-dirlinks follows a link made just before the run ($dir)" '
        mkdir -p src/d dst real
        echo inside >src/d/f
        # Early in a second, so that the run starts within it.
        while [ "$(date +%N | cut -c1)" -ge 5 ]; do sleep 0.05; done
        ln -s ../real dst/d
        sleep 0.05 # past a tick of the file system clock, still the same second
        case '"$dir"' in
        local) tavro -r --keep-dirlinks src/ dst/ ;;
        push) tavro -r --keep-dirlinks -e "$RSH" --tavro-path="$TAVRO" src/ "localhost:$T/dst/" ;;
        pull) tavro -r --keep-dirlinks -e "$RSH" --tavro-path="$TAVRO" "localhost:$T/src/" dst/ ;;
        esac
        [ -L dst/d ]
        [ "$(cat real/f)" = inside ]
    '
done

finish
