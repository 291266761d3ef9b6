// The page buffer pool: pools and their buffers, attached page files, lending and giving back pages,
// replacement and deferred write-back, and what each failure leaves in bt_status.pool_error.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/list.h"
#include "pool/pool_steps.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The byte that fills page `page` of a test file (page 0 keeps its size word in front).
std::uint8_t fill_of(std::uint32_t page) { return static_cast<std::uint8_t>(0x10 + page); }

// Tests usually attach one file to one pool through open_pool, then drive the pool calls and
// compare three views: the buffer records, the call counters and the bytes on disk.
class PoolTest : public testing_support::PlatformTest {
protected:
    // The order matters: a fault plan still set could make the clean-up fail, and files are closed
    // before pools because a file without its pool cannot be flushed. Both loops end because a
    // close or destroy takes its entry off the list even when it reports a failure.
    void TearDown() override {
        // Whatever a failed test left behind, so that the leak checks tell about this test only.
        plat_fault_clear();
        while (page_file_list != nullptr) pool_close_file(page_file_list);
        while (pool_list != nullptr) pool_destroy(pool_list);
        PlatformTest::TearDown();
    }

    // Writes NAME.IDX: `pages` pages of `page_size` bytes, page n filled with fill_of(n), and the
    // size word `word` at the start of page 0.
    void make_file(const std::string& name, std::int16_t page_size, std::uint32_t pages, std::int16_t word) {
        // The size word is separate from the real page size, so that a test can make a file whose
        // header is wrong, such as 0 or -512.
        Bytes bytes(static_cast<std::size_t>(page_size) * pages);
        for (std::uint32_t p = 0; p < pages; ++p) {
            std::memset(bytes.data() + static_cast<std::size_t>(page_size) * p, fill_of(p),
                        static_cast<std::size_t>(page_size));
        }
        // A file of no pages has no room for the size word.
        if (bytes.size() >= 2) store_i16(bytes.data(), word);
        dir.write(name + ".IDX", bytes);
    }
    // The ordinary case: the size word tells the truth about the pages.
    void make_file(const std::string& name, std::int16_t page_size, std::uint32_t pages) {
        make_file(name, page_size, pages, page_size);
    }
    static std::string dos(const std::string& name) { return "C:\\" + name + ".IDX"; }

    // A pool of `count` buffers of 512 bytes with file A (8 pages of 512) attached.
    void open_pool(std::int16_t count, std::uint32_t pages = 8) {
        make_file("A", 512, pages);
        pool = pool_create(512, count);
        ASSERT_NE(pool, nullptr);
        file = pool_open_file(dos("A").c_str(), pool);
        ASSERT_NE(file, nullptr);
    }

    // Reads the file itself and not the pool, so it shows what has really been written. A page
    // that is not completely in the file gives an empty result; page 3 of 512 bytes needs a file
    // of at least 2048.
    Bytes file_page(const std::string& name, std::size_t page, std::size_t size = 512) {
        Bytes all = dir.read(name + ".IDX");
        if (all.size() < (page + 1) * size) return {};
        return Bytes(all.begin() + static_cast<std::ptrdiff_t>(page * size),
                     all.begin() + static_cast<std::ptrdiff_t>((page + 1) * size));
    }

    // Looks through the first pool on pool_list for the buffer whose data area starts exactly at
    // this address. A pointer into the middle of a page gives null.
    static PageBuffer* record(std::uint8_t* data) {
        for (PageBuffer* b = pool_list != nullptr ? pool_list->lru : nullptr; b != nullptr; b = b->next) {
            if (b->data == data) return b;
        }
        return nullptr;
    }
    // Ordered from the least to the most recently used buffer, so front() is the next candidate
    // for replacement and back() is pool->mru.
    std::vector<PageBuffer*> use_list() const {
        std::vector<PageBuffer*> out;
        for (PageBuffer* b = pool->lru; b != nullptr; b = b->next) out.push_back(b);
        return out;
    }
    // Counts calls, including those a fault plan made fail, and the count runs on, so tests
    // compare differences.
    static std::int64_t reads() { return plat_call_count(PlatCall::read); }
    static std::int64_t writes() { return plat_call_count(PlatCall::write); }

    // Gets and gives back page `page` unchanged; its data pointer.
    std::uint8_t* touch(std::uint32_t page) {
        // The visit makes the page the most recently used, and the returned address lets a test
        // see which buffer served it. EXPECT is used because an ASSERT cannot return from a
        // function that has a result.
        std::uint8_t* p = pool_get(file, page);
        EXPECT_NE(p, nullptr) << "page " << page;
        if (p != nullptr) {
            EXPECT_EQ(pool_release(file, p), RES_OK);
        }
        return p;
    }
    // Gets page `page`, writes `value` into its byte 100 and gives it back changed.
    void change(std::uint32_t page, std::uint8_t value) {
        // With a last argument of 0, pool_put only marks the page changed and the write is
        // deferred. Byte 100 lies clear of the size word, so this works on page 0 too. A failed
        // ASSERT leaves this helper, not the calling test.
        std::uint8_t* p = pool_get(file, page);
        ASSERT_NE(p, nullptr) << "page " << page;
        p[100] = value;
        ASSERT_EQ(pool_put(file, p, 0), RES_OK);
    }

    // The pool calls receive copies of these pointers and cannot clear them, so after a close or
    // destroy they are stale. TearDown therefore goes by the global lists.
    Pool* pool = nullptr;
    PageFile* file = nullptr;
};

// ---- Pools and their buffers --------------------------------------------------------------------

class PoolBuffers : public PoolTest {};

// A count of 0 makes a valid pool that files can be attached to. What fails is lending, and the
// reason is the lack of a buffer, not of the pool or the file.
TEST_F(PoolBuffers, PoolWithoutBuffersLendsNothing) {
    open_pool(0);
    EXPECT_EQ(pool->lru, nullptr);
    EXPECT_EQ(pool->mru, nullptr);
    EXPECT_EQ(pool_get(file, 1), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_BUFFER);
    EXPECT_EQ(pool_new(file, 1), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_BUFFER);
    EXPECT_EQ(pool_close_file(file), RES_OK);
    EXPECT_EQ(pool_destroy(pool), RES_OK);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE);
}

