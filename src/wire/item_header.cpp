// Coding the fields of the item header.
#include "wire/item_header.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "wire/io.h"
#include "wire/requests.h"

void write_item_fields(int f_out, int ndx, int iflags, uint8_t basis_type, const char *xname, int xlen)
{
    // The request is noted before it is written, so the receiver's check of the sender's echo
    // finds it outstanding. Below protocol 29 no iflags travel, so the request is recorded as a
    // plain transfer.
    if (proc.is_generator)
        item_request_note(ndx, opt.proto_version < 29 ? IT_TRANSFER : iflags, basis_type);
    write_ndx(f_out, ndx);
    if (opt.proto_version < 29)
        return;
    // Only the low 16 bits of iflags go onto the wire.
    write_shortint(f_out, (unsigned short)iflags);
    if (iflags & IT_BASIS_TYPE_FOLLOWS)
        write_byte(f_out, basis_type);
    if (iflags & IT_XNAME_FOLLOWS)
        write_vstring(f_out, xname, xlen);
}

int read_item_iflags(int f_in)
{
    if (opt.proto_version < 29)
        return IT_TRANSFER | IT_MISSING_DATA;
    return read_shortint(f_in);
}

void read_item_basis(int f_in, int iflags, uint8_t *type_p, char *xname, int *xlen_p)
{
    *type_p = (iflags & IT_BASIS_TYPE_FOLLOWS) ? read_byte(f_in) : (uint8_t)BT_FNAME;
    if (iflags & IT_XNAME_FOLLOWS) {
        // A result of -1 means the name did not fit ITEM_XNAME_SIZE, terminator included.
        int len = read_vstring(f_in, xname, ITEM_XNAME_SIZE);
        if (len < 0)
            exit_cleanup(XC_PROTOCOL);
        *xlen_p = len;
    } else {
        *xname = '\0';
        *xlen_p = -1;
    }
}
