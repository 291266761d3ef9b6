// The replacement of a table's two files (the protocol is described in replace.h).
#include "tablebuild/replace.h"

#include <cerrno>
#include <exception>
#include <vector>

#include "platform/platform.h"
#include "schema/text.h"

using schema::errno_text;

namespace tablebuild {
namespace {

// Each new attempt to lock the old data file means another build replaced the table meanwhile.
constexpr int kMaxAttempts = 100;

// The names one replacement uses.
struct Names {
    std::string dir;
    std::string data_name, index_name;
    std::string table;            // the table's name for the commands a message gives ("ITEM")
    std::string db, idx;          // the table's files
    std::string db_old, idx_old;  // backups of the old files
    std::string db_none;          // marker: there was no old data file
    std::string db_new, idx_new;  // the new files' names before their renames
};

Names names_of(const TablePlace& p) {
    Names n;
    n.dir = p.dir;
    n.data_name = p.data_name;
    n.index_name = p.index_name;
    n.table = host::join(p.dir, p.data_name.substr(0, p.data_name.rfind('.')));
    n.db = host::join(p.dir, p.data_name);
    n.idx = host::join(p.dir, p.index_name);
    n.db_old = host::join(p.dir, "." + p.data_name + ".old");
    n.idx_old = host::join(p.dir, "." + p.index_name + ".old");
    n.db_none = host::join(p.dir, "." + p.data_name + ".none");
    n.db_new = host::join(p.dir, "." + p.data_name + ".new");
    n.idx_new = host::join(p.dir, "." + p.index_name + ".new");
    return n;
}

// ---- Looking at names ---------------------------------------------------------------------------
// A look that fails (a directory that cannot be read, a host that does not answer) is never
// taken for an absence: nothing is removed, replaced or put back on what was not seen.

enum class Seen { there, absent, failed };

Seen seen_after(bool found) {
    if (found) return Seen::there;
    return errno == ENOENT || errno == ENOTDIR ? Seen::absent : Seen::failed;
}

// The name itself (a symbolic link counts, also a dangling one).
Seen look(const std::string& path) {
    errno = 0;
    return seen_after(host::path_exists(path));
}

// The file the name leads to, with its identity.
Seen look(const std::string& path, host::FileId& id) {
    errno = 0;
    return seen_after(host::file_id_of(path, id));
}

// The paths in `dir` that name `name` in any letter case, the exact one first; false (errno set)
// when the directory cannot be read to its end.
bool matches(const std::string& dir, const std::string& name, std::vector<std::string>& paths) {
    std::vector<std::string> found;
    paths.clear();
    if (host::case_matches(dir, name, found) != 0) return false;
    for (const std::string& m : found) paths.push_back(host::join(dir, m));
    return true;
}

// Whether one of `paths` is the file `id`, into `is`; false when one cannot be looked at.
bool one_is(const std::vector<std::string>& paths, const host::FileId& id, bool& is) {
    is = false;
    for (const std::string& p : paths) {
        host::FileId f;
        const Seen s = look(p, f);
        if (s == Seen::failed) return false;
        if (s == Seen::there && f == id) is = true;
    }
    return true;
}

// Whether `path` now names the file `id` ("is"), into `is`; false when it cannot be looked at.
bool names_file(const std::string& path, const host::FileId& id, bool& is) {
    host::FileId f;
    const Seen s = look(path, f);
    is = s == Seen::there && f == id;
    return s != Seen::failed;
}

// Removes `path` when it is there; false (errno set) when it is there and stays, or cannot be
// looked at.
bool remove_if_there(const std::string& path) {
    switch (look(path)) {
    case Seen::absent: return true;
    case Seen::failed: return false;
    case Seen::there: break;
    }
    return host::unlink(path) == 0 || errno == ENOENT;
}

// ---- What is left behind --------------------------------------------------------------------------

// Names a replacement or a settling could not remove once the table was whole, each with the
// reason. Each is a trace the next settling removes (a backup, the marker, a new file's name, or,
// with the backups kept, an old file under another letter case), so they are only told.
struct Leftovers {
    std::vector<std::string> lines;

    // Removes `path`; one that stays is noted.
    bool tidy(const std::string& path) {
        if (remove_if_there(path)) return true;
        note(path);
        return false;
    }
    void note(const std::string& path) { lines.push_back(path + " (" + errno_text() + ")"); }