TEST_F(PoolBuffers, EveryBufferIsOneAlignedBlockOfRecordAndData) {
    const std::int64_t before = plat_counters().live_allocations;
    pool = pool_create(512, 5);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE);
    // One allocation per buffer holds both the record and its data area; separate blocks would
    // give a difference of 11.
    EXPECT_EQ(plat_counters().live_allocations - before, 6);  // the pool and five buffers
    const std::vector<PageBuffer*> buffers = use_list();
    ASSERT_EQ(buffers.size(), 5u);
    EXPECT_EQ(buffers.front()->prev, nullptr);
    EXPECT_EQ(buffers.back(), pool->mru);
    for (PageBuffer* b : buffers) {
        const auto record = reinterpret_cast<std::uintptr_t>(b);
        const auto data = reinterpret_cast<std::uintptr_t>(b->data);
        // The data follows its record after at most 15 bytes of padding and starts at an address
        // suited to any standard type.
        EXPECT_GE(data, record + sizeof(PageBuffer));
        EXPECT_LT(data, record + sizeof(PageBuffer) + 16);
        EXPECT_EQ(data % alignof(std::max_align_t), 0u);
        // A descriptor of -1 and page 0xFFFFFFFF mark a buffer that holds no page; the data area
        // starts as zeros.
        EXPECT_EQ(b->fd, -1);
        EXPECT_EQ(b->page, 0xFFFFFFFFu);
        EXPECT_EQ(b->pins, 0);
        EXPECT_EQ(b->dirty, 0);
        EXPECT_EQ(Bytes(b->data, b->data + 512), Bytes(512, 0));
    }
    EXPECT_EQ(pool_destroy(pool), RES_OK);
}

// Whichever allocation fails, the earlier ones must be undone. With the fourth failing, for
// example, the pool and two buffers already exist and have to be freed again.
TEST_F(PoolBuffers, CreateIsAllOrNothing) {
    // The first allocation is the pool, the next five its buffers.
    for (int nth = 1; nth <= 6; ++nth) {
        SCOPED_TRACE(nth);
        const PlatCounters before = plat_counters();
        plat_fault_set(PlatCall::alloc, nth, false);
        EXPECT_EQ(pool_create(512, 5), nullptr);
        EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_MEMORY);
        EXPECT_EQ(pool_list, nullptr);
        EXPECT_EQ(plat_counters().live_allocations, before.live_allocations);
        plat_fault_clear();
    }
}

// Success means that exactly the requested number of buffers exists. A page size of -512 is
// therefore harmless with a count of 0, since no data area is ever allocated, but fails as soon as
// one buffer is wanted.
TEST_F(PoolBuffers, CreateTakesAnySizeItCanAllocate) {
    struct Case {
        std::int16_t page_size;
        std::int16_t count;
        bool made;
    };
    const Case cases[] = {
        {512, 0, true},                      // a pool without buffers
        {0, 2, true},                        // buffers without data areas
        {26, 3, true},    {512, -1, false},  // grow adds none, which is not the count asked for
        {-512, 2, false},                    // no data area of a negative size
        {-512, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.page_size << " x " << c.count);
        const std::int64_t before = plat_counters().live_allocations;
        pool = pool_create(c.page_size, c.count);
        EXPECT_EQ(pool != nullptr, c.made);
        EXPECT_EQ(bt_status.pool_error, c.made ? POOL_ERR_NONE : POOL_ERR_NO_MEMORY);
        if (pool == nullptr) {
            // A failed create may leave neither a pool on the list nor a block on the heap; there
            // is nothing to destroy, so the loop goes on to the next case.
            EXPECT_EQ(pool_list, nullptr);
            EXPECT_EQ(plat_counters().live_allocations, before);
            continue;
        }
        EXPECT_EQ(pool->page_size, c.page_size);
        EXPECT_EQ(use_list().size(), static_cast<std::size_t>(c.count));
        EXPECT_EQ(pool_destroy(pool), RES_OK);
        EXPECT_EQ(plat_counters().live_allocations, before);
    }
}

TEST_F(PoolBuffers, GrowStopsPartWayAndKeepsWhatItMade) {
    open_pool(2);
    std::uint8_t* one = touch(1);
    plat_fault_set(PlatCall::alloc, 3, false);
    // Growing is not all or nothing like creating: two allocations succeed, the third fails, and
    // the result 2 says how many buffers were added, making 4 in all.
    EXPECT_EQ(pool_grow(pool, 5), 2);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_MEMORY);
    plat_fault_clear();
    EXPECT_EQ(use_list().size(), 4u);
    // A result of 0 is no failure by itself; here none were asked for, and the status is cleared
    // to say so.
    EXPECT_EQ(pool_grow(pool, 0), 0);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE);

    // New buffers join at the lru end, so they are used before a cached page is given up.
    EXPECT_EQ(use_list().back()->data, one);
    // Three buffers are free at this point: one left from the start and two new. Pages 2 and 3
    // take two of them, so page 1 must still be cached and need no read.
    touch(2);
    touch(3);
    const std::int64_t r = reads();
    EXPECT_EQ(touch(1), one);
    EXPECT_EQ(reads(), r);
}

// The changes, visits and the final lend are ordered to build a use list with every kind of buffer
// in it: changed, clean and pinned.
TEST_F(PoolBuffers, ShrinkRemovesWhatItCanAndWritesChangedPagesFirst) {
    open_pool(4);
    change(3, 0xA3);
    touch(4);
    change(2, 0xA2);
    std::uint8_t* pinned = pool_get(file, 1);
    ASSERT_NE(pinned, nullptr);
    // Use list: 3 (changed), 4, 2 (changed), 1 (pinned). Page 3 is written back and its buffer
    // removed, then page 4's; page 2's write-back fails, so it stays, and the pinned one stays.
    plat_fault_set(PlatCall::write, 2, true);
    // Nine are asked for and two can go. Buffers that have to stay are passed over, and the status
    // stays clear even though a write failed, so the caller must look at the count.
    EXPECT_EQ(pool_shrink(pool, 9), 2);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE);
    plat_fault_clear();
    const std::vector<PageBuffer*> left = use_list();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(file_page("A", 3)[100], 0xA3);
    // The failed write left the old byte on disk, so the buffer must keep the only copy of the
    // change and stay marked dirty, as checked next.
    EXPECT_EQ(file_page("A", 2)[100], fill_of(2));
    EXPECT_EQ(left[0]->page, 2u);
    EXPECT_EQ(left[0]->dirty, 1);
    EXPECT_EQ(left[1]->data, pinned);

    EXPECT_EQ(pool_shrink(nullptr, 1), 0);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_POOL);
    EXPECT_EQ(pool_release(file, pinned), RES_OK);
}

