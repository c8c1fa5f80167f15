#!/bin/bash
# A hostile peer, played by tests/malpeer, cannot make tavro act outside its
# destination or its source arguments. Every claim runs tavro against the
# scripted peer in $T/box: box/dst is the destination, box/src the source of a
# push, and everything else in box (box/outside in particular, the target of
# the attacks) is a sentinel tree that must come out unchanged: names, types,
# modes, inodes, times and contents. Each attack ends with its documented
# exit code, and the same peer program still serves an honest transfer.
. "$(dirname "$0")/lib.sh"

MALPEER=${MALPEER:-$(dirname "$TAVRO")/tests/malpeer/tavro_malpeer}
if [ ! -x "$MALPEER" ]; then
    echo "skip - all: the scripted peer is not built ($MALPEER)"
    exit 0
fi
export MALPEER

# setup: the box with its sentinel tree and an empty destination.
setup() {
    mkdir -p box/outside/dir box/dst box/src/sub
    printf 'secret %0800d\n' 0 >box/outside/secret
    printf 'target of a link\n' >box/outside/victim-target
    printf 'deep\n' >box/outside/dir/deep
    chmod 0600 box/outside/secret
    ln -s secret box/outside/alias
    touch -d '2001-02-03 04:05:06' box/outside/secret box/outside/dir/deep box/outside/dir box/outside
    printf 'one\n' >box/src/one
    printf 'two\n' >box/src/sub/two
    printf 'three\n' >box/src/three
    export MALPEER_OUTSIDE="$T/box/outside" MALPEER_LOG="$T/malpeer.log"
}

# snapshot: everything in the box but the destination and the source
# (their ACLs and other attributes too).
snapshot() {
    (cd "$T/box" && find . \( -path ./dst -o -path ./src \) -prune -o \
        -printf '%p|%y|%m|%i|%T@|%s|%l\n' | LC_ALL=C sort
     find ./outside -type f -exec md5sum {} + | LC_ALL=C sort
     getfattr -R -h -d -m - -e hex ./outside 2>/dev/null)
}

# pull ATTACK WANT [OPTIONS...]: pull from the peer into box/dst; the exit
# code must be WANT and the sentinel tree unchanged.
pull() {
    local attack=$1 want=$2; shift 2
    snapshot >"$T/before"
    expect_rc "$want" tavro -a "$@" -e "$MALPEER --attack=$attack" localhost:src/ "$T/box/dst/"
    snapshot >"$T/after"
    diff "$T/before" "$T/after" || { echo "the sentinel tree changed"; return 1; }
}

# push ATTACK WANT [OPTIONS...]: push box/src to the peer.
push() {
    local attack=$1 want=$2; shift 2
    snapshot >"$T/before"
    expect_rc "$want" tavro -a "$@" -e "$MALPEER --attack=$attack" "$T/box/src/" localhost:"$T/box/dst/"
    snapshot >"$T/after"
    diff "$T/before" "$T/after" || { echo "the sentinel tree changed"; return 1; }
}

# control: the same peer serves an honest pull.
control() {
    rm -rf "$T/box/dst" && mkdir "$T/box/dst"
    pull control 0 "$@"
    [ "$(cat box/dst/a)" = "hello from the peer" ]
    [ "$(stat -c %s box/dst/d/b)" = 5000 ]
}

# nothing_written: the destination is still empty.
nothing_written() {
    [ -z "$(ls -A box/dst)" ] || { echo "destination not empty:"; ls -laR box/dst; return 1; }
}

# no_temp_files: no temporary file was left in the destination.
no_temp_files() {
    ! find box/dst -name '.*.??????' | grep . || { echo "temporary files left"; return 1; }
}

claim 'the scripted peer serves an honest pull and an honest push' '
    setup
    control
    push control 0
    cmp box/src/one box/dst/one && cmp box/src/sub/two box/dst/sub/two
'

for attack in dotdot dotdot-inner absolute empty-name long-name prefix-too-long long-target; do
    claim "a received list with a bad name ($attack) is refused before anything is written" '
        setup
        pull '"$attack"' 2
        contains "$T/err" "refusing the received file list"
        nothing_written
        control
    '
done

for attack in symlink-file symlink-dir symlink-deep; do
    claim "a symlink planted by the list is not written through ($attack)" '
        setup
        pull '"$attack"' 23
        no_temp_files
        control
    '
    claim "a symlink planted by the list is not written through, even with --keep-dirlinks ($attack)" '
        setup
        pull '"$attack"' 23 --keep-dirlinks
        control
    '
done

# need_inc_recursion: the inc- attacks are played in directory lists, which
# exist only with incremental recursion.
need_inc_recursion() {
    case " $EXTRA_OPTS " in
    *" --no-inc-recursive "* | *" --no-i-r "*) skip "needs incremental recursion" ;;
    esac
}

