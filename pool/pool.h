// The page buffer pool: a fixed set of page-sized buffers lent out for the pages of every
// attached file, with pin counts, a use list from least to most recently used, and deferred
// write-back of changed pages. Failures are reported in bt_status.pool_error.
#pragma once

#include <cstdint>

#include "pool/status.h"

struct PageBuffer {
    PageBuffer* next;     // neighbour toward the mru end; null at that end
    PageBuffer* prev;     // neighbour toward the lru end; null at that end
    std::int16_t pins;    // how many times lent out and not yet returned
    std::int16_t fd;      // descriptor of the file whose page is held; -1 when none
    std::uint32_t page;   // page held; 0xFFFFFFFF when none
    std::int16_t size;    // byte count of the page held (its file's page size)
    std::uint16_t dirty;  // 1 when the data differs from the file
    std::uint8_t* data;   // the data area, right behind this record in the same allocation
    std::uint16_t retired;  // 1: holds a page of a file that was closed; matches no file any more
};

struct Pool {
    Pool* next;         // link in pool_list
    PageBuffer* lru;    // least recently used end of the use list
    PageBuffer* mru;    // most recently used end
    std::int16_t page_size;
};

struct PageFile {
    PageFile* next;     // link in page_file_list
    std::int16_t fd;
    Pool* pool;
    std::int16_t page_size;  // the file's own page size, the word stored at its start
};

extern Pool* pool_list;
extern PageFile* page_file_list;

Pool* pool_create(std::int16_t page_size, std::int16_t count);
std::int16_t pool_destroy(Pool* pool);
std::int16_t pool_grow(Pool* pool, std::int16_t count);
std::int16_t pool_shrink(Pool* pool, std::int16_t count);
PageFile* pool_open_file(const char* path, Pool* pool);
// Attaches a file already open as platform descriptor `fd` (from plat_adopt_host, for tools that
// write index files at host paths), as pool_open_file does after its open. The descriptor belongs
// to the page file from then on; when the call fails it is closed.
PageFile* pool_open_descriptor(std::int16_t fd, Pool* pool);
std::int16_t pool_close_file(PageFile* file);
std::int16_t pool_flush_file(PageFile* file);
std::uint8_t* pool_get(PageFile* file, std::uint32_t page);
std::uint8_t* pool_new(PageFile* file, std::uint32_t page);
std::int16_t pool_put(PageFile* file, std::uint8_t* data, std::int16_t write_now);
std::int16_t pool_release(PageFile* file, std::uint8_t* data);

// Raw page transfers; they set no status.
std::int16_t page_read(std::int16_t fd, std::uint32_t page, std::int16_t size, std::uint8_t* data);
std::int16_t page_write(std::int16_t fd, std::uint32_t page, std::int16_t size, const std::uint8_t* data);
