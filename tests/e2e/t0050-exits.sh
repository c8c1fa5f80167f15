#!/bin/bash
# Start-up, usage, help and version, the classification of path arguments,
# and the exit codes and final lines of these early exits.
# Checks are chained with && so that each one decides the claim on its own.
. "$(dirname "$0")/lib.sh"

claim 'no arguments print the usage text on stderr and exit 1' '
    expect_rc 1 tavro &&
    contains "$T/err" "Usage: tavro [OPTION]... SRC [SRC]... DEST" &&
    contains "$T/err" "  or   tavro [OPTION]... [USER@]HOST:SRC [DEST]" &&
    contains "$T/err" "tavro error: syntax or usage error (code 1) at main.cpp(" &&
    [ ! -s "$T/out" ]
'

claim 'options without any path print the usage text and exit 1' '
    expect_rc 1 tavro -v &&
    contains "$T/err" "Usage: tavro [OPTION]... SRC [SRC]... DEST" &&
    [ ! -s "$T/out" ]
'

claim '--help prints the help on stdout and exits 0' '
    expect_rc 0 tavro --help &&
    contains "$T/out" "Usage: tavro [OPTION]... SRC [SRC]... DEST" &&
    contains "$T/out" "tavro is a file transfer program capable of efficient remote update" &&
    [ ! -s "$T/err" ]
'

claim '--version prints the version block and exits 0' '
    expect_rc 0 tavro --version &&
    head -n 1 "$T/out" | grep -qx "tavro  version 3.0.3pre1  protocol version 30" &&
    contains "$T/out" "Capabilities:" &&
    [ ! -s "$T/err" ]
'

# Each row: expected message | arguments. Every one is a usage error (1),
# detected before any peer is started, and ends with the final error line.
while IFS='|' read -r msg args; do
    [ -n "$msg" ] || continue
    claim "argument check ($args): $msg" '
        expect_rc 1 tavro '"$args"' &&
        contains "$T/err" "'"$msg"'" &&
        contains "$T/err" "tavro error: syntax or usage error (code 1) at main.cpp(" &&
        [ ! -s "$T/out" ]
    '
done <<'EOF'
The source and destination cannot both be remote.|hosta:src hostb:dest
Unexpected remote arg: hostb:y|a hostb:y dest
Unexpected remote arg: tavro://hostb/m|a tavro://hostb/m dest
All source args must come from the same machine.|hosta:x hostb:y dest
Unexpected local arg: plain|hosta:x plain dest
If arg is a remote file/dir, prefix it with a colon (:).|hosta:x plain dest
All source args must use the same hostspec format.|hosta::mod/a hosta:b dest
All source args must use the same hostspec format.|hosta::mod/a :b dest
All source args must use the same port number.|hosta::mod/a tavro://hosta:999/mod/b dest
--files-from hostname is not the same as the transfer hostname|--files-from=other:list src hosta:dest
--files-from cannot be remote when the transfer is local|--files-from=other:list src dest
The --password-file option may only be used when accessing an tavro daemon.|--password-file=pw src hosta:dest
The --contimeout option may only be used when connecting to an tavro daemon.|--contimeout=5 src hosta:dest
EOF

claim 'a second source with an empty host joins the first host' '
    # Classification passes; whatever fails afterwards is not an argument error.
    { tavro hosta:x :y dest >"$T/out" 2>"$T/err" && rc=0 || rc=$?; } &&
    { [ "$rc" -ne 0 ] && [ "$rc" -ne 1 ] || { echo "unexpected exit $rc"; cat "$T/err"; false; }; } &&
    lacks "$T/err" "All source args" &&
    lacks "$T/err" "Unexpected local arg"
'

claim 'SIGTERM during a run exits with 20' '
    skip "no run mode blocks yet (peer start-up is not built), so there is nothing to interrupt"
'

finish
