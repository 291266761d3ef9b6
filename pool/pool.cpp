// The page buffer pool: page-sized buffers lent out for the pages of attached files.
//
// Every buffer is one allocation: its PageBuffer record, padded to the strictest fundamental
// alignment, and right behind it the data area of the pool's page size. Callers hold only the data
// pointer; giving a page back steps from that pointer over the record, and the record found is
// accepted only when it is one of the pool's own buffers.
//
// A pool's buffers form one use list from the least to the most recently used. Lookup goes through
// a table of every buffer that holds a page, by descriptor and page number (one table for all
// pools; a buffer names its pool), replacement from the least recently used end, writing a
// changed page back before its buffer is reused. Pages are written only when put with write_now,
// when a file is flushed, when a changed buffer is taken for another page and when the pool is destroyed.
//
// A buffer whose file was closed while it was still pinned is retired: it keeps the closed file's
// descriptor and page number, but it matches no file any more (a later file may get the same
// descriptor number), is never written, and becomes free when it is given back.
//
// Page n of a file lies at n times its page size. A page that would lie beyond 4 GB, where 32-bit
// file positions end, names no page: it is neither read nor written, so a damaged page number
// never wraps round onto another page.
//
// Outcomes are reported in bt_status.pool_error only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/list.h"
#include "common/result.h"
#include "platform/platform.h"
#include "pool/pool_steps.h"

Pool* pool_list = nullptr;
PageFile* page_file_list = nullptr;
std::uint64_t pool_generation = 0;

namespace {

constexpr std::int16_t kNoFd = -1;
constexpr std::uint32_t kNoPage = 0xFFFFFFFFu;

// The record's share of a buffer's allocation: its size rounded up so that the data area behind it
// is aligned for any use.
constexpr std::size_t kAlign = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;
constexpr std::size_t kRecordSpan = (sizeof(PageBuffer) + kAlign - 1) / kAlign * kAlign;
static_assert(kRecordSpan >= sizeof(PageBuffer) && kRecordSpan % alignof(PageBuffer) == 0);

void set_error(std::int16_t code) { bt_status.pool_error = code; }

// ---- The page table: the buffers that hold a page, by descriptor and page -------------------------

// Buckets of chained buffers, a fixed number of them: the table costs no allocation, so it can
// neither fail nor change what the pool allocates; chains grow long only in pools far larger
// than any program here makes.
constexpr std::size_t kBuckets = 4096;
PageBuffer* page_table[kBuckets] = {};

std::size_t bucket_of(std::int16_t fd, std::uint32_t page) {
    const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(fd)) << 32) | page;
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (kBuckets - 1);
}

void table_add(PageBuffer* buffer) {
    PageBuffer*& head = page_table[bucket_of(buffer->fd, buffer->page)];
    buffer->chain = head;
    head = buffer;
}

void table_remove(PageBuffer* buffer) {
    if (buffer->fd == -1) return;
    for (PageBuffer** at = &page_table[bucket_of(buffer->fd, buffer->page)]; *at != nullptr; at = &(*at)->chain) {
        if (*at == buffer) {
            *at = buffer->chain;
            buffer->chain = nullptr;
            return;
        }
    }
}

PageBuffer* pool_lookup(Pool* pool, std::int16_t fd, std::uint32_t page);
PageBuffer* pool_take_free(Pool* pool);
void pool_touch(Pool* pool, PageBuffer* buffer);
void pool_unlink(Pool* pool, PageBuffer* buffer);
void pool_link_lru(Pool* pool, PageBuffer* buffer);
void pool_link_mru(Pool* pool, PageBuffer* buffer);

bool pool_registered(const Pool* pool) { return list_contains(&pool_list, pool) != 0; }
bool file_registered(const PageFile* file) { return list_contains(&page_file_list, file) != 0; }

// Makes a buffer hold no page.
void forget_page(PageBuffer* buffer) {
    if (buffer->retired == 0) table_remove(buffer);
    buffer->fd = kNoFd;
    buffer->page = kNoPage;
    buffer->dirty = 0;
    buffer->retired = 0;
}

