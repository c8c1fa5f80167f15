#!/bin/bash
# Deletion of extraneous destination files: every timing, protect and
# exclude rules, --delete-excluded, --max-delete, the I/O-error safety stop,
# read-only directories, mount points, --force, the delete-delay fallback and
# dry runs.
. "$(dirname "$0")/lib.sh"

# A source tree, a destination holding the same files plus extraneous items
# of every type (below "x*" names) and items that rules keep, and "expect",
# the destination as it must look afterwards.
make_fixture() {
    mkdir -p src/d1/d2
    echo a >src/a
    echo b >src/d1/b
    echo c >src/d1/d2/c
    ln -s a src/alink
    cp -a src dst
    echo x >dst/xfile
    mkdir -p dst/xdir/n1/n2
    echo z >dst/xdir/n1/n2/z
    ln -s ../../a dst/xdir/n1/xl
    echo w >dst/d1/d2/xw
    ln -s a dst/xlink
    ln -s /nonexistent dst/d1/xdangling
    mkfifo dst/d1/xfifo
    # kept by "P keep*": a file, and a directory that holds one
    echo k >dst/keep.me
    mkdir dst/xhold
    echo k >dst/xhold/keep.too
    echo j >dst/xhold/xjunk
    # kept by "- *.o" unless --delete-excluded
    echo o >dst/d1/junk.o
    cp -a src expect
    cp -a dst/keep.me expect/
    mkdir expect/xhold
    cp -a dst/xhold/keep.too expect/xhold/
    touch -r dst/xhold expect/xhold
}

DELETED_LINES='xfile
xdir/n1/n2/z
xdir/n1/n2/
xdir/n1/xl
xdir/n1/
xdir/
xlink
xhold/xjunk
d1/xfifo
d1/xdangling
d1/d2/xw'

check_deleted_lines() {
    printf '%s\n' "$DELETED_LINES" | while read -r name; do
        contains "$T/out" "*deleting   $name"
    done
}

for when in delete delete-before delete-during delete-delay delete-after; do
    for proto in $PROTOCOLS; do
        claim "--$when (protocol $proto) deletes exactly the extraneous items and itemizes them" '
            make_fixture
            cp -a dst/d1/junk.o expect/d1/
            expect_rc 0 tavro -a -i --'"$when"' --protocol='"$proto"' --filter="P keep*" --exclude="*.o" src/ dst/
            same_tree expect dst
            check_deleted_lines
            lacks "$T/out" "deleting   keep"
            lacks "$T/out" "junk.o"
            contains "$T/out" "cannot delete non-empty directory: "
        '
    done
done

# A protect rule reaches the sender only from protocol 29 on; before that
# --delete-excluded deletes everything the source lacks.
for proto in $PROTOCOLS; do
    claim "--delete-excluded (protocol $proto) deletes excluded names but not protected ones" '
        make_fixture
        if [ '"$proto"' -ge 29 ]; then
            expect_rc 0 tavro -a -i --delete --delete-excluded --protocol='"$proto"' --filter="P keep*" --exclude="*.o" src/ dst/
        else
            rm -rf expect/keep.me expect/xhold
            expect_rc 0 tavro -a -i --delete --delete-excluded --protocol='"$proto"' --exclude="*.o" src/ dst/
        fi
        same_tree expect dst
        contains "$T/out" "*deleting   d1/junk.o"
    '
done

for proto in $PROTOCOLS; do
    claim "-v --delete (protocol $proto) names each deletion" '
        make_fixture
        cp -a dst/d1/junk.o expect/d1/
        expect_rc 0 tavro -a -v --delete --protocol='"$proto"' --filter="P keep*" --exclude="*.o" src/ dst/
        same_tree expect dst
        contains "$T/out" "deleting xdir/n1/n2/z"
        contains "$T/out" "deleting xdir/"
        contains "$T/out" "deleting d1/xfifo"
    '
done

for proto in $PROTOCOLS; do
    claim "--max-delete=2 (protocol $proto) deletes two of five files, reports three skipped, exit 25" '
        mkdir src
        echo a >src/a
        cp -a src dst
        for i in 1 2 3 4 5; do echo $i >dst/x$i; done
        expect_rc 25 tavro -a --delete --max-delete=2 --protocol='"$proto"' src/ dst/
        [ "$(ls dst | grep -c "^x")" -eq 3 ]
        [ -f dst/a ]
        contains "$T/out" "Deletions stopped due to --max-delete limit (3 skipped)"
        contains "$T/err" "the --max-delete limit stopped deletions (code 25)"
    '
done

# The directory whose contents could not be deleted is not tried itself.
claim '--max-delete=0 deletes nothing and reports every attempted deletion as skipped' '
    mkdir src
    cp -a src dst
    echo 1 >dst/x1
    mkdir dst/xd
    echo 2 >dst/xd/x2
    expect_rc 25 tavro -a --delete --max-delete=0 src/ dst/
    [ -f dst/x1 ] && [ -f dst/xd/x2 ]
    contains "$T/out" "Deletions stopped due to --max-delete limit (2 skipped)"
    # named as in the transfer, not by its absolute path
    grep -qx "cannot delete non-empty directory: xd" "$T/out" || { cat "$T/out"; false; }
'

# Run as an unprivileged user so that an unreadable directory is real.
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
prepare_nobody() {
    need_root
    need_cmd setpriv
    chmod 711 "$(dirname "$T")" "$T"
}

