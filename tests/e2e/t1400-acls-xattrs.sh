#!/bin/bash
# ACLs (-A) and extended attributes (-X): round trips checked with getfacl
# and getfattr, independently of tavro, in local copies at every protocol
# and through a remote shell (which needs protocol 30); changes and removals
# at the source reach the destination; long values travel only when the
# destination lacks them; an unprivileged receiver and a file system
# without ACLs or attributes end as documented, file data intact.
. "$(dirname "$0")/lib.sh"

RSH="bash $E2E_DIR/rsh-local.sh"

need_tools() {
    need_cmd getfacl
    need_cmd getfattr
    need_root
}

# meta_tree DIR: named users and groups with a mask, an owning group that
# differs from the mask, a directory with a default ACL, an empty value,
# values just below and above the 32-byte abbreviation, a large one, many
# attributes on one file, a symlink and a nested directory.
meta_tree() {
    mkdir -p "$1/dir/sub"
    echo one >"$1/named"
    echo two >"$1/group-differs"
    echo three >"$1/attrs"
    echo four >"$1/dir/sub/inherit"
    ln -s named "$1/link"
    chmod 0640 "$1/named" "$1/group-differs"
    setfacl -m u:7:rwx,g:8:r,u:9:- "$1/named"
    setfacl -m g::rwx,u:7:r,m::r "$1/group-differs"
    setfacl -d -m u:7:rwx,g:8:rx,o::- "$1/dir"
    setfacl -m u:7:r-x "$1/dir"
    setfattr -n user.empty "$1/attrs"
    setfattr -n user.v32 -v "$(printf '%032d' 7)" "$1/attrs"
    setfattr -n user.v33 -v "$(printf '%033d' 7)" "$1/attrs"
    setfattr -n user.big -v "$(head -c 2000 /dev/zero | tr '\0' B)" "$1/attrs"
    for i in $(seq 1 40); do setfattr -n "user.many$i" -v "$i" "$1/dir/sub/inherit"; done
    setfattr -n user.dir -v d "$1/dir"
    setfattr -n trusted.root -v only "$1/named"
    touch -d '2021-05-06 07:08:09' "$1/named" "$1/attrs"
}

# acls_of DIR / xattrs_of DIR: every ACL entry and every attribute below DIR,
# as the system tools print them (names relative to DIR, numeric ids).
acls_of() { (cd "$1" && getfacl -R -n -p . 2>/dev/null); }
xattrs_of() { (cd "$1" && getfattr -R -h -d -m - -e hex . 2>/dev/null); }

same_meta() {
    same_tree "$1" "$2"
    diff <(acls_of "$1") <(acls_of "$2") || { echo "ACLs differ"; return 1; }
    diff <(xattrs_of "$1") <(xattrs_of "$2") || { echo "attributes differ"; return 1; }
}

# change_src DIR: new names, a removed ACL entry and default ACL, a removed
# attribute, a changed long value.
change_src() {
    setfacl -x u:9 "$1/named"
    setfacl -m u:10:rw "$1/named"
    setfacl -k "$1/dir"
    setfattr -x user.v32 "$1/attrs"
    setfattr -x user.many7 "$1/dir/sub/inherit"
    setfattr -n user.v33 -v "$(printf '%033d' 8)" "$1/attrs"
}

for p in $PROTOCOLS; do
    claim "a local copy keeps ACLs and attributes, and follows their changes (protocol $p)" '
        need_tools
        meta_tree src
        tavro -aAX --protocol='"$p"' src/ dst/
        same_meta src dst
        change_src src
        tavro -aAXi --protocol='"$p"' src/ dst/ >out
        same_meta src dst
        # Before protocol 29 changes of attributes alone are not itemized.
        if [ '"$p"' -ge 29 ]; then
            contains out ".f.......a. named"
            contains out ".f........x attrs"
            contains out ".d.......a. dir/"
            contains out ".f........x dir/sub/inherit"
        fi
        # Nothing left to do.
        tavro -aAXi --protocol='"$p"' src/ dst/ >again
        ! grep -v "^\.d  " again
    '
done

claim 'a push through a remote shell keeps ACLs and attributes' '
    need_tools
    meta_tree src
    tavro -aAX -e "$RSH" --tavro-path="$TAVRO" src/ localhost:"$T/dst/"
    same_meta src dst
    change_src src
    tavro -aAX -e "$RSH" --tavro-path="$TAVRO" src/ localhost:"$T/dst/"
    same_meta src dst
'

claim 'a pull through a remote shell keeps ACLs and attributes' '
    need_tools
    meta_tree src
    tavro -aAX -e "$RSH" --tavro-path="$TAVRO" localhost:"$T/src/" dst/
    same_meta src dst
    change_src src
    tavro -aAX -e "$RSH" --tavro-path="$TAVRO" localhost:"$T/src/" dst/
    same_meta src dst
'

claim 'a pull without incremental recursion maps ACL ids by name' '
    need_tools
    mkdir src && echo x >src/f && setfacl -m u:nobody:r,g:nogroup:w src/f
    tavro -aA --no-inc-recursive -e "$RSH" --tavro-path="$TAVRO" localhost:"$T/src/" dst/
    diff <(acls_of src) <(acls_of dst)
    getfacl -p dst/f | grep -qx "user:nobody:r--"