// The registry tests shared by the page operations: POOL_ERR_NO_FILE for a file not attached,
// POOL_ERR_NO_POOL for a file whose pool is gone. Gives the file's pool, or null with pool_error set.
Pool* checked_pool(const PageFile* file) {
    if (!file_registered(file)) {
        set_error(POOL_ERR_NO_FILE);
        return nullptr;
    }
    if (!pool_registered(file->pool)) {
        set_error(POOL_ERR_NO_POOL);
        return nullptr;
    }
    return file->pool;
}

// The buffer lent out with data pointer `data` for `file`: the record right in front of the data
// area, accepted only when it is on the pool's use list (the pointer is compared, never followed
// before that) and holds a page of this file or is retired. Null otherwise. The search starts at
// the most recently used end, where a page just lent out is found.
PageBuffer* buffer_of(Pool* pool, const PageFile* file, const std::uint8_t* data) {
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    if (data == nullptr || address < kRecordSpan) return nullptr;
    const std::uintptr_t record = address - kRecordSpan;
    for (PageBuffer* b = pool->mru; b != nullptr; b = b->prev) {
        if (reinterpret_cast<std::uintptr_t>(b) != record) continue;
        if (b->retired != 0 || b->fd == file->fd) return b;
        return nullptr;
    }
    return nullptr;
}

// The buffer that holds page `data` of `file`, its pin given back, and its pool in `pool`; null
// with the pool's error set when `file` or `data` is not one of a pool's.
PageBuffer* unpin(PageFile* file, const std::uint8_t* data, Pool*& pool) {
    pool = checked_pool(file);
    if (pool == nullptr) return nullptr;
    PageBuffer* buffer = buffer_of(pool, file, data);
    if (buffer == nullptr) {
        set_error(POOL_ERR_NO_FILE);
        return nullptr;
    }
    --buffer->pins;
    return buffer;
}

// A retired buffer given back: once no pin is left it becomes free and goes to the lru end, to be
// used before any cached page.
void give_back_retired(Pool* pool, PageBuffer* buffer) {
    if (buffer->pins != 0) return;
    forget_page(buffer);
    pool_unlink(pool, buffer);
    pool_link_lru(pool, buffer);
}

// File offset of `page` for pages of `size` bytes (a size of 0 or more).
std::uint32_t page_offset(std::int16_t size, std::uint32_t page) { return static_cast<std::uint32_t>(size) * page; }

// True when the whole page lies below 4 GB, where 32-bit file positions reach. A page number
// beyond would wrap its offset round onto another page: it names no page at all.
bool page_addressable(std::int16_t size, std::uint32_t page) {
    constexpr std::uint64_t kPositions = std::uint64_t{1} << 32;
    const auto bytes = static_cast<std::uint64_t>(size);
    return bytes * page + bytes <= kPositions;
}

// A transfer moves `size` bytes: a negative size would be a transfer of tens of kilobytes, and
// bytes can only move through a buffer. A size of 0 seeks and moves nothing.
bool transfer_size_ok(std::int16_t size, const std::uint8_t* data) {
    return size == 0 || (size > 0 && data != nullptr);
}

// Seeks `fd` to the page and tells whether it got there exactly; a page beyond the reach of
// file positions is never sought.
bool seek_page(std::int16_t fd, std::uint32_t page, std::int16_t size) {
    if (!page_addressable(size, page)) return false;
    const std::uint32_t offset = page_offset(size, page);
    const std::int64_t at = plat_seek(fd, offset);
    return at >= 0 && static_cast<std::uint64_t>(at) == offset;
}

}  // namespace

// ---- Pools --------------------------------------------------------------------------------------

