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
    n.db = host::join(p.dir, p.data_name);
    n.idx = host::join(p.dir, p.index_name);
    n.db_old = host::join(p.dir, "." + p.data_name + ".old");
    n.idx_old = host::join(p.dir, "." + p.index_name + ".old");
    n.db_none = host::join(p.dir, "." + p.data_name + ".none");
    n.db_new = host::join(p.dir, "." + p.data_name + ".new");
    n.idx_new = host::join(p.dir, "." + p.index_name + ".new");
    return n;
}

// The paths in `dir` that name `name` in any letter case, the exact one first.
std::vector<std::string> matches(const std::string& dir, const std::string& name) {
    std::vector<std::string> paths;
    for (const std::string& m : host::case_matches(dir, name)) paths.push_back(host::join(dir, m));
    return paths;
}

// Whether one of `paths` is the file `id`.
bool one_is(const std::vector<std::string>& paths, const host::FileId& id) {
    for (const std::string& p : paths) {
        host::FileId f;
        if (host::file_id_of(p, f) && f == id) return true;
    }
    return false;
}

void remove_if_there(const std::string& path) {
    if (host::path_exists(path)) host::unlink(path);
}

// The lock on the table's directory: one build at a time puts tables in place there. Readers take
// it shared for the moment of opening a table's data file (platform/lock.cpp).
void lock_directory(host::WriterLock& lock, const TablePlace& place) {
    lock.take(place.dir, [&place] {
        if (place.notice) {
            place.notice("waiting for another build in " + (place.dir.empty() ? std::string(".") : place.dir) +
                         " to finish");
        }
    });
}

// The lock on a table's data file, taken while its readers finish.
void lock_data_file(host::WriterLock& lock, const std::string& path, const TablePlace& place) {
    lock.take(path, [&] {
        if (place.notice) place.notice("waiting for the readers of " + path + " to finish");
    });
}

// Puts one old file back from its backup as `path`, keeping the backup: linked as `via` (a
// name that every settling removes first), which is then renamed over `path`.
bool put_back(const std::string& backup, const std::string& path, const std::string& via) {
    remove_if_there(via);
    if (host::link(backup, via) != 0) return false;
    if (host::rename(via, path) == 0) return true;
    const int e = errno;
    remove_if_there(via);
    errno = e;
    return false;
}

// Removes a new data file that stands as NAME.DB: from then on no table opens, and the table
// counts as not replaced.
bool remove_new_data(const Names& n) {
    host::FileId cur;
    if (!host::file_id_of(n.db, cur)) return true;
    host::FileId old_db;
    if (host::file_id_of(n.db_old, old_db) && cur == old_db) return true;
    return host::unlink(n.db) == 0;
}

// Puts the old data file back, if there was one and it is not in place (in any letter case).
bool restore_data(const Names& n) {
    host::FileId old_db;
    if (!host::file_id_of(n.db_old, old_db) || one_is(matches(n.dir, n.data_name), old_db)) return true;
    return put_back(n.db_old, n.db, n.db_new);
}

// Puts the old index file back (or, where the table had none, removes the new one).
bool restore_index(const Names& n) {
    host::FileId old_idx;
    if (host::file_id_of(n.idx_old, old_idx)) {
        if (one_is(matches(n.dir, n.index_name), old_idx)) {
            host::FileId cur;
            return !(host::file_id_of(n.idx, cur) && !(cur == old_idx)) || host::unlink(n.idx) == 0;
        }
        return put_back(n.idx_old, n.idx, n.idx_new);
    }
    // No backup of an index file beside the data file's backup or the marker: the table had none.
    return !host::path_exists(n.idx) || host::unlink(n.idx) == 0;
}

// Removes the backups once both files are what they are to be: the data file's backup or the
// marker first, for as long as either is there the replacement counts as under way (and
// .NAME.IDX.old, or its absence, tells whether the old table had an index file).
// Stops at the first that cannot be removed.
void remove_backups(const Names& n) {
    for (const std::string* p : {&n.db_old, &n.db_none, &n.idx_old}) {
        if (host::path_exists(*p) && host::unlink(*p) != 0) return;
    }
}

// Puts the old table back from the backups (also after the commit). First a new data file goes:
// from then on no table opens and the table counts as not replaced, whatever happens next; then
// the old index file is put back, then the old data file, and the backups stay until both are
// back. So a reader finds the old table or none, and an undo that is itself interrupted, by a
// kill or a failing step, is made again from the same backups by the next settling. False when
// a step failed: the backups then stay for the next settling.
bool undo(const Names& n) {
    if (!host::path_exists(n.db_old) && !host::path_exists(n.db_none)) {
        // Stopped while making the backups, before any rename: only the index backup can be there.
        remove_if_there(n.db_new);
        remove_if_there(n.idx_new);
        remove_if_there(n.idx_old);
        return true;
    }
    if (!remove_new_data(n) || host::fsync_dir(n.dir) != 0) return false;
    if (!restore_index(n) || host::fsync_dir(n.dir) != 0) return false;
    if (!restore_data(n) || host::fsync_dir(n.dir) != 0) return false;
    remove_if_there(n.db_new);
    remove_if_there(n.idx_new);
    remove_backups(n);
    host::fsync_dir(n.dir);
    return true;
}

