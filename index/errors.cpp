// The words for the engine's error and location codes (index/errors.h).
#include "index/errors.h"

#include <cstdio>

#include "pool/status.h"

// Turns the numeric failure state of the index engine into English phrases for people to read. Two
// switch lookups give constant strings, one for what went wrong and one for what was being done. A
// third function reads the global bt_status, passes its codes through both lookups and joins the
// phrases in the caller's buffer, with the page pool's own reason where that adds something. It
// tells what bt_status holds at the moment of the call, so call it before another operation
// overwrites the codes.
const char* bt_error_text(std::int16_t error, std::int16_t location) {
    switch (error) {
    case BT_ERR_NONE: return "no failure";
    case BT_ERR_ATTACH: return "the index file could not be attached to the page pool";
    case BT_ERR_NOT_STARTED: return "the index engine is not started";
    // A literal stands here because two case labels of equal value would not compile. The location
    // decides: bt_init fails with BT_LOC_BUFFERS, bt_shutdown keeps BT_LOC_POOL_DESTROY.
    case 4:  // BT_ERR_STARTED and BT_ERR_POOL_DESTROY share the number
        if (location == BT_LOC_BUFFERS) return "the index engine is already started";
        if (location == BT_LOC_POOL_DESTROY) return "a changed page was not written back";
        return "the index engine is already started, or a changed page was not written back";
    case BT_ERR_NO_MEMORY: return "out of memory";
    // Damaged descents and steps report this code too, so the words cover more than a failed read.
    case BT_ERR_PAGE_READ: return "a page could not be read, or names no page of a sound tree";
    case BT_ERR_NEW_PAGE: return "no buffer was free for a new page";
    case BT_ERR_PAGE_WRITE: return "a page could not be written";
    case BT_ERR_PAGE_RELEASE: return "a page could not be given back to the page pool";
    case BT_ERR_FLUSH: return "the changed pages could not all be written";
    case BT_ERR_FILE_CLOSE: return "the index file could not be closed";
    case BT_ERR_BAD_HEADER: return "page 0 fails its check word, or is too small for the header";
    case BT_ERR_PAGE_SIZE: return "the file's page size is larger than the engine's";
    case BT_ERR_NO_TREE_FILE: return "the tree file is not open";
    case BT_ERR_NO_HANDLE: return "the tree handle is not open";
    case BT_ERR_BAD_SLOT: return "the cursor's slot is not an entry of its page";
    // Any 16-bit value gets a string, never null, so the result can go straight to a %s.
    default: return "an unknown error";
    }
}

// Each phrase must read on after "while", as bt_status_text puts it there.
const char* bt_location_text(std::int16_t location) {
    switch (location) {
    case BT_LOC_NONE: return "no operation";
    case BT_LOC_OPEN: return "opening the index file";
    case BT_LOC_SHUTDOWN: return "stopping the engine";
    // bt_init, bt_add_buffers and bt_remove_buffers share this location.
    case BT_LOC_BUFFERS: return "starting the engine or changing its buffers";
    case BT_LOC_POOL_DESTROY: return "destroying the page pool";
    case BT_LOC_FILE_NEW: return "making the record of a tree file";
    case BT_LOC_READ_HEADER: return "reading the header page";
    case BT_LOC_WRITE_HEADER: return "writing the header page";
    case BT_LOC_NEW_HEADER: return "making a new header page";
    case BT_LOC_REGISTRY: return "checking a tree handle or file";
    case BT_LOC_HANDLE_NEW: return "making a tree handle";
    case BT_LOC_HANDLE_FREE: return "freeing a tree handle";
    case BT_LOC_POSITION: return "reading the record position at the cursor";
    case BT_LOC_KEY: return "reading the key at the cursor";
    case BT_LOC_STEP: return "moving the cursor to the next entry";
    case BT_LOC_FILE_CLOSE: return "closing the index file";
    case BT_LOC_MATCH: return "comparing the key at the cursor with the search key";
    case BT_LOC_DESCEND: return "descending from the root";
    case BT_LOC_SHAPE: return "searching a tree whose root does not lead to the first and the last leaf of its chain";
    case BT_LOC_READ_LEFTMOST: return "reading a page's leftmost link";
    case BT_LOC_CHILD: return "choosing the child page for a key";
    case BT_LOC_LEFTMOST_WALK: return "walking leftmost links down to a leaf";
    case BT_LOC_SET_NEXT: return "setting a page's next link";
    case BT_LOC_SET_PREV: return "setting a page's previous link";
    case BT_LOC_READ_NEXT: return "reading a page's next link";
    case BT_LOC_READ_PREV: return "reading a page's previous link";
    case BT_LOC_READ_COUNT: return "reading a page's slot count";
    case BT_LOC_FLUSH: return "writing the changed pages";
    default: return "an unknown place in the engine";
    }
}

// Use the returned pointer, not the buffer: with no room to write, it is an empty literal.
const char* bt_status_text(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return "";
    const char* error = bt_error_text(bt_status.error, bt_status.location);
    const char* location = bt_location_text(bt_status.location);
    // The pool's reason is told unless the engine's error already is that reason.
    if (bt_status.pool_error != POOL_ERR_NONE && bt_status.error != BT_ERR_PAGE_SIZE) {
        // A long text is cut to fit and still ends in a NUL: with size 8, "out of memory" leaves
        // "out of ".
        std::snprintf(buffer, size, "%s (while %s; the page pool: %s)", error, location,
                      pool_error_text(bt_status.pool_error));
    } else {
        // BT_ERR_PAGE_SIZE comes here even with a pool reason set, since bt_open chooses that
        // error from POOL_ERR_PAGE_SIZE.
        std::snprintf(buffer, size, "%s (while %s)", error, location);
    }
    return buffer;
}
