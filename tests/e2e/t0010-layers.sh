#!/bin/bash
# The layering check: the source tree passes, and a copy of it with one
# dependency pointing the wrong way fails with a message naming it.
. "$(dirname "$0")/lib.sh"

CHECK="$TAVRO_SRC/scripts/check-layers.py"

# copy_src: a copy of src/ in $T/src to break on purpose.
copy_src() { cp -a "$TAVRO_SRC/src" "$T/src"; }

claim 'the source tree depends on itself one way only' '
    expect_rc 0 python3 "$CHECK" "$TAVRO_SRC/src"
    contains "$T/out" "includes one way"
'

claim 'an include of a higher layer fails the check and names the file' '
    copy_src
    sed -i "1i #include \"frame/main.h\"" "$T/src/support/msg.cpp"
    expect_rc 1 python3 "$CHECK" "$T/src"
    contains "$T/out" "support/msg.cpp:1: includes frame/main.h, but frame is above support in src/LAYERS"
'

claim 'two folders including each other are reported as a cycle' '
    copy_src
    # filter already includes wire; this closes the circle.
    sed -i "1i #include \"filter/filter.h\"" "$T/src/wire/msgs.cpp"
    expect_rc 1 python3 "$CHECK" "$T/src"
    contains "$T/out" "cycle between folders filter -> wire -> filter"
    contains "$T/out" "wire/msgs.cpp:1"
'

claim 'a folder that the order does not place fails the check' '
    copy_src
    mkdir "$T/src/batch"
    echo "int batch_stub;" >"$T/src/batch/batch.cpp"
    expect_rc 1 python3 "$CHECK" "$T/src"
    contains "$T/out" "batch/: a folder that src/LAYERS does not place"
'

claim 'another folder'"'"'s private header fails the check' '
    copy_src
    sed -i "1i #include \"wire/io_internal.h\"" "$T/src/flist/flist.cpp"
    expect_rc 1 python3 "$CHECK" "$T/src"
    contains "$T/out" "flist/flist.cpp:1: includes wire/io_internal.h, private to wire/"
'

claim 'a write to the settings outside the option code fails the check' '
    copy_src
    echo "void f() { settings_rw().verbose = 3; }" >>"$T/src/generator/delete.cpp"
    expect_rc 1 python3 "$CHECK" "$T/src"
    contains "$T/out" "generator/delete.cpp: writes the settings (settings_rw)"
'

finish
