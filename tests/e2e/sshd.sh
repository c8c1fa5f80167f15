# A private OpenSSH server on 127.0.0.1 for end-to-end claims. Source it,
# then:
#   sshd_start DIR   keys, config and log in DIR; starts sshd on a free port.
#                    Sets SSHD_PORT, SSHD_PID and SSH_RSH (a remote-shell
#                    command that logs in with the key made for this run).
#                    Returns 1 and prints the reason when no server starts.
#   sshd_stop        stops that server (only the one started here).
#   sshd_for_claims  in a claim script: starts one in the scratch directory
#                    for the script's claims and stops it at exit.
#   need_sshd        in a claim: skips it, with the reason, when none started.
# Needs root (sshd checks its own privileges) and the openssh-server package.

SSHD_PID=
SSHD_PORT=
SSH_RSH=

_sshd_port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Sessions start with a clean environment: carry the sanitizer settings of a
# sanitizer build to the remote side, so it reports as the local side does.
_sshd_sanitizer_env() {
    local v out=
    for v in ASAN_OPTIONS UBSAN_OPTIONS; do
        [ -n "${!v:-}" ] && out="$out $v=${!v}"
    done
    [ -n "$out" ] && echo "SetEnv$out"
    return 0
}

sshd_start() {
    local dir=$1 sshd ssh keygen try port
    sshd=$(command -v sshd || echo /usr/sbin/sshd)
    ssh=$(command -v ssh)
    keygen=$(command -v ssh-keygen)
    [ -x "$sshd" ] && [ -n "$ssh" ] && [ -n "$keygen" ] || { echo "openssh client or server is not installed"; return 1; }
    [ "$(id -u)" -eq 0 ] || { echo "sshd needs root"; return 1; }
    case $sshd in /*) ;; *) echo "sshd is not an absolute path"; return 1 ;; esac

    mkdir -p "$dir" && chmod 700 "$dir" || return 1
    "$keygen" -q -t ed25519 -N '' -f "$dir/host_key" >/dev/null || { echo "cannot make a host key"; return 1; }
    "$keygen" -q -t ed25519 -N '' -f "$dir/client_key" >/dev/null || { echo "cannot make a client key"; return 1; }
    cp "$dir/client_key.pub" "$dir/authorized_keys"
    # The privilege-separation directory sshd insists on.
    [ -d /run/sshd ] || mkdir -p -m 0755 /run/sshd || { echo "cannot create /run/sshd"; return 1; }

    for try in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 40000))
        _sshd_port_in_use "$port" && continue
        cat >"$dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin yes
StrictModes no
UsePAM no
LogLevel ERROR
$(_sshd_sanitizer_env)
EOF
        "$sshd" -D -e -f "$dir/sshd_config" 2>>"$dir/sshd.log" &
        SSHD_PID=$!
        local i
        for i in $(seq 1 50); do
            kill -0 "$SSHD_PID" 2>/dev/null || break
            if _sshd_port_in_use "$port"; then
                SSHD_PORT=$port
                SSH_RSH="$ssh -F /dev/null -p $port -i $dir/client_key -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=$dir/known_hosts -o LogLevel=ERROR"
                # One login proves that keys and config are accepted.
                if $SSH_RSH 127.0.0.1 true </dev/null >/dev/null 2>>"$dir/ssh.log"; then
                    return 0
                fi
                echo "cannot log in to the test sshd: $(tail -n 1 "$dir/ssh.log")"
                sshd_stop
                return 1
            fi
            sleep 0.1
        done
        sshd_stop
    done
    echo "sshd did not start: $(tail -n 1 "$dir/sshd.log" 2>/dev/null)"
    return 1
}

sshd_stop() {
    if [ -n "$SSHD_PID" ]; then
        kill "$SSHD_PID" 2>/dev/null
        wait "$SSHD_PID" 2>/dev/null
    fi
    SSHD_PID=
    SSHD_PORT=
}

sshd_for_claims() {
    SSHD_OK=0
    if sshd_start "$_scratch/sshd" >"$_scratch/sshd.note"; then
        SSHD_OK=1
    fi
    trap 'sshd_stop; rm -rf "$_scratch"' EXIT
}

need_sshd() {
    [ "$SSHD_OK" = 1 ] || skip "no test sshd: $(cat "$_scratch/sshd.note")"
}
