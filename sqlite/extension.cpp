// The entry point of the loadable extension dosdb_sqlite.so. SQLite derives its name from the
// file name ("dosdb_sqlite" gives sqlite3_dosdbsqlite_init), so `.load dosdb_sqlite` needs no
// entry point named.
#include "sqlite/vtab.h"

extern "C" __attribute__((visibility("default"))) int sqlite3_dosdbsqlite_init(sqlite3* db, char** error,
                                                                               const sqlite3_api_routines* api) {
    return dosdb_sqlite_register(db, error, api);
}