Pool* pool_create(std::int16_t page_size, std::int16_t count) {
    set_error(POOL_ERR_NONE);
    void* block = plat_alloc(sizeof(Pool));
    if (block == nullptr) {
        set_error(POOL_ERR_NO_MEMORY);
        return nullptr;
    }
    auto* pool = new (block) Pool{};
    list_push(&pool_list, pool);
    pool->lru = nullptr;
    pool->mru = nullptr;
    pool->page_size = page_size;

    const std::int16_t made = pool_grow(pool, count);
    if (made == count) {
        set_error(POOL_ERR_NONE);
        return pool;
    }
    pool_shrink(pool, made);
    list_remove(&pool_list, pool);
    plat_free(pool);
    set_error(POOL_ERR_NO_MEMORY);
    return nullptr;
}

std::int16_t pool_destroy(Pool* pool) {
    ++pool_generation;
    if (!pool_registered(pool)) {
        set_error(POOL_ERR_NO_POOL);
        return RES_FAIL;
    }
    set_error(POOL_ERR_NONE);
    PageBuffer* b = pool->lru;
    while (b != nullptr) {
        PageBuffer* following = b->next;
        // A retired buffer belongs to a closed file; its descriptor number may be another file's now.
        if (b->dirty != 0 && b->retired == 0 && page_write(b->fd, b->page, b->size, b->data) != RES_OK) {
            set_error(POOL_ERR_FILE);
        }
        if (b->retired == 0) table_remove(b);
        plat_free(b);
        b = following;
    }
    pool->lru = nullptr;
    pool->mru = nullptr;
    list_remove(&pool_list, pool);
    plat_free(pool);
    return bt_status.pool_error == POOL_ERR_NONE ? RES_OK : RES_FAIL;
}

std::int16_t pool_grow(Pool* pool, std::int16_t count) {
    if (!pool_registered(pool)) {
        set_error(POOL_ERR_NO_POOL);
        return 0;
    }
    set_error(POOL_ERR_NONE);
    std::int16_t made = 0;
    while (made < count) {
        // A negative page size gives no data area that could be allocated or filled.
        void* block =
            pool->page_size >= 0 ? plat_alloc(kRecordSpan + static_cast<std::size_t>(pool->page_size)) : nullptr;
        if (block == nullptr) {
            set_error(POOL_ERR_NO_MEMORY);
            break;
        }
        auto* buffer = new (block) PageBuffer{};
        buffer->owner = pool;
        buffer->fd = kNoFd;
        pool_link_lru(pool, buffer);
        buffer->pins = 0;
        buffer->size = pool->page_size;
        buffer->data = static_cast<std::uint8_t*>(block) + kRecordSpan;
        forget_page(buffer);
        std::memset(buffer->data, 0, static_cast<std::size_t>(pool->page_size));
        ++made;
    }
    return made;
}

std::int16_t pool_shrink(Pool* pool, std::int16_t count) {
    ++pool_generation;
    if (!pool_registered(pool)) {
        set_error(POOL_ERR_NO_POOL);
        return 0;
    }
    std::int16_t removed = 0;
    while (removed < count) {
        PageBuffer* buffer = pool_take_free(pool);
        if (buffer == nullptr) break;
        pool_unlink(pool, buffer);
        plat_free(buffer);
        ++removed;
    }
    set_error(POOL_ERR_NONE);
    return removed;
}

// ---- Page files ---------------------------------------------------------------------------------

namespace {
PageFile* attach_file(PageFile* file, Pool* pool);
}  // namespace

PageFile* pool_open_file(const char* path, Pool* pool) {
    if (!pool_registered(pool)) {
        set_error(POOL_ERR_NO_POOL);
        return nullptr;
    }
    void* block = plat_alloc(sizeof(PageFile));
    if (block == nullptr) {
        set_error(POOL_ERR_NO_MEMORY);
        return nullptr;
    }
    auto* file = new (block) PageFile{};
    file->fd = path != nullptr ? plat_open(path) : kNoFd;
    if (file->fd < 0) {
        plat_free(file);
        set_error(path != nullptr && plat_open_out_of_memory() ? POOL_ERR_NO_MEMORY : POOL_ERR_FILE);
        return nullptr;
    }
    return attach_file(file, pool);
}