claim 'the scripted peer serves an honest pull in directory lists' '
    need_inc_recursion
    setup
    pull inc-control 0 -v
    contains "$T/out" "receiving incremental file list"
    [ "$(cat box/dst/a)" = "hello from the peer" ]
    [ "$(stat -c %s box/dst/d/b)" = 5000 ]
    [ "$(cat box/dst/d/sub/f)" = "deep file" ] && [ "$(cat box/dst/e/g)" = gee ]
'

# A directory "d" made in the destination is named again, in a later
# directory list, as a symlink to box/outside, and files and directories
# below "d/" follow (several named like the sentinel files):
#   inc-dir-symlink       d's own list holds the symlink, then d/secret and d/dir,
#                         whose list follows;
#   inc-dir-symlink-sub   the list of e, sent out of order, swaps d (with its
#                         subdirectory d/dir) for the symlink before d/dir's list;
#   inc-dir-symlink-race  d/secret is asked for while d is a directory and its
#                         data arrives after the swap, so the receiver, not the
#                         generator, meets the symlink.
# The symlink itself is placed (it lies inside the destination); nothing is
# written, made or touched through it, and every refused file is reported
# as a partial transfer. A run that stalls would time out with another code.
while read -r attack opts; do
    claim "a directory replaced by a symlink in a later list is not written through ($attack${opts:+ $opts})" '
        need_inc_recursion
        setup
        pull '"$attack"' 23 --timeout=30 '"$opts"'
        [ "$(readlink box/dst/d)" = "$T/box/outside" ]
        case '"$attack"' in *-race) contains "$T/err" "/d/.secret." ;; esac
        [ "$(cat box/dst/a)" = "hello from the peer" ]
        no_temp_files
        control
    ' </dev/null
done <<'ROWS'
inc-dir-symlink
inc-dir-symlink --keep-dirlinks
inc-dir-symlink-sub --delete
inc-dir-symlink-race
inc-dir-symlink-race --delete
inc-dir-symlink-race --keep-dirlinks
ROWS

# Directory lists the client never asked for: one for a directory number it
# does not have, and one after the end of the lists.
while read -r attack message; do
    claim "a directory list that cannot be placed is a protocol error ($attack)" '
        need_inc_recursion
        setup
        pull '"$attack"' 2 --timeout=30
        contains "$T/err" "'"$message"'"
        [ ! -e box/dst/d/late ]
        no_temp_files
        control
    ' </dev/null
done <<'ROWS'
inc-dir-range Invalid dir index: -10100
inc-after-eof file list received after the end of the lists
ROWS

claim 'an existing destination symlink to a directory outside is not written through' '
    setup
    ln -s ../outside box/dst/link
    pull dest-symlink 23
    [ "$(readlink box/dst/link)" = ../outside ]
    no_temp_files
    control
'

claim 'with --keep-dirlinks a directory symlink the user already had is followed' '
    setup
    mkdir mine
    ln -s ../../mine box/dst/link
    pull dest-symlink 0 --keep-dirlinks
    [ -L box/dst/link ]
    [ "$(cat mine/pwned)" = PWNED ] && [ "$(cat mine/sub/pwned)" = PWNED ]
'

claim 'a destination file that is a symlink is replaced, its target left alone' '
    setup
    ln -s ../outside/victim-target box/dst/victim
    pull dest-symlink-file 0
    [ ! -L box/dst/victim ] && [ "$(cat box/dst/victim)" = PWNED ]
'

# victim: a destination file the peer lists as "victim" (3000 bytes, time
# 1400000000); same: up to date, so the generator never asks for it.
victim() {
    head -c 3000 /dev/urandom >box/dst/victim
    [ "$1" = same ] && touch -d @1400000000 box/dst/victim
    cp -p box/dst/victim "$T/victim.orig"
}