// Being lent out does not protect a buffer from destroy: page 2 is written and freed although it
// is pinned, after which the caller's pointer p is dead.
TEST_F(PoolBuffers, DestroyWritesEveryChangedBufferAndFreesPinnedOnes) {
    open_pool(3);
    change(1, 0xB1);
    std::uint8_t* p = pool_get(file, 2);  // pinned, changed and given back dirty, then pinned again
    ASSERT_NE(p, nullptr);
    p[100] = 0xB2;
    ASSERT_EQ(pool_put(file, p, 0), RES_OK);
    ASSERT_EQ(pool_get(file, 2), p);
    touch(3);
    const std::int64_t w = writes();
    EXPECT_EQ(pool_destroy(pool), RES_OK);
    // Pages 1 and 2 are dirty and page 3 is clean, hence two writes.
    EXPECT_EQ(writes() - w, 2);
    EXPECT_EQ(file_page("A", 1)[100], 0xB1);
    EXPECT_EQ(file_page("A", 2)[100], 0xB2);
    // The file outlives its pool: its operations are refused, its close still frees it.
    EXPECT_EQ(pool_get(file, 1), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_POOL);
    EXPECT_EQ(pool_flush_file(file), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_POOL);
    // The failure tells that the pool was gone, not that the file is still open: the list is empty
    // afterwards and the handle must not be used again.
    EXPECT_EQ(pool_close_file(file), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_POOL);
    EXPECT_EQ(page_file_list, nullptr);
    // The pointer now leads to freed memory, so the pool must be looked up by address before
    // anything is read through it.
    EXPECT_EQ(pool_destroy(pool), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_POOL);
}

