// Engine start-up, tree files and handles: starting and stopping, buffers added and removed, the
// header page read and written back, files shared per path, and the status codes of each failure.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/list.h"
#include "index_support.h"
#include "pool/pool_steps.h"

using index_support::EngineTest;
using index_support::header_page;
using index_support::leaf_page;
using index_support::tree_file;
using index_support::worked_example;

namespace {

// Compares the three words that name a failure but leaves out pool_error, which the tests check on
// their own where it matters. The checks are EXPECTs, so a mismatch does not stop the calling
// test.
void expect_status(std::int16_t operation, std::int16_t error, std::int16_t location) {
    EXPECT_EQ(bt_status.operation, operation);
    EXPECT_EQ(bt_status.error, error);
    EXPECT_EQ(bt_status.location, location);
}

// What the update side does to a tree's header, in small: a reserved word changed in the image,
// so that the next flush has a header to write.
void change_header(TreeHandle* h) {
    // XOR with a nonzero word is sure to change the value, and a second call on the same file
    // would put the old one back. The check word at offset 24 is not touched here, since the flush
    // has to make it anew.
    store_u16(h->file->header + 22, static_cast<std::uint16_t>(load_u16(h->file->header + 22) ^ 0x5A5Au));
}

// ---- Start-up -----------------------------------------------------------------------------------

class EngineStart : public EngineTest {};

TEST_F(EngineStart, ClampsBufferCountAndPageSize) {
    struct Case {
        std::int16_t buffers, page_size, want_buffers, want_page_size;
    };
    // A count of 0 asks for the default of 5, while other counts below 4 are raised to 4. Page
    // sizes under 26 become 512: 25 is replaced and 26 is kept, just enough for a header whose
    // two-byte check word sits at offset 24.
    const Case cases[] = {{0, 0, 5, 512}, {2, 20, 4, 512}, {-1, -7, 4, 512},
                          {6, 26, 6, 26}, {4, 25, 4, 512}, {5, 1024, 5, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.buffers << "," << c.page_size);
        // The fixture hands over a started engine, and a second bt_init on a started engine fails,
        // so each case stops it first.
        ASSERT_EQ(bt_shutdown(), RES_OK);
        EXPECT_EQ(bt_page_size(), 0);
        EXPECT_EQ(bt_buffer_count(), 0);
        ASSERT_EQ(bt_init(c.buffers, c.page_size), RES_OK);
        // The getters store their own operation code, so the one left by bt_init is gone after
        // this call. Only the getters' codes are checked from here on.
        EXPECT_EQ(bt_page_size(), c.want_page_size);
        EXPECT_EQ(bt_status.operation, BT_OP_PAGE_SIZE);
        EXPECT_EQ(bt_buffer_count(), c.want_buffers);
        EXPECT_EQ(bt_status.operation, BT_OP_BUFFER_COUNT);
    }
}

// A refused bt_init must leave the running engine as it was: the same pool, 512-byte pages and 5
// buffers, not the 9 and 1024 asked for. Once stopped, every call tried here is refused with
// BT_ERR_NOT_STARTED.
TEST_F(EngineStart, SecondInitAndShutdownWhenStoppedFail) {
    Pool* pool = engine_pool;
    EXPECT_EQ(bt_init(9, 1024), RES_FAIL);
    expect_status(BT_OP_INIT, BT_ERR_STARTED, BT_LOC_BUFFERS);
    EXPECT_EQ(engine_pool, pool);
    EXPECT_EQ(bt_page_size(), 512);
    EXPECT_EQ(bt_buffer_count(), 5);

    EXPECT_EQ(bt_shutdown(), RES_OK);
    expect_status(BT_OP_SHUTDOWN, BT_ERR_NONE, BT_LOC_NONE);  // nothing open: the operation stays BT_OP_SHUTDOWN
    EXPECT_EQ(engine_pool, nullptr);
    EXPECT_EQ(bt_shutdown(), RES_FAIL);
    expect_status(BT_OP_SHUTDOWN, BT_ERR_NOT_STARTED, BT_LOC_SHUTDOWN);
    EXPECT_EQ(bt_open("C:\\X.IDX", nullptr), nullptr);
    expect_status(BT_OP_OPEN, BT_ERR_NOT_STARTED, BT_LOC_OPEN);
    // The buffer calls return a count, so 0 alone does not tell a stopped engine from one with
    // nothing to add or remove. The status codes do.
    EXPECT_EQ(bt_add_buffers(2), 0);
    expect_status(BT_OP_ADD_BUFFERS, BT_ERR_NOT_STARTED, BT_LOC_BUFFERS);
    EXPECT_EQ(bt_remove_buffers(2), 0);
    expect_status(BT_OP_REMOVE_BUFFERS, BT_ERR_NOT_STARTED, BT_LOC_BUFFERS);
    ASSERT_EQ(bt_init(5, 512), RES_OK);  // can be started again
}

TEST_F(EngineStart, InitOutOfMemory) {
    ASSERT_EQ(bt_shutdown(), RES_OK);
    // A planted value that no failure uses, so the check below passes only if bt_init stores the
    // location itself.
    bt_status.location = 77;
    plat_fault_set(PlatCall::alloc, 1, false);
    EXPECT_EQ(bt_init(5, 512), RES_FAIL);
    expect_status(BT_OP_INIT, BT_ERR_NO_MEMORY, BT_LOC_BUFFERS);
    // A failed start leaves the engine stopped and not half started, which is why the bt_init
    // further down is accepted.
    EXPECT_EQ(bt_page_size(), 0);
    plat_fault_clear();
    ASSERT_EQ(bt_init(5, 512), RES_OK);
}

TEST_F(EngineStart, AddsAndRemovesBuffers) {
    EXPECT_EQ(bt_add_buffers(3), 3);
    EXPECT_EQ(bt_buffer_count(), 8);
    // The pool can make only one of three.
    plat_fault_set(PlatCall::alloc, 2, true);
    // With true as its last argument the fault hits the second allocation and those after it, so
    // one buffer is made and then the call gives up. The buffer already made is kept: the count
    // goes from 8 to 9 although an error is stored.
    EXPECT_EQ(bt_add_buffers(3), 1);
    expect_status(BT_OP_ADD_BUFFERS, BT_ERR_NO_MEMORY, BT_LOC_BUFFERS);
    EXPECT_EQ(bt_buffer_count(), 9);
    plat_fault_clear();

    // At least four stay.
    EXPECT_EQ(bt_remove_buffers(3), 3);
    EXPECT_EQ(bt_buffer_count(), 6);
    // Ten are asked for, but with 6 buffers and a floor of 4 only 2 can go. The return value is
    // the number really removed, and 0 once the floor is reached.
    EXPECT_EQ(bt_remove_buffers(10), 2);
    EXPECT_EQ(bt_buffer_count(), 4);
    EXPECT_EQ(bt_remove_buffers(1), 0);
    EXPECT_EQ(bt_buffer_count(), 4);
    EXPECT_EQ(bt_status.operation, BT_OP_BUFFER_COUNT);
}

// ---- Opening and the header page ----------------------------------------------------------------

class EngineFiles : public EngineTest {};

TEST_F(EngineFiles, ReadsTheExampleFile) {
    dir.write("EX.IDX", worked_example());
    TreeHandle* h = open("EX.IDX");
    ASSERT_NE(h, nullptr);
    expect_status(BT_OP_OPEN, BT_ERR_NONE, BT_LOC_NONE);
    std::int32_t pos = 0;
    ASSERT_EQ(bt_next(h, &pos), RES_OK);
    EXPECT_EQ(pos, 42);
    std::uint8_t key[8];
    // Filling the buffer first makes the zero byte behind the key visible: the comparison below
    // takes 4 bytes, the three letters and the terminator that bt_key must have written.
    std::memset(key, 0xEE, sizeof key);
    ASSERT_EQ(bt_key(h, key, 8), RES_OK);
    EXPECT_EQ(std::memcmp(key, "ABC", 4), 0);
    ASSERT_EQ(bt_next(h, &pos), RES_OK);
    EXPECT_EQ(pos, 256);
    std::int16_t length = 0;
    ASSERT_EQ(bt_key_length(h, &length), RES_OK);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(bt_next(h, &pos), RES_END);
    EXPECT_EQ(bt_close(h), RES_OK);
    // Closing rewrote page 0 with the same bytes.
    EXPECT_EQ(dir.read("EX.IDX"), worked_example());
}

TEST_F(EngineFiles, SharesOneFilePerPath) {
    dir.write("T.IDX", worked_example());
    // Counts are taken before and after each step and compared as differences, because the
    // platform counters also hold what earlier calls added.
    const auto opens = plat_call_count(PlatCall::open);
    TreeHandle* a = open("T.IDX");
    ASSERT_NE(a, nullptr);
    const auto reads = plat_call_count(PlatCall::read);
    TreeHandle* b = open("T.IDX");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(plat_call_count(PlatCall::read), reads) << "the second open reads no page";
    EXPECT_EQ(plat_call_count(PlatCall::open), opens + 1);
    EXPECT_EQ(a->file, b->file);
    // open_count is the number of handles on the shared file. It decides what a close does: going
    // from 2 to 1 keeps the descriptor, and going from 1 to 0 closes it and takes the file out of
    // tree_files.
    EXPECT_EQ(a->file->open_count, 2);
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors + 1);
    // Each handle has its own cursor.
    std::int32_t pos = 0;
    // Two steps on one handle must not move the other. After a has reached 256, the first step of
    // b still gives 42.
    ASSERT_EQ(bt_next(a, &pos), RES_OK);
    ASSERT_EQ(bt_next(a, &pos), RES_OK);
    EXPECT_EQ(pos, 256);
    ASSERT_EQ(bt_next(b, &pos), RES_OK);
    EXPECT_EQ(pos, 42);

