// The words for the reasons an open fails (PlatOpenFailure), so that every program says them
// alike.
#include <cstring>

#include "platform/platform.h"

// Maps an open's failure reason to a lower-case clause without a full stop, ready to follow a
// caller's own words; all but the host-error texts are string literals.
const char* plat_open_failure_text(PlatOpenFailure failure) {
    // With no default case, a compiler can warn about an enumerator left out here; a value outside
    // the enumeration gets the empty string.
    switch (failure) {
    case PlatOpenFailure::none: return "";
    case PlatOpenFailure::not_found: return "it does not exist";
    case PlatOpenFailure::ambiguous_name: return "its name matches two or more files that differ only in letter case";
    case PlatOpenFailure::permission_denied: return "permission denied";
    case PlatOpenFailure::not_regular_file: return "it is not a regular file";
    case PlatOpenFailure::outside_drive: return "the path leads outside its drive";
    case PlatOpenFailure::no_such_drive: return "the drive does not exist";
    case PlatOpenFailure::link_loop: return "too many symbolic links";
    case PlatOpenFailure::printer_file: return "it is the printer's file";
    case PlatOpenFailure::table_file: return "it is a table file";
    case PlatOpenFailure::host_error:
    // The error number is fetched now, not carried by `failure`, and a later strerror call may
    // overwrite the text.
    case PlatOpenFailure::drive_unusable: return std::strerror(plat_open_errno());
    case PlatOpenFailure::bad_setting: return "a printer setting holds a value it does not take";
    }
    return "";
}