// The failed write of page 1 costs that change only. Page 2 must still be written, the pool is
// gone afterwards, and RES_FAIL is the one sign that something was lost.
TEST_F(PoolBuffers, DestroyGoesOnAfterAFailedWrite) {
    open_pool(3);
    change(1, 0xC1);
    change(2, 0xC2);
    plat_fault_set(PlatCall::write, 1, false);
    EXPECT_EQ(pool_destroy(pool), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    EXPECT_EQ(file_page("A", 1)[100], fill_of(1));
    EXPECT_EQ(file_page("A", 2)[100], 0xC2);
    EXPECT_EQ(pool_list, nullptr);
    EXPECT_EQ(pool_close_file(file), RES_FAIL);
}

// ---- Attaching files ----------------------------------------------------------------------------

class PoolFiles : public PoolTest {};

// The file's first two bytes give its page size. SHORT has one byte and EMPTY none, so the word
// cannot be read; sizes of 0 and -512 are no sizes; 1024 is valid in itself but does not fit the
// pool's buffers of 512.
TEST_F(PoolFiles, RefusesWhatItCannotServe) {
    pool = pool_create(512, 2);
    ASSERT_NE(pool, nullptr);
    make_file("BIG", 1024, 2);
    make_file("ZERO", 512, 2, 0);
    make_file("NEG", 512, 2, -512);
    dir.write("SHORT.IDX", {0x02});
    dir.write("EMPTY.IDX", {});
    struct Case {
        const char* name;
        std::int16_t error;
    };
    const Case cases[] = {
        {"MISSING", POOL_ERR_FILE},  {"SHORT", POOL_ERR_FILE}, {"EMPTY", POOL_ERR_FILE},
        {"BIG", POOL_ERR_PAGE_SIZE}, {"ZERO", POOL_ERR_FILE},  {"NEG", POOL_ERR_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pool_open_file(dos(c.name).c_str(), pool), nullptr);
        EXPECT_EQ(bt_status.pool_error, c.error);
        EXPECT_EQ(page_file_list, nullptr);
        // Most of these files were already open when they were refused, so each refusal has to
        // close the descriptor again.
        EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
    }
    make_file("A", 512, 2);
    EXPECT_EQ(pool_open_file(nullptr, pool), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    EXPECT_EQ(pool_open_file(dos("A").c_str(), nullptr), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_POOL);
    // The file itself is good from here on. First the handle's allocation fails, then the read of
    // the size word, and neither may leave a descriptor open.
    plat_fault_set(PlatCall::alloc, 1, false);
    EXPECT_EQ(pool_open_file(dos("A").c_str(), pool), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_MEMORY);
    plat_fault_set(PlatCall::read, 1, false);
    EXPECT_EQ(pool_open_file(dos("A").c_str(), pool), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    plat_fault_clear();
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
    EXPECT_EQ(pool_destroy(pool), RES_OK);
}

// Buffers record the descriptor whose page they hold, so two opens of one file need numbers of
// their own to be told apart.
TEST_F(PoolFiles, EachOpenHasItsOwnDescriptor) {
    open_pool(2);
    PageFile* again = pool_open_file(dos("A").c_str(), pool);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->fd, file->fd);
    EXPECT_EQ(again->page_size, 512);
    EXPECT_EQ(again->pool, pool);
    // The newest file stands at the head of the list.
    EXPECT_EQ(page_file_list, again);
    EXPECT_EQ(pool_close_file(again), RES_OK);
    // The handle has been freed, so the second close must be refused by a search of the list, not
    // by reading the handle.
    EXPECT_EQ(pool_close_file(again), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_FILE);
}

// A file may have smaller pages than its pool. Offsets then go by the file's 256 bytes, not by the
// buffer's 512: page 3 lies at bytes 768 to 1023.
TEST_F(PoolFiles, PagesLieAtTheFilesOwnPageSize) {
    make_file("SMALL", 256, 4);
    pool = pool_create(512, 2);
    ASSERT_NE(pool, nullptr);
    file = pool_open_file(dos("SMALL").c_str(), pool);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->page_size, 256);
    std::uint8_t* p = pool_get(file, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(record(p)->size, 256);
    EXPECT_EQ(Bytes(p, p + 256), Bytes(256, fill_of(3)));
    EXPECT_EQ(Bytes(p + 256, p + 512), Bytes(256, 0));  // only the file's page size is read
    p[0] = 0xEE;
    // Only 256 bytes may be written. A write of the full buffer at 768 would stretch the file to
    // 1280 bytes, which the size check below would show.
    EXPECT_EQ(pool_put(file, p, 1), RES_OK);
    EXPECT_EQ(file_page("SMALL", 3, 256)[0], 0xEE);
    EXPECT_EQ(dir.read("SMALL.IDX").size(), 1024u);
    EXPECT_EQ(pool_get(file, 4), nullptr);  // beyond the end
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    EXPECT_EQ(pool_close_file(file), RES_OK);
    EXPECT_EQ(pool_destroy(pool), RES_OK);
}

// Pages count from 0, so page 3 of 512 bytes lies at 1536 to 2047, the end of this four-page file.
TEST_F(PoolFiles, PageThreeIsItsFourthRunOfBytes) {
    open_pool(2, 4);
    std::uint8_t* p = pool_get(file, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Bytes(p, p + 512), file_page("A", 3));
    EXPECT_EQ(pool_release(file, p), RES_OK);

    // A page beyond the end cannot be read, and the buffer tried stays free.
    EXPECT_EQ(pool_get(file, 4), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    // If the buffer kept the number of the page that failed, a later pool_get would find it cached
    // and lend data that was never read.
    for (PageBuffer* b : use_list()) EXPECT_NE(b->page, 4u);
    // Writing it extends the file.
    std::uint8_t* fresh = pool_new(file, 5);
    // pool_new does not read, so it can hand out a page the file does not have yet. The file ends
    // at 2048 and page 5 starts at 2560; writing it brings the size to 3072, with page 4 as a gap
    // between.
    ASSERT_NE(fresh, nullptr);
    fresh[7] = 0x77;
    EXPECT_EQ(pool_put(file, fresh, 1), RES_OK);
    EXPECT_EQ(dir.read("A.IDX").size(), 6u * 512);
    EXPECT_EQ(file_page("A", 5)[7], 0x77);
}

// ---- Lending, replacement and write-back --------------------------------------------------------

class PoolPages : public PoolTest {};

// Five pages fill five free buffers. Page 6 then replaces page 1; the visit to page 2 moves it to
// the end, leaving 3, 4, 5, 6, 2, so page 7 takes the buffer of page 3.
TEST_F(PoolPages, LeastRecentlyUsedBufferIsReplaced) {
    open_pool(5);
    std::uint8_t* data[6] = {};
    for (std::uint32_t p = 1; p <= 5; ++p) data[p] = touch(p);
    const std::int64_t r = reads();
    EXPECT_EQ(touch(6), data[1]);  // the buffer of page 1
    EXPECT_EQ(reads() - r, 1);
    EXPECT_EQ(touch(2), data[2]);  // cached: no read
    EXPECT_EQ(reads() - r, 1);
    EXPECT_EQ(touch(7), data[3]);  // page 3 goes next
    EXPECT_EQ(reads() - r, 2);
    EXPECT_EQ(pool->mru->data, data[3]);
    // The record must name the new page, and the data must match the file, so that the buffer
    // shows nothing of page 3 any more.
    EXPECT_EQ(record(data[3])->page, 7u);
    EXPECT_EQ(Bytes(data[3], data[3] + 512), file_page("A", 7));
}

// The page the pool used last can be read where it lies; any other page, a retired buffer or a
// file the pool does not serve is not shown, and nothing moves.
TEST_F(PoolPages, PeekShowsOnlyThePageUsedLast) {
    open_pool(3);
    std::uint8_t* one = touch(1);
    std::uint8_t* two = touch(2);
    const std::vector<PageBuffer*> before = use_list();
    const std::int64_t r = reads();
    // An error is planted first, to show that a successful peek clears it.
    bt_status.pool_error = POOL_ERR_NO_BUFFER;
    EXPECT_EQ(pool_peek_latest(file, 2), two);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE);
    EXPECT_EQ(pool_peek_latest(file, 1), nullptr);  // cached, but not the last used
    EXPECT_EQ(pool_peek_latest(file, 5), nullptr);  // not cached at all
    // Peeking must leave no trace: no move in the use list, no read and no pin. As it adds no pin,
    // a later replacement may reuse the buffer under the returned pointer.
    EXPECT_EQ(use_list(), before);
    EXPECT_EQ(reads(), r);
    EXPECT_EQ(record(two)->pins, 0);
    EXPECT_EQ(touch(1), one);
    EXPECT_EQ(pool_peek_latest(file, 1), one);

    // A file closed while its page is lent: the retired buffer is never shown.
    make_file("B", 512, 4);
    PageFile* other = pool_open_file(dos("B").c_str(), pool);
    ASSERT_NE(other, nullptr);
    std::uint8_t* held = pool_get(other, 3);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(pool_peek_latest(other, 3), held);
    const std::int16_t old_fd = other->fd;
    // Keeps the address of the closed handle. The next peek must find that it is no longer
    // registered before using its contents.
    PageFile* stale = other;
    EXPECT_NE(pool_close_file(other), RES_OK);  // still pinned: retired
    EXPECT_EQ(pool_peek_latest(stale, 3), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_FILE);
    PageFile* again = pool_open_file(dos("B").c_str(), pool);  // the same descriptor number
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->fd, old_fd);
    // The retired buffer still carries the same descriptor number and page number, so only its
    // retired flag keeps it from being taken for page 3 of the reopened file.
    EXPECT_EQ(pool_peek_latest(again, 3), nullptr);
}

// Each get adds a pin, and each needs a give-back of its own. After one release the single buffer
// still has one pin, so page 2 finds no room; after the second release it can be replaced.
TEST_F(PoolPages, APageGotTwiceIsLentTwice) {
    open_pool(1);
    std::uint8_t* a = pool_get(file, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool_get(file, 1), a);
    EXPECT_EQ(record(a)->pins, 2);
    EXPECT_EQ(pool_release(file, a), RES_OK);
    EXPECT_EQ(pool_get(file, 2), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_BUFFER);
    EXPECT_EQ(pool_release(file, a), RES_OK);
    EXPECT_EQ(record(a)->pins, 0);
    EXPECT_EQ(pool_get(file, 2), a);
    EXPECT_EQ(pool_release(file, a), RES_OK);
}

// When no buffer can be lent, the attempt must end before any read or write, leaving the pages,
// their owners and the order of use as they were.
TEST_F(PoolPages, EveryBufferPinnedChangesNothing) {
    open_pool(2);
    std::uint8_t* a = pool_get(file, 1);
    std::uint8_t* b = pool_get(file, 2);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    a[100] = 0x11;
    const std::int64_t r = reads();
    const std::int64_t w = writes();
    EXPECT_EQ(pool_get(file, 3), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_BUFFER);
    EXPECT_EQ(reads(), r);
    EXPECT_EQ(writes(), w);
    EXPECT_EQ(record(a)->page, 1u);
    EXPECT_EQ(record(b)->page, 2u);
    EXPECT_EQ(pool->mru->data, b);
    EXPECT_EQ(pool_put(file, a, 0), RES_OK);
    EXPECT_EQ(pool_release(file, b), RES_OK);
}

// The single buffer is free to lend but dirty, and its write-back keeps failing. Giving it to page
// 2 would destroy the only copy of the change, so both get and new are refused and the record
// stays intact.
TEST_F(PoolPages, NoBufferCanBeMadeClean) {
    open_pool(1);
    change(1, 0x5A);
    plat_fault_set(PlatCall::write, 1, true);
    EXPECT_EQ(pool_get(file, 2), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_BUFFER);
    EXPECT_EQ(pool_new(file, 2), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_BUFFER);
    PageBuffer* b = pool->lru;
    EXPECT_EQ(b->page, 1u);
    EXPECT_EQ(b->dirty, 1);
    EXPECT_EQ(b->data[100], 0x5A);
    plat_fault_clear();
    // Once writes work again, a flush saves the change that survived both refused requests.
    EXPECT_EQ(pool_flush_file(file), RES_OK);
    EXPECT_EQ(file_page("A", 1)[100], 0x5A);
}

TEST_F(PoolPages, FailedWriteBackPassesTheBufferOver) {
    open_pool(2);
    change(1, 0x61);  // lru, dirty
    std::uint8_t* clean = touch(2);
    plat_fault_set(PlatCall::write, 1, false);
    EXPECT_EQ(pool_get(file, 3), clean);
    // A page was lent, yet the status names the failed write. Callers must judge success by the
    // returned pointer, not by pool_error.
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    // The buffer passed over keeps its place at the lru end as well as its dirty flag, so the next
    // replacement tries it first.
    PageBuffer* kept = pool->lru;
    EXPECT_EQ(kept->page, 1u);
    EXPECT_EQ(kept->dirty, 1);
    EXPECT_EQ(pool_release(file, clean), RES_OK);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE);
    // The next replacement writes page 1 back and takes its buffer.
    EXPECT_EQ(pool_get(file, 4), kept->data);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE);
    EXPECT_EQ(file_page("A", 1)[100], 0x61);
    EXPECT_EQ(pool_release(file, kept->data), RES_OK);
}