PageFile* pool_open_descriptor(std::int16_t fd, Pool* pool) {
    if (!pool_registered(pool)) {
        if (fd >= 0) plat_close(fd);
        set_error(POOL_ERR_NO_POOL);
        return nullptr;
    }
    void* block = fd >= 0 ? plat_alloc(sizeof(PageFile)) : nullptr;
    if (block == nullptr) {
        if (fd >= 0) plat_close(fd);
        set_error(fd >= 0 ? POOL_ERR_NO_MEMORY : POOL_ERR_FILE);
        return nullptr;
    }
    auto* file = new (block) PageFile{};
    file->fd = fd;
    return attach_file(file, pool);
}

namespace {

// The second half of opening a page file: `file` holds its descriptor; reads the page-size word
// and puts the file on the registry, or closes and frees it.
PageFile* attach_file(PageFile* file, Pool* pool) {
    file->pool = pool;

    std::uint8_t word[2] = {0, 0};
    std::int16_t refusal = POOL_ERR_NONE;
    if (page_read(file->fd, 0, 2, word) != RES_OK) {
        refusal = POOL_ERR_FILE;
    } else {
        file->page_size = load_i16(word);
        if (pool->page_size < file->page_size) {
            refusal = POOL_ERR_PAGE_SIZE;
        } else if (file->page_size <= 0) {
            // Pages of no bytes or of a negative size can hold nothing: the header is damaged.
            refusal = POOL_ERR_FILE;
        }
    }
    if (refusal != POOL_ERR_NONE) {
        plat_close(file->fd);
        plat_free(file);
        set_error(refusal);
        return nullptr;
    }
    list_push(&page_file_list, file);
    set_error(POOL_ERR_NONE);
    return file;
}

}  // namespace

std::int16_t pool_close_file(PageFile* file) {
    ++pool_generation;
    if (!file_registered(file)) {
        set_error(POOL_ERR_NO_FILE);
        return RES_FAIL;
    }
    std::int16_t result = RES_OK;
    std::int16_t error = POOL_ERR_NONE;
    const bool flushed = pool_flush_file(file) == RES_OK;
    if (!flushed) {
        result = RES_FAIL;
        error = bt_status.pool_error;
    }
    // With the pool gone its buffers are gone too. Otherwise the file's buffers let go of their pages:
    // after a good flush they are clean; after a failed one their changes can no longer reach the
    // file. A pinned buffer is retired, so that no later file with the same descriptor number can
    // find it or have it written into it.
    if (error != POOL_ERR_NO_POOL) {
        bool pinned = false;
        Pool* pool = file->pool;
        for (PageBuffer* b = pool->lru; b != nullptr; b = b->next) {
            if (b->fd != file->fd || b->retired != 0) continue;
            if (b->pins != 0) {
                table_remove(b);
                b->retired = 1;
                pinned = true;
            } else {
                forget_page(b);
            }
        }
        if (flushed && pinned) {
            result = RES_FAIL;
            error = POOL_ERR_PINNED;
        }
    }
    // A close that fails may have lost written data: the file is not closed cleanly.
    if (plat_close(file->fd) != 0 && result == RES_OK) {
        result = RES_FAIL;
        error = POOL_ERR_FILE;
    }
    list_remove(&page_file_list, file);
    plat_free(file);
    set_error(error);
    return result;
}

std::int16_t pool_flush_file(PageFile* file) {
    set_error(POOL_ERR_NONE);
    Pool* pool = checked_pool(file);
    if (pool == nullptr) return RES_FAIL;
    std::int16_t result = RES_OK;
    for (PageBuffer* b = pool->lru; b != nullptr; b = b->next) {
        if (b->fd != file->fd || b->retired != 0 || b->dirty == 0) continue;
        if (page_write(file->fd, b->page, file->page_size, b->data) == RES_OK) {
            b->dirty = 0;
        } else {
            set_error(POOL_ERR_FILE);
            result = RES_FAIL;
        }
    }
    return result;
}

