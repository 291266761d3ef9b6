// The words for the table layer's tbl_error codes.
#include "table/errors.h"

namespace {

// Both functions rest on one switch: a code is known exactly when the switch has a case for it,
// and this pointer, compared by address, marks the codes that have none.
constexpr const char* kUnknown = "an unknown error";

}  // namespace

// A new code needs only its case here for tbl_error_known to accept it. The results are string
// literals, so callers may keep them and must not free them.
const char* tbl_error_text(std::int16_t code) {
    switch (code) {
    case TBL_ERR_NONE: return "no reason was given";
    case TBL_ERR_NOT_OPEN: return "the table is not an open table";
    case TBL_ERR_NOT_INDEX: return "the index is not an index of that table";
    case TBL_ERR_ALREADY_OPEN: return "a table with the same data-file path is already open";
    case TBL_ERR_NO_RECORD: return "the cursor has no current record";
    case TBL_ERR_NO_MEMORY: return "out of memory";
    case TBL_ERR_DATA_IO: return "a seek, read or close of the data file failed, or its header is short";
    case TBL_ERR_NO_SUCH_INDEX: return "the table has no index of that name";
    case TBL_ERR_ENGINE: return "the index engine failed";
    case TBL_ERR_DATA_OPEN: return "the data file cannot be opened";
    case TBL_ERR_NO_CATALOG:
        return "the index file is missing or cannot be read as a catalogue, or its catalogue names a field "
               "the data file lacks, so the table has no index file in use";
    case TBL_ERR_BAD_NAME: return "the name cannot be made into a path";
    case TBL_ERR_STARTED: return "the index engine is already started";
    case TBL_ERR_JOURNAL:
        return "a write of the table ended in the middle and left its journal beside it: the table is not whole "
               "until the next writer or tool rolls the write back";
    // Must return kUnknown itself: an equal literal written here could have another address, and
    // unlisted codes would then count as known.
    default: return kUnknown;
    }
}

// Compares pointers, not text: 6 has no case and gives false, while 0 has one and gives true.
bool tbl_error_known(std::int16_t code) { return tbl_error_text(code) != kUnknown; }
