// The one status record of the program, shared by the index engine and the page buffer pool.
#include "index/status.h"

Status bt_status = {0, 0, 0, 0};