    void tell(const Names& n, const TablePlace& place) const {
        if (!place.notice) return;
        for (const std::string& l : lines) {
            place.notice("warning: " + l +
                         " is left beside the table and cannot be removed now; the table is whole, and the next "
                         "build of it or \"tbltool check " +
                         n.table + "\" removes it");
        }
    }
};

// ---- Locks --------------------------------------------------------------------------------------

// The lock on the table's directory: one build at a time puts tables in place there. Readers take
// it shared for the moment of opening a table's data file (platform/lock.cpp).
void lock_directory(host::WriterLock& lock, const TablePlace& place) {
    const std::string dir = place.dir.empty() ? std::string(".") : place.dir;
    lock.take(place.dir, [&] {
        if (!place.notice) return;
        if (lock.waits_for() == host::WriterLock::WaitsFor::readers) {
            place.notice("waiting for a program that opens a table in " + dir + " to finish opening it");
        } else {
            place.notice("waiting for another build in " + dir + " to finish");
        }
    });
}

// The lock on a table's data file, taken while its readers finish.
void lock_data_file(host::WriterLock& lock, const std::string& path, const TablePlace& place) {
    lock.take(path, [&] {
        if (!place.notice) return;
        if (lock.waits_for() == host::WriterLock::WaitsFor::readers) {
            place.notice("waiting for the readers of " + path + " to finish");
        } else {
            place.notice("waiting for another build of " + path + " to finish");
        }
    });
}

// ---- Putting back ---------------------------------------------------------------------------------

// Puts one old file back from its backup as `path`, keeping the backup: linked as `via` (a
// name that every settling removes first), which is then renamed over `path`. What stands as
// `path` is replaced only when it is `ours` (this build's new file); a settling (`ours` null)
// replaces what the protocol put there.
bool put_back(const std::string& backup, const std::string& path, const std::string& via, const host::FileId* ours) {
    host::FileId cur;
    const Seen s = look(path, cur);
    if (s == Seen::failed) return false;
    if (s == Seen::there && ours != nullptr && !(cur == *ours)) {
        errno = EEXIST;
        return false;
    }
    if (!remove_if_there(via)) return false;
    if (host::link(backup, via) != 0) return false;
    if (host::rename(via, path) == 0) return true;
    const int e = errno;
    remove_if_there(via);
    errno = e;
    return false;
}

// What an undo knows of the new files: in the build that made them, their identities (none
// before they are named, so that nothing of another's is taken for them); in a settling, nothing
// (null), and the protocol tells what stands where.
struct NewFiles {
    const host::FileId* db = nullptr;
    const host::FileId* idx = nullptr;
};

// Whether the file at `path` (looked at as `cur`) may be removed as a new file.
bool is_new(const host::FileId& cur, const host::FileId* ours) { return ours == nullptr || cur == *ours; }

// Removes a new data file that stands as NAME.DB: from then on no table opens, and the table
// counts as not replaced.
bool remove_new_data(const Names& n, const NewFiles& made) {
    host::FileId cur;
    switch (look(n.db, cur)) {
    case Seen::absent: return true;
    case Seen::failed: return false;
    case Seen::there: break;
    }
    bool old = false;
    if (!names_file(n.db_old, cur, old)) return false;
    if (old || !is_new(cur, made.db)) return true;  // the old one, or none of this build's
    return host::unlink(n.db) == 0;
}

// Puts the old data file back, if there was one and it is not in place (in any letter case).
bool restore_data(const Names& n, const NewFiles& made) {
    host::FileId old_db;
    switch (look(n.db_old, old_db)) {
    case Seen::absent: return true;
    case Seen::failed: return false;
    case Seen::there: break;
    }
    std::vector<std::string> dbs;
    bool in_place = false;
    if (!matches(n.dir, n.data_name, dbs) || !one_is(dbs, old_db, in_place)) return false;
    return in_place || put_back(n.db_old, n.db, n.db_new, made.db);
}

// Removes an index file of the exact name that is a new one.
bool remove_new_index(const Names& n, const NewFiles& made, const host::FileId* old_idx) {
    host::FileId cur;
    switch (look(n.idx, cur)) {
    case Seen::absent: return true;
    case Seen::failed: return false;
    case Seen::there: break;
    }
    if ((old_idx != nullptr && cur == *old_idx) || !is_new(cur, made.idx)) return true;
    return host::unlink(n.idx) == 0;
}

// Puts the old index file back (or, where the table had none, removes the new one).
bool restore_index(const Names& n, const NewFiles& made) {
    host::FileId old_idx;
    switch (look(n.idx_old, old_idx)) {
    case Seen::failed: return false;
    case Seen::absent:
        // No backup of an index file beside the data file's backup or the marker: the listing of
        // the directory showed that the table had none.
        return remove_new_index(n, made, nullptr);
    case Seen::there: break;
    }
    std::vector<std::string> idxs;
    bool in_place = false;
    if (!matches(n.dir, n.index_name, idxs) || !one_is(idxs, old_idx, in_place)) return false;
    if (in_place) return remove_new_index(n, made, &old_idx);  // under another letter case
    return put_back(n.idx_old, n.idx, n.idx_new, made.idx);
}

// Removes the backups once both files are what they are to be: the data file's backup or the
// marker first, for as long as either is there the replacement counts as under way (and
// .NAME.IDX.old, or its absence, tells whether the old table had an index file). Stops at the
// first that cannot be removed, which is noted: the rest stay for the next settling.
void remove_backups(const Names& n, Leftovers& left) {
    const std::string* stays = nullptr;
    for (const std::string* p : {&n.db_old, &n.db_none, &n.idx_old}) {
        if (stays == nullptr) {
            if (!left.tidy(*p)) stays = p;
        } else if (look(*p) != Seen::absent) {
            left.lines.push_back(*p + " (kept for as long as " + *stays + " is there)");
        }
    }
}

// Puts the old table back from the backups (also after the commit). First a new data file goes:
// from then on no table opens and the table counts as not replaced, whatever happens next; then
// the old index file is put back, then the old data file, and the backups stay until both are
// back. So a reader finds the old table or none, and an undo that is itself interrupted, by a
// kill or a failing step, is made again from the same backups by the next settling. False when
// a step failed: the backups then stay for the next settling. Backups that cannot be removed
// once the old table is back are noted in `left`.
bool undo(const Names& n, const NewFiles& made, Leftovers& left) {
    const Seen backup = look(n.db_old);
    const Seen marker = look(n.db_none);
    if (backup == Seen::failed || marker == Seen::failed) return false;
    if (backup == Seen::absent && marker == Seen::absent) {
        // Stopped while making the backups, before any rename: only the index backup (a link of
        // the old index file, which is in place) can be there.
        left.tidy(n.db_new);
        left.tidy(n.idx_new);
        left.tidy(n.idx_old);
        return true;
    }
    if (!remove_new_data(n, made) || host::fsync_dir(n.dir) != 0) return false;
    if (!restore_index(n, made) || host::fsync_dir(n.dir) != 0) return false;
    if (!restore_data(n, made) || host::fsync_dir(n.dir) != 0) return false;
    left.tidy(n.db_new);
    left.tidy(n.idx_new);
    remove_backups(n, left);
    host::fsync_dir(n.dir);
    return true;
}

// After the commit: the old files under other letter cases (the names that are links of the
// backups, and no other), then the backups and the marker go. What cannot be removed is noted
// and, from there on, left with the backups for the next settling.
void finish(const Names& n, Leftovers& left) {
    // The backups stay with a name that could not be looked at or removed.
    const auto stop = [&](const std::string& what) {
        left.note(what);
        for (const std::string* p : {&n.db_old, &n.db_none, &n.idx_old}) {
            if (look(*p) != Seen::absent) left.lines.push_back(*p + " (kept for as long as " + what + " is there)");
        }
    };
    for (const auto& [name, backup] : {std::pair{&n.data_name, &n.db_old}, std::pair{&n.index_name, &n.idx_old}}) {
        host::FileId old;
        const Seen s = look(*backup, old);
        if (s == Seen::failed) return stop(*backup);
        if (s == Seen::absent) continue;
        std::vector<std::string> found;
        if (!matches(n.dir, *name, found)) return stop("a replaced file under another letter case of " + *name);
        const std::string& exact = name == &n.data_name ? n.db : n.idx;
        for (const std::string& p : found) {
            bool is_old = false;
            if (p == exact) continue;
            if (!names_file(p, old, is_old)) return stop(p);
            if (is_old && host::unlink(p) != 0) return stop(p);
        }
    }
    remove_backups(n, left);
    host::fsync_dir(n.dir);
}

// ---- The replaced files kept ----------------------------------------------------------------------

// With TablePlace::backup: the names the replaced files are kept under, each the old file's name
// with "~" added (NAME.DB~ when there was no old data file, so that no older data file's backup
// stays beside the new index file's).
struct Kept {
    std::string db, idx;
};

Kept kept_names(const Names& n, const std::string& old_db, const std::string& old_idx) {
    return Kept{(old_db.empty() ? n.db : old_db) + "~", (old_idx.empty() ? n.idx : old_idx) + "~"};
}

// "" when the names can take the replaced files: nothing there, or a file or a symbolic link
// (replaced); else why not, before anything has changed, with `command` ("build") to run instead.
std::string check_kept_names(const Kept& k, const std::string& command) {
    for (const std::string* p : {&k.db, &k.idx}) {
        errno = 0;
        const host::PathKind kind = host::path_kind(*p);
        if (kind == host::PathKind::none && errno != ENOENT && errno != ENOTDIR) {
            return *p + ": cannot look at it: " + errno_text() + "; the table is left as it was";
        }
        if (kind == host::PathKind::directory || kind == host::PathKind::other) {
            return *p + (kind == host::PathKind::directory ? " is a directory" : " is not a regular file") +
                   ": the replaced file cannot be kept under that name (move it away, or " + command +
                   " without --backup); "
                   "the table is left as it was";
        }
    }
    return "";
}

// Copies the data file `from` to a file of its own under the kept name `to`: written and synced
// as `via` (a name that every settling removes), then renamed over `to`. A copy, not a link: the
// data file may stay the live one (a reindex leaves it, an undone build puts it back), and what
// writes it in place must not change the kept table. False (errno set) on failure, with `via`
// removed.
bool keep_copy(const std::string& from, const std::string& to, const std::string& via) {
    if (!remove_if_there(via)) return false;
    if (host::copy_file(from, via) == 0 && host::rename(via, to) == 0) return true;
    const int e = errno;
    remove_if_there(via);
    errno = e;
    return false;
}

// Before the commit: the older kept files go, the data file's first, and the replaced table's
// files `idx_from` and `db_from` (names of them; "" where the table has no such file) are kept
// under the kept names, the index file's first, each through a name that every settling removes,
// so that the two kept names never hold files of two tables. The index file is linked (it is
// replaced, and never written again); the data file is copied (keep_copy). "" or what failed
// (errno set).
std::string keep_replaced(const Names& n, const Kept& k, const std::string& idx_from, const std::string& db_from) {
    if (!remove_if_there(k.db)) return k.db + ": cannot remove the older backup";
    if (!idx_from.empty()) {
        if (!put_back(idx_from, k.idx, n.idx_new, nullptr)) return k.idx + ": cannot keep the replaced index file";
    } else if (!remove_if_there(k.idx)) {
        return k.idx + ": cannot remove the older backup";
    }
    if (!db_from.empty() && !keep_copy(db_from, k.db, n.db_new)) {
        return k.db + ": cannot keep the replaced data file";
    }
    return "";
}

// ---- Settling -------------------------------------------------------------------------------------

std::string cannot_read(const std::string& dir) {
    return (dir.empty() ? std::string(".") : dir) + ": cannot read the directory: " + errno_text();
}

// Settles what a build that ended in the middle left behind; the directory lock is held. Gives
// "" when the table is whole (the old one or the new one), else a message: the backups then stay.
std::string settle(const Names& n, Leftovers& left) {
    const auto unsettled = [&n] {
        return n.db + ": a replacement of the table that ended in the middle cannot be settled: " + errno_text() +
               "; the old table is kept as " + n.db_old + " and " + n.idx_old;
    };
    left.tidy(n.db_new);
    left.tidy(n.idx_new);
    host::FileId old_db;
    const Seen backup = look(n.db_old, old_db);
    const Seen marker = look(n.db_none);
    if (backup == Seen::failed || marker == Seen::failed) return unsettled();
    if (backup == Seen::absent && marker == Seen::absent) {
        // Ended while making the backups: nothing was renamed.
        return undo(n, NewFiles{}, left) ? "" : unsettled();
    }
    // With the backups there, a NAME.DB that is not the backed-up one (or, after the marker, any
    // NAME.DB) is the new one: the commit was made.
    host::FileId cur;
    const Seen now = look(n.db, cur);
    if (now == Seen::failed) return unsettled();
    const bool committed = now == Seen::there && (backup == Seen::absent || !(cur == old_db));
    if (committed) {
        finish(n, left);
        return "";
    }
    return undo(n, NewFiles{}, left) ? "" : unsettled();
}

// Gives the new file the name it is renamed from: its temporary name, or `name` for an unnamed
// one; `id` gets its identity. "" with errno set on failure.
std::string name_for_rename(host::TempFile& file, const std::string& name, host::FileId& id) {
    if (file.link_as(name) != 0) return "";
    if (!host::file_id_of(name, id)) return "";
    return name;
}

// Runs `undo` when its scope is left by an exception (the heap ran out), so that nothing is left
// half made; a failure of `undo` itself leaves what the next tool that opens the table settles.
template <typename Undo>
struct OnThrow {
    Undo undo;
    int unwinding = std::uncaught_exceptions();
    ~OnThrow() {
        if (std::uncaught_exceptions() <= unwinding) return;
        try {
            undo();
        } catch (...) {}
    }
};
template <typename Undo>
OnThrow(Undo) -> OnThrow<Undo>;

}  // namespace

std::string prepare_place(const TablePlace& place) {
    const Names n = names_of(place);
    {
        // The wait for the lock can be interrupted; only the settling holds signals back.
        host::WriterLock lock;
        lock_directory(lock, place);
        host::SignalHold hold;
        Leftovers left;
        const std::string m = settle(n, left);
        left.tell(n, place);
        if (!m.empty()) return m;
    }
    host::remove_stale_temporaries(place.dir, place.data_name);
    host::remove_stale_temporaries(place.dir, place.index_name);
    if (place.force) return "";
    for (const std::string* name : {&place.data_name, &place.index_name}) {
        std::vector<std::string> found;
        if (!matches(place.dir, *name, found)) return cannot_read(place.dir);
        if (!found.empty()) return found.front() + " already exists (use --force to replace the table)";
    }
    return "";
}

std::string settle_place(const TablePlace& place) {
    const Names n = names_of(place);
    bool traces = false;
    for (const std::string* p : {&n.db_old, &n.idx_old, &n.db_none, &n.db_new, &n.idx_new}) {
        traces = traces || look(*p) != Seen::absent;
    }
    if (!traces) return "";
    host::WriterLock data_lock;
    host::WriterLock lock;
    std::vector<std::string> dbs;
    if (!matches(n.dir, n.data_name, dbs)) return cannot_read(n.dir);
    if (!dbs.empty()) lock_data_file(data_lock, dbs.front(), place);
    lock_directory(lock, place);
    host::SignalHold hold;
    Leftovers left;
    const std::string m = settle(n, left);
    left.tell(n, place);
    return m;
}

// A transaction on the table that ended in the middle left its journal beside it (the caller holds
// the data file's lock, which a running transaction holds too): the table is not whole until the
// journal is rolled back, and a replacement would leave it to be rolled back onto the new files.
// The words that refuse the replacement, or "" when there is none.
std::string hot_journal(const Names& n, const std::string& db) {
    std::vector<std::string> found;
    if (host::case_matches(n.dir, "." + n.data_name + ".journal", found) != 0 || found.empty()) return "";
    return db + ": a write of the table ended in the middle and left its journal " + host::join(n.dir, found.front()) +
           ": tbltool check " + n.table + " rolls it back first";
}

std::string replace_table(const TablePlace& place, host::TempFile& data, host::TempFile& index) {
    const Names n = names_of(place);
    Leftovers left;
    // First the old data file, waiting for its readers, then the directory: a reader holds the
    // directory's lock only while it opens a data file it can lock at once, so neither waits for
    // the other. The waits can be interrupted: nothing has changed yet while they last.
    host::WriterLock old_lock;
    host::WriterLock lock;
    std::vector<std::string> dbs;
    for (int attempt = 0;; ++attempt) {
        if (!matches(n.dir, n.data_name, dbs)) return cannot_read(n.dir);
        if (!dbs.empty()) lock_data_file(old_lock, dbs.front(), place);
        lock_directory(lock, place);
        {
            host::SignalHold hold;
            const std::string m = settle(n, left);
            left.tell(n, place);
            left.lines.clear();
            if (!m.empty()) return m;
        }
        // Settling may have put back another data file; then its readers are waited for.
        std::vector<std::string> now;
        if (!matches(n.dir, n.data_name, now)) return cannot_read(n.dir);
        if (now.empty() ? dbs.empty() : (!dbs.empty() && now.front() == dbs.front() && old_lock.on(now.front()))) break;
        if (attempt == kMaxAttempts) return n.db + ": the table's files keep changing while it is replaced";
        lock.release();
        old_lock.release();
    }
    // The old files are what a listing of the directory shows: one that cannot be read fails the
    // build here, so that no old file is ever taken for absent (and left without a backup).
    std::vector<std::string> idxs;
    if (!matches(n.dir, n.index_name, idxs)) return cannot_read(n.dir);
    if (!place.force && (!dbs.empty() || !idxs.empty())) {
        return (dbs.empty() ? idxs : dbs).front() + " already exists (use --force to replace the table)";
    }
    const std::string old_db = dbs.empty() ? "" : dbs.front();
    const std::string old_idx = idxs.empty() ? "" : idxs.front();
    if (!old_db.empty()) {
        if (std::string m = hot_journal(n, old_db); !m.empty()) return m;
    }
    const bool keep = place.backup && (!old_db.empty() || !old_idx.empty());
    const Kept kept = kept_names(n, old_db, old_idx);
    if (keep) {
        if (std::string m = check_kept_names(kept, "build"); !m.empty()) return m;
    }

    plat_lock(data.fd(), PlatLock::exclusive, false);
    host::SignalHold hold;  // each step below finishes, or is undone, before a signal is taken
    // A step that throws (the heap ran out) leaves no replacement half made: it is settled as one
    // that ended in the middle, under the locks still held.
    const OnThrow settle_on_throw{[&] {
        Leftovers ignored;
        settle(n, ignored);
    }};

    // The new files' identities, once they have names: until then nothing is taken for them.
    host::FileId new_db{};
    host::FileId new_idx{};
    const NewFiles made{&new_db, &new_idx};
    auto fail = [&](const std::string& what) {
        std::string m = what + ": " + errno_text();
        if (!undo(n, made, left)) {
            m += "; the old table is kept as " + n.db_old + " and " + n.idx_old +
                 ", and the next build of the table puts it back";
        }
        left.tell(n, place);
        return m;
    };

    // Backups, the index file's first, so that a data file backup (or the marker) means both are made.
    if (!old_idx.empty() && host::link(old_idx, n.idx_old) != 0) return fail(old_idx + ": cannot make a backup");
    if (!old_db.empty()) {
        if (host::link(old_db, n.db_old) != 0) return fail(old_db + ": cannot make a backup");
    } else {
        if (host::create_marker(n.db_none) != 0) return fail(n.db_none + ": cannot create");
    }
    if (host::fsync_dir(n.dir) != 0) return fail(n.db_old + ": cannot write the directory");
    // The replaced files kept, before the commit: after it, nothing may fail but a removal.
    if (keep) {
        const std::string idx_from = old_idx.empty() ? "" : n.idx_old;
        const std::string db_from = old_db.empty() ? "" : n.db_old;
        if (std::string m = keep_replaced(n, kept, idx_from, db_from); !m.empty()) return fail(m);
    }

    // The old data file goes first: from here until the commit a reader finds no table (should
    // the build end now) rather than the old data file beside the new index file.
    if (!old_db.empty() && host::unlink(old_db) != 0) return fail(old_db + ": cannot remove the old file");
    // The index file, then the data file: its rename is the commit.
    const std::string idx_from = name_for_rename(index, n.idx_new, new_idx);
    if (idx_from.empty()) return fail(n.idx + ": cannot name the new file");
    if (host::rename(idx_from, n.idx) != 0) return fail(n.idx + ": cannot rename the new file into place");
    if (host::fsync_dir(n.dir) != 0) return fail(n.idx + ": cannot write the directory");
    const std::string db_from = name_for_rename(data, n.db_new, new_db);
    if (db_from.empty()) return fail(n.db + ": cannot name the new file");
    if (host::rename(db_from, n.db) != 0) return fail(n.db + ": cannot rename the new file into place");
    if (host::fsync_dir(n.dir) != 0) return fail(n.db + ": cannot write the directory");
    // Committed: the new table is in place, and what is left is cleaning up, which a heap that
    // runs out does not undo: it is tried once more, and what is still left the next settling
    // finishes, as after a kill.
    try {
        finish(n, left);
        left.tell(n, place);
    } catch (...) {
        try {
            Leftovers again;
            finish(n, again);
        } catch (...) {}
    }
    return "";
}

std::string replace_index(const TablePlace& place, const std::string& index_path, const host::FileId& data_id,
                          host::TempFile& index) {
    const Names n = names_of(place);
    // The order of replace_table: the data file, waiting for its readers, then the directory.
    host::WriterLock data_lock;
    host::WriterLock lock;
    std::vector<std::string> before;
    if (!matches(n.dir, n.data_name, before)) return cannot_read(n.dir);
    if (!before.empty()) lock_data_file(data_lock, before.front(), place);
    lock_directory(lock, place);
    {
        host::SignalHold hold;
        Leftovers left;
        const std::string m = settle(n, left);
        left.tell(n, place);
        if (!m.empty()) return m;
    }
    host::remove_stale_temporaries(place.dir, place.index_name);
    std::vector<std::string> dbs;
    if (!matches(n.dir, n.data_name, dbs)) return cannot_read(n.dir);
    host::FileId now;
    if (before.empty() || dbs.empty() || dbs.front() != before.front() || !data_lock.on(dbs.front()) ||
        !host::file_id_of(dbs.front(), now) || !(now == data_id)) {
        return (dbs.empty() ? n.db : dbs.front()) +
               ": the table was replaced while its index file was made; the index file is left as it was";
    }
    if (std::string m = hot_journal(n, dbs.front()); !m.empty()) return m;
    // With the backup asked for, the table as it is (the old index file, or none, and the data
    // file, which stays as it is) is kept under the names build gives the replaced files: names
    // that cannot take them fail the reindex before anything changes.
    const bool keep = place.backup;
    std::string old_idx;
    if (keep) {
        switch (look(index_path)) {
        case Seen::failed:
            return index_path + ": cannot look at it: " + errno_text() + "; the index file is left as it was";
        case Seen::there: old_idx = index_path; break;
        case Seen::absent: break;
        }
    }
    const Kept kept = kept_names(n, dbs.front(), old_idx);
    if (keep) {
        if (std::string m = check_kept_names(kept, "reindex"); !m.empty()) return m;
    }
    host::SignalHold hold;  // each step is made, or its name undone, before a signal is taken
    const OnThrow remove_on_throw{[&] {
        remove_if_there(n.idx_new);
        remove_if_there(n.db_new);
    }};
    if (keep) {
        // Before the commit, as a build keeps them; the older pair goes first.
        std::string m = keep_replaced(n, kept, old_idx, dbs.front());
        if (m.empty() && host::fsync_dir(n.dir) != 0)
            m = (n.dir.empty() ? std::string(".") : n.dir) + ": cannot write the directory";
        if (!m.empty()) {
            m += ": " + errno_text() + "; the index file is left as it was";
            remove_if_there(n.idx_new);
            remove_if_there(n.db_new);
            return m;
        }
    }
    host::FileId new_idx;
    const std::string from = name_for_rename(index, n.idx_new, new_idx);
    if (from.empty()) {
        const std::string m = index_path + ": cannot name the new index file: " + errno_text();
        remove_if_there(n.idx_new);
        return m;
    }
    if (host::rename(from, index_path) != 0) {
        const std::string m = index_path + ": cannot rename the new index file into place: " + errno_text();
        remove_if_there(n.idx_new);
        return m;
    }
    host::fsync_dir(n.dir);
    return "";
}

}  // namespace tablebuild
