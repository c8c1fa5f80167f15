#!/bin/bash
# --fake-super: an unprivileged receiver keeps what it cannot set (owners,
# set-id bits, devices, special files, ACLs, privileged attributes) in
# "user.tavro." attributes of files it can make; sending that tree again with
# --fake-super on the sender restores the original exactly, pushed or
# pulled. Checked with getfacl, getfattr and stat, independently of tavro.
. "$(dirname "$0")/lib.sh"

RSH="bash $E2E_DIR/rsh-local.sh"

setup() {
    need_root
    need_cmd getfacl
    need_cmd getfattr
    need_cmd setpriv
    # The remote side as an unprivileged user, and as root, each storing
    # privileged attributes in attributes of its own.
    printf "#!/bin/sh\nexec setpriv --reuid=nobody --regid=nogroup --clear-groups %s --fake-super \"\$@\"\n" \
        "$TAVRO" >"$T/fake-nobody.sh"
    printf "#!/bin/sh\nexec %s --fake-super \"\$@\"\n" "$TAVRO" >"$T/fake-root.sh"
    chmod 755 "$T/fake-nobody.sh" "$T/fake-root.sh"
    chmod 711 "$(dirname "$T")" "$T"
    mkdir store && chown nobody:nogroup store
}

# orig DIR: owners, set-id bits, devices, a FIFO, a socket-less tree (the
# tools cannot make one), ACLs, privileged and user attributes.
orig() {
    mkdir -p "$1/sub"
    mknod "$1/cdev" c 4 5
    mknod "$1/bdev" b 8 1
    mkfifo "$1/fifo"
    echo data >"$1/prog"
    chown 1234:5678 "$1/prog"
    chmod 4750 "$1/prog"
    echo text >"$1/sub/file"
    chown daemon:bin "$1/sub" "$1/sub/file"
    chmod 2775 "$1/sub"
    setfacl -m u:7:rx,g:8:r "$1/prog"
    setfacl -d -m u:7:rwx "$1/sub"
    setfattr -n trusted.t -v T "$1/prog"
    setfattr -n security.s -v S "$1/prog"
    setfattr -n user.u -v U "$1/prog"
    touch -d '2020-01-02 03:04:05' "$1/prog" "$1/sub/file"
}

# everything DIR: types, modes, owners, device numbers, ACLs and attributes.
everything() {
    (cd "$1" && find . -mindepth 1 -printf '%P %y %m %U:%G\n' | LC_ALL=C sort
     for f in cdev bdev; do stat -c '%n %t,%T' "$f"; done
     getfacl -R -n -p . 2>/dev/null
     getfattr -R -h -d -m - -e hex . 2>/dev/null)
}

record() { getfattr -h --only-values -n user.tavro.%stat "$1" 2>/dev/null; }

# store_it: push orig to the unprivileged fake-super store.
store_it() {
    tavro -aAX --numeric-ids -e "$RSH" --tavro-path="$T/fake-nobody.sh" src/ localhost:"$T/store/"
}

claim 'an unprivileged fake-super receiver keeps owners, modes and devices in attributes' '
    setup
    orig src
    store_it
    # Only files and directories it can make, all its own.
    [ "$(find store -mindepth 1 ! -user nobody | wc -l)" = 0 ]
    [ -f store/cdev ] && [ -f store/bdev ] && [ -f store/fifo ]
    [ "$(record store/cdev)" = "20644 4,5 0:0" ]
    [ "$(record store/bdev)" = "60644 8,1 0:0" ]
    [ "$(record store/fifo)" = "10644 0,0 0:0" ]
    [ "$(record store/prog)" = "104750 0,0 1234:5678" ]
    [ "$(record store/sub)" = "42775 0,0 1:2" ]
    # No set-id bit on a file the store holds.
    [ "$(stat -c %a store/prog)" = 750 ]
    # The ACLs and privileged attributes are attributes of its own too.
    getfattr -h -n user.tavro.%aacl store/prog >/dev/null
    getfattr -h -n user.tavro.%dacl store/sub >/dev/null
    [ "$(getfattr -h --only-values -n user.tavro.trusted.t store/prog)" = T ]
    [ "$(getfattr -h --only-values -n user.tavro.security.s store/prog)" = S ]
    [ "$(getfattr -h --only-values -n user.u store/prog)" = U ]
    ! getfacl -p store/prog | grep -q "^user:7"
'

claim 'a second run with nothing changed leaves the records alone' '
    setup
    orig src
    store_it
    getfattr -R -h -d -m - store >before
    stat -c "%n %Z" store/cdev store/prog >ctimes
    sleep 1
    tavro -aAXi --numeric-ids -e "$RSH" --tavro-path="$T/fake-nobody.sh" src/ localhost:"$T/store/" >out
    ! grep -v "^\.d  " out
    getfattr -R -h -d -m - store | diff before -
    stat -c "%n %Z" store/cdev store/prog | diff ctimes -
'

claim 'pushed back with --fake-super on the sender, the tree is restored exactly' '
    setup
    orig src
    store_it
    tavro -aAX --numeric-ids --fake-super -e "$RSH" --tavro-path="$TAVRO" store/ localhost:"$T/back/"
    diff <(everything src) <(everything back)
'

claim 'pulled back from a fake-super sender, the tree is restored exactly' '
    setup
    orig src
    store_it
    tavro -aAX --numeric-ids -e "$RSH" --tavro-path="$T/fake-root.sh" localhost:"$T/store/" back/
    diff <(everything src) <(everything back)
'

claim 'a local fake-super copy as root stores the same way' '
    setup
    orig src
    tavro -aAX --numeric-ids --fake-super src/ local/
    [ -f local/cdev ] && [ "$(record local/cdev)" = "20644 4,5 0:0" ]
    [ "$(record local/prog)" = "104750 0,0 1234:5678" ]
'

claim 'a stat record that does not parse ends the run with code 11' '
    setup
    mkdir bad && echo x >bad/f
    setfattr -n user.tavro.%stat -v "100644 0,0 0" bad/f
    expect_rc 11 tavro -a --fake-super bad/ out/
    contains "$T/err" "Corrupt user.tavro.%stat xattr attached to"
    contains "$T/err" "\"100644 0,0 0\""
'

claim '-XX copies the records as attributes, plain -X and --fake-super do not' '
    setup
    orig src
    store_it
    tavro -aXX store/ raw/
    [ "$(record raw/cdev)" = "20644 4,5 0:0" ]
    tavro -aX store/ plain/
    [ -z "$(record plain/cdev)" ]
    expect_rc 1 tavro -aXX --fake-super store/ nope/
    contains "$T/err" "--fake-super conflicts with -XX"
'

finish
