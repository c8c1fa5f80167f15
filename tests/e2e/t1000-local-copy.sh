#!/bin/bash
# A local copy of a whole tree: every kind of entry arrives with its content,
# mode, time, link target and (as root) owner; odd names survive; a second
# run finds nothing to do.
. "$(dirname "$0")/lib.sh"

# mksrc DIR: a tree with one of everything a local copy must carry.
mksrc() {
    local s=$1
    mkdir -p "$s/d1/d2/d3" "$s/emptydir"
    printf 'hello\n' >"$s/a"
    : >"$s/empty"
    head -c 5242880 /dev/urandom >"$s/big"
    printf 'deep\n' >"$s/d1/d2/d3/f"
    printf 'x%.0s' $(seq 1 3000) >"$s/d1/mid"
    chmod 0600 "$s/a"
    chmod 0755 "$s/d1/mid"
    chmod 0444 "$s/d1/d2/d3/f"
    chmod 0750 "$s/d1/d2"
    ln -s a "$s/link-to-a"
    ln -s ../nowhere/at/all "$s/d1/dangling"
    ln -s d1/d2 "$s/dirlink"
    mkfifo "$s/fifo"
    printf 'space\n' >"$s/with space"
    printf 'newline\n' >"$s/new"$'\n'"line"
    printf 'bytes\n' >"$s/"$'\xff\xfe'"-latin"
    printf 'dash\n' >"$s/-leading-dash"
    touch -d '2001-02-03 04:05:06' "$s/a" "$s/empty" "$s/d1/mid" "$s/with space"
    touch -d '1999-12-31 23:59:59' "$s/big" "$s/d1/d2/d3/f"
    touch -d '2010-06-01 12:00:00' "$s/d1/d2/d3" "$s/d1/d2" "$s/d1" "$s/emptydir"
}

# The odd names do not survive a line-based listing; compare them directly.
odd_names_match() {
    local n
    for n in "with space" "new"$'\n'"line" $'\xff\xfe'"-latin" "-leading-dash"; do
        cmp -- "$1/$n" "$2/$n" || { echo "differs: $n"; return 1; }
        [ "$(stat -c %Y -- "$1/$n")" = "$(stat -c %Y -- "$2/$n")" ] || { echo "mtime differs: $n"; return 1; }
    done
}

for p in $PROTOCOLS; do
    claim "-a copies a tree of every entry kind (protocol $p)" '
        mksrc src
        tavro -a --protocol='"$p"' src/ dst/
        same_tree src dst
        odd_names_match src dst
        [ -p dst/fifo ]
        [ "$(readlink dst/d1/dangling)" = ../nowhere/at/all ]
        [ "$(stat -c %Y dst/d1/d2)" = "$(stat -c %Y src/d1/d2)" ]
    '

    claim "a second -a run changes and itemizes nothing (protocol $p)" '
        mksrc src
        tavro -a --protocol='"$p"' src/ dst/
        ls -li --time-style=full-iso dst dst/d1 >before
        tavro -a -i --protocol='"$p"' src/ dst/ >out
        [ ! -s out ] || { echo "unexpected output:"; cat out; false; }
        ls -li --time-style=full-iso dst dst/d1 >after
        diff before after
    '
done

claim 'device files and owners are copied as root' '
    need_root
    mksrc src
    mknod src/chr c 1 3
    mknod src/blk b 7 200
    chown 1234:5678 src/a src/chr
    chown -h 4321:8765 src/link-to-a
    chown 2222:3333 src/d1
    tavro -a src/ dst/
    same_tree src dst
    [ "$(stat -c %t:%T:%F dst/chr)" = "1:3:character special file" ]
    [ "$(stat -c %t:%T:%F dst/blk)" = "7:c8:block special file" ]
    [ "$(stat -c %u:%g dst/a)" = 1234:5678 ]
    [ "$(stat -c %u:%g dst/chr)" = 1234:5678 ]
    [ "$(stat -c %u:%g dst/link-to-a)" = 4321:8765 ]
    [ "$(stat -c %u:%g dst/d1)" = 2222:3333 ]
'

claim 'a single file copied onto a new name' '
    printf "one file\n" >f
    touch -d "2005-05-05 05:05:05" f
    tavro -t f g
    cmp f g
    [ "$(stat -c %Y g)" = "$(stat -c %Y f)" ]
'

claim 'without -p a new file gets the source mode masked by the umask' '
    printf "m\n" >f
    chmod 0777 f
    (umask 027 && tavro f g)
    [ "$(stat -c %a g)" = 750 ]
'

claim 'without -p an existing file keeps its own permissions' '
    printf "new\n" >f
    chmod 0644 f
    printf "older text\n" >g
    chmod 0600 g
    tavro -I f g
    cmp f g
    [ "$(stat -c %a g)" = 600 ]
'

finish