// After the commit: the old files under other letter cases, the backups and the marker go.
void finish(const Names& n) {
    for (const std::string& p : matches(n.dir, n.data_name)) {
        if (p != n.db) host::unlink(p);
    }
    for (const std::string& p : matches(n.dir, n.index_name)) {
        if (p != n.idx) host::unlink(p);
    }
    remove_backups(n);
    host::fsync_dir(n.dir);
}

// After the commit, with TablePlace::backup: the backups of the replaced files take those files'
// names with "~" added. The table is in place already, so a failure is only told.
void keep_backups(const Names& n, const std::string& old_db, const std::string& old_idx, const TablePlace& place) {
    for (const auto& [backup, old] : {std::pair{&n.idx_old, &old_idx}, std::pair{&n.db_old, &old_db}}) {
        if (old->empty() || !host::path_exists(*backup)) continue;
        if (host::rename(*backup, *old + "~") != 0 && place.notice) {
            place.notice(*old + "~: cannot keep the replaced file: " + errno_text());
        }
    }
}

// Settles what a build that ended in the middle left behind; the directory lock is held. Gives
// "" when the table is whole (the old one or the new one), else a message: the backups then stay.
std::string settle(const Names& n) {
    remove_if_there(n.db_new);
    remove_if_there(n.idx_new);
    host::FileId old_db;
    const bool backup = host::file_id_of(n.db_old, old_db);
    bool ok = true;
    if (!backup && !host::path_exists(n.db_none)) {
        ok = undo(n);  // ended while making the backups: nothing was renamed
    } else {
        host::FileId cur;
        const bool committed = backup ? host::file_id_of(n.db, cur) && !(cur == old_db) : host::path_exists(n.db);
        if (committed) finish(n);
        else ok = undo(n);
    }
    if (ok) return "";
    return n.db + ": a replacement of the table that ended in the middle cannot be settled: " + errno_text() +
           "; the old table is kept as " + n.db_old + " and " + n.idx_old;
}

// Gives the new file the name it is renamed from: its temporary name, or `name` for an unnamed
// one. "" with errno set on failure.
std::string name_for_rename(host::TempFile& file, const std::string& name) {
    if (file.link_as(name) != 0) return "";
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
        if (std::string m = settle(n); !m.empty()) return m;
    }
    host::remove_stale_temporaries(place.dir, place.data_name);
    host::remove_stale_temporaries(place.dir, place.index_name);
    if (place.force) return "";
    for (const std::string* name : {&place.data_name, &place.index_name}) {
        const std::vector<std::string> found = matches(place.dir, *name);
        if (!found.empty()) return found.front() + " already exists (use --force to replace the table)";
    }
    return "";
}

std::string settle_place(const TablePlace& place) {
    const Names n = names_of(place);
    bool traces = false;
    for (const std::string* p : {&n.db_old, &n.idx_old, &n.db_none, &n.db_new, &n.idx_new}) {
        traces = traces || host::path_exists(*p);
    }
    if (!traces) return "";
    host::WriterLock data_lock;
    host::WriterLock lock;
    const std::vector<std::string> dbs = matches(n.dir, n.data_name);
    if (!dbs.empty()) lock_data_file(data_lock, dbs.front(), place);
    lock_directory(lock, place);
    host::SignalHold hold;
    return settle(n);
}

