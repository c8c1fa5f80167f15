// Item headers the generator has written and the sender has not answered
// yet. The receiver reads the sender's echo of every header; an echo that
// matches no outstanding request (an index never asked for, asked for once
// but answered twice, data where none was asked for, or another basis than
// the one asked for) is a hostile or broken sender and ends the run. The
// table lives in memory shared by the generator and the receiver, so it must
// be made before the receiving side splits.
#pragma once

// Makes the table for indexes 0..count-1 (before the fork; under
// incremental recursion for at least 2^24). Indexes the table does not cover
// (no table, or beyond it) are not checked.
void item_requests_create(int count);
void item_requests_release();

// Generator: a header for ndx is about to be written.
void item_request_note(int ndx, int iflags, int basis_type);

// Receiver: the sender's header for ndx. Consumes the matching request, or
// ends the run with the protocol-error code.
void item_request_check(int ndx, int iflags, int basis_type, const char *xname);
