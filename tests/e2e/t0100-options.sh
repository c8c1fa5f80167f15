#!/bin/bash
# Command-line handling through the real binary: usage, help, version and
# option errors.
. "$(dirname "$0")/lib.sh"

claim 'no arguments print the usage text on stderr and exit 1' '
    expect_rc 1 tavro
    contains "$T/err" "Usage: tavro [OPTION]... SRC [SRC]... DEST"
    contains "$T/err" "Use \"tavro --daemon --help\" to see the daemon-mode command-line options."
    [ ! -s "$T/out" ]
'

claim '--help prints the help text on stdout and exits 0' '
    expect_rc 0 tavro --help
    contains "$T/out" "tavro  version 3.0.3pre1  protocol version 30"
    contains "$T/out" " -a, --archive               archive mode; equals -rlptgoD (no -H,-A,-X)"
    contains "$T/out" "(-h) --help                  show this help (-h works with no other options)"
    [ ! -s "$T/err" ]
'

claim '-h alone is help, -h with other words is human-readable output' '
    expect_rc 0 tavro -h
    contains "$T/out" "Usage: tavro"
    # With more words the option checks run as usual instead of the help.
    expect_rc 1 tavro -h --delete src/ dst/
    lacks "$T/out" "Usage: tavro"
    contains "$T/err" "--delete does not work without -r or -d."
'

claim '--version prints the version block and exits 0' '
    expect_rc 0 tavro --version
    [ "$(head -n 1 "$T/out")" = "tavro  version 3.0.3pre1  protocol version 30" ]
    contains "$T/out" "    64-bit files, 64-bit inums, 32-bit timestamps, 64-bit long ints,"
'

claim '--daemon --help prints the daemon options and exits 0' '
    expect_rc 0 tavro --daemon --help
    contains "$T/out" "Usage: tavro --daemon [OPTION]..."
    contains "$T/out" "     --no-detach             do not detach from the parent"
'

claim 'an unknown option exits 1 and names the option' '
    expect_rc 1 tavro --no-such-option a b
    contains "$T/err" "tavro: --no-such-option: unknown option"
'

claim 'a missing or malformed option argument exits 1 with a clear message' '
    expect_rc 1 tavro a b --timeout
    contains "$T/err" "--timeout: missing argument"
    expect_rc 1 tavro --timeout=soon a b
    contains "$T/err" "--timeout=soon: invalid numeric value"
'

claim 'inconsistent combinations exit 1 with their message and touch nothing' '
    mkdir src && echo data >src/f
    expect_rc 1 tavro --delete src/ dst/
    contains "$T/err" "tavro: --delete does not work without -r or -d."
    expect_rc 1 tavro -r --max-size=1x src/ dst/
    contains "$T/err" "--max-size value is invalid: 1x"
    expect_rc 1 tavro -r --compress-level=10 src/ dst/
    contains "$T/err" "--compress-level value is invalid: 10"
    expect_rc 1 tavro -r --sparse --inplace src/ dst/
    contains "$T/err" "--sparse cannot be used with --inplace"
    [ ! -e dst ]
'

claim 'a daemon-only option without --daemon is refused' '
    expect_rc 1 tavro --no-detach a b
    contains "$T/err" "Daemon option(s) used without --daemon."
'

claim '--sender on a client is a usage error' '
    expect_rc 1 tavro --sender a b
    contains "$T/err" "Usage: tavro"
'

finish