    const auto writes = plat_call_count(PlatCall::write);
    EXPECT_EQ(bt_close(a), RES_OK);
    EXPECT_EQ(plat_call_count(PlatCall::write), writes) << "a handle that only read writes nothing";
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors + 1);
    EXPECT_EQ(b->file->open_count, 1);
    EXPECT_EQ(bt_close(b), RES_OK);
    EXPECT_EQ(plat_call_count(PlatCall::write), writes);
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
    EXPECT_EQ(tree_files, nullptr);
    EXPECT_EQ(dir.read("T.IDX"), worked_example());
}

// Sharing goes by the text of the path, compared with case. Both spellings open here although only
// one file was written, yet each gets its own TreeFile, with its own header image and descriptor.
TEST_F(EngineFiles, TwoSpellingsOfOnePathAreTwoFiles) {
    dir.write("T.IDX", worked_example());
    TreeHandle* a = open("T.IDX");
    TreeHandle* b = open("t.idx");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->file, b->file);
    EXPECT_STREQ(b->file->path, "C:\\t.idx");
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors + 2);
    EXPECT_EQ(bt_close(a), RES_OK);
    EXPECT_EQ(bt_close(b), RES_OK);
}

TEST_F(EngineFiles, FlushWritesPageZeroOnlyAfterTheHeaderChanged) {
    // Reserved words and bytes behind the header that mean nothing travel unchanged.
    std::vector<std::uint8_t> file = worked_example();
    std::vector<std::uint8_t> head = header_page(512, 1, 1, 0x11223344, 0x55667788, 0x99AABBCC, 0xDDEE);
    // Gives the bytes from 26 to the end of the page a recognisable pattern, so a flush that wrote
    // only the header, or cleared the rest, would show in the comparison. At 26 the byte is 182.
    for (std::size_t i = 26; i < 512; ++i) head[i] = static_cast<std::uint8_t>(i * 7);
    // Replaces page 0 only, so the leaf page of the worked example stays behind it and root 1
    // still names a real page.
    std::memcpy(file.data(), head.data(), 512);
    dir.write("R.IDX", file);
    TreeHandle* h = open("R.IDX");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(load_u32(h->file->header + 6), 0x11223344u);
    EXPECT_EQ(load_u16(h->file->header + 22), 0xDDEE);
    // A handle that only read writes nothing: what page 0 holds is the bytes it read, or
    // another's (a file restored under it).
    const auto writes = plat_call_count(PlatCall::write);
    EXPECT_EQ(bt_flush(h), RES_OK);
    expect_status(BT_OP_FLUSH, BT_ERR_NONE, BT_LOC_NONE);
    EXPECT_EQ(plat_call_count(PlatCall::write), writes);
    EXPECT_EQ(dir.read("R.IDX"), file);

    // A changed header is written at once, its check word anew, the rest of the page as read;
    // then it is what page 0 holds, and the next flush writes nothing again.
    change_header(h);
    EXPECT_EQ(bt_flush(h), RES_OK);
    EXPECT_EQ(plat_call_count(PlatCall::write), writes + 1);
    // Builds the expected page by hand: 0xDDEE ^ 0x5A5A is 0x87B4. The reserved word has to be
    // stored before the check word is computed, because the check word covers it.
    store_u16(&file[22], 0xDDEE ^ 0x5A5A);
    store_u16(&file[24], index_format::header_check_word(file.data()));
    EXPECT_EQ(dir.read("R.IDX"), file);
    EXPECT_EQ(bt_close(h), RES_OK);
    // The close finds the header already equal to what was last written, so the count stays at the
    // single write of the flush.
    EXPECT_EQ(plat_call_count(PlatCall::write), writes + 1);
    EXPECT_EQ(dir.read("R.IDX"), file);
}