TEST_F(PoolPages, ChangedPagesAreWrittenOnceAndCleanOnesNever) {
    open_pool(3);
    const std::int64_t w = writes();
    // Each round changes byte 100 and gives the page back without writing. The values run from 0
    // to 9, and the one write at the flush carries the last of them.
    for (int i = 0; i < 10; ++i) change(1, static_cast<std::uint8_t>(i));
    touch(2);
    std::uint8_t* p = pool_get(file, 3);
    ASSERT_NE(p, nullptr);
    p[100] = 0x33;  // changed, but given back as unchanged
    EXPECT_EQ(pool_release(file, p), RES_OK);
    EXPECT_EQ(writes(), w);
    EXPECT_EQ(pool_flush_file(file), RES_OK);
    EXPECT_EQ(writes() - w, 1);
    EXPECT_EQ(file_page("A", 1)[100], 9);
    // Releasing does not mark a page dirty, so the 0x33 exists in the buffer only and is lost.
    // Changed pages have to go back through pool_put.
    EXPECT_EQ(file_page("A", 3)[100], fill_of(3));
    // The first flush left page 1 clean, so a second one has nothing to write.
    EXPECT_EQ(pool_flush_file(file), RES_OK);
    EXPECT_EQ(writes() - w, 1);
    // Clean pages are dropped without a write on replacement, close and destroy.
    for (std::uint32_t page = 4; page <= 7; ++page) touch(page);
    EXPECT_EQ(pool_close_file(file), RES_OK);
    EXPECT_EQ(pool_destroy(pool), RES_OK);
    EXPECT_EQ(writes() - w, 1);
}

// Release never sets the dirty flag, but it must not clear one set earlier either. Page 1 was
// already dirty, so the new byte 101 reaches the file along with byte 100.
TEST_F(PoolPages, ReleaseOfAChangedPageKeepsItsDirtyFlag) {
    open_pool(3);
    change(1, 0x71);
    std::uint8_t* p = pool_get(file, 1);
    ASSERT_NE(p, nullptr);
    p[101] = 0x72;
    EXPECT_EQ(pool_release(file, p), RES_OK);
    EXPECT_EQ(record(p)->dirty, 1);
    EXPECT_EQ(pool_flush_file(file), RES_OK);
    EXPECT_EQ(file_page("A", 1)[101], 0x72);
}

TEST_F(PoolPages, PutWithWriteNow) {
    open_pool(2);
    const std::int64_t w = writes();
    std::uint8_t* p = pool_get(file, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool_put(file, p, 1), RES_OK);  // written although unchanged
    EXPECT_EQ(writes() - w, 1);
    EXPECT_EQ(record(p)->dirty, 0);
    // The immediate write has left the page clean, so the flush finds nothing to do.
    EXPECT_EQ(pool_flush_file(file), RES_OK);
    EXPECT_EQ(writes() - w, 1);

    // A failed write gives the pin back, keeps the dirty flag and does not move the buffer.
    change(2, 0x82);
    ASSERT_EQ(pool_get(file, 1), p);
    p[100] = 0x81;
    // Visiting page 2 while p is lent puts p at the lru end. Without this, p would already be the
    // most recently used and the check that the buffer does not move would prove nothing.
    touch(2);
    ASSERT_NE(pool->mru->data, p);
    plat_fault_set(PlatCall::write, 1, false);
    EXPECT_EQ(pool_put(file, p, 1), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    EXPECT_EQ(record(p)->pins, 0);
    // Page 1 was clean before this put, and the flag stays as it was. A later flush will therefore
    // not retry the write; the caller has to act on RES_FAIL.
    EXPECT_EQ(record(p)->dirty, 0);
    EXPECT_EQ(pool->lru->data, p);
    // Page 2 is still dirty: the put concerned its own page only and wrote nothing else.
    EXPECT_EQ(record(pool->mru->data)->dirty, 1);
}

// One failed write must not keep the other pages from the file, though the flush as a whole
// reports failure. Three writes are tried and the first fails; the second flush retries page 1
// alone, which makes four.
TEST_F(PoolPages, FlushGoesOnAfterAFailedWrite) {
    open_pool(4);
    change(1, 0x91);
    change(2, 0x92);
    std::uint8_t* pinned = pool_get(file, 3);
    ASSERT_NE(pinned, nullptr);
    pinned[100] = 0x93;
    ASSERT_EQ(pool_put(file, pinned, 0), RES_OK);
    // The page is lent again after being marked dirty, giving a buffer that is pinned and dirty at
    // once.
    ASSERT_EQ(pool_get(file, 3), pinned);  // pinned dirty pages are flushed too
    const std::int64_t w = writes();
    plat_fault_set(PlatCall::write, 1, false);
    EXPECT_EQ(pool_flush_file(file), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    EXPECT_EQ(writes() - w, 3);
    EXPECT_EQ(file_page("A", 1)[100], fill_of(1));  // least recently used, written first: failed
    EXPECT_EQ(file_page("A", 2)[100], 0x92);
    EXPECT_EQ(file_page("A", 3)[100], 0x93);
    EXPECT_EQ(pool_flush_file(file), RES_OK);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE);
    EXPECT_EQ(writes() - w, 4);
    EXPECT_EQ(file_page("A", 1)[100], 0x91);
    EXPECT_EQ(pool_release(file, pinned), RES_OK);
}

// Page 9 lies beyond the eight pages of the file, so reading it would fail; pool_new fills the
// buffer itself. The page comes pinned but clean, so it reaches the file only if it is given back
// through pool_put.
TEST_F(PoolPages, NewPageIsZeroFilledAndReadsNothing) {
    open_pool(2);
    const std::int64_t r = reads();
    std::uint8_t* p = pool_new(file, 9);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reads(), r);
    EXPECT_EQ(Bytes(p, p + 512), Bytes(512, 0));
    EXPECT_EQ(record(p)->dirty, 0);
    EXPECT_EQ(record(p)->pins, 1);
    EXPECT_EQ(pool->mru->data, p);
    EXPECT_EQ(pool_release(file, p), RES_OK);
    EXPECT_EQ(dir.read("A.IDX").size(), 8u * 512);  // not written: it was given back unchanged
}

