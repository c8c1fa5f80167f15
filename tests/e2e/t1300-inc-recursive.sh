#!/bin/bash
# Incremental recursion: directory lists sent while the transfer runs. The
# result must equal that of a run that lists the whole tree first, directory
# modes and times included, however late a directory's list arrives.
. "$(dirname "$0")/lib.sh"

# dir_times DIR: path and mtime of every directory below DIR (tree_listing
# leaves directory times out).
dir_times() { (cd "$1" && find . -mindepth 1 -type d -printf '%P %m %T@\n' | sed 's/\.[0-9]*$//' | LC_ALL=C sort); }
same_dir_times() { diff <(dir_times "$1") <(dir_times "$2") || { echo "directory modes/times differ"; return 1; }; }

# same_big_tree A B: for trees too large for same_tree: names, types, modes,
# sizes, link targets and times (directories included, symlinks excluded)
# from one find each, contents by diff -r.
big_listing() {
    (cd "$1" && find . -mindepth 1 \( -type d -printf '%P|d|%m|-||%T@\n' \) \
        -o \( -type l -printf '%P|l|%m|%s|%l|-\n' \) -o -printf '%P|%y|%m|%s||%T@\n' | sed 's/\.[0-9]*$//' | LC_ALL=C sort)
}
same_big_tree() {
    diff <(big_listing "$1") <(big_listing "$2") >"$T/listing.diff" || { head -20 "$T/listing.diff"; return 1; }
    diff -r "$1" "$2"
}

# mkwide DIR NDIRS FILES_PER_DIR: NDIRS directories in a tree of fan-out 10,
# each holding FILES_PER_DIR small files, all directories with old times.
mkwide() {
    local top=$1 ndirs=$2 per=$3 i j d
    mkdir -p "$top"
    for ((i = 0; i < ndirs; i++)); do
        d=$top
        [ $i -ge 10 ] && d=$top/d$((i / 10 % 10))
        [ $i -ge 100 ] && d=$top/d$((i / 100 % 10))/d$((i / 10 % 10))
        d=$d/d$i
        mkdir -p "$d"
        for ((j = 0; j < per; j++)); do echo "$i.$j" >"$d/f$j"; done
    done
    find "$top" -type d -exec touch -d '2005-05-05 05:05:05' {} +
}

# as_user CMD...: run CMD as an ordinary user (nobody when we are root, so
# that read-only directories really refuse writes), in a scratch directory
# that user owns.
as_user() {
    if [ "$(id -u)" -eq 0 ]; then
        need_cmd setpriv
        chmod 711 "$(dirname "$T")"
        chown -R 65534:65534 "$T"
        setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
    else
        "$@"
    fi
}

# list_kind OUT: which kind of file list the client reported.
list_kind() { grep -q 'incremental file list' "$1" && echo inc || echo whole; }

claim 'the lists of a/b/c come in tree order after the first list, then no more' '
    mkdir -p src/a/b/c
    echo x >src/a/b/c/x
    tavro -r -vvvv src/ dst/ >out 2>&1
    grep -o "receiving flist for dir [0-9]*" out >order
    printf "receiving flist for dir %s\n" 1 2 3 >want
    diff want order
    [ "$(cat dst/a/b/c/x)" = x ]
'

claim 'with and without incremental recursion a copy and its itemized output are identical' '
    mkdir -p src/d1/d2/d3 src/empty src/z/y
    echo a >src/a; echo b >src/d1/b; echo c >src/d1/d2/d3/c; echo y >src/z/y/f
    ln -s d1 src/dl; ln -s ../nowhere src/d1/dangling
    chmod 0750 src/d1/d2; chmod 0555 src/z/y
    find src -exec touch -h -d "2011-01-01 01:01:01" {} +
    tavro -ai src/ inc/ >inc.out
    tavro -ai --no-inc-recursive src/ whole/ >whole.out
    diff inc.out whole.out
    same_tree inc whole
    same_dir_times inc whole
    same_dir_times src inc
    echo changed >src/d1/d2/d3/c; touch -d "2012-02-02" src/d1/d2/d3/c
    tavro -ai src/ inc/ >inc2.out
    tavro -ai --no-inc-recursive src/ whole/ >whole2.out
    diff inc2.out whole2.out
    same_tree src inc