TEST_F(EngineFiles, RefusesFilesItCannotUse) {
    std::vector<std::uint8_t> bad_check = worked_example();
    // The stored check word no longer agrees with the header words, while the page size in front
    // is still good. The file therefore attaches and is refused only when its header is read.
    bad_check[24] ^= 0x01;  // check word off by one bit
    std::vector<std::uint8_t> fixed = bad_check;
    // The check word is an XOR of the header's 16-bit words, so flipping bit 0 of one of them
    // flips bit 0 of the result. That cancels the flip made in byte 24, and the low byte of the
    // root goes from 1 to 0.
    fixed[2] ^= 0x01;  // root 0 now; the check word matches again
    const std::vector<std::uint8_t> big = header_page(1024, 0, 0);
    const std::vector<std::uint8_t> tiny = header_page(20, 0, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::int16_t error, location, pool_error;
    };
    // The cases fail at successive stages. One byte is too short for the page size word, 1024
    // exceeds the pool's 512-byte buffers, and a 20-byte page cannot hold the header. The two
    // bytes 00 02 give a valid size of 512 but no page 0 behind it.
    const Case cases[] = {
        {"MISSING.IDX", {}, BT_ERR_ATTACH, BT_LOC_OPEN, POOL_ERR_FILE},
        {"SHORT.IDX", {0x00}, BT_ERR_ATTACH, BT_LOC_OPEN, POOL_ERR_FILE},
        {"BIG.IDX", big, BT_ERR_PAGE_SIZE, BT_LOC_OPEN, POOL_ERR_PAGE_SIZE},
        {"CHECK.IDX", bad_check, BT_ERR_BAD_HEADER, BT_LOC_READ_HEADER, POOL_ERR_NONE},
        {"TINY.IDX", tiny, BT_ERR_BAD_HEADER, BT_LOC_READ_HEADER, POOL_ERR_NONE},
        // page 0 shorter than a page; detached again
        {"HEADLESS.IDX", {0x00, 0x02}, BT_ERR_PAGE_READ, BT_LOC_READ_HEADER, POOL_ERR_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) != "MISSING.IDX") dir.write(c.name, c.bytes);
        // Planted so that the cases expecting POOL_ERR_NONE show that bt_open stores the pool's
        // code even when the pool had no complaint.
        bt_status.pool_error = 99;
        EXPECT_EQ(open(c.name), nullptr);
        expect_status(BT_OP_OPEN, c.error, c.location);
        EXPECT_EQ(bt_status.pool_error, c.pool_error);
        // Whatever stage an open fails at, it must undo the earlier ones: no entry may stay in
        // either registry and no descriptor may stay open, or the next case would start from a
        // false state.
        EXPECT_EQ(tree_files, nullptr);
        EXPECT_EQ(tree_handles, nullptr);
        EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
    }
    // The same wrong byte 24 is accepted once the root agrees with it, so the refusal of CHECK.IDX
    // came from the mismatch and not from the value itself. A tree with root 0 can be opened.
    dir.write("FIXED.IDX", fixed);
    TreeHandle* h = open("FIXED.IDX");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(bt_close(h), RES_OK);
}

