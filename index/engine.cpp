// The engine's life cycle: start-up with its one page buffer pool, the tree files (one per
// index-file path, attached to the pool once, holding the header of page 0 in memory) and the
// tree handles that callers work with. Page 0 is verified by its check word at the first open of
// a file and written back, check word computed anew, at a flush or close after the header image
// changed; a handle that only read writes nothing, so a file replaced under a reader (a restore
// with cp) is never given the header words the reader read.
#include <cstring>

#include "common/list.h"
#include "common/result.h"
#include "index/btree_steps.h"
#include "index/format.h"
#include "index/internal.h"
#include "platform/platform.h"
#include "pool/pool.h"

using namespace index_detail;

Pool* engine_pool = nullptr;
std::int16_t engine_page_size = 0;
std::int16_t engine_buffer_count = 0;
TreeFile* tree_files = nullptr;
TreeHandle* tree_handles = nullptr;

namespace {

constexpr std::int16_t kDefaultBuffers = 5;
constexpr std::int16_t kDefaultPageSize = 512;
constexpr std::int16_t kMinBuffers = 4;

// A failure remembered by the operations that carry on after one; the first one is kept.
struct FirstFailure {
    std::int16_t error = BT_ERR_NONE;
    std::int16_t location = BT_LOC_NONE;

    void keep(std::int16_t e, std::int16_t l) {
        if (error == BT_ERR_NONE) {
            error = e;
            location = l;
        }
    }
    void keep_status() { keep(bt_status.error, bt_status.location); }
    std::int16_t report() const {
        bt_status.error = error;
        if (error == BT_ERR_NONE) return RES_OK;
        bt_status.location = location;
        return RES_FAIL;
    }
};

void clear_codes(std::int16_t operation) {
    bt_status.operation = operation;
    bt_status.error = BT_ERR_NONE;
    bt_status.location = BT_LOC_NONE;
}

// Frees a handle whose close failed, once the pool is gone: its file is detached (the pool
// attachment can no longer write anything, but its descriptor is closed and its record freed)
// when this was the file's last handle.
void discard_handle(TreeHandle* handle) {
    TreeFile* file = handle->file;
    list_remove(&tree_handles, handle);
    plat_free(handle);
    if (list_contains(&tree_files, file) == 0) return;
    file->open_count = static_cast<std::int16_t>(file->open_count - 1);
    if (file->open_count <= 0) {
        if (file->page_file != nullptr) pool_close_file(file->page_file);
        list_remove(&tree_files, file);
        plat_free(file);
    }
}

}  // namespace

// ---- Start-up -----------------------------------------------------------------------------------

std::int16_t bt_init(std::int16_t buffers, std::int16_t page_size) {
    bt_status.operation = BT_OP_INIT;
    if (engine_pool != nullptr) {
        fail(BT_ERR_STARTED, BT_LOC_BUFFERS);
        return RES_FAIL;
    }
    if (buffers == 0) buffers = kDefaultBuffers;
    if (page_size == 0) page_size = kDefaultPageSize;
    if (buffers < kMinBuffers) buffers = kMinBuffers;
    if (page_size < index_format::kMinPageSize) page_size = kDefaultPageSize;
    Pool* pool = pool_create(page_size, buffers);
    if (pool == nullptr) {
        fail(BT_ERR_NO_MEMORY, BT_LOC_BUFFERS);
        return RES_FAIL;
    }
    engine_pool = pool;
    engine_page_size = page_size;
    engine_buffer_count = buffers;
    return RES_OK;
}

std::int16_t bt_shutdown() {
    clear_codes(BT_OP_SHUTDOWN);
    if (engine_pool == nullptr) {
        fail(BT_ERR_NOT_STARTED, BT_LOC_SHUTDOWN);
        return RES_FAIL;
    }
    FirstFailure first;
    // Every handle is closed once. A handle whose close fails stays registered (its flush
    // failed); the walk goes past it to the next one, which the close does not touch.
    for (TreeHandle* handle = tree_handles; handle != nullptr;) {
        TreeHandle* after = handle->next;
        if (bt_close(handle) != RES_OK) first.keep_status();
        handle = after;
    }
    // The pool writes back every changed page it still holds, those of the files that could not
    // be closed included.
    if (pool_destroy(engine_pool) != RES_OK) first.keep(BT_ERR_POOL_DESTROY, BT_LOC_POOL_DESTROY);
    // What could not be closed is let go now, so that nothing outlives the engine. Detaching
    // those files from a pool that is gone tells nothing new; the pool's reason stays the one
    // its destruction gave.
    const std::int16_t pool_reason = bt_status.pool_error;
    while (tree_handles != nullptr) discard_handle(tree_handles);
    bt_status.pool_error = pool_reason;
    engine_pool = nullptr;
    engine_page_size = 0;
    engine_buffer_count = 0;
    return first.report();
}