TEST_F(PoolPages, NewPageReplacesAnOlderCopyOfIt) {
    open_pool(3);
    change(1, 0xA1);
    // change has just made page 1 the most recently used, so mru is its buffer. The visit to page
    // 2 then moves it away from that end, and pool_new has to find it by page number.
    std::uint8_t* old = pool->mru->data;
    touch(2);
    const std::int64_t w = writes();
    std::uint8_t* p = pool_new(file, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, old);  // the older copy's buffer, dropped without a write
    // Writing the old contents back would be wasted, as the new page takes their place; the change
    // 0xA1 is dropped on purpose.
    EXPECT_EQ(writes(), w);
    EXPECT_EQ(p[100], 0);
    int holders = 0;
    for (PageBuffer* b : use_list()) holders += (b->fd == file->fd && b->page == 1u) ? 1 : 0;
    // Two buffers holding the same page could drift apart, and a later lookup might return either,
    // so one holder is the rule.
    EXPECT_EQ(holders, 1);
    // This adds a second pin to the one from pool_new, and the release takes it off again. One pin
    // remains, which the refusal below depends on.
    EXPECT_EQ(pool_get(file, 1), p);
    EXPECT_EQ(pool_release(file, p), RES_OK);

    // A copy still lent out cannot be replaced.
    EXPECT_EQ(pool_new(file, 1), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_BUFFER);
    EXPECT_EQ(record(p)->pins, 1);
    EXPECT_EQ(pool_release(file, p), RES_OK);
}

// ---- Registry checks and foreign pointers -------------------------------------------------------

class PoolChecks : public PoolTest {};

TEST_F(PoolChecks, UnregisteredHandlesAreRefused) {
    open_pool(2);
    std::uint8_t* p = pool_get(file, 1);
    ASSERT_NE(p, nullptr);
    // The copies have the same contents as the real records, descriptor and links included, so
    // only their addresses can give them away.
    PageFile stranger = *file;
    Pool other_pool = *pool;
    EXPECT_EQ(pool_get(&stranger, 1), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_FILE);
    EXPECT_EQ(pool_new(&stranger, 1), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_FILE);
    EXPECT_EQ(pool_put(&stranger, p, 1), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_FILE);
    EXPECT_EQ(pool_release(&stranger, p), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_FILE);
    EXPECT_EQ(pool_flush_file(&stranger), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_FILE);
    EXPECT_EQ(pool_close_file(&stranger), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_FILE);
    EXPECT_EQ(pool_grow(&other_pool, 1), 0);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_POOL);
    EXPECT_EQ(pool_destroy(&other_pool), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_POOL);
    // The refused put and release must not have touched the pin count, even though p itself is a
    // valid page.
    EXPECT_EQ(record(p)->pins, 1);
    // A copy's link leads into the real list, so removal must match the node's address. A result
    // of 0 means that it was not on the list, and both heads stay as they were.
    EXPECT_EQ(list_remove(&page_file_list, &stranger), 0);
    EXPECT_EQ(list_remove(&pool_list, &other_pool), 0);
    EXPECT_EQ(page_file_list, file);
    EXPECT_EQ(pool_list, pool);
    EXPECT_EQ(pool_release(file, p), RES_OK);
}

TEST_F(PoolChecks, PointersNotLentByThePoolAreRefused) {
    open_pool(2);
    make_file("B", 512, 4);
    PageFile* other = pool_open_file(dos("B").c_str(), pool);
    ASSERT_NE(other, nullptr);
    std::uint8_t* p = pool_get(file, 1);
    ASSERT_NE(p, nullptr);
    // From local + 64 there are 536 bytes left, so even a page of 512 bytes mistakenly taken from
    // there would stay inside the array.
    std::uint8_t local[600] = {};
    const std::int64_t w = writes();
    struct Case {
        PageFile* through;
        std::uint8_t* data;
        const char* what;
    };
    // The address must be the exact start of a data area in the pool, and the page must belong to
    // the file named. In the last case pointer and file are each valid, but they do not belong
    // together.
    const Case cases[] = {
        {file, local + 64, "memory of the caller"},
        {file, nullptr, "null"},
        {file, p + 1, "inside a data area"},
        {other, p, "a page of another file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pool_put(c.through, c.data, 1), RES_FAIL);
        EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_FILE);
        EXPECT_EQ(pool_release(c.through, c.data), RES_FAIL);
        EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_FILE);
    }
    // Each put asked for an immediate write, so an unchanged count shows that the pointer was
    // checked before any transfer.
    EXPECT_EQ(writes(), w);
    EXPECT_EQ(record(p)->pins, 1);
    EXPECT_EQ(pool_release(file, p), RES_OK);
    EXPECT_EQ(pool_close_file(other), RES_OK);
}

// ---- Closing files ------------------------------------------------------------------------------

class PoolClose : public PoolTest {};

// The changed page is written before the buffers are marked free. After the close, no buffer may
// still name the descriptor, because the system can give the same number to the next file.
TEST_F(PoolClose, ClosingFreesTheFilesBuffers) {
    open_pool(3);
    change(1, 0xD1);
    touch(2);
    EXPECT_EQ(pool_close_file(file), RES_OK);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE);
    EXPECT_EQ(file_page("A", 1)[100], 0xD1);
    for (PageBuffer* b : use_list()) {
        EXPECT_EQ(b->fd, -1);
        EXPECT_EQ(b->page, 0xFFFFFFFFu);
        EXPECT_EQ(b->dirty, 0);
    }
    EXPECT_EQ(page_file_list, nullptr);
}