'

for opt in -A -X; do
    claim "a remote transfer refuses $opt below protocol 30" '
        mkdir src && echo x >src/f
        expect_rc 2 tavro -a '"$opt"' --protocol=29 -e "$RSH" --tavro-path="$TAVRO" src/ localhost:"$T/dst/"
        case '"$opt"' in
        -A) contains "$T/err" "--acls requires protocol 30 or higher (negotiated 29)." ;;
        -X) contains "$T/err" "--xattrs requires protocol 30 or higher (negotiated 29)." ;;
        esac
        [ ! -e dst/f ]
    '
done

# Bytes the client sends in a push (its --stats line).
sent_bytes() { sed -n "s/^Total bytes sent: //p" "$1" | tr -d ,; }

claim 'a long value crosses the wire only when the destination lacks it' '
    need_tools
    mkdir src dst
    echo data >src/f
    # As long as one ext4 block holds (the file system of /tmp here).
    setfattr -n user.long -v "$(head -c 3000 /dev/urandom | base64 -w0 | head -c 3000)" src/f
    tavro -aX --stats -e "$RSH" --tavro-path="$TAVRO" src/ localhost:"$T/dst/" >first
    [ "$(sent_bytes first)" -gt 3000 ]
    diff <(xattrs_of src) <(xattrs_of dst)
    # The file changes; its attribute does not: only the digest travels.
    echo more >>src/f
    tavro -aX --stats -e "$RSH" --tavro-path="$TAVRO" src/ localhost:"$T/dst/" >second
    [ "$(sent_bytes second)" -lt 1000 ]
    diff <(xattrs_of src) <(xattrs_of dst)
'

claim 'files sharing one attribute set each get its long value' '
    need_tools
    mkdir src dst
    v=$(printf "%0100d" 5)
    for f in a b c; do echo $f >src/$f; setfattr -n user.long -v "$v" src/$f; setfattr -n user.s -v 1 src/$f; done
    # The first destination file has the long value already (and lacks the
    # short one, so its attributes are asked for); the others lack both.
    echo a >dst/a && setfattr -n user.long -v "$v" dst/a && touch -r src/a dst/a
    tavro -aX -e "$RSH" --tavro-path="$TAVRO" src/ localhost:"$T/dst/"
    diff <(xattrs_of src) <(xattrs_of dst)
'

claim 'a dry run shows the ACL and attribute changes and makes none' '
    need_tools
    meta_tree src
    tavro -aAX src/ dst/
    change_src src
    acls_of dst >acls.before
    xattrs_of dst >xattrs.before
    tavro -aAXni src/ dst/ >out
    contains out ".f.......a. named"
    contains out ".f........x attrs"
    diff acls.before <(acls_of dst)
    diff xattrs.before <(xattrs_of dst)
'

# as_nobody DIR: a remote-shell "tavro" that runs as an unprivileged user.
as_nobody() {
    need_cmd setpriv
    printf "#!/bin/sh\nexec setpriv --reuid=nobody --regid=nogroup --clear-groups %s \"\$@\"\n" "$TAVRO" >"$T/nobody.sh"
    chmod 755 "$T/nobody.sh"
    # The scratch directories are private: let the user through to its own.
    chmod 711 "$(dirname "$T")" "$T"
    mkdir -p "$1" && chown nobody:nogroup "$1"
}

claim 'an unprivileged receiver keeps user attributes and leaves out the others quietly' '
    need_tools
    as_nobody dst
    mkdir src && echo x >src/f
    setfattr -n user.mine -v 1 src/f
    setfattr -n trusted.root -v 2 src/f
    setfattr -n security.label -v 3 src/f
    tavro -rX -e "$RSH" --tavro-path="$T/nobody.sh" src/ localhost:"$T/dst/"
    [ "$(getfattr -h --only-values -n user.mine dst/f)" = 1 ]
    [ -z "$(getfattr -h -d -m "^(trusted|security)\." dst/f 2>/dev/null)" ]
'

claim 'a destination without ACL or attribute support reports each file and keeps its data' '
    need_tools
    meta_tree src
    mkdir dst
    mount -t ramfs none dst 2>/dev/null || skip "cannot mount a ramfs here"
    trap "umount -l $T/dst" EXIT
    expect_rc 23 tavro -aAX src/ dst/
    contains "$T/err" "tavro_xal_set: lsetxattr(\""
    contains "$T/err" "set_acl: sys_acl_set_file("
    same_tree src dst
'

claim 'a source without ACL support sends the modes as ACLs, without a message' '
    need_tools
    mkdir src
    mount -t ramfs none src 2>/dev/null || skip "cannot mount a ramfs here"
    trap "umount -l $T/src" EXIT
    echo x >src/f && chmod 0751 src/f
    expect_rc 0 tavro -aA src/ dst/
    [ ! -s "$T/err" ] || { cat "$T/err"; false; }
    [ "$(stat -c %a dst/f)" = 751 ]
    diff <(acls_of src) <(acls_of dst)
'

finish