// The pool's buffers hold 512 bytes, but page offsets in this file must be worked out from 64.
// Page 1 links to page 2, so the step from position 2 to 3 crosses pages and would miss the second
// leaf with the wrong size.
TEST_F(EngineFiles, SmallerPagesAreReadAtTheirOwnSize) {
    using index_support::bytes;
    const auto leaf = leaf_page(64, {{bytes("K1"), 1}, {bytes("K2"), 2}}, 0, 2);
    const auto leaf2 = leaf_page(64, {{bytes("K3"), 3}}, 1, 0);
    dir.write("S.IDX", tree_file(64, 1, 1, {leaf, leaf2}));
    TreeHandle* h = open("S.IDX");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->file->page_file->page_size, 64);
    std::int32_t pos = 0;
    for (std::int32_t want : {1, 2, 3}) {
        ASSERT_EQ(bt_next(h, &pos), RES_OK);
        EXPECT_EQ(pos, want);
    }
    EXPECT_EQ(bt_next(h, &pos), RES_END);
    EXPECT_EQ(bt_close(h), RES_OK);
}

TEST_F(EngineFiles, OpenFailuresFreeWhatTheyMade) {
    dir.write("T.IDX", worked_example());
    struct Case {
        PlatCall kind;
        int nth;
        std::int16_t error, location, pool_error;
    };
    // Allocations of a first open: the tree file, the handle, the page file. Reads: the page
    // size word, then page 0.
    const Case cases[] = {
        {PlatCall::alloc, 1, BT_ERR_NO_MEMORY, BT_LOC_FILE_NEW, -1},
        {PlatCall::alloc, 2, BT_ERR_NO_MEMORY, BT_LOC_HANDLE_NEW, -1},
        {PlatCall::alloc, 3, BT_ERR_ATTACH, BT_LOC_OPEN, POOL_ERR_NO_MEMORY},
        {PlatCall::open, 1, BT_ERR_ATTACH, BT_LOC_OPEN, POOL_ERR_FILE},
        {PlatCall::read, 1, BT_ERR_ATTACH, BT_LOC_OPEN, POOL_ERR_FILE},
        {PlatCall::read, 2, BT_ERR_PAGE_READ, BT_LOC_READ_HEADER, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " #" << c.nth);
        // With false as its last argument only that one call fails and later ones work again, so
        // the clean-up inside the failed open runs undisturbed.
        plat_fault_set(c.kind, c.nth, false);
        EXPECT_EQ(open("T.IDX"), nullptr);
        plat_fault_clear();
        expect_status(BT_OP_OPEN, c.error, c.location);
        if (c.pool_error >= 0) {
            EXPECT_EQ(bt_status.pool_error, c.pool_error);
        }
        EXPECT_EQ(tree_files, nullptr);
        EXPECT_EQ(tree_handles, nullptr);
        EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
    }
    // A handle that cannot be made on a file already open leaves that file alone.
    TreeHandle* a = open("T.IDX");
    ASSERT_NE(a, nullptr);
    // With the file already open, the first allocation is the one for the handle, hence
    // BT_LOC_HANDLE_NEW and not BT_LOC_FILE_NEW. The failed open must not leave open_count raised,
    // or the close of a would never free the file.
    plat_fault_set(PlatCall::alloc, 1, false);
    EXPECT_EQ(open("T.IDX"), nullptr);
    plat_fault_clear();
    expect_status(BT_OP_OPEN, BT_ERR_NO_MEMORY, BT_LOC_HANDLE_NEW);
    EXPECT_EQ(a->file->open_count, 1);
    EXPECT_EQ(tree_files, a->file);
    EXPECT_EQ(bt_close(a), RES_OK);
}