TEST_F(PoolClose, PinnedBufferIsRetiredAndNeverFoundAgain) {
    open_pool(3);
    make_file("B", 512, 4);
    touch(2);
    std::uint8_t* pinned = pool_get(file, 1);
    ASSERT_NE(pinned, nullptr);
    // Changed in memory but never given back, so the pool does not know of the change: the close
    // has nothing to write and reports the pin alone.
    pinned[100] = 0xE1;
    const std::int16_t old_fd = file->fd;
    // Despite RES_FAIL the close is complete: the file is off the list and its descriptor
    // released. The result warns that a page was still lent out.
    EXPECT_EQ(pool_close_file(file), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_PINNED);
    EXPECT_EQ(page_file_list, nullptr);
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
    PageBuffer* retired = record(pinned);
    // Retiring keeps the buffer allocated, so the holder's pointer stays good, and leaves its old
    // descriptor and page in the record. The flag is what excludes it from lookups.
    EXPECT_EQ(retired->retired, 1);
    EXPECT_EQ(retired->fd, old_fd);
    EXPECT_EQ(retired->page, 1u);
    for (PageBuffer* b : use_list()) {
        if (b != retired) {
            EXPECT_EQ(b->fd, -1);  // the buffer of page 2 is free
        }
    }

    // The next file gets the same descriptor number; its page 1 is read from it, not found cached.
    file = pool_open_file(dos("B").c_str(), pool);
    ASSERT_NE(file, nullptr);
    // POSIX gives out the lowest free number, so the new file receives the old one. The checks
    // below need this clash: without it the retired buffer could not be mistaken for page 1 of B.
    ASSERT_EQ(file->fd, old_fd);
    const std::int64_t r = reads();
    std::uint8_t* fresh = pool_get(file, 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, pinned);
    EXPECT_EQ(reads() - r, 1);
    EXPECT_EQ(fresh[100], fill_of(1));
    EXPECT_EQ(pool_release(file, fresh), RES_OK);

    // Nothing ever writes it into the new file; given back, it becomes free.
    const std::int64_t w = writes();
    EXPECT_EQ(pool_flush_file(file), RES_OK);
    // The put does two things: it refuses to write, since the page belongs to a file already
    // closed, and it still takes the buffer back. RES_FAIL here does not mean that the page must
    // be given back again.
    EXPECT_EQ(pool_put(file, pinned, 1), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    EXPECT_EQ(writes(), w);
    EXPECT_EQ(retired->fd, -1);
    EXPECT_EQ(retired->retired, 0);
    // The freed buffer goes to the lru end, where it will be used before a cached page is
    // replaced.
    EXPECT_EQ(pool->lru, retired);
    EXPECT_EQ(pool_close_file(file), RES_OK);
    EXPECT_EQ(pool_destroy(pool), RES_OK);
    EXPECT_EQ(writes(), w);
    EXPECT_EQ(file_page("B", 1), Bytes(512, fill_of(1)));
}

// With both buffers pinned, closing retires both. One is then given back by release and can be
// lent again; the other is left for destroy to free.
TEST_F(PoolClose, RetiredBufferGivenBackByReleaseOrFreedAtDestroy) {
    open_pool(2);
    make_file("B", 512, 4);
    std::uint8_t* a = pool_get(file, 1);
    std::uint8_t* b = pool_get(file, 2);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    b[100] = 0x02;
    ASSERT_EQ(pool_put(file, b, 0), RES_OK);
    ASSERT_EQ(pool_get(file, 2), b);  // pinned and dirty
    plat_fault_set(PlatCall::write, 1, true);
    EXPECT_EQ(pool_close_file(file), RES_FAIL);
    // Two things went wrong, a failed write and pages still lent out; the failed write is the one
    // reported.
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    plat_fault_clear();
    EXPECT_EQ(record(a)->retired, 1);
    EXPECT_EQ(record(b)->retired, 1);

    file = pool_open_file(dos("B").c_str(), pool);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(pool_get(file, 1), nullptr);  // both buffers still lent out
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NO_BUFFER);
    // The file this page was lent through no longer exists, so the buffer is returned through the
    // newly opened one. Unlike a put with an immediate write, a release loses nothing it was asked
    // to do and succeeds.
    EXPECT_EQ(pool_release(file, a), RES_OK);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE);
    std::uint8_t* one = pool_get(file, 1);
    // The one free buffer is a's, so it must be the one lent, now holding page 1 read from B.
    EXPECT_EQ(one, a);
    EXPECT_EQ(one[100], fill_of(1));
    EXPECT_EQ(pool_release(file, one), RES_OK);
    const std::int64_t w = writes();
    EXPECT_EQ(pool_destroy(pool), RES_OK);  // frees the retired, changed buffer of page 2 unwritten
    EXPECT_EQ(writes(), w);
    EXPECT_EQ(file_page("B", 2), Bytes(512, fill_of(2)));
    // The change to page 2 was lost with the failed flush at the close, and it has gone into
    // neither file.
    EXPECT_EQ(file_page("A", 2)[100], fill_of(2));
}

// When the flush fails, the change to page 1 is given up. Keeping the buffer dirty would be worse:
// its descriptor number may soon belong to another file, and the write-back would land there.
TEST_F(PoolClose, FailedFlushDropsTheFilesPages) {
    open_pool(3);
    make_file("B", 512, 4);
    change(1, 0xF1);
    std::uint8_t* pinned = pool_get(file, 2);
    ASSERT_NE(pinned, nullptr);
    const std::int16_t old_fd = file->fd;
    plat_fault_set(PlatCall::write, 1, true);
    EXPECT_EQ(pool_close_file(file), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    plat_fault_clear();
    EXPECT_EQ(page_file_list, nullptr);
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
    EXPECT_EQ(record(pinned)->retired, 1);
    for (PageBuffer* b : use_list()) {
        if (b->data != pinned) {
            EXPECT_EQ(b->fd, -1);
        }
    }

    file = pool_open_file(dos("B").c_str(), pool);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->fd, old_fd);
    const std::int64_t w = writes();
    // Two buffers must serve four pages, so each is replaced in turn. A dirty buffer left over
    // from A would be written at this point, and the write count would show it.
    for (std::uint32_t page = 0; page < 4; ++page) touch(page);  // replacement writes nothing
    EXPECT_EQ(pool_flush_file(file), RES_OK);
    EXPECT_EQ(pool_release(file, pinned), RES_OK);
    EXPECT_EQ(pool_close_file(file), RES_OK);
    EXPECT_EQ(pool_destroy(pool), RES_OK);
    EXPECT_EQ(writes(), w);
    EXPECT_EQ(file_page("B", 1), Bytes(512, fill_of(1)));
}

// Even when the close reports an error, the descriptor is released and the file leaves the list,
// so the caller must not close it a second time.
TEST_F(PoolClose, FailedCloseOfTheDescriptorIsReported) {
    open_pool(2);
    plat_fault_set(PlatCall::close, 1, false);
    EXPECT_EQ(pool_close_file(file), RES_FAIL);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    EXPECT_EQ(page_file_list, nullptr);
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
}

// ---- Raw page transfers -------------------------------------------------------------------------

class PoolTransfers : public PoolTest {};

