#!/bin/bash
# A failure on the receiving side reaches the user as itself, in every
# direction: its own message first, one final line with its own exit code,
# and nothing about the connections and processes that went down with it.
# In a local copy and a push the receiving side is the server (or its
# receiver child); in a pull it is the client.
. "$(dirname "$0")/lib.sh"

RSH="bash $E2E_DIR/rsh-local.sh"

# src: a file too big for the small file system, and a small one.
make_src() {
    mkdir -p src
    head -c 1500000 /dev/urandom >src/big
    echo a >src/a
    echo plain >file
}

# small: a 1 MiB tmpfs under $T, unmounted when the claim ends.
mount_small() {
    need_root
    mkdir small
    mount -t tmpfs -o size=1m tmpfs "$T/small" 2>/dev/null || skip "cannot mount a tmpfs"
    trap 'umount "$T/small"' EXIT
}

# run_dir DIRECTION [OPTION...] -- DEST: a copy of src/ to DEST in DIRECTION.
run_dir() {
    local dir=$1 opts=() p=$2
    shift 2
    while [ "$1" != -- ]; do opts+=("$1"); shift; done
    local dest=$2
    case $dir in
    local) tavro -a --protocol="$p" "${opts[@]}" "$T/src/" "$dest" ;;
    push) tavro -a --protocol="$p" -e "$RSH" --tavro-path="$TAVRO" "${opts[@]}" "$T/src/" "localhost:$dest" ;;
    pull) tavro -a --protocol="$p" -e "$RSH" --tavro-path="$TAVRO" "${opts[@]}" "localhost:$T/src/" "$dest" ;;
    ssh-push) tavro -a --protocol="$p" -e "$SSH_RSH" --tavro-path="$TAVRO" "${opts[@]}" "$T/src/" "127.0.0.1:$dest" ;;
    esac
}

# reports_only CODE FIRST-LINE: the run exited with CODE, stderr's first line
# starts with FIRST-LINE, and the only other line is one final line with that code.
reports_only() {
    local code=$1 first=$2
    case "$(head -n 1 "$T/err")" in
    "$first"*) ;;
    *) echo "first line does not start with: $first"; cat "$T/err"; return 1 ;;
    esac
    [ "$(grep -c '^tavro error: ' "$T/err")" = 1 ] || { echo "not one final line"; cat "$T/err"; return 1; }
    contains "$T/err" "(code $code) at "
    [ "$(wc -l <"$T/err")" = 2 ] || { echo "follow-on lines"; cat "$T/err"; return 1; }
}

. "$E2E_DIR/sshd.sh"
sshd_for_claims

# kind | exit code | first line (@T@ is the claim's directory) | options -- destination
while IFS='|' read -r kind code first args; do
    [ -n "$kind" ] || continue
    dirs="local push pull"
    [ "$kind" = "full disk" ] && dirs="$dirs ssh-push"
    for dir in $dirs; do
        # The data path at every protocol; the set-up failures where the
        # error tags differ (protocol 30, and the older ones without them).
        protos=$PROTOCOLS
        [ "$kind" = "full disk" ] || protos="30 27"
        [ "$dir" = ssh-push ] && protos=30
        for p in $protos; do
            claim "$kind: the $dir run exits $code with only its own report (protocol $p)" '
                [ "$dir" != ssh-push ] || need_sshd
                make_src
                [ "$kind" != "full disk" ] || mount_small
                expect_rc "$code" run_dir "$dir" "$p" ${args//@T@/$T}
                reports_only "$code" "${first//@T@/$T}"
                [ ! -s "$T/out" ]
            '
        done
    done
done <<'ROWS'
full disk|11|tavro: write failed on "@T@/small/d/big": No space left on device (28)| -- @T@/small/d/
mkdir of the destination fails|11|tavro: mkdir "@T@/missing/deeper" failed: No such file or directory (2)| -- @T@/missing/deeper/
destination is a file|3|ERROR: destination must be a directory when copying more than 1 file| -- @T@/file
destination cannot be stat-ed|3|tavro: ERROR: cannot stat destination "@T@/file/sub/": Not a directory (20)| -- @T@/file/sub/
an option that is not built|4|tavro: character-set conversion (--iconv) is not built yet [|--iconv=utf8 -- @T@/dst/
ROWS

finish