// ---- Closing, flushing, shutting down -----------------------------------------------------------

class EngineClose : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        dir.write("A.IDX", worked_example());
        dir.write("B.IDX", worked_example());
    }
};

TEST_F(EngineClose, RefusesWhatIsNotAnOpenHandle) {
    TreeHandle* h = open("A.IDX");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(bt_close(h), RES_OK);
    // The handle is gone after the first close, so this works only if the pointer is looked up
    // among the open handles before anything is read through it.
    EXPECT_EQ(bt_close(h), RES_FAIL);
    expect_status(BT_OP_CLOSE, BT_ERR_NO_HANDLE, BT_LOC_REGISTRY);
    TreeHandle fake{};
    EXPECT_EQ(bt_close(&fake), RES_FAIL);
    expect_status(BT_OP_CLOSE, BT_ERR_NO_HANDLE, BT_LOC_REGISTRY);
    EXPECT_EQ(bt_flush(&fake), RES_FAIL);
    expect_status(BT_OP_FLUSH, BT_ERR_NO_HANDLE, BT_LOC_REGISTRY);
    std::int32_t pos = 0;
    EXPECT_EQ(bt_next(&fake, &pos), RES_FAIL);
    expect_status(BT_OP_NEXT, BT_ERR_NO_HANDLE, BT_LOC_REGISTRY);
    // A registered handle whose file is not registered.
    TreeHandle* g = open("A.IDX");
    ASSERT_NE(g, nullptr);
    TreeFile* real = g->file;
    TreeFile other{};
    // Swaps in a TreeFile that is not in the registry. The handle itself still passes its check,
    // so the refusal must come from the second one, on the file.
    g->file = &other;
    EXPECT_EQ(bt_close(g), RES_FAIL);
    expect_status(BT_OP_CLOSE, BT_ERR_NO_TREE_FILE, BT_LOC_REGISTRY);
    // The null key does no harm, as the status shows: the call is refused at the registry check.
    EXPECT_EQ(bt_search(g, nullptr, 0, &pos), RES_FAIL);
    expect_status(BT_OP_SEARCH, BT_ERR_NO_TREE_FILE, BT_LOC_REGISTRY);
    // The true file has to be put back, or the close would be refused again and both the handle
    // and its file would stay open.
    g->file = real;
    EXPECT_EQ(bt_close(g), RES_OK);
}

TEST_F(EngineClose, FailedFlushKeepsTheHandleOpen) {
    TreeHandle* h = open("A.IDX");
    ASSERT_NE(h, nullptr);
    change_header(h);
    plat_fault_set(PlatCall::write, 1, false);
    EXPECT_EQ(bt_flush(h), RES_FAIL);
    expect_status(BT_OP_FLUSH, BT_ERR_PAGE_WRITE, BT_LOC_WRITE_HEADER);
    // The first fault was used up by the flush, so a new one is set for the write that the close
    // makes. The close names itself as the operation, although the failing step is the same header
    // write.
    plat_fault_set(PlatCall::write, 1, false);
    EXPECT_EQ(bt_close(h), RES_FAIL);
    expect_status(BT_OP_CLOSE, BT_ERR_PAGE_WRITE, BT_LOC_WRITE_HEADER);
    // A close whose flush fails has to leave everything in place, since the unsaved header lives
    // in the file's memory and would be lost with it. The caller can then try again.
    EXPECT_EQ(list_contains(&tree_handles, h), 1);
    EXPECT_EQ(h->file->open_count, 1);
    // A retry succeeds.
    EXPECT_EQ(bt_close(h), RES_OK);
    expect_status(BT_OP_CLOSE, BT_ERR_NONE, BT_LOC_NONE);
}