std::string replace_table(const TablePlace& place, host::TempFile& data, host::TempFile& index) {
    const Names n = names_of(place);
    // First the old data file, waiting for its readers, then the directory: a reader holds the
    // directory's lock only while it opens a data file it can lock at once, so neither waits for
    // the other. The waits can be interrupted: nothing has changed yet while they last.
    host::WriterLock old_lock;
    host::WriterLock lock;
    std::vector<std::string> dbs;
    for (int attempt = 0;; ++attempt) {
        dbs = matches(n.dir, n.data_name);
        if (!dbs.empty()) lock_data_file(old_lock, dbs.front(), place);
        lock_directory(lock, place);
        {
            host::SignalHold hold;
            if (std::string m = settle(n); !m.empty()) return m;
        }
        // Settling may have put back another data file; then its readers are waited for.
        const std::vector<std::string> now = matches(n.dir, n.data_name);
        if (now.empty() ? dbs.empty() : (!dbs.empty() && now.front() == dbs.front() && old_lock.on(now.front()))) break;
        if (attempt == kMaxAttempts) return n.db + ": the table's files keep changing while it is replaced";
        lock.release();
        old_lock.release();
    }
    const std::vector<std::string> idxs = matches(n.dir, n.index_name);
    if (!place.force && (!dbs.empty() || !idxs.empty())) {
        return (dbs.empty() ? idxs : dbs).front() + " already exists (use --force to replace the table)";
    }
    const std::string old_db = dbs.empty() ? "" : dbs.front();
    const std::string old_idx = idxs.empty() ? "" : idxs.front();

    plat_lock(data.fd(), PlatLock::exclusive, false);
    host::SignalHold hold;  // each step below finishes, or is undone, before a signal is taken
    // A step that throws (the heap ran out) leaves no replacement half made: it is settled as one
    // that ended in the middle, under the locks still held.
    const OnThrow settle_on_throw{[&] { settle(n); }};

    auto fail = [&](const std::string& what) {
        const std::string m = what + ": " + errno_text();
        if (undo(n)) return m;
        return m + "; the old table is kept as " + n.db_old + " and " + n.idx_old +
               ", and the next build of the table puts it back";
    };

    // Backups, the index file's first, so that a data file backup (or the marker) means both are made.
    if (!old_idx.empty() && host::link(old_idx, n.idx_old) != 0) return fail(old_idx + ": cannot make a backup");
    if (!old_db.empty()) {
        if (host::link(old_db, n.db_old) != 0) return fail(old_db + ": cannot make a backup");
    } else {
        if (host::create_marker(n.db_none) != 0) return fail(n.db_none + ": cannot create");
    }
    if (host::fsync_dir(n.dir) != 0) return fail(n.db_old + ": cannot write the directory");

    // The old data file goes first: from here until the commit a reader finds no table (should
    // the build end now) rather than the old data file beside the new index file.
    if (!old_db.empty() && host::unlink(old_db) != 0) return fail(old_db + ": cannot remove the old file");
    // The index file, then the data file: its rename is the commit.
    const std::string idx_from = name_for_rename(index, n.idx_new);
    if (idx_from.empty()) return fail(n.idx + ": cannot name the new file");
    if (host::rename(idx_from, n.idx) != 0) return fail(n.idx + ": cannot rename the new file into place");
    if (host::fsync_dir(n.dir) != 0) return fail(n.idx + ": cannot write the directory");
    const std::string db_from = name_for_rename(data, n.db_new);
    if (db_from.empty()) return fail(n.db + ": cannot name the new file");
    if (host::rename(db_from, n.db) != 0) return fail(n.db + ": cannot rename the new file into place");
    if (host::fsync_dir(n.dir) != 0) return fail(n.db + ": cannot write the directory");
    // Committed: the new table is in place, and what is left is cleaning up, which a heap that
    // runs out does not undo: it is tried once more, and what is still left the next settling
    // finishes, as after a kill.
    try {
        if (place.backup) keep_backups(n, old_db, old_idx, place);
        finish(n);
    } catch (...) {
        try {
            finish(n);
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
    const std::vector<std::string> before = matches(n.dir, n.data_name);
    if (!before.empty()) lock_data_file(data_lock, before.front(), place);
    lock_directory(lock, place);
    {
        host::SignalHold hold;
        if (std::string m = settle(n); !m.empty()) return m;
    }
    host::remove_stale_temporaries(place.dir, place.index_name);
    const std::vector<std::string> dbs = matches(n.dir, n.data_name);
    host::FileId now;
    if (before.empty() || dbs.empty() || dbs.front() != before.front() || !data_lock.on(dbs.front()) ||
        !host::file_id_of(dbs.front(), now) || !(now == data_id)) {
        return (dbs.empty() ? n.db : dbs.front()) +
               ": the table was replaced while its index file was made; the index file is left as it was";
    }
    host::SignalHold hold;  // the rename is made, or its name undone, before a signal is taken
    const OnThrow remove_on_throw{[&] {
        remove_if_there(n.idx_old);
        remove_if_there(n.idx_new);
    }};
    if (place.backup && host::path_exists(index_path)) {
        // A link made beside it first, then renamed over an older backup: one step each.
        const std::string keep = index_path + "~";
        remove_if_there(n.idx_old);
        if (host::link(index_path, n.idx_old) != 0 || host::rename(n.idx_old, keep) != 0) {
            const std::string m =
                keep + ": cannot keep the old index file: " + errno_text() + "; the index file is left as it was";
            remove_if_there(n.idx_old);
            return m;
        }
    }
    const std::string from = name_for_rename(index, n.idx_new);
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