'

for extra in "" --no-inc-recursive; do
    claim "the local-copy suites pass with ${extra:-incremental recursion (the default)}" '
        PROTOCOLS=30 EXTRA_OPTS="'"$extra"'" bash "$E2E_DIR/t1000-local-copy.sh" >t1000.log 2>&1 || { cat t1000.log; false; }
        PROTOCOLS=30 EXTRA_OPTS="'"$extra"'" bash "$E2E_DIR/t1010-local-update.sh" >t1010.log 2>&1 || { cat t1010.log; false; }
    '
done

claim 'a read-only directory whose list arrives late gets its contents, then its mode and time' '
    mkwide src 120 12
    mkdir -p src/d9/d99/ro/sub
    echo 1 >src/d9/d99/ro/one; echo 2 >src/d9/d99/ro/sub/two
    touch -d "2003-03-03 03:03:03" src/d9/d99/ro/sub src/d9/d99/ro
    chmod 0555 src/d9/d99/ro/sub src/d9/d99/ro
    as_user "$TAVRO" -rlptD src/ dst/
    [ "$(cat dst/d9/d99/ro/one)" = 1 ] && [ "$(cat dst/d9/d99/ro/sub/two)" = 2 ]
    [ "$(stat -c %a dst/d9/d99/ro)" = 555 ] && [ "$(stat -c %a dst/d9/d99/ro/sub)" = 555 ]
    same_big_tree src dst
'

claim 'a directory whose files arrive after it was made gets its own time back' '
    mkwide src 40 30
    tavro -a src/ dst/
    same_dir_times src dst
    # A second run into the existing tree that adds files in deep directories.
    for d in src/d3/d35 src/d1; do echo new >"$d/added"; done
    touch -d "2006-06-06 06:06:06" src/d3/d35 src/d1
    tavro -a src/ dst/
    same_big_tree src dst
'

claim '20000 files in 2000 directories copy completely, with every directory time' '
    mkwide src 2000 10
    tavro -a src/ dst/
    same_big_tree src dst
    [ "$(find dst -type f | wc -l)" -eq 20000 ]
'

claim 'two arguments naming the same directory path give one directory with both contents' '
    mkdir -p one/x/sub two/x/other
    echo 1 >one/x/f1; echo s >one/x/sub/s; echo 2 >two/x/f2; echo o >two/x/other/o
    tavro -r one/x two/x dst/
    [ "$(cat dst/x/f1)" = 1 ] && [ "$(cat dst/x/f2)" = 2 ]
    [ "$(cat dst/x/sub/s)" = s ] && [ "$(cat dst/x/other/o)" = o ]
'

claim 'a directory given without a trailing slash, and a lone file, copy as themselves' '
    mkdir -p src/only/deeper
    echo d >src/only/deeper/f
    echo f >src/lone
    tavro -r src/only dst/
    [ "$(cat dst/only/deeper/f)" = d ]
    tavro -r src/lone dst/renamed
    [ "$(cat dst/renamed)" = f ]
    tavro -r src/only/ dst2
    [ "$(cat dst2/deeper/f)" = d ]
'

claim '--relative keeps the leading directories of deep arguments' '
    mkdir -p src/a/b/c/d src/a/e
    echo 1 >src/a/b/c/d/f; echo 2 >src/a/e/g
    (cd src && tavro -rR a/b/c a/e ../dst/)
    [ "$(cat dst/a/b/c/d/f)" = 1 ] && [ "$(cat dst/a/e/g)" = 2 ]
'