std::int16_t bt_page_size() {
    bt_status.operation = BT_OP_PAGE_SIZE;
    return engine_page_size;
}

std::int16_t bt_buffer_count() {
    bt_status.operation = BT_OP_BUFFER_COUNT;
    return engine_buffer_count;
}

std::int16_t bt_add_buffers(std::int16_t count) {
    bt_status.operation = BT_OP_ADD_BUFFERS;
    if (engine_pool == nullptr) {
        fail(BT_ERR_NOT_STARTED, BT_LOC_BUFFERS);
        return 0;
    }
    const std::int16_t added = pool_grow(engine_pool, count);
    if (added != count) fail(BT_ERR_NO_MEMORY, BT_LOC_BUFFERS);
    engine_buffer_count = static_cast<std::int16_t>(engine_buffer_count + added);
    return added;
}

std::int16_t bt_remove_buffers(std::int16_t count) {
    bt_status.operation = BT_OP_REMOVE_BUFFERS;
    if (engine_pool == nullptr) {
        fail(BT_ERR_NOT_STARTED, BT_LOC_BUFFERS);
        return 0;
    }
    int wanted = count;
    if (engine_buffer_count - wanted < kMinBuffers) wanted = engine_buffer_count - kMinBuffers;
    const std::int16_t removed = pool_shrink(engine_pool, static_cast<std::int16_t>(wanted));
    engine_buffer_count = static_cast<std::int16_t>(engine_buffer_count - removed);
    return removed;
}

// ---- Open, flush, close -------------------------------------------------------------------------

namespace {

// The leaf a descent from the root ends at when every branch page sends it to its first child
// (`rightmost` false: its leftmost) or to its last one (true: the child of its last slot), in
// *leaf, with its next link in *next. False when the descent cannot be made (a page that cannot
// be read or whose slots lie outside it, page 0, a page met again, a path longer than the file
// has pages): the searches meet that themselves and say so.
bool edge_leaf(TreeFile* file, bool rightmost, std::uint32_t* leaf, std::uint32_t* next) {
    PageFile* page_file = file->page_file;
    const int page_size = page_file->page_size;
    const std::uint32_t most_pages = tree_pages_possible(page_size);
    std::uint32_t page_no = index_format::header_root(file->header);
    PageTrail trail;
    trail.start(page_no);
    for (std::uint32_t depth = 0;; ++depth) {
        if (page_no == 0 || depth == most_pages || (depth > 0 && !trail.step(page_no))) return false;
        std::uint8_t* page = pool_get(page_file, page_no);
        if (page == nullptr) return false;
        if (!index_format::page_inside(page, page_size)) {
            pool_release(page_file, page);
            return false;
        }
        if (index_format::page_is_leaf(page)) {
            *leaf = page_no;
            *next = index_format::page_next(page);
            pool_release(page_file, page);
            return true;
        }
        const int count = index_format::page_count(page);
        const std::uint32_t child = rightmost && count > 0 ? index_format::slot_child(page, count - 1)
                                                           : index_format::page_leftmost(page);
        pool_release(page_file, page);
        page_no = child;
    }
}

// The shape of the tree at the first open of its file, where it costs two descents: the one along
// the leftmost children must end at first_leaf, where the walks begin, and the one along the last
// children at the last leaf of the chain (its next link 0). A root that names another page than
// the tree's (a leaf in the middle of the chain, say) sets file->misshapen, so that every search
// fails instead of looking in the wrong place. Leaves bt_status as it found it.
void check_shape(TreeFile* file) {
    file->misshapen = false;
    if (index_format::header_root(file->header) == 0) return;
    const Status saved = bt_status;
    std::uint32_t leaf = 0;
    std::uint32_t next = 0;
    if (edge_leaf(file, false, &leaf, &next) && leaf != index_format::header_first_leaf(file->header)) {
        file->misshapen = true;
    } else if (edge_leaf(file, true, &leaf, &next) && next != 0) {
        file->misshapen = true;
    }
    bt_status = saved;
}

}  // namespace

