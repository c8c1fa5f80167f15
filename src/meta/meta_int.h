// Shared by the metadata sources only.
#pragma once
#include <cstddef>

struct file_entry;
class wire_reader;

namespace meta_detail {

// What peers make this process keep (ACLs, attribute sets, values) counts
// against the same ceiling as the file lists, so that a peer sending new
// ones for ever meets the out-of-memory exit instead of exhausting the
// machine. false once the ceiling is passed (nothing is charged then, and
// the refusal is recorded in r).
bool charge(wire_reader &r, size_t bytes);
void uncharge_all();

// The entry's path for messages.
const char *entry_name(const file_entry *file);

// Whether long values travel as digests: it needs the item flags that carry
// requests, which older protocols (local copies only) do not have, so there
// every value travels whole.
bool abbreviation_on();

} // namespace meta_detail
