// The inside of the page buffer pool (pool/pool.h): its buffer record, its registries and the
// raw page transfers under it, for the pool itself, the tests and the tools.
#pragma once

#include <cstdint>

#include "pool/pool.h"

struct PageBuffer {
    PageBuffer* next;       // neighbour toward the mru end; null at that end
    PageBuffer* prev;       // neighbour toward the lru end; null at that end
    std::int16_t pins;      // how many times lent out and not yet returned
    std::int16_t fd;        // descriptor of the file whose page is held; -1 when none
    std::uint32_t page;     // page held; 0xFFFFFFFF when none
    std::int16_t size;      // byte count of the page held (its file's page size)
    std::uint16_t dirty;    // 1 when the data differs from the file
    std::uint8_t* data;     // the data area, right behind this record in the same allocation
    std::uint16_t retired;  // 1: holds a page of a file that was closed; matches no file any more
    Pool* owner;            // the pool the buffer belongs to
    PageBuffer* chain;      // the next buffer of its bucket in the pool's page table
};

// The registries, newest first. Read by tests and tools; changed only by the pool.
extern Pool* pool_list;
extern PageFile* page_file_list;

// Raw page transfers of exactly `size` bytes at offset page * size; they set no status. RES_FAIL
// when the seek does not land there, when fewer bytes move, when `size` is negative or `data` null
// (a size of 0 moves nothing), and when the page does not lie wholly below 4 GB, the reach of
// 32-bit file positions (a page number that would wrap names no page). Reading beyond the end
// fails; writing there extends the file.
std::int16_t page_read(std::int16_t fd, std::uint32_t page, std::int16_t size, std::uint8_t* data);
std::int16_t page_write(std::int16_t fd, std::uint32_t page, std::int16_t size, const std::uint8_t* data);