// ---- Pages --------------------------------------------------------------------------------------

std::uint8_t* pool_get(PageFile* file, std::uint32_t page) {
    ++pool_generation;
    Pool* pool = checked_pool(file);
    if (pool == nullptr) return nullptr;
    set_error(POOL_ERR_NONE);
    PageBuffer* buffer = pool_lookup(pool, file->fd, page);
    if (buffer == nullptr) {
        buffer = pool_take_free(pool);
        if (buffer == nullptr) {
            set_error(POOL_ERR_NO_BUFFER);
            return nullptr;
        }
        if (page_read(file->fd, page, file->page_size, buffer->data) != RES_OK) {
            set_error(POOL_ERR_FILE);
            return nullptr;
        }
        buffer->fd = file->fd;
        buffer->page = page;
        buffer->size = file->page_size;
        buffer->dirty = 0;
        table_add(buffer);
    }
    ++buffer->pins;
    pool_touch(pool, buffer);
    return buffer->data;
}

const std::uint8_t* pool_peek_latest(PageFile* file, std::uint32_t page) {
    Pool* pool = checked_pool(file);
    if (pool == nullptr) return nullptr;
    const PageBuffer* latest = pool->mru;
    if (latest == nullptr || latest->fd != file->fd || latest->page != page || latest->retired != 0) return nullptr;
    set_error(POOL_ERR_NONE);
    return latest->data;
}

std::uint8_t* pool_new(PageFile* file, std::uint32_t page) {
    ++pool_generation;
    Pool* pool = checked_pool(file);
    if (pool == nullptr) return nullptr;
    set_error(POOL_ERR_NONE);
    // One page is never held by two buffers: an older cached copy is dropped (its contents are
    // replaced anyway) and its buffer reused; one still lent out cannot be replaced under its user.
    PageBuffer* buffer = pool_lookup(pool, file->fd, page);
    if (buffer != nullptr) {
        if (buffer->pins != 0) {
            set_error(POOL_ERR_NO_BUFFER);
            return nullptr;
        }
        forget_page(buffer);
    } else {
        buffer = pool_take_free(pool);
        if (buffer == nullptr) {
            set_error(POOL_ERR_NO_BUFFER);
            return nullptr;
        }
    }
    ++buffer->pins;
    buffer->fd = file->fd;
    buffer->page = page;
    buffer->size = file->page_size;
    buffer->dirty = 0;
    table_add(buffer);
    std::memset(buffer->data, 0, static_cast<std::size_t>(pool->page_size));
    pool_touch(pool, buffer);
    return buffer->data;
}

std::int16_t pool_put(PageFile* file, std::uint8_t* data, std::int16_t write_now) {
    ++pool_generation;
    Pool* pool = nullptr;
    PageBuffer* buffer = unpin(file, data, pool);
    if (buffer == nullptr) return RES_FAIL;
    if (buffer->retired != 0) {
        // Its file is closed: the change can never reach it.
        give_back_retired(pool, buffer);
        set_error(POOL_ERR_FILE);
        return RES_FAIL;
    }
    if (write_now != 0) {
        if (page_write(buffer->fd, buffer->page, file->page_size, data) != RES_OK) {
            set_error(POOL_ERR_FILE);
            return RES_FAIL;
        }
        buffer->dirty = 0;
    } else {
        buffer->dirty = 1;
    }
    pool_touch(pool, buffer);
    set_error(POOL_ERR_NONE);
    return RES_OK;
}

std::int16_t pool_release(PageFile* file, std::uint8_t* data) {
    ++pool_generation;
    Pool* pool = nullptr;
    PageBuffer* buffer = unpin(file, data, pool);
    if (buffer == nullptr) return RES_FAIL;
    if (buffer->retired != 0) {
        give_back_retired(pool, buffer);
    } else {
        pool_touch(pool, buffer);
    }
    set_error(POOL_ERR_NONE);
    return RES_OK;
}