claim 'item headers the generator did not ask for are refused' '
    setup
    victim same
    pull unsolicited 2
    contains "$T/err" "no request is outstanding"
    cmp box/dst/victim "$T/victim.orig"
    rm -rf box/dst/* && victim same
    pull unsolicited-twice 2
    contains "$T/err" "no request is outstanding"
    cmp box/dst/victim "$T/victim.orig"
    [ "$(cat box/dst/a)" = "hello from the peer" ]
    control
'

claim 'out-of-range indexes and data requests for directories are refused' '
    setup
    pull range-ndx 2
    contains "$T/err" "Invalid file index"
    rm -rf box/dst/*
    pull dir-transfer 2
    # Which refusal fires depends on whether the generator has reached the
    # directory yet; both stop the run before anything is written.
    grep -qE "no data was asked for|no request is outstanding" "$T/err"
    rm -rf box/dst/*
    pull nosend-range 12
    control
'

claim 'a basis the peer names outside the destination is refused' '
    setup
    victim new
    pull basis-swap 2
    contains "$T/err" "a fuzzy basis outside the file"
    cmp box/dst/victim "$T/victim.orig"
    ! grep -rq secret box/dst
    rm -rf box/dst/* && victim new
    pull bad-basis-dir 2
    cmp box/dst/victim "$T/victim.orig"
    control
'

claim 'block references outside the signature and bad signature headers are refused' '
    setup
    victim new
    pull block-range 12
    contains "$T/err" "Invalid block index"
    cmp box/dst/victim "$T/victim.orig"
    no_temp_files
    rm -rf box/dst/* && victim new
    pull bad-sumhead 2
    contains "$T/err" "Invalid block length"
    cmp box/dst/victim "$T/victim.orig"
    control
'

claim 'undecodable compressed data ends the transfer' '
    setup
    pull zlib-garbage 12 -z
    no_temp_files
    control
'

claim 'a checksum that is wrong on every attempt fails the files without a loop' '
    setup
    victim new
    pull bad-checksum 23
    contains "$T/err" "failed verification"
    cmp box/dst/victim "$T/victim.orig"
    [ ! -e box/dst/a ] && [ ! -e box/dst/d/b ]
    no_temp_files
    control
'

claim 'oversized and unknown frames end the transfer' '
    setup
    pull msg-overflow 12
    contains "$T/err" "multiplexing overflow"
    pull bad-tag 12
    contains "$T/err" "unexpected tag"
    nothing_written
    control
'

claim 'data frames of the largest size are taken in stride' '
    setup
    pull huge-literal 0
    [ "$(stat -c %s box/dst/d/b)" = 10485760 ]
'

claim 'a flood of keep-alives neither breaks nor stalls the transfer' '
    setup
    pull noop-flood 0 --timeout=10
    [ "$(cat box/dst/a)" = "hello from the peer" ]
'

claim 'a peer that stops in the middle of a frame is timed out or reported' '
    setup
    start=$(date +%s)
    pull stall-mid-frame 30 --timeout=2
    [ $(( $(date +%s) - start )) -lt 20 ]
    pull die-mid-frame 12
    nothing_written
    control
'

claim 'a file list that never ends takes the out-of-memory exit' '
    need_plain_build
    setup
    ( ulimit -v 1000000; pull endless-list 22 )
    contains "$T/err" "out of memory"
    nothing_written
'

claim 'a list of user names that never ends is refused' '
    setup
    # User-name lists follow the file list only without incremental recursion.
    pull endless-names 2 --no-inc-recursive
    contains "$T/err" "more user names than file-list entries"
    nothing_written
'

# ACL and xattr data after the entries (-A, -X): the data of file "a" is
# bad. Refused with the stream-error code before anything is written.
while read -r attack opt message; do
    claim "bad ACL or attribute data from the peer is refused ($attack)" '
        setup
        pull '"$attack"' 12 '"$opt"'
        contains "$T/err" "'"$message"'"
        nothing_written
        control
    ' </dev/null
done <<'ROWS'
acl-index -A recv_acl_index: ACL_TYPE_ACCESS ACL index 9 > 1
acl-value -A recv_acl_access: value out of range: 8
acl-count -A recv_ida_entries: invalid number of names 2147483647
xattr-index -X receive_xattr: xa index 7 out of range for a
xattr-count -X receive_xattr: invalid attribute count 2147483647 for a
xattr-huge-name -X receive_xattr: invalid name length 2147483647
xattr-huge-value -X receive_xattr: invalid name length 8 or value length 2147483647
ROWS

claim 'the scripted peer serves ACLs and attributes honestly, long values on request' '
    setup
    pull control 0 -AX
    getfacl -n -p box/dst/a | grep -q "^user:7:rwx"
    [ "$(getfattr -h --only-values -n user.peer box/dst/a)" = yes ]
    rm -rf box/dst && mkdir box/dst
    pull xattr-control 0 -X
    [ "$(getfattr -h --only-values -n user.lo box/dst/a)" = "$(printf "L%.0s" $(seq 100))" ]
    [ "$(cat box/dst/a)" = "hello from the peer" ]
'

claim 'values for attributes that were not asked for, or too long, are refused' '
    setup
    pull xattr-bad-number 12 -X
    contains "$T/err" "could not find xattr #5 for a"
    no_temp_files
    pull xattr-huge-request-value 12 -X
    contains "$T/err" "recv_xattr_request: invalid value length 2147483647"
    no_temp_files
    control
'

# The file "a" comes with user.ok, trusted.t, security.s, an ACL in its raw
# attribute form, and our own stat record (with a value that would end a
# fake-super run if it were ever read as one).
claim 'attributes in namespaces a receiver may not set are left out' '
    setup
    pull xattr-namespaces 0 -X
    attrs=$(getfattr -h -d -m - box/dst/a)
    echo "$attrs" | grep -q "user.ok=\"1\""
    echo "$attrs" | grep -q "trusted.t=" && echo "$attrs" | grep -q "security.s="
    ! echo "$attrs" | grep -q "system\.\|tavro"
    # An unprivileged receiver keeps only the user attribute.
    need_cmd setpriv
    chmod 711 "$(dirname "$T")" "$T" "$T/box"
    rm -rf box/dst && mkdir box/dst && chown nobody:nogroup box/dst
    snapshot >"$T/before"
    expect_rc 0 setpriv --reuid=nobody --regid=nogroup --clear-groups "$TAVRO" -rX \
        -e "$MALPEER --attack=xattr-namespaces" localhost:src/ "$T/box/dst/"
    snapshot | diff "$T/before" -
    [ "$(getfattr -h -d -m - box/dst/a | grep -c =)" = 1 ]
    # Fake-super keeps the others under its prefix; our own record name
    # from a peer is still refused.
    rm -rf box/dst && mkdir box/dst && chown nobody:nogroup box/dst
    expect_rc 0 setpriv --reuid=nobody --regid=nogroup --clear-groups "$TAVRO" -rX --fake-super \
        -e "$MALPEER --attack=xattr-namespaces" localhost:src/ "$T/box/dst/"
    attrs=$(getfattr -h -d -m - box/dst/a)
    echo "$attrs" | grep -q "user.tavro.trusted.t=\"T\""
    echo "$attrs" | grep -q "user.tavro.security.s=\"S\""
    ! echo "$attrs" | grep -q "%stat"
'

claim 'ACLs and attributes are not set through a planted symlink' '
    setup
    pull symlink-file 23 -AX
    no_temp_files
    rm -rf box/dst && mkdir box/dst
    ln -s ../outside box/dst/link
    pull dest-symlink 23 -AX
    [ "$(readlink box/dst/link)" = ../outside ]
'

claim 'push: the peer cannot request what was not listed' '
    setup
    push request-range 2
    contains "$T/err" "Invalid file index"
    push request-dir 2
    contains "$T/err" "non-regular file"
'

claim 'push: a request for attribute values the file does not have is refused' '
    setup
    setfattr -n user.x -v "$(printf "%0100d" 1)" box/src/one
    push xattr-request 12 -X
    contains "$T/err" "could not find xattr #7 for one"
'

claim 'push: a signature announcing two billion blocks does not exhaust memory' '
    need_plain_build
    setup
    ( ulimit -v 1000000; push sumhead-huge 12 )
    ( ulimit -v 1000000; MALPEER_STALL=1 push sumhead-huge 30 --timeout=2 )
'

claim 'push: --remove-source-files removes only files sent and confirmed' '
    setup
    push success-unsent 0 --remove-source-files
    [ ! -e box/src/one ] && [ -e box/src/sub/two ] && [ -e box/src/three ] && [ -d box/src/sub ]
'

claim 'push: a success notice that comes before the file was sent removes nothing' '
    setup
    push success-early 0 --remove-source-files
    [ -e box/src/one ]
    [ ! -e box/src/three ] && [ ! -e box/src/sub/two ]
'

claim 'push: a success notice for an index outside the list is refused' '
    setup
    push success-range 2 --remove-source-files
    [ -e box/src/one ] && [ -e box/src/three ] && [ -e box/src/sub/two ]
'

# In a push with --files-from=:FILE the server supplies the names the client
# sends. A real server reads them from its side here: the same bytes a
# hostile one would send.
claim 'push: names the server supplies for --files-from stay inside the source argument' '
    setup
    ln -s ../outside box/src/lnk
    printf "%s\n" /etc/hostname ../outside/secret lnk/secret lnk/dir/deep lnk/. one sub/two >"$T/names"
    snapshot >"$T/before"
    expect_rc 23 tavro -a --files-from=:"$T/names" -e "bash $E2E_DIR/rsh-local.sh" --tavro-path="$TAVRO" \
        "$T/box/src/" localhost:"$T/box/dst/"
    snapshot >"$T/after"
    diff "$T/before" "$T/after"
    contains "$T/err" "refusing lnk/secret from the remote --files-from list"
    contains "$T/err" "refusing lnk/. from the remote --files-from list"
    [ "$(cat box/dst/one)" = one ] && [ "$(cat box/dst/sub/two)" = two ]
    [ -z "$(find box/dst \( -name secret -o -name hostname -o -name deep \) -print)" ]
    # The same names from a local list are the user'"'"'s own choice.
    echo lnk/secret >"$T/mine"
    tavro -a --files-from="$T/mine" box/src/ box/local/
    cmp box/local/lnk/secret box/outside/secret
'

finish
