#!/bin/bash
# Transfers through a remote shell: push and pull at every protocol, the
# command the peer is started with, and the exit codes when the remote side
# cannot be started, cannot be found, or dies during the transfer.
. "$(dirname "$0")/lib.sh"

RSH="bash $E2E_DIR/rsh-local.sh"
export RSH

# make_src DIR: a small tree with a nested directory, a symlink, an empty
# file and a file big enough to span several blocks.
make_src() {
    mkdir -p "$1/sub/deeper"
    echo hello >"$1/a"
    : >"$1/empty"
    head -c 200000 /dev/urandom >"$1/sub/big"
    printf 'x%.0s' $(seq 1 5000) >"$1/sub/deeper/xs"
    ln -s a "$1/link"
    chmod 0750 "$1/sub"
    touch -d '2020-01-02 03:04:05' "$1/a" "$1/sub/big"
}

for p in $PROTOCOLS; do
    claim "push through a remote shell copies the tree (protocol $p)" '
        make_src src
        tavro -a --protocol='"$p"' -e "$RSH" --tavro-path="$TAVRO" src/ localhost:"$T/dst/"
        same_tree src dst
        # a second run after changes brings the destination up to date
        echo more >>src/a; rm src/empty; echo new >src/sub/new
        tavro -a --delete --protocol='"$p"' -e "$RSH" --tavro-path="$TAVRO" src/ localhost:"$T/dst/"
        same_tree src dst
    '
    claim "pull through a remote shell copies the tree (protocol $p)" '
        make_src src
        tavro -a --protocol='"$p"' -e "$RSH" --tavro-path="$TAVRO" localhost:"$T/src/" dst/
        same_tree src dst
        head -c 1000 /dev/urandom >>src/sub/big
        tavro -a --protocol='"$p"' -e "$RSH" --tavro-path="$TAVRO" localhost:"$T/src/" dst/
        same_tree src dst
    '
done

claim 'a login name and protected arguments reach the remote side' '
    make_src src
    tavro -a -s -e "$RSH" --tavro-path="$TAVRO" src/ someone@localhost:"$T/my dst/"
    same_tree src "my dst"
'

claim 'further pull sources given with a leading colon come from the same host' '
    make_src src
    tavro -r -e "$RSH" --tavro-path="$TAVRO" localhost:"$T/src/a" :"$T/src/sub" dst/
    cmp src/a dst/a
    cmp src/sub/big dst/sub/big
'

claim 'a single remote file pulled to a new name is written under that name' '
    make_src src
    tavro -e "$RSH" --tavro-path="$TAVRO" localhost:"$T/src/a" copy
    cmp src/a copy
'

claim 'with -vv the client shows the command it starts' '
    make_src src
    expect_rc 0 tavro -vv -r -e "$RSH" --tavro-path="$TAVRO" localhost:"$T/src/a" copy
    contains "$T/out" "opening connection using: bash $E2E_DIR/rsh-local.sh localhost $TAVRO --server --sender -vvre.i . $T/src/a"
'

claim 'a remote shell that cannot be executed fails with the IPC code' '
    make_src src
    expect_rc 14 tavro -a -e /nonexistent/rsh src/ localhost:"$T/dst/"
    contains "$T/err" "Failed to exec /nonexistent/rsh: No such file or directory"
    [ ! -e dst ]
'

claim 'a remote shell that exits with its own code passes that code on' '
    make_src src
    expect_rc 255 tavro -a -e "bash -c \"exit 255\"" src/ localhost:"$T/dst/"
    contains "$T/err" "connection unexpectedly closed"
'

claim 'a remote command that is not found exits with 127' '
    make_src src
    expect_rc 127 tavro -a -e "$RSH" --tavro-path=/nonexistent src/ localhost:"$T/dst/"
    contains "$T/err" "remote command not found (code 127)"
    expect_rc 127 tavro -a -e "$RSH" --tavro-path=/nonexistent localhost:"$T/src/" dst/
'

# A remote shell whose remote side is killed half a second into the run.
cat >"$_scratch/killer.sh" <<'EOF'
if [ "${1-}" = "-l" ]; then shift 2; fi
shift
"$@" <&0 &
p=$!
exec </dev/null >/dev/null
sleep 0.5
pkill -9 -P "$p"
kill -9 "$p"
sleep 5
EOF
KILLER="bash $_scratch/killer.sh"
export KILLER

claim 'a remote receiver that dies during a push ends the run with code 12' '
    head -c 2000000 /dev/urandom >big
    mkdir dst
    expect_rc 12 tavro --bwlimit=200 -e "$KILLER" --tavro-path="$TAVRO" big localhost:"$T/dst/"
    [ ! -e dst/big ]
'

claim 'a remote sender that dies during a pull ends the run with code 12' '
    head -c 2000000 /dev/urandom >big
    mkdir dst
    expect_rc 12 tavro --bwlimit=200 -e "$KILLER" --tavro-path="$TAVRO" localhost:"$T/big" dst/
    contains "$T/err" "connection unexpectedly closed"
    [ ! -e dst/big ]
    [ -z "$(ls -A dst)" ]
'

# The same through a real OpenSSH server on the loopback address.
. "$E2E_DIR/sshd.sh"
sshd_for_claims

for p in 30 27; do
    claim "push over ssh to a test sshd (protocol $p)" '
        need_sshd
        make_src src
        tavro -a --protocol='"$p"' -e "$SSH_RSH" --tavro-path="$TAVRO" src/ 127.0.0.1:"$T/dst/"
        same_tree src dst
    '
    claim "pull over ssh with a login name (protocol $p)" '
        need_sshd
        make_src src
        tavro -a --protocol='"$p"' -e "$SSH_RSH" --tavro-path="$TAVRO" "$(id -un)@127.0.0.1:$T/src/" dst/
        same_tree src dst
    '
done

claim 'over ssh, protected arguments keep a path with spaces in one piece' '
    need_sshd
    make_src "my src"
    tavro -a -s -e "$SSH_RSH" --tavro-path="$TAVRO" 127.0.0.1:"$T/my src/" "my dst"
    same_tree "my src" "my dst"
'

claim 'over ssh, a missing remote command exits with 127' '
    need_sshd
    make_src src
    expect_rc 127 tavro -a -e "$SSH_RSH" --tavro-path=/nonexistent src/ 127.0.0.1:"$T/dst/"
'

finish
