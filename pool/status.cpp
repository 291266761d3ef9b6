// The one status record of the program, shared by the index engine and the page buffer pool.
#include "pool/status.h"

Status bt_status = {0, 0, 0, 0};