TEST_F(EngineClose, FlushWritesChangedPagesThenPageZeroAndKeepsTheFirstFailure) {
    TreeHandle* h = open("A.IDX");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(bt_set_next(h, 1, 7), RES_OK);  // page 1 changed, written later
    change_header(h);
    const auto writes = plat_call_count(PlatCall::write);
    plat_fault_set(PlatCall::write, 1, true);
    EXPECT_EQ(bt_flush(h), RES_FAIL);
    // The header write failed too; the first failure is reported.
    expect_status(BT_OP_FLUSH, BT_ERR_FLUSH, BT_LOC_FLUSH);
    plat_fault_clear();
    EXPECT_EQ(bt_flush(h), RES_OK);
    // Failed attempts are counted too: two from the first flush, for page 1 and page 0, and two
    // from the second. The repeat shows that both were still marked as unsaved after the failure.
    EXPECT_EQ(plat_call_count(PlatCall::write), writes + 2 + 2);
    std::vector<std::uint8_t> want = worked_example();
    // The next link lies at offset 8 of a page, so this is its low byte in page 1. The other bytes
    // of the link were zero already.
    want[512 + 8] = 7;
    // Takes the first 24 bytes from the image in memory, which holds the changed reserved word,
    // and leaves the check word to be computed for them.
    std::memcpy(want.data(), h->file->header, 24);
    store_u16(&want[24], index_format::header_check_word(want.data()));
    EXPECT_EQ(dir.read("A.IDX"), want);
    EXPECT_EQ(bt_close(h), RES_OK);
}

TEST_F(EngineClose, PageZeroThatCannotBeReadBackAndAFileThatCannotBeClosedCleanly) {
    TreeHandle* h = open("A.IDX");
    ASSERT_NE(h, nullptr);
    change_header(h);
    // Page 0 pushed out of the pool by other pages, then its read fails.
    const std::vector<std::uint8_t> blank(512, 0);
    dir.write("FILL.IDX", tree_file(512, 0, 0, {blank, blank, blank, blank, blank}));
    PageFile* fill = pool_open_file("C:\\FILL.IDX", engine_pool);
    ASSERT_NE(fill, nullptr);
    // Six pages go through five buffers, so no buffer can still hold page 0 of A.IDX. Each page is
    // released at once, because a pinned one could not be replaced.
    for (std::uint32_t p = 0; p < 6; ++p) pool_release(fill, pool_get(fill, p));
    pool_close_file(fill);
    plat_fault_set(PlatCall::read, 1, false);
    EXPECT_EQ(bt_flush(h), RES_FAIL);
    // The error says that a read failed while the location names the header write: page 0 is read
    // back first so that the bytes behind the header can be kept.
    expect_status(BT_OP_FLUSH, BT_ERR_PAGE_READ, BT_LOC_WRITE_HEADER);
    plat_fault_clear();

    // A page of the file still lent out when its last handle closes: the handle and the file are
    // freed all the same.
    PageFile* page_file = h->file->page_file;
    // Got and not released on purpose, so the page stays pinned. The fault is cleared by now, the
    // header write goes through, and the close fails only at detaching the file.
    ASSERT_NE(pool_get(page_file, 1), nullptr);
    // Unlike a close whose flush failed, this one cannot be tried again: h and its file are gone
    // although the result is RES_FAIL.
    EXPECT_EQ(bt_close(h), RES_FAIL);
    expect_status(BT_OP_CLOSE, BT_ERR_FILE_CLOSE, BT_LOC_FILE_CLOSE);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_PINNED);
    EXPECT_EQ(tree_handles, nullptr);
    EXPECT_EQ(tree_files, nullptr);
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
}

TEST_F(EngineClose, ShutdownClosesEveryHandle) {
    ASSERT_NE(open("A.IDX"), nullptr);
    ASSERT_NE(open("B.IDX"), nullptr);
    ASSERT_NE(open("A.IDX"), nullptr);
    // Three handles but two paths, so two descriptors.
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors + 2);
    EXPECT_EQ(bt_shutdown(), RES_OK);
    // The shutdown closes the open handles through the close operation, which leaves its own code
    // behind. With no handle open the code would be BT_OP_SHUTDOWN.
    expect_status(BT_OP_CLOSE, BT_ERR_NONE, BT_LOC_NONE);
    EXPECT_EQ(tree_handles, nullptr);
    EXPECT_EQ(tree_files, nullptr);
    EXPECT_EQ(engine_pool, nullptr);
    EXPECT_EQ(bt_page_size(), 0);
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
    EXPECT_EQ(pool_list, nullptr);
}

