// The item header: a file's index with its itemize flags, basis type and
// alternate name, as the generator sends it to the sender and the sender
// echoes it to the receiver.
#pragma once
#include <cstdint>

struct file_entry;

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

// Reads one header from f_in. Returns the index (NDX_DONE ends a phase);
// markers of directory lists are handled inside (the reader reads on). For an
// index >= 0 the list holding it becomes flist_cur and *iflag_p, *type_p,
// xname (ITEM_XNAME_SIZE bytes) and *xlen_p (-1 when absent) are filled.
// A protocol-29 idle item is skipped; a sender (f_out >= 0) answers it with
// its own keep-alive check.
// Bad indexes and names end the run with the protocol error code.
int read_item_header(int f_in, int f_out, int *iflag_p, uint8_t *type_p, char *xname, int *xlen_p);

// Writes one header (and, with IT_REPORT_XATTR, the attribute data through
// item_xattr_hook). fname and file are those of the item (for the xattr data).
void write_item_header(int f_out, int ndx, int iflags, const char *fname, file_entry *file,
                       uint8_t fnamecmp_type, const char *xname, int xlen);

// Extended-attribute data after a header (not built yet: a header that asks
// for it ends the run with "not built yet", code 4, while the hook is unset).
struct item_xattr_hooks {
    // Sender/generator: write the attribute request or data for this item.
    void (*send_xattr_request)(int f_out, const char *fname, file_entry *file) = nullptr;
    // Receiver/sender: read it back for the entry.
    void (*recv_xattr_request)(int f_in, file_entry *file) = nullptr;
};
extern item_xattr_hooks item_xattr;
