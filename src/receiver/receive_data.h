// The receiver's inner step for one file: rebuild it from the basis file and
// the sender's token stream into an output file, and verify the transfer
// checksum; plus the temporary-file naming around it.
#pragma once
#include <cstdint>

struct file_entry;

// In-place writing where the basis is the destination itself (or its backup):
// a block that is already at its own offset is skipped by seeking.
extern int updating_basis_or_equal;

// Reads the header, the tokens and the checksum of one file from f_in.
// fd_r/size_r: open basis file or -1; fd: output or -1 to discard.
// Returns 1 when accepted (checksums equal, or nothing written), 0 when the
// checksums differ. Bad peer data and write failures do not return.
int apply_delta(int f_in, const char *fname_r, int fd_r, int64_t size_r, const char *fname, int fd,
                int64_t total_size);

// Consumes one file's data without a basis or an output.
int skip_file_data(int f_in, int64_t total_size);

// "." + name + ".XXXXXX" in the temp dir or beside the destination; false
// (and an empty buffer) when it does not fit. buf holds 4096 bytes.
bool make_temp_name(char *buf, const char *fname);

// Creates the temporary file for fname (mode from the entry's owner bits plus
// owner write); -1 with a message on failure.
int open_temp_file(char *buf, const char *fname, const file_entry *file);
