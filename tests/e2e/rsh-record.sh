#!/bin/bash
# A stand-in remote shell that records the stream: like rsh-local.sh, and
# every byte to the remote side is appended to $RECORD_DIR/to-server, every
# byte from it to $RECORD_DIR/from-server.
if [ "${1-}" = "-l" ]; then
    shift 2
fi
shift
exec 3> >(exec tee -a "$RECORD_DIR/from-server")
recorder=$!
"$@" < <(exec tee -a "$RECORD_DIR/to-server" 3>&-) >&3
rc=$?
exec 3>&-
wait "$recorder" # everything from the server is recorded before we end
exit $rc
