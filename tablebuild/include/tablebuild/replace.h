// Putting a newly written table in place of the old one, all or nothing, with one writer at a
// time and readers that always see one whole table.
//
// Two files cannot be renamed in one step, so the step is made recoverable:
//   1. An exclusive lock on the old data file NAME.DB, waiting for the readers that hold shared
//      locks on it, then an exclusive lock on the table's directory (one build at a time puts
//      tables in place there; readers hold it shared only while they open a data file).
//   2. Leftovers of a build that ended in the middle are settled (below).
//   3. An exclusive lock on the new data file; backups: the old NAME.IDX hard-linked as
//      .NAME.IDX.old, then the old NAME.DB as .NAME.DB.old, or, when there is no old data file,
//      an empty marker .NAME.DB.none; fsync of the directory. The old files are those a listing
//      of the directory shows: a directory that cannot be read fails the build here, and no look
//      that fails is taken for an absence.
//   4. With `TablePlace::backup`, the replaced files kept: the older NAME.DB~ removed, then the
//      old index file linked as NAME.IDX~ (or an older NAME.IDX~ removed where there is none),
//      then the old data file copied as NAME.DB~, a file of its own written and synced under
//      .NAME.DB.new before its rename, for the old data file may become the live one again (an
//      undone build puts it back) and be written in place (the old files' names, in their letter
//      case, with "~" added). So the two kept names never hold files of two tables, and the kept files are in
//      place before the commit: a name that cannot take them (a directory) fails the build first.
//   5. The old NAME.DB removed (its backup stays), the new index file renamed to NAME.IDX, fsync
//      of the directory, the new data file renamed to NAME.DB: the commit; fsync of the directory.
//   6. The old files under other letter cases (the names that are links of the backups), then
//      the data file's backup (or the marker), then the index file's backup removed. One that
//      cannot be removed stays, with the rest, for the next settling, and is told as a warning.
// Any failure before the end of 5 puts the old files back from the backups; an undo in the build
// removes only the new files it made itself. A build that ended
// in the middle (killed, or the machine stopped) is settled by the next build of the table: with
// the backups still there, a NAME.DB that is not the backed-up one means the commit was made,
// and the backups go; otherwise the old files are put back. Until then no table can be opened,
// rather than one that mixes two builds.
// Putting back keeps the evidence until it is done: first a new NAME.DB goes (no table opens from
// then on, and the table counts as not replaced), then the old index file is put back, then the
// old data file (each linked from its backup under a temporary name and renamed into place, so
// the backup stays), and only then the backups go, the data file's (or the marker) before the
// index file's. While .NAME.DB.old or the marker is there the replacement is under way, and
// .NAME.IDX.old, or its absence, tells whether the old table had an index file. So a reader finds
// one whole table or none, and settling that is itself interrupted, by a kill or a failing step,
// any number of times, ends with the old table or the new one, never with files of both.
#pragma once

#include <functional>
#include <string>

#include "host/files.h"

namespace tablebuild {

struct TablePlace {
    std::string dir;         // "" for the current directory
    std::string data_name;   // "ITEM.DB"
    std::string index_name;  // "ITEM.IDX"
    bool force = false;      // an existing table may be replaced
    // The replaced files are kept beside the table, each under its name with "~" added
    // (ITEM.DB~, ITEM.IDX~), replacing older ones of those names (step 4 above).
    bool backup = false;
    // Told once when the build must wait, and of each trace it could not remove once the table
    // was whole ("warning: ..."); may be empty.
    std::function<void(const std::string&)> notice;
};

// Settles what a build that ended in the middle left of the table (see above) and removes stale
// temporary files, under the directory lock. Then gives "" when the table may be built: it does
// not exist, or `place.force`; else the message that it exists.
std::string prepare_place(const TablePlace& place);

// Settles what a replacement of the table that ended in the middle left (see above) under the
// build's locks: the data file's, waiting for its readers, then the directory's; for the
// commands that open a table, before they open it. Where no trace of a replacement is there (no
// backup, marker or new file's name) it does nothing and takes no lock. Gives "" or a message.
std::string settle_place(const TablePlace& place);

// Puts `data` and `index` (written, synced and closed or not) in place as the table's files, as
// described above. Gives "" or a message; on failure the old table, or no table if there was
// none, is what the directory holds.
std::string replace_table(const TablePlace& place, host::TempFile& data, host::TempFile& index);

// Puts `index` (written and synced, not closed) in place of the table's index file alone, at
// `index_path` (a name in `place.dir`: the old index file's, in whatever letter case it has),
// for an index made anew from the data file `data_id`. Takes the same locks as replace_table
// (the data file's, waiting for its readers, then the directory's), settles what a build that
// ended in the middle left, and refuses when NAME.DB is no longer the file `data_id`: the table
// was replaced meanwhile. The rename is a single step, so it needs no .NAME.IDX.old backup;
// signals are held while it is made. With `place.backup` the table as it is, before that rename, is kept as a
// build keeps the replaced files (step 4 above): the older NAME.DB~ removed, then the old index
// file linked as its name with "~" added (or an older NAME.IDX~ removed where there is none),
// then the data file, which stays the live one, copied as NAME.DB~; so NAME.DB~ and NAME.IDX~ are always
// one table's. A name that cannot take its file fails first, and any failure of these steps
// leaves the old index file in place. Gives "" or a message; on failure the old index file is
// what is there.
std::string replace_index(const TablePlace& place, const std::string& index_path, const host::FileId& data_id,
                          host::TempFile& index);

}  // namespace tablebuild