claim '--delete removes extraneous files in directories whose lists come late' '
    mkwide src 150 3
    cp -a src dst
    echo x >dst/d1/d14/extra; mkdir -p dst/d1/d15/xdir/deep; echo y >dst/d1/d15/xdir/deep/z
    echo t >dst/xtop
    tavro -r --delete src/ dst/
    [ ! -e dst/d1/d14/extra ] && [ ! -e dst/d1/d15/xdir ] && [ ! -e dst/xtop ]
    diff -r src dst
'

claim 'an unreadable source directory keeps its destination contents and those of later lists' '
    need_root
    need_cmd setpriv
    chmod 711 "$(dirname "$T")" "$T"
    mkdir -p src/bad src/ok
    echo a >src/a; echo s >src/bad/secret; echo o >src/ok/o
    cp -a src dst
    echo y >dst/ok/xy
    chown -R 65534:65534 src dst
    chmod 000 src/bad
    expect_rc 23 setpriv --reuid=65534 --regid=65534 --clear-groups "$TAVRO" -r --delete src/ dst/
    [ -f dst/bad/secret ] || { echo "deleted the unreadable directory'"'"'s contents"; false; }
    [ -f dst/ok/xy ] || { echo "deleted in a later directory despite the error"; false; }
    contains "$T/err" "opendir"
'

claim '--delete-delay without its temporary file stops deleting (no --delete-after fallback)' '
    mkdir src
    echo a >src/a
    cp -a src dst
    # Enough long names to overflow the in-memory buffer.
    pad=nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn
    for i in $(seq 1 250); do echo $i >dst/x$pad$i; done
    expect_rc 0 tavro -r --delete-delay --temp-dir="$T/no-such-dir" src/ dst/
    contains "$T/out" "NOTE: Unable to create delete-delay temp file."
    lacks "$T/out" "switching to --delete-after"
'

for opt in --delete-before --delete-after --delay-updates --prune-empty-dirs --qsort --no-inc-recursive -d; do
    claim "$opt switches incremental recursion off and the copy is still complete" '
        mkdir -p src/a/b
        echo 1 >src/a/b/f; echo 2 >src/top
        r=-r; [ "'"$opt"'" = -d ] && r=
        tavro -v -lpt $r '"$opt"' src/ dst/ >out
        [ "$(list_kind out)" = whole ] || { cat out; false; }
        if [ -n "$r" ]; then same_tree src dst; else [ "$(cat dst/top)" = 2 ]; fi
    '
done

RSH="bash $E2E_DIR/rsh-local.sh"
claim 'incremental recursion runs over a remote shell in both directions' '
    mkwide src 30 5
    tavro -av -e "$RSH" --tavro-path="$TAVRO" src/ localhost:"$T/pushed/" >push.out
    [ "$(list_kind push.out)" = inc ]
    same_big_tree src pushed
    tavro -av -e "$RSH" --tavro-path="$TAVRO" localhost:"$T/src/" pulled/ >pull.out
    [ "$(list_kind pull.out)" = inc ]
    same_big_tree src pulled
'

claim 'a pulling client that refuses incremental recursion is not sent it' '
    mkdir -p src/a; echo 1 >src/a/f
    tavro -av --delete-after -e "$RSH" --tavro-path="$TAVRO" localhost:"$T/src/" dst/ >out
    [ "$(list_kind out)" = whole ]
    same_tree src dst
'

claim 'a server that turns incremental recursion on against the client is refused' '
    mkdir -p src/a; echo 1 >src/a/f
    # A shell that claims the client allows it.
    printf "%s\n" "#!/bin/bash" "shift" "args=()" "for a in \"\$@\"; do case \$a in -*e.) a=\${a}i;; esac; args+=(\"\$a\"); done" "exec \"\${args[@]}\"" >fake-rsh
    expect_rc 1 tavro -r --no-inc-recursive -e "bash $T/fake-rsh" --tavro-path="$TAVRO" src/ localhost:"$T/dst/"
    contains "$T/err" "Incompatible options specified for inc-recursive connection."
'

finish