// These two calls take a bare descriptor and know no pool; the offset follows from the size given
// in the call, so one file can be read with any page size. The file here has 2048 bytes.
TEST_F(PoolTransfers, OffsetIsSizeTimesPage) {
    make_file("A", 512, 4);
    const std::int16_t fd = plat_open(dos("A").c_str());
    ASSERT_GE(fd, 0);
    std::uint8_t buf[512] = {};
    const std::int16_t before = bt_status.pool_error;
    // An arbitrary value planted in the status; finding it again at the end proves that no
    // transfer wrote there.
    bt_status.pool_error = 42;
    EXPECT_EQ(page_read(fd, 3, 128, buf), RES_OK);  // bytes 384 to 511: page 0
    EXPECT_EQ(buf[0], fill_of(0));
    EXPECT_EQ(page_read(fd, 5, 256, buf), RES_OK);  // bytes 1280 to 1535: page 2
    EXPECT_EQ(buf[255], fill_of(2));
    EXPECT_EQ(page_read(fd, 4, 512, buf), RES_FAIL);  // beyond the end
    // Page 6 of 300 bytes would cover 1800 to 2099, but the file ends at 2048. A partial read
    // counts as a failure, so a page is read in full or reported as failed.
    EXPECT_EQ(page_read(fd, 6, 300, buf), RES_FAIL);  // partly beyond
    EXPECT_EQ(page_read(fd, 0, -2, buf), RES_FAIL);   // not a transfer of 65534 bytes
    EXPECT_EQ(page_write(fd, 1, -512, buf), RES_FAIL);
    EXPECT_EQ(page_read(fd, 1, 512, nullptr), RES_FAIL);
    // A size of 0 seeks to the start and moves nothing.
    const std::int64_t seeks = plat_call_count(PlatCall::seek);
    // A marker byte: both calls of size 0 succeed and must leave it in place.
    buf[0] = 0x5E;
    EXPECT_EQ(page_read(fd, 7, 0, buf), RES_OK);
    EXPECT_EQ(page_write(fd, 7, 0, buf), RES_OK);
    EXPECT_EQ(plat_call_count(PlatCall::seek) - seeks, 2);
    EXPECT_EQ(buf[0], 0x5E);
    // Each of the three plans breaks one step on a page that is otherwise readable and writable,
    // so every failure comes from the seek, read or write itself.
    plat_fault_set(PlatCall::seek, 1, false);
    EXPECT_EQ(page_read(fd, 0, 2, buf), RES_FAIL);
    plat_fault_set(PlatCall::read, 1, false);
    EXPECT_EQ(page_read(fd, 0, 2, buf), RES_FAIL);
    plat_fault_set(PlatCall::write, 1, false);
    EXPECT_EQ(page_write(fd, 0, 2, buf), RES_FAIL);
    plat_fault_clear();
    std::memset(buf, 0x3C, sizeof buf);
    EXPECT_EQ(page_write(fd, 9, 256, buf), RES_OK);  // extends the file to 2560 bytes
    EXPECT_EQ(bt_status.pool_error, 42);             // the transfers leave the status alone
    bt_status.pool_error = before;
    EXPECT_EQ(plat_close(fd), 0);
    const Bytes all = dir.read("A.IDX");
    ASSERT_EQ(all.size(), 2560u);
    // Page 9 of 256 bytes starts at 2304, and the old contents end at 2047 with the fill of page
    // 3. The bytes between were never written.
    EXPECT_EQ(all[2304], 0x3C);
    EXPECT_EQ(all[2047], fill_of(3));
}

// Page n lies at n * size; a page that would lie beyond 4 GB, where 32-bit file positions reach,
// is no page: its offset would wrap round onto another page.
TEST_F(PoolTransfers, PagesBeyondThe32BitPositionsAreRefused) {
    make_file("A", 512, 4);
    const std::int16_t fd = plat_open(dos("A").c_str());
    ASSERT_GE(fd, 0);
    // Taken before the refused writes and compared at the end, so a page wrapped onto a real
    // offset would show up as changed bytes.
    const Bytes before = dir.read("A.IDX");
    std::uint8_t buf[512];
    std::memset(buf, 0x77, sizeof buf);
    struct Case {
        std::int16_t size;
        std::uint32_t page;  // wraps onto page 1 (or the size's offset 512)
    };
    for (const Case& c : {Case{512, 1 + (1u << 23)}, Case{128, 4 + (1u << 25)}, Case{26, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(c.page);
        const std::int64_t seeks = plat_call_count(PlatCall::seek);
        EXPECT_EQ(page_read(fd, c.page, c.size, buf), RES_FAIL);
        EXPECT_EQ(page_write(fd, c.page, c.size, buf), RES_FAIL);
        EXPECT_EQ(plat_call_count(PlatCall::seek), seeks) << "not even sought";
    }
    // The last page that ends exactly at 4 GB is still a page number (beyond this file's end).
    EXPECT_EQ(page_read(fd, (1u << 23) - 1, 512, buf), RES_FAIL);
    EXPECT_EQ(plat_close(fd), 0);
    EXPECT_EQ(dir.read("A.IDX"), before);

    // Through the pool the page cannot be read, like any page beyond the end of the file.
    pool = pool_create(512, 2);
    ASSERT_NE(pool, nullptr);
    file = pool_open_file(dos("A").c_str(), pool);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(pool_get(file, 1 + (1u << 23)), nullptr);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
    EXPECT_EQ(pool_close_file(file), RES_OK);
    // The handle was freed by the close. The pool is left for TearDown, which finds it on
    // pool_list.
    file = nullptr;
}

// Every code the pool sets has words of its own; other numbers are unknown.
TEST(PoolWords, EveryCodeHasItsOwnWords) {
    // The list is kept by hand, so a new code is checked only once it has been added here.
    const std::int16_t codes[] = {POOL_ERR_NONE, POOL_ERR_NO_POOL, POOL_ERR_NO_MEMORY, POOL_ERR_NO_BUFFER,
                                  POOL_ERR_FILE, POOL_ERR_PINNED,  POOL_ERR_PAGE_SIZE, POOL_ERR_NO_FILE};
    std::vector<std::string> seen;
    for (std::int16_t code : codes) {
        const std::string words = pool_error_text(code);
        EXPECT_NE(words, "an unknown error") << code;
        // Compares with the texts collected so far, so each pair of codes is compared once, and no
        // two may share their words.
        for (const std::string& other : seen) EXPECT_NE(words, other) << code;
        seen.push_back(words);
    }
    // The samples take in a negative number, the largest 16-bit value and 5 and 9, which also must
    // have no words of their own.
    for (std::int16_t other : {-1, 5, 9, 32767}) EXPECT_EQ(std::string(pool_error_text(other)), "an unknown error");
}

}  // namespace
