// State shared by the rule, merge-file and exchange code of this folder only.
#pragma once
#include "filter/filter.h"

// Every dir-merge rule in the order added; a freed rule leaves a null slot
// (trailing null slots are trimmed) so that saved per-directory states, which
// are indexed by slot, stay valid.
extern filter_rule **mergelist_parents;
extern int mergelist_cnt;

// Frees one rule (a dir-merge rule also gives up its slot and its list).
void free_rule(filter_rule *r);
// Frees the rules from `head` through `last` (inclusive).
void free_rule_range(filter_rule *head, filter_rule *last);
void trim_mergelist();
