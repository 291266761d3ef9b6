// The page buffer pool: a fixed set of page-sized buffers lent out for the pages of every
// attached file, with pin counts, a use list from least to most recently used, and deferred
// write-back of changed pages.
//
// Results: RES_OK (1) or RES_FAIL (-1), a pointer or null, or a count. Every operation sets
// bt_status.pool_error (codes in pool/status.h) and nothing else of the status record; 0 after a
// success, except where a function says otherwise. Nothing is printed, nothing is retried.
//
// Ownership: the pool owns every Pool, PageFile and PageBuffer; callers hold them as handles, and
// every operation first checks its handle against its registry (POOL_ERR_NO_POOL,
// POOL_ERR_NO_FILE). A page is lent out as a pointer to its buffer's data: it stays pinned, and
// the pointer valid, until it is given back once for every time it was got (pool_put or
// pool_release). Unpinned pages stay cached until their buffer is needed for another page.
//
// This header is the pool's contract; its buffer record, its registries and its raw page
// transfers are in pool/pool_steps.h.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "pool/status.h"

struct PageBuffer;  // one buffer of the pool, laid out in pool/pool_steps.h

struct Pool {
    Pool* next;       // link in pool_list
    PageBuffer* lru;  // least recently used end of the use list
    PageBuffer* mru;  // most recently used end
    std::int16_t page_size;
};

struct PageFile {
    PageFile* next;  // link in page_file_list
    std::int16_t fd;
    Pool* pool;
    std::int16_t page_size;  // the file's own page size, the word stored at its start
};

// ---- Pools ----------------------------------------------------------------------------------------

// A registered pool of `count` buffers of `page_size` bytes each, or null with POOL_ERR_NO_MEMORY
// when not every buffer could be made (nothing is kept then). A count of 0 makes a pool without
// buffers, on which every pool_get fails.
Pool* pool_create(std::int16_t page_size, std::int16_t count);
// Writes back every changed buffer, pinned or not, frees every buffer and the pool. RES_OK, or
// RES_FAIL with POOL_ERR_FILE when a write-back failed (everything is freed all the same), or
// with POOL_ERR_NO_POOL for a pool not registered. Pointers lent out are dead afterwards.
std::int16_t pool_destroy(Pool* pool);
// Adds up to `count` buffers; gives the number added. Fewer than asked: POOL_ERR_NO_MEMORY.
std::int16_t pool_grow(Pool* pool, std::int16_t count);
// Removes up to `count` unpinned buffers, least recently used first, writing changed ones back
// (a buffer whose write-back fails stays); gives the number removed. Leaves POOL_ERR_NONE,
// also when fewer could be removed; POOL_ERR_NO_POOL (and 0) for a pool not registered.
std::int16_t pool_shrink(Pool* pool, std::int16_t count);

// ---- Page files -----------------------------------------------------------------------------------

// Opens the existing file at DOS `path` and attaches it to `pool`; its page size is the signed
// 16-bit word at its start. Null with POOL_ERR_FILE (cannot be opened, shorter than 2 bytes, a page
// size of 0 or less), POOL_ERR_PAGE_SIZE (page size larger than the pool's), POOL_ERR_NO_MEMORY
// (also for an open that ran out of memory) or POOL_ERR_NO_POOL; the file is closed again then. The PageFile is the pool's until
// pool_close_file.
PageFile* pool_open_file(const char* path, Pool* pool);
// Attaches a file already open as platform descriptor `fd` (from plat_adopt_host, for tools that
// write index files at host paths), as pool_open_file does after its open, with the same codes.
// The descriptor belongs to the page file from then on; when the call fails it is closed.
PageFile* pool_open_descriptor(std::int16_t fd, Pool* pool);
// Flushes the file's changed pages, lets go of its cached pages, closes the descriptor and frees
// the record, in every case. RES_OK, or RES_FAIL with the flush's code, POOL_ERR_PINNED when a
// page of the file was still lent out (that buffer is retired: it matches no file any more and
// becomes free when given back), POOL_ERR_FILE when the close itself failed, or
// POOL_ERR_NO_POOL when the pool is gone. POOL_ERR_NO_FILE for a file not attached.
std::int16_t pool_close_file(PageFile* file);
// Writes every changed page of the file, pinned or not, least recently used first; a failed
// write leaves its page changed and goes on. RES_OK, or RES_FAIL with POOL_ERR_FILE.
std::int16_t pool_flush_file(PageFile* file);