// ---- Raw page transfers -------------------------------------------------------------------------

std::int16_t page_read(std::int16_t fd, std::uint32_t page, std::int16_t size, std::uint8_t* data) {
    if (!transfer_size_ok(size, data)) return RES_FAIL;
    if (!seek_page(fd, page, size)) return RES_FAIL;
    const auto count = static_cast<std::uint16_t>(size);
    return plat_read(fd, data, count) == count ? RES_OK : RES_FAIL;
}

namespace {
PoolWriteGuard write_guard = nullptr;
}  // namespace

void pool_set_write_guard(PoolWriteGuard guard) { write_guard = guard; }

std::int16_t page_write(std::int16_t fd, std::uint32_t page, std::int16_t size, const std::uint8_t* data) {
    if (!transfer_size_ok(size, data)) return RES_FAIL;
    if (write_guard != nullptr && write_guard(fd, page) != RES_OK) return RES_FAIL;
    if (!seek_page(fd, page, size)) return RES_FAIL;
    const auto count = static_cast<std::uint16_t>(size);
    return plat_write(fd, data, count) == count ? RES_OK : RES_FAIL;
}

// ---- Internal steps -----------------------------------------------------------------------------

namespace {

// The buffer holding page `page` of descriptor `fd`, pinned or not; retired buffers match nothing.
PageBuffer* pool_lookup(Pool* pool, std::int16_t fd, std::uint32_t page) {
    for (PageBuffer* b = page_table[bucket_of(fd, page)]; b != nullptr; b = b->chain) {
        if (b->fd == fd && b->page == page && b->retired == 0 && b->owner == pool) return b;
    }
    return nullptr;
}

// The least recently used unpinned buffer that can be made clean, made free; it keeps its place in
// the use list. A changed page is written back first; a buffer whose write-back fails keeps its
// page and is passed over, leaving POOL_ERR_FILE. Null with POOL_ERR_NO_BUFFER when none can be taken.
PageBuffer* pool_take_free(Pool* pool) {
    set_error(POOL_ERR_NONE);
    for (PageBuffer* b = pool->lru; b != nullptr; b = b->next) {
        if (b->pins != 0) continue;
        // An unpinned retired buffer holds nothing that may be written anywhere.
        if (b->dirty != 0 && b->retired == 0 && page_write(b->fd, b->page, b->size, b->data) != RES_OK) {
            set_error(POOL_ERR_FILE);
            continue;
        }
        forget_page(b);
        return b;
    }
    set_error(POOL_ERR_NO_BUFFER);
    return nullptr;
}

void pool_touch(Pool* pool, PageBuffer* buffer) {
    if (pool->mru == buffer) return;
    pool_unlink(pool, buffer);
    pool_link_mru(pool, buffer);
}

void pool_unlink(Pool* pool, PageBuffer* buffer) {
    if (buffer->prev != nullptr) buffer->prev->next = buffer->next;
    if (buffer->next != nullptr) buffer->next->prev = buffer->prev;
    if (pool->lru == buffer) pool->lru = buffer->next;
    if (pool->mru == buffer) pool->mru = buffer->prev;
    buffer->next = nullptr;
    buffer->prev = nullptr;
}

void pool_link_lru(Pool* pool, PageBuffer* buffer) {
    buffer->next = pool->lru;
    buffer->prev = nullptr;
    if (pool->lru != nullptr) pool->lru->prev = buffer;
    pool->lru = buffer;
    if (pool->mru == nullptr) pool->mru = buffer;
}

void pool_link_mru(Pool* pool, PageBuffer* buffer) {
    buffer->prev = pool->mru;
    buffer->next = nullptr;
    if (pool->mru != nullptr) pool->mru->next = buffer;
    pool->mru = buffer;
    if (pool->lru == nullptr) pool->lru = buffer;
}

}  // namespace
