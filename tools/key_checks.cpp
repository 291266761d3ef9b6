// The key check of each index, asked of the table layer (tools/key_checks.h).
#include "tools/key_checks.h"

#include "platform/platform.h"
#include "table/table.h"

namespace tbltool {

std::vector<UncheckedIndex> unchecked_indexes(const schema::TableFiles& files) {
    std::vector<UncheckedIndex> out;
    // Opened for reading only, as the reports open tables: the check writes nothing into them.
    plat_open_reading_only(true);
    Table* t = tbl_open_host(files.directory.empty() ? "." : files.directory.c_str(), files.base.c_str());
    plat_open_reading_only(false);
    if (t == nullptr) return out;
    if (t->index_path != nullptr) {
        for (IndexDesc* x = t->indexes; x != nullptr; x = x->next) {
            if (x->tag == 0) continue;
            std::int16_t state = TBL_KEY_CHECK_ON;
            if (tbl_key_check(t, x, &state) != RES_OK || state >= TBL_KEY_CHECK_UNKNOWN) continue;
            out.push_back(
                {x->name, state == TBL_KEY_CHECK_OFF_UNREAD
                              ? "its first keys name no record that reads whole, so the records read through it "
                                "are not checked against their keys"
                              : "no key layout the readers know (text, numbers in digits, the fields' stored "
                                "bytes) rebuilds its first keys from their records, so the records read through it "
                                "are not checked against their keys (another program's layout, or an index file "
                                "of another data file)"});
        }
    }
    tbl_close(t);
    // The catalogue order, as check and stat list indexes.
    return {out.rbegin(), out.rend()};
}

}  // namespace tbltool
