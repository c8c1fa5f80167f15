#!/bin/bash
# Updating an existing copy: exactly the changed files are sent, the
# itemized output names each change, and the delta transfer sends only
# the edited stretch of a large file.
. "$(dirname "$0")/lib.sh"

# mkbase DIR: four files and a directory with fixed, old times.
mkbase() {
    mkdir -p "$1/sub"
    printf 'touch me\n' >"$1/touched"
    printf 'short\n' >"$1/grown"
    printf 'a rather longer line\n' >"$1/shrunk"
    printf 'AAAAAAAA\n' >"$1/rewritten"
    printf 'steady\n' >"$1/sub/steady"
    touch -d '2002-02-02 02:02:02' "$1"/touched "$1"/grown "$1"/shrunk "$1"/rewritten "$1"/sub/steady "$1"/sub "$1"
}

for p in $PROTOCOLS; do
    claim "touching, growing, shrinking and rewriting send exactly those files (protocol $p)" '
        mkbase src
        tavro -a --protocol='"$p"' src/ dst/
        touch src/touched
        printf "more\n" >>src/grown
        printf "cut\n" >src/shrunk
        printf "BBBBBBBB\n" >src/rewritten
        touch -d "2002-02-02 02:02:02" src/shrunk
        ino=$(stat -c %i dst/sub/steady)
        tavro -a --stats --protocol='"$p"' src/ dst/ >out
        same_tree src dst
        contains out "Number of files transferred: 4"
        [ "$(stat -c %i dst/sub/steady)" = "$ino" ]
    '
done

# --checksum compares contents, whatever the times say. Before protocol 21
# the list carries only 2 bytes of each checksum, and those are compared.
for p in 30 21 20; do
    claim "--checksum sends exactly the files whose contents differ (protocol $p)" '
        mkbase src
        tavro -a --protocol=30 src/ dst/
        touch src/touched                                # same contents, new time
        printf "BBBBBBBB\n" >src/rewritten              # new contents, same size and time
        touch -d "2002-02-02 02:02:02" src/rewritten
        tavro -a -c --stats --protocol='"$p"' src/ dst/ >out 2>err
        same_tree src dst
        contains out "Number of files transferred: 1"
    '
done

# -i strings. Protocol 29 and later carry the flags from the generator.
for p in 30 29; do
    claim "-i shows the expected change strings (protocol $p)" '
        mkbase src
        tavro -a --protocol='"$p"' src/ dst/
        printf "new\n" >src/newfile
        printf "more\n" >>src/grown
        touch -d "2003-03-03 03:03:03" src/touched
        chmod 0600 src/rewritten
        mkdir src/newdir
        ln -s touched src/newlink
        tavro -a -i --protocol='"$p"' src/ dst/ >out
        sort out >got
        {
            echo ".d..t...... ./"
            echo ">f+++++++++ newfile"
            echo ">f.st...... grown"
            echo ">f..t...... touched"
            echo ".f...p..... rewritten"
            echo "cd+++++++++ newdir/"
            echo "cL+++++++++ newlink -> touched"
        } | sort >want
        diff want got
    '

    claim "-ii also lists unchanged items (protocol $p)" '
        mkbase src
        tavro -a --protocol='"$p"' src/ dst/
        tavro -a -ii --protocol='"$p"' src/ dst/ >out
        contains out ".f          touched"
        contains out ".d          sub/"
        contains out ".f          sub/steady"
        lacks out ">f"
    '
done

for p in $PROTOCOLS; do
    for z in "" -z; do
        claim "--no-whole-file $z sends only the edited stretch of a large file (protocol $p)" '
            head -c 8388608 /dev/urandom >big
            mkdir src dst
            cp big src/big
            cp big dst/big
            touch -d "2000-01-01" dst/big
            printf "EDITED-EDITED-EDITED" | dd of=src/big bs=1 seek=4000000 conv=notrunc status=none
            printf "tail edit" | dd of=src/big bs=1 seek=8000000 conv=notrunc status=none
            tavro -a --no-whole-file '"$z"' --stats --protocol='"$p"' src/ dst/ >out
            cmp src/big dst/big
            lit=$(sed -n "s/^Literal data: \([0-9]*\) bytes$/\1/p" out)
            mat=$(sed -n "s/^Matched data: \([0-9]*\) bytes$/\1/p" out)
            echo "literal=$lit matched=$mat"
            # Two edited blocks at most (block size is at most 131072 here).
            [ "$lit" -ge 29 ] && [ "$lit" -le 262144 ]
            [ "$mat" -ge $((8388608 - 262144)) ]
        '
    done
done

finish