TEST_F(EngineClose, ShutdownGoesPastHandlesThatCannotBeClosed) {
    // The handle opened last is closed first; only its page 0 write fails.
    ASSERT_NE(open("B.IDX"), nullptr);
    ASSERT_NE(open("B.IDX"), nullptr);
    TreeHandle* a = open("A.IDX");
    ASSERT_NE(a, nullptr);
    change_header(a);
    plat_fault_set(PlatCall::write, 1, false);
    EXPECT_EQ(bt_shutdown(), RES_FAIL);
    // The two handles on B.IDX are closed after the failure and succeed, but their clean status
    // must not replace it: the shutdown reports the failure.
    expect_status(BT_OP_CLOSE, BT_ERR_PAGE_WRITE, BT_LOC_WRITE_HEADER);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE) << "as the destruction of the pool left it";
    // A failed bt_close keeps its handle, but a shutdown has to drop it all the same. Otherwise it
    // would meet the same handle again and never end.
    EXPECT_EQ(tree_handles, nullptr);
    EXPECT_EQ(tree_files, nullptr);
    EXPECT_EQ(engine_pool, nullptr);
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);

    // Every close failing: the shutdown still ends, and nothing is left behind.
    ASSERT_EQ(bt_init(5, 512), RES_OK);
    ASSERT_NE(open("A.IDX"), nullptr);
    TreeHandle* b = open("B.IDX");
    ASSERT_NE(b, nullptr);
    a = open("A.IDX");
    ASSERT_NE(a, nullptr);
    change_header(a);
    change_header(b);
    // Now every write fails. The changed headers belong to two different files, and the first
    // handle on A.IDX shares the file whose header cannot be written.
    plat_fault_set(PlatCall::write, 1, true);
    EXPECT_EQ(bt_shutdown(), RES_FAIL);
    expect_status(BT_OP_CLOSE, BT_ERR_PAGE_WRITE, BT_LOC_WRITE_HEADER);
    EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE) << "as the destruction of the pool left it";
    EXPECT_EQ(tree_handles, nullptr);
    EXPECT_EQ(tree_files, nullptr);
    EXPECT_EQ(bt_page_size(), 0);
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
}

TEST_F(EngineClose, ShutdownReportsAPoolThatCannotWriteBack) {
    TreeHandle* h = open("A.IDX");
    ASSERT_NE(h, nullptr);
    change_header(h);
    // A changed page that only the pool's destruction writes back: one of a second attachment
    // of B that the engine does not know of.
    PageFile* extra = pool_open_file("C:\\B.IDX", engine_pool);
    ASSERT_NE(extra, nullptr);
    std::uint8_t* page = pool_get(extra, 1);
    ASSERT_NE(page, nullptr);
    // Hands the page back as changed without writing it, so the write is left to the pool.
    ASSERT_EQ(pool_put(extra, page, 0), RES_OK);
    plat_fault_set(PlatCall::write, 2, true);  // page 0 of A is written; B's page is not
    EXPECT_EQ(bt_shutdown(), RES_FAIL);
    expect_status(BT_OP_CLOSE, BT_ERR_POOL_DESTROY, BT_LOC_POOL_DESTROY);
    plat_fault_clear();
    // The engine closes only the files it opened itself, so the test has to detach this one. The
    // descriptor count would otherwise stay one too high.
    pool_close_file(extra);
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
}

TEST_F(EngineClose, OnlyTheClearingOperationsClearTheCodes) {
    TreeHandle* h = open("A.IDX");
    ASSERT_NE(h, nullptr);
    // Planted codes that no call here would store. Successful steps, searches and buffer changes
    // set only the operation and leave these two, so an earlier failure stays readable until a
    // clearing operation such as bt_flush.
    bt_status.error = 44;
    bt_status.location = 55;
    std::int32_t pos = 0;
    EXPECT_EQ(bt_next(h, &pos), RES_OK);
    EXPECT_EQ(bt_search(h, reinterpret_cast<const std::uint8_t*>("XY"), 2, &pos), RES_FOUND);
    EXPECT_EQ(bt_current(h, &pos), RES_OK);
    EXPECT_EQ(bt_add_buffers(1), 1);
    EXPECT_EQ(bt_status.operation, BT_OP_ADD_BUFFERS);
    EXPECT_EQ(bt_status.error, 44);
    EXPECT_EQ(bt_status.location, 55);
    EXPECT_EQ(bt_flush(h), RES_OK);
    expect_status(BT_OP_FLUSH, BT_ERR_NONE, BT_LOC_NONE);
    EXPECT_EQ(bt_close(h), RES_OK);
}