for proto in $PROTOCOLS; do
    claim "an unreadable source directory stops all deletion (protocol $proto), exit 23" '
        prepare_nobody
        mkdir -p src/bad src/ok
        echo a >src/a
        echo s >src/bad/secret
        echo o >src/ok/o
        cp -a src dst
        echo x >dst/xtop
        echo y >dst/ok/xy
        mkdir dst/xdir
        echo z >dst/xdir/z
        chown -R 65534:65534 src dst
        chmod 000 src/bad
        # Every deletion waits for the whole list only without incremental
        # recursion (t1300 covers the incremental case).
        expect_rc 23 as_nobody "$TAVRO" -r --no-inc-recursive --delete --protocol='"$proto"' src/ dst/
        for f in dst/xtop dst/ok/xy dst/xdir/z dst/bad/secret; do
            [ -f "$f" ] || { echo "deleted despite the I/O error: $f"; cat "$T/out" "$T/err"; false; }
        done
        cat "$T/out" "$T/err" >"$T/all"
        [ "$(grep -c "IO error encountered -- skipping file deletion" "$T/all")" -eq 1 ]
        contains "$T/err" "opendir"
    '
done

claim 'with --ignore-errors an unreadable source directory does not stop deletion' '
    prepare_nobody
    mkdir -p src/bad
    echo a >src/a
    cp -a src dst
    echo x >dst/xtop
    chown -R 65534:65534 src dst
    chmod 000 src/bad
    expect_rc 23 as_nobody "$TAVRO" -r --delete --ignore-errors src/ dst/
    [ ! -e dst/xtop ] && [ -f dst/a ]
    lacks "$T/out" "IO error encountered"
'

claim 'read-only extraneous directories owned by the user are made writable and removed' '
    prepare_nobody
    mkdir src
    echo a >src/a
    cp -a src dst
    mkdir -p dst/xro/inner/deeper
    echo 1 >dst/xro/f
    echo 2 >dst/xro/inner/deeper/g
    ln -s f dst/xro/l
    chown -R 65534:65534 src dst
    chmod 500 dst/xro/inner/deeper
    chmod 555 dst/xro/inner dst/xro
    expect_rc 0 as_nobody "$TAVRO" -r --delete-during src/ dst/
    [ ! -e dst/xro ] && [ -f dst/a ]
'

claim 'read-only extraneous directories are removed under --delete-delay and --delete-after too' '
    prepare_nobody
    mkdir src
    cp -a src dst
    for when in delete-delay delete-after delete-before; do
        mkdir -p dst/xro/inner
        echo 2 >dst/xro/inner/g
        chown -R 65534:65534 src dst
        chmod 555 dst/xro/inner dst/xro
        expect_rc 0 as_nobody "$TAVRO" -r --$when src/ dst/
        [ ! -e dst/xro ] || { echo "--$when left dst/xro"; false; }
    done
'

claim 'an extraneous symlink to a directory outside is removed, never followed, even with -L' '
    mkdir src outside
    echo a >src/a
    echo p >outside/precious
    mkdir dst
    ln -s ../outside dst/xout
    expect_rc 0 tavro -rL -v --delete src/ dst/
    [ ! -e dst/xout ] && [ ! -L dst/xout ]
    [ -f outside/precious ]
    contains "$T/out" "deleting xout"
'

claim 'a mount point inside a deleted tree stays and pins its parent' '
    need_root
    mkdir src
    cp -a src dst
    mkdir -p dst/xdir/mnt
    echo f >dst/xdir/f
    mount -t tmpfs -o size=64k none dst/xdir/mnt 2>/dev/null || skip "cannot mount a tmpfs here"
    trap "umount \"$T/dst/xdir/mnt\" 2>/dev/null" EXIT
    echo m >dst/xdir/mnt/m
    expect_rc 0 tavro -r -vv --delete src/ dst/
    [ -f dst/xdir/mnt/m ]
    [ ! -e dst/xdir/f ]
    [ -d dst/xdir ]
    contains "$T/out" "mount point, "
    contains "$T/out" "pins parent directory"
'

claim 'a non-empty directory replaced by a file needs --delete or --force' '
    mkdir src
    echo file >src/thing
    mkdir -p dst/thing/sub
    echo old >dst/thing/sub/old
    expect_rc 23 tavro -r src/ dst/
    [ -f dst/thing/sub/old ]
    cat "$T/out" "$T/err" >"$T/all"
    contains "$T/all" "could not make way for new regular file: "
    expect_rc 0 tavro -r --force src/ dst/
    [ -f dst/thing ] && [ "$(cat dst/thing)" = file ]
'

claim '--delete-delay falls back to --delete-after when its temporary file cannot be made' '
    mkdir src
    echo a >src/a
    cp -a src dst
    pad=nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn
    for i in $(seq 1 250); do echo $i >dst/x$pad$i; done
    expect_rc 0 tavro -r --no-inc-recursive --delete-delay --temp-dir="$T/no-such-dir" src/ dst/
    contains "$T/out" "NOTE: Unable to create delete-delay temp file -- switching to --delete-after."
    [ "$(ls dst)" = a ]
'

claim '--delete-delay with many names spills into its temporary file and deletes them all' '
    mkdir src
    echo a >src/a
    cp -a src dst
    pad=mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm
    for i in $(seq 1 250); do echo $i >dst/x$pad$i; done
    expect_rc 0 tavro -r --delete-delay src/ dst/
    lacks "$T/out" "NOTE"
    [ "$(ls -A dst)" = a ]
'

for proto in $PROTOCOLS; do
    claim "--dry-run --delete (protocol $proto) deletes nothing and shows what it would delete" '
        make_fixture
        chmod 555 dst/xdir/n1
        cp -a dst before
        expect_rc 0 tavro -a -i -n --delete --protocol='"$proto"' --filter="P keep*" --exclude="*.o" src/ dst/
        same_tree before dst
        [ "$(stat -c %a dst/xdir/n1)" = 555 ]
        check_deleted_lines
    '
done

finish
