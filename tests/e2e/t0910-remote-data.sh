#!/bin/bash
# What matters over a network, through both transports: an update sends only
# the changed blocks, -z compresses them, and --delete removes what the source
# no longer has — at every protocol through the local remote shell and at a
# new and an old protocol through a real sshd.
. "$(dirname "$0")/lib.sh"

RSH="bash $E2E_DIR/rsh-local.sh"
export RSH

# make_src DIR: a 2 MB random file and a few small ones.
make_src() {
    mkdir -p "$1/sub"
    head -c 2000000 /dev/urandom >"$1/big"
    echo one >"$1/sub/one"
    echo two >"$1/sub/two"
}

# bump FILE SECS: set its mtime SECS seconds past now, so the quick check sees
# a same-size edit made within the second of the last copy (each edit of a run
# uses a larger SECS than the one before).
bump() { touch -d "@$(( $(date +%s) + $2 ))" "$1"; }
export -f bump

# edit_src DIR: change 100 bytes in the middle of the big file, drop one small
# file and add another.
edit_src() {
    printf '%0100d' 7 | dd of="$1/big" bs=1 seek=1000000 conv=notrunc status=none
    bump "$1/big" 10
    rm "$1/sub/two"
    echo three >"$1/sub/three"
}

# stat_value FILE NAME: the number after "NAME: " in a --stats block.
stat_value() { sed -n "s/^$2: \([0-9,]*\).*/\1/p" "$1" | tr -d ,; }

# delta_claims TRANSPORT-ARGS HOST: push and pull updates through one transport.
delta_body='
    make_src src
    tavro -a --protocol=$p -e "$SHELL_CMD" --tavro-path="$TAVRO" src/ $HOST:"$T/dst/"
    same_tree src dst
    edit_src src
    expect_rc 0 tavro -a --delete --no-whole-file $ZOPT --stats --protocol=$p -e "$SHELL_CMD" --tavro-path="$TAVRO" src/ $HOST:"$T/dst/"
    same_tree src dst
    lit=$(stat_value "$T/out" "Literal data")
    matched=$(stat_value "$T/out" "Matched data")
    # Only the blocks around the edit travel as literal data.
    [ "$lit" -lt 100000 ] || { echo "literal $lit"; exit 1; }
    [ "$matched" -gt 1900000 ] || { echo "matched $matched"; exit 1; }
    # and a pull of the same change brings a second copy up to date
    tavro -a --protocol=$p -e "$SHELL_CMD" --tavro-path="$TAVRO" $HOST:"$T/src/" back/
    printf "%0100d" 9 | dd of=src/big bs=1 seek=5000 conv=notrunc status=none
    bump src/big 20
    echo four >src/sub/four
    rm src/sub/one
    expect_rc 0 tavro -a --delete --no-whole-file $ZOPT --stats --protocol=$p -e "$SHELL_CMD" --tavro-path="$TAVRO" $HOST:"$T/src/" back/
    same_tree src back
    lit=$(stat_value "$T/out" "Literal data")
    [ "$lit" -lt 100000 ] || { echo "pull literal $lit"; exit 1; }
'
export delta_body
export -f make_src edit_src stat_value

for p in $PROTOCOLS; do
    for z in "" -z; do
        claim "remote shell, protocol $p ${z:-plain}: updates send only changed blocks, --delete removes extraneous files" "
            p=$p ZOPT='$z' SHELL_CMD=\"\$RSH\" HOST=localhost
            $delta_body
        "
    done
done

# A --files-from list travels in plain bytes right behind the filter rules:
# a pull forwards the local list to the sending server, a push reads the
# server's list. Many names make sure the list and the rules share reads.
for p in $PROTOCOLS; do
    claim "remote shell, protocol $p: --files-from names select the files, read locally or on the server" '
        mkdir -p src/a src/b
        for i in $(seq 1 300); do echo "$i" >"src/a/f$i"; done
        echo no >src/b/skipped
        (cd src && find a -name "f*" | sort) >names
        echo b >>names
        (cd src && ls -d a/f1* | sort) >few
        tavro -a --protocol='"$p"' --files-from=names -e "$RSH" --tavro-path="$TAVRO" localhost:"$T/src/" pulled/
        # A listed directory comes without its contents unless -r is given.
        [ "$(find pulled/a -type f | wc -l)" = 300 ] && [ -d pulled/b ] && [ ! -e pulled/b/skipped ]
        cmp src/a/f300 pulled/a/f300
        tavro -a --protocol='"$p"' --files-from=:"$T/few" -e "$RSH" --tavro-path="$TAVRO" src/ localhost:"$T/pushed/"
        diff <(cd pushed && find a -type f | sort) few
        tavro -a --protocol='"$p"' --files-from=:"$T/few" -e "$RSH" --tavro-path="$TAVRO" localhost:"$T/src/" pulled2/
        diff <(cd pulled2 && find a -type f | sort) few
    '
done

. "$E2E_DIR/sshd.sh"
sshd_for_claims

for p in 30 27; do
    claim "ssh, protocol $p -z: updates send only changed blocks, --delete removes extraneous files" "
        need_sshd
        p=$p ZOPT=-z SHELL_CMD=\"\$SSH_RSH\" HOST=127.0.0.1
        $delta_body
    "
done

finish
