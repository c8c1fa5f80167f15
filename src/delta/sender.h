// The sending process's main loop after the file list went out: it answers
// each request of the receiving side's generator with the header echo, the
// signature header, the file's token stream and its checksum.
#pragma once

// Runs until the last phase is over, then writes the final done marker.
void send_files(int f_in, int f_out);

// --remove-source-files: the receiver reported ndx as done.
void remove_sent_source(int ndx);
