// Registers the virtual table module "dosdb" and the collation "dosdb" on a connection: the
// work of the extension's entry point, also for programs that link SQLite themselves and
// register the module with sqlite3_auto_extension (tests, the fuzz target, benchmarks).
#pragma once

struct sqlite3;
struct sqlite3_api_routines;

extern "C" int dosdb_sqlite_register(sqlite3* db, char** error, const sqlite3_api_routines* api);
