// The one status record of the program, shared by the index engine and the page buffer pool, and
// the words for the pool's codes.
#include "pool/status.h"

Status bt_status = {0, 0, 0, 0};

const char* pool_error_text(std::int16_t code) {
    switch (code) {
    case POOL_ERR_NONE: return "no failure";
    case POOL_ERR_NO_POOL: return "the page pool does not exist";
    case POOL_ERR_NO_MEMORY: return "out of memory";
    case POOL_ERR_NO_BUFFER: return "no buffer is free: every one is lent out, or none could be written back";
    case POOL_ERR_FILE: return "an open, read, write or close of the file failed, or the page lies beyond its end";
    case POOL_ERR_PINNED: return "a page of the file was still lent out when it was closed";
    case POOL_ERR_PAGE_SIZE: return "the file's page size is larger than the pool's";
    case POOL_ERR_NO_FILE: return "the file is not attached to the pool";
    default: return "an unknown error";
    }
}
