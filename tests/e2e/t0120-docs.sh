#!/bin/bash
# The manual pages, the bash completion and the installation: the pages
# render cleanly and document what the program offers, the completion offers
# it too, and `cmake --install` puts everything where the Debian package
# expects it.
. "$(dirname "$0")/lib.sh"

SRC=${TAVRO_SRC:-$(cd "$E2E_DIR/../.." && pwd)}
COMPLETION=$SRC/packaging/bash-completion/tavro
export SRC COMPLETION

# man_items PAGE SECTION: the option words on the item tags of one section.
man_items() {
    awk -v sec="$2" '/^\.SH /{ins = (substr($0, 5) == sec); next} ins && prev == ".TP" {print} {prev = $0}' "$1" |
        sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\&//g' | grep -oE -- '(^|[ "(,])--?[A-Za-z0-9][A-Za-z0-9-]*' | sed 's/^[ "(,]//'
}

# help_options ARGS...: the option words of the option lines of a help text.
help_options() {
    "$TAVRO" "$@" | awk '/^Options$|^Usage: tavro --daemon/{on = 1; next} /^$|^Use "tavro/{on = 0} on' |
        cut -c1-29 | grep -oE -- '--?[A-Za-z0-9][A-Za-z0-9-]*'
}

# tavro_complete LINE: what the completion offers at the end of LINE, one
# per line. The words are split as bash splits them (also at "=" and ":").
# Options the completion sets with compopt go to $T/compopt.
tavro_complete() {
    bash --norc --noprofile -c '
        set -f
        . /usr/share/bash-completion/bash_completion
        . "$COMPLETION"
        compopt() { printf "%s\n" "$*" >>"$T/compopt"; }
        line=$1
        COMP_WORDS=()
        for tok in $line; do
            while [[ $tok =~ ^([^=:]*)([=:]+)(.*)$ ]]; do
                [[ -n ${BASH_REMATCH[1]} ]] && COMP_WORDS+=("${BASH_REMATCH[1]}")
                COMP_WORDS+=("${BASH_REMATCH[2]}")
                tok=${BASH_REMATCH[3]}
            done
            [[ -n $tok ]] && COMP_WORDS+=("$tok")
        done
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line COMP_POINT=${#line}
        set +f
        _tavro
        printf "%s\n" "${COMPREPLY[@]}"' _ "$1"
}
need_completion() {
    [ -r /usr/share/bash-completion/bash_completion ] || skip "needs bash-completion"
}

for page in tavro.1 tavrod.conf.5; do
    claim "groff renders $page without warnings" '
        need_cmd groff
        groff -ww -z -man "$SRC/doc/'$page'" 2>err
        [ ! -s err ] || { cat err; exit 1; }
        # A rendered page, not an empty one.
        [ "$(groff -man -Tutf8 "$SRC/doc/'$page'" 2>/dev/null | wc -l)" -gt 100 ]
    '
done

claim 'every option of --help is an item of tavro(1)' '
    man_items "$SRC/doc/tavro.1" OPTIONS | sort -u >items
    help_options --help | sort -u >help
    [ "$(wc -l <help)" -gt 150 ]
    comm -23 help items >missing
    [ ! -s missing ] || { echo "not documented:"; cat missing; exit 1; }
'

claim 'every option of --daemon --help is an item of DAEMON OPTIONS' '
    man_items "$SRC/doc/tavro.1" "DAEMON OPTIONS" | sort -u >items
    help_options --daemon --help | sort -u >help
    [ "$(wc -l <help)" -gt 10 ]
    comm -23 help items >missing
    [ ! -s missing ] || { echo "not documented:"; cat missing; exit 1; }
'

claim 'every parameter the configuration reader knows is an item of tavrod.conf(5)' '
    params=$SRC/src/daemon/params.cpp
    [ -f "$params" ] || skip "the configuration reader (src/daemon/params.cpp) is not in this tree yet"
    sed -nE "s/^\s*\{\"([a-z0-9 ]+)\",.*/\1/p" "$params" | sort -u >known
    [ -s known ] || { echo "no parameter rows found in $params"; exit 1; }
    awk "prev == \".TP\" {print} {prev = \$0}" "$SRC/doc/tavrod.conf.5" |
        sed -E "s/\\\\-/-/g; s/^\.B //" | sort -u >items
    comm -23 known items >missing
    [ ! -s missing ] || { echo "not documented:"; cat missing; exit 1; }
'

claim 'every environment variable the program reads is documented' '
    grep -rhoE "getenv\(\"[A-Za-z0-9_]+\"\)" "$SRC/src" | sed -E "s/getenv\(\"(.*)\"\)/\1/" | sort -u >read
    [ -s read ]
    while read -r var; do
        sed "s/\\\\-/-/g" "$SRC/doc/tavro.1" "$SRC/doc/tavrod.conf.5" | grep -qw -- "$var" ||
            { echo "not documented: $var"; exit 1; }
    done <read
'

# Each row: command line typed | words that must be offered, separated by
# semicolons | a word that must not be offered ("-" for none).
while IFS='|' read -r line want not; do
    [ -n "$line" ] || continue
    claim "completion of '$line'" '
        need_completion
        mkdir -p "dir one/sub" && touch afile "dir one/f"
        tavro_complete "'"$line"'" >offered
        IFS=";" read -ra wanted <<<"'"$want"'"
        for w in "${wanted[@]}"; do
            [ "$w" = - ] || grep -qxF -- "$w" offered || { echo "not offered: $w"; cat offered; exit 1; }
        done
        [ "'"$not"'" = - ] || ! grep -qxF -- "'"$not"'" offered || { echo "offered: '"$not"'"; exit 1; }
    '
done <<'ROWS'
tavro --delete-|--delete-before;--delete-during;--delete-delay;--delete-after;--delete-excluded|--delete
tavro --compress-level=|0;5;9|10
tavro --compress-level |0;9|afile
tavro --protocol=2|20;25;29|30
tavro --sockopts=SO_SNDBUF=1,TCP|1,TCP_NODELAY|TCP_NODELAY
tavro --sockopts=SO_K|SO_KEEPALIVE|-
tavro --link-dest=di|dir one|afile
tavro -T |dir one|afile
tavro --exclude-from=a|afile|-
tavro a|afile|-
tavro host:a|-|afile
tavro --daemon --co|--config=|--compress
tavro --co|--compress;--copy-links;--compress-level=|--config=
ROWS

claim 'an option that takes a value is completed without a trailing space' '
    need_completion
    tavro_complete "tavro --backup-d" >offered
    grep -qxF -- --backup-dir= offered
    contains "$T/compopt" "-o nospace"
'

claim 'completion offers every option of --help' '
    need_completion
    { tavro_complete "tavro -"; tavro_complete "tavro --"; } | sed "s/=$//" | sort -u >offered
    help_options --help | grep -vx -- --no-OPTION | sort -u >help
    comm -23 help offered >missing
    [ ! -s missing ] || { echo "not offered:"; cat missing; exit 1; }
'

claim 'cmake --install puts every file where the Debian package lists it' '
    need_cmd cmake
    build=$(dirname "$TAVRO")
    [ -f "$build/cmake_install.cmake" ] || skip "$TAVRO is not in a CMake build tree"
    DESTDIR=$T/root cmake --install "$build" --prefix /usr >install.log
    (cd root && find . -type f | sed "s|^\./||" | sort) >installed
    for f in usr/bin/tavro usr/share/man/man1/tavro.1 usr/share/man/man5/tavrod.conf.5 \
        usr/share/bash-completion/completions/tavro; do
        grep -qxF "$f" installed || { echo "not installed: $f"; exit 1; }
    done
    root/usr/bin/tavro --version | contains /dev/stdin "protocol version 30"
    # The package installs its units under /lib/systemd/system (bookworm);
    # this tree uses the default, below the prefix.
    sed "s|^lib/systemd/system/|usr/lib/systemd/system/|" "$SRC/debian/tavro.install" | sort >listed
    comm -23 installed listed >unlisted
    [ ! -s unlisted ] || { echo "installed but not in debian/tavro.install:"; cat unlisted; exit 1; }
    comm -13 installed listed >absent
    [ ! -s absent ] || { echo "in debian/tavro.install but not installed:"; cat absent; exit 1; }
'

claim 'every file under packaging/ is installed' '
    need_cmd cmake
    build=$(dirname "$TAVRO")
    [ -f "$build/cmake_install.cmake" ] || skip "$TAVRO is not in a CMake build tree"
    DESTDIR=$T/root cmake --install "$build" --prefix /usr >/dev/null
    (cd "$SRC/packaging" && find . -type f) | while read -r f; do
        cmp -s "$SRC/packaging/$f" "$(find root -type f -name "$(basename "$f")" | head -n 1)" ||
            { echo "not installed: packaging/${f#./}"; exit 1; }
    done
'

finish