// ---- Words for the codes ------------------------------------------------------------------------

// Every error and location the engine stores has words of its own; other numbers are unknown, and
// error 4 reads by its location.
TEST(EngineWords, EveryCodeHasItsOwnWords) {
    const std::int16_t errors[] = {BT_ERR_NONE,         BT_ERR_ATTACH,     BT_ERR_NOT_STARTED, BT_ERR_NO_MEMORY,
                                   BT_ERR_PAGE_READ,    BT_ERR_NEW_PAGE,   BT_ERR_PAGE_WRITE,  BT_ERR_PAGE_RELEASE,
                                   BT_ERR_FLUSH,        BT_ERR_FILE_CLOSE, BT_ERR_BAD_HEADER,  BT_ERR_PAGE_SIZE,
                                   BT_ERR_NO_TREE_FILE, BT_ERR_NO_HANDLE,  BT_ERR_BAD_SLOT};
    std::vector<std::string> seen;
    for (std::int16_t e : errors) {
        // Each text is looked up among those already seen before it is added, so two codes with
        // the same words fail at the second one.
        const std::string words = bt_error_text(e);
        EXPECT_NE(words, "an unknown error") << e;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), words), 0) << e;
        seen.push_back(words);
    }
    // These two names stand for the same number, so they are left out of the list above and need
    // the location to choose between their texts.
    EXPECT_EQ(std::string(bt_error_text(BT_ERR_STARTED, BT_LOC_BUFFERS)), "the index engine is already started");
    EXPECT_EQ(std::string(bt_error_text(BT_ERR_POOL_DESTROY, BT_LOC_POOL_DESTROY)),
              "a changed page was not written back");
    for (std::int16_t other : {-1, 1, 17, 32767}) EXPECT_EQ(std::string(bt_error_text(other)), "an unknown error");

    const std::int16_t locations[] = {
        BT_LOC_NONE,          BT_LOC_OPEN,        BT_LOC_SHUTDOWN,     BT_LOC_BUFFERS,       BT_LOC_POOL_DESTROY,
        BT_LOC_FILE_NEW,      BT_LOC_READ_HEADER, BT_LOC_WRITE_HEADER, BT_LOC_NEW_HEADER,    BT_LOC_REGISTRY,
        BT_LOC_HANDLE_NEW,    BT_LOC_HANDLE_FREE, BT_LOC_POSITION,     BT_LOC_KEY,           BT_LOC_STEP,
        BT_LOC_FILE_CLOSE,    BT_LOC_MATCH,       BT_LOC_DESCEND,      BT_LOC_READ_LEFTMOST, BT_LOC_CHILD,
        BT_LOC_LEFTMOST_WALK, BT_LOC_SET_NEXT,    BT_LOC_SET_PREV,     BT_LOC_READ_NEXT,     BT_LOC_READ_PREV,
        BT_LOC_READ_COUNT,    BT_LOC_FLUSH};
    seen.clear();
    for (std::int16_t l : locations) {
        const std::string words = bt_location_text(l);
        EXPECT_NE(words, "an unknown place in the engine") << l;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), words), 0) << l;
        seen.push_back(words);
    }
    // The numbers 1 and 14 lie inside the range of locations but belong to none, so a gap must
    // give the unknown text as well as a number outside the range.
    for (std::int16_t other : {-1, 1, 14, 50}) {
        EXPECT_EQ(std::string(bt_location_text(other)), "an unknown place in the engine");
    }
}

// A failure in bt_status reads as what happened, where, and the pool's reason when it gave one;
// a buffer too small cuts the words.
TEST_F(EngineTest, StatusTextSaysWhatFailedAndWhere) {
    std::int32_t position = 0;
    EXPECT_EQ(bt_next(nullptr, &position), RES_FAIL);
    char words[200];
    // The pool had no part in this failure, so the text ends after the place. The attach failure
    // below adds the pool's reason inside the same brackets.
    EXPECT_EQ(std::string(bt_status_text(words, sizeof words)),
              "the tree handle is not open (while checking a tree handle or file)");

    dir.write("BAD.IDX", std::vector<std::uint8_t>{0x00});  // too short for its page size word
    EXPECT_EQ(open("BAD.IDX"), nullptr);
    EXPECT_EQ(std::string(bt_status_text(words, sizeof words)),
              "the index file could not be attached to the page pool (while opening the index file; the page pool: "
              "an open, read, write or close of the file failed, or the page lies beyond its end)");

    char small[8];
    // The status is still that of the failed open. Eight bytes hold seven characters and the
    // terminating zero, so the text is cut and still ends properly.
    EXPECT_EQ(std::string(bt_status_text(small, sizeof small)), "the ind");
}

}  // namespace
