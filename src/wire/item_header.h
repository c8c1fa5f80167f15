// The item header that travels with every file index: the index, its item
// flags (iflags), the basis type and an alternate name, as the generator
// sends it to the sender and the sender echoes it to the receiver. The flag
// bits are the one definition for every subsystem (itemizing reads them too).
#pragma once
#include <cstdint>

// Item flags (the low 16 bits travel with a file's index).
enum {
    IT_REPORT_ATIME = 0x0001, // the 'u' position
    IT_REPORT_CHANGE = 0x0002,
    IT_REPORT_SIZE = 0x0004,
    IT_REPORT_TIME = 0x0008,
    IT_REPORT_PERMS = 0x0010,
    IT_REPORT_OWNER = 0x0020,
    IT_REPORT_GROUP = 0x0040,
    IT_REPORT_ACL = 0x0080,
    IT_REPORT_XATTR = 0x0100,
    IT_BASIS_TYPE_FOLLOWS = 0x0800,
    IT_XNAME_FOLLOWS = 0x1000,
    IT_IS_NEW = 0x2000,
    IT_LOCAL_CHANGE = 0x4000,
    IT_TRANSFER = 0x8000,
    IT_MISSING_DATA = 0x10000,
    IT_DELETED = 0x20000,
};

// Basis types (the byte after the iflags). 0..127 name an alternate basis
// directory; these name the special ones.
enum : uint8_t {
    BT_FNAME = 0x80,       // the destination file itself (never sent)
    BT_PARTIAL_DIR = 0x81, // the file in the partial directory
    BT_BACKUP = 0x82,      // the backup copy made for --inplace
    BT_FUZZY = 0x83,       // a similar file named by the alternate name
};

// Longest alternate name, terminator included.
constexpr int ITEM_XNAME_SIZE = 4096;

// Writes the index and, from protocol 29 on, the iflags with the basis type
// and alternate name they announce. The generator notes each request here,
// so that the receiver can check the sender's echo of it.
void write_item_fields(int f_out, int ndx, int iflags, uint8_t basis_type, const char *xname, int xlen);

// The iflags after an index >= 0: from protocol 29 on read from f_in, before
// that every item is a transfer of missing data.
int read_item_iflags(int f_in);

// The basis type and alternate name the iflags announce (BT_FNAME and an
// empty name, *xlen_p -1, when absent). A bad name ends the run with the
// protocol error code.
void read_item_basis(int f_in, int iflags, uint8_t *type_p, char *xname, int *xlen_p);