// ---- Pages ----------------------------------------------------------------------------------------

// Page `page` of the file, pinned: from the cache, or read into the least recently used unpinned
// buffer (a changed one is written back first). Null with POOL_ERR_NO_BUFFER (every buffer pinned
// or none could be written back), POOL_ERR_FILE (the page lies wholly or partly beyond the end of
// the file, or beyond what 32-bit file positions reach, or the read failed; the buffer stays free),
// POOL_ERR_NO_FILE or POOL_ERR_NO_POOL. A success may leave POOL_ERR_FILE when the write-back of
// an older page failed on the way. A page got twice is the same pointer, pinned twice.
std::uint8_t* pool_get(PageFile* file, std::uint32_t page);
// A zero-filled buffer for page `page`, pinned, without reading the file; an older unpinned copy
// of the page is dropped. Null with POOL_ERR_NO_BUFFER (also when the page is lent out already),
// POOL_ERR_NO_FILE or POOL_ERR_NO_POOL. The page reaches the file only through pool_put.
std::uint8_t* pool_new(PageFile* file, std::uint32_t page);
// Gives back a page that was changed: unpinned once, and written now when `write_now` is
// nonzero, else marked changed for a later flush, eviction or destruction. RES_OK, or RES_FAIL
// with POOL_ERR_FILE (the write failed, or the page's file was closed meanwhile; the pin is given
// back all the same) or POOL_ERR_NO_FILE (`data` is not a page of this file lent out by the pool).
std::int16_t pool_put(PageFile* file, std::uint8_t* data, std::int16_t write_now);
// Gives back a page that was not changed: unpinned once, nothing written, the changed mark kept.
// RES_OK, or RES_FAIL with POOL_ERR_NO_FILE or POOL_ERR_NO_POOL.
std::int16_t pool_release(PageFile* file, std::uint8_t* data);
// The data of page `page` of `file` when the most recently used buffer of its pool holds it (and
// is not retired), else null. Where a pool_get of that page and its pool_release would read
// nothing and leave every buffer where it is, this lets the caller read the page with nothing
// pinned; pool_error is set as the pair would set it (POOL_ERR_NONE). Null for a file or pool
// that is not registered, with the error pool_get would give.
const std::uint8_t* pool_peek_latest(PageFile* file, std::uint32_t page);

// ---- Generation -----------------------------------------------------------------------------------

// Counts the operations that lend out, give back, drop or free buffers (pool_get, pool_new,
// pool_put, pool_release, pool_close_file, pool_shrink, pool_destroy); pool_peek_latest and the
// flushes leave it. While it is unchanged since a page was given back, that page's buffer still
// holds it as it was then and is still the most recently used, so the data pointer it was lent
// out with may be read again without a pin: exactly what a pool_get and pool_release of it would
// give, with the pool left as those two would leave it (set pool_error to POOL_ERR_NONE).
extern std::uint64_t pool_generation;

// ---- Write guard ----------------------------------------------------------------------------------

// Asked before every page the pool writes (a write-back, a flush, a write now) with the file's
// descriptor and the page's number: a result other than RES_OK makes that write fail, as a failed
// write does, and the page stays changed. For a writer whose journal must hold a page's original
// durably before the page changes in the file. Null, the start state, asks nothing. The guard
// must not call the pool.
using PoolWriteGuard = std::int16_t (*)(std::int16_t fd, std::uint32_t page);
void pool_set_write_guard(PoolWriteGuard guard);
