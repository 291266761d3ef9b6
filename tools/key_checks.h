// Which indexes of a table the readers cannot check against their records: those whose keys no
// key layout the table layer knows rebuilds (a writer that lays keys out otherwise). Their records
// are read unchecked; check and stat say so.
#pragma once

#include <string>
#include <vector>

#include "schema/table_files.h"

namespace tbltool {

struct UncheckedIndex {
    std::string name;
    std::string why;  // "no key layout the readers know (...) rebuilds its first keys from their records, ..."
};

// Opens the table through the table layer, as the reports do, and asks each tree index's key
// check. A table the layer cannot open, or without an index file in use, gives none.
std::vector<UncheckedIndex> unchecked_indexes(const schema::TableFiles& files);

}  // namespace tbltool
