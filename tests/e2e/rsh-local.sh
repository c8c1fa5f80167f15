#!/bin/bash
# A stand-in remote shell for tests: given "[-l USER] HOST COMMAND...", it
# drops the login and the host and runs the command on this machine.
if [ "${1-}" = "-l" ]; then
    shift 2
fi
shift
exec "$@"