TreeHandle* bt_open(const char* path, KeyCompare compare) {
    clear_codes(BT_OP_OPEN);
    if (compare == nullptr) compare = bt_default_compare;
    if (engine_pool == nullptr) {
        fail(BT_ERR_NOT_STARTED, BT_LOC_OPEN);
        return nullptr;
    }
    if (path == nullptr) {  // nothing to attach
        fail(BT_ERR_ATTACH, BT_LOC_OPEN);
        return nullptr;
    }
    TreeFile* file = bt_file_find(path);
    if (file == nullptr) {
        file = bt_file_new(path);
        if (file == nullptr) return nullptr;
    }
    TreeHandle* handle = bt_handle_new(compare, file);
    if (handle == nullptr) {
        if (file->open_count == 0) bt_file_free(file);
        return nullptr;
    }
    if (file->open_count == 0) {
        file->page_file = pool_open_file(path, engine_pool);
        if (file->page_file == nullptr) {
            const std::int16_t error = bt_status.pool_error == POOL_ERR_PAGE_SIZE ? BT_ERR_PAGE_SIZE : BT_ERR_ATTACH;
            bt_handle_free(handle);
            bt_file_free(file);
            fail(error, BT_LOC_OPEN);
            return nullptr;
        }
        if (bt_read_header(file) != RES_OK) {
            pool_close_file(file->page_file);
            bt_handle_free(handle);
            bt_file_free(file);
            return nullptr;
        }
        check_shape(file);
    }
    file->open_count = static_cast<std::int16_t>(file->open_count + 1);
    return handle;
}

std::int16_t bt_flush(TreeHandle* handle) {
    clear_codes(BT_OP_FLUSH);
    if (!handle_and_file_valid(handle)) return RES_FAIL;
    TreeFile* file = handle->file;
    FirstFailure first;
    if (pool_flush_file(file->page_file) == RES_FAIL) first.keep(BT_ERR_FLUSH, BT_LOC_FLUSH);
    if (bt_header_changed(file) && bt_write_header(file) != RES_OK) first.keep_status();
    return first.report();
}

std::int16_t bt_close(TreeHandle* handle) {
    clear_codes(BT_OP_CLOSE);
    if (!handle_and_file_valid(handle)) return RES_FAIL;
    if (bt_flush(handle) != RES_OK) {
        bt_status.operation = BT_OP_CLOSE;
        return RES_FAIL;
    }
    bt_status.operation = BT_OP_CLOSE;
    TreeFile* file = handle->file;
    FirstFailure first;
    if (bt_handle_free(handle) != RES_OK) first.keep_status();
    file->open_count = static_cast<std::int16_t>(file->open_count - 1);
    if (file->open_count <= 0) {
        if (pool_close_file(file->page_file) != RES_OK) first.keep(BT_ERR_FILE_CLOSE, BT_LOC_FILE_CLOSE);
        if (bt_file_free(file) != RES_OK) first.keep_status();
    }
    return first.report();
}

// ---- Header page --------------------------------------------------------------------------------

std::int16_t bt_read_header(TreeFile* file) {
    if (bt_file_valid(file) != RES_OK) {
        bt_status.location = BT_LOC_READ_HEADER;
        return RES_FAIL;
    }
    // A page too small to hold the header cannot be a page of an index file.
    if (file->page_file != nullptr && file->page_file->page_size < index_format::kMinPageSize) {
        fail(BT_ERR_BAD_HEADER, BT_LOC_READ_HEADER);
        return RES_FAIL;
    }
    std::uint8_t* page = pool_get(file->page_file, 0);
    if (page == nullptr) {
        fail(BT_ERR_PAGE_READ, BT_LOC_READ_HEADER);
        return RES_FAIL;
    }
    if (index_format::header_check_word(page) != index_format::header_check(page)) {
        pool_release(file->page_file, page);
        fail(BT_ERR_BAD_HEADER, BT_LOC_READ_HEADER);
        return RES_FAIL;
    }
    std::memcpy(file->header, page, 2 * index_format::kHeaderWords);
    std::memcpy(file->header_on_disk, file->header, sizeof file->header_on_disk);
    if (pool_release(file->page_file, page) != RES_OK) {
        fail(BT_ERR_PAGE_RELEASE, BT_LOC_READ_HEADER);
        return RES_FAIL;
    }
    return RES_OK;
}

std::int16_t bt_write_header(TreeFile* file) {
    if (bt_file_valid(file) != RES_OK) {
        bt_status.location = BT_LOC_WRITE_HEADER;
        return RES_FAIL;
    }
    std::uint8_t* page = pool_get(file->page_file, 0);
    if (page == nullptr) {
        fail(BT_ERR_PAGE_READ, BT_LOC_WRITE_HEADER);
        return RES_FAIL;
    }
    std::memcpy(page, file->header, 2 * index_format::kHeaderWords);
    index_format::set_header_check(page, index_format::header_check_word(file->header));
    if (pool_put(file->page_file, page, 1) != RES_OK) {
        fail(BT_ERR_PAGE_WRITE, BT_LOC_WRITE_HEADER);
        return RES_FAIL;
    }
    std::memcpy(file->header_on_disk, file->header, sizeof file->header_on_disk);
    return RES_OK;
}

bool bt_header_changed(const TreeFile* file) {
    // The check word is computed anew at every write: only the 12 words before it count.
    return std::memcmp(file->header, file->header_on_disk, 2 * index_format::kHeaderWords) != 0;
}

// ---- Registries ---------------------------------------------------------------------------------

TreeFile* bt_file_new(const char* path) {
    const std::size_t length = std::strlen(path);
    void* block = plat_alloc(sizeof(TreeFile) + length + 1);
    if (block == nullptr) {
        fail(BT_ERR_NO_MEMORY, BT_LOC_FILE_NEW);
        return nullptr;
    }
    auto* file = static_cast<TreeFile*>(block);
    std::memset(file, 0, sizeof(TreeFile));
    file->open_count = 0;
    file->page_file = nullptr;
    file->path = reinterpret_cast<char*>(file + 1);
    std::memcpy(file->path, path, length + 1);
    list_push(&tree_files, file);
    return file;
}

TreeFile* bt_file_find(const char* path) {
    for (TreeFile* file = tree_files; file != nullptr; file = file->next) {
        if (std::strcmp(file->path, path) == 0) return file;
    }
    return nullptr;
}

std::int16_t bt_file_free(TreeFile* file) {
    if (bt_file_valid(file) != RES_OK) return RES_FAIL;
    list_remove(&tree_files, file);
    plat_free(file);
    return RES_OK;
}

std::int16_t bt_file_valid(TreeFile* file) {
    if (list_contains(&tree_files, file) == 0) {
        fail(BT_ERR_NO_TREE_FILE, BT_LOC_REGISTRY);
        return RES_FAIL;
    }
    return RES_OK;
}

TreeHandle* bt_handle_new(KeyCompare compare, TreeFile* file) {
    auto* handle = static_cast<TreeHandle*>(plat_alloc(sizeof(TreeHandle)));
    if (handle == nullptr) {
        fail(BT_ERR_NO_MEMORY, BT_LOC_HANDLE_NEW);
        return nullptr;
    }
    std::memset(handle, 0, sizeof(TreeHandle));
    handle->file = file;
    handle->compare = compare;
    cursor_set(handle, RES_NOT_POSITIONED, 0xFFFFFFFFu, -1);
    handle->state2 = -1;
    handle->page2 = 0xFFFFFFFFu;
    handle->slot2 = -1;
    walk_start(handle, 0);
    list_push(&tree_handles, handle);
    return handle;
}

std::int16_t bt_handle_free(TreeHandle* handle) {
    if (bt_handle_valid(handle) != RES_OK) {
        bt_status.location = BT_LOC_HANDLE_FREE;
        return RES_FAIL;
    }
    list_remove(&tree_handles, handle);
    plat_free(handle);
    return RES_OK;
}

std::int16_t bt_handle_valid(TreeHandle* handle) {
    if (list_contains(&tree_handles, handle) == 0) {
        fail(BT_ERR_NO_HANDLE, BT_LOC_REGISTRY);
        return RES_FAIL;
    }
    return RES_OK;
}
