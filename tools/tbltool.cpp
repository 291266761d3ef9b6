// tbltool: the command-line tool for tables of this format. Its subcommands (tools/commands.h):
//
//     tbltool build NAME --csv FILE --schema FILE ...   a table from a CSV file and a schema
//     tbltool dump NAME ...                             its records as CSV, JSON Lines or SQLite
//     tbltool check NAME ...                            a read-only verifier
//     tbltool stat NAME ...                             the shape of a table
//     tbltool reindex NAME --schema FILE ...            a new index file from the data file
//     tbltool schema NAME ...                           the schema worked out from its files
//     tbltool sql [TABLE|FOLDER...] QUERY               SQL on tables where they lie
//
// Exit status 0 on success, 1 when the command failed, 2 for a command line it does not
// understand; messages go to stderr as "tbltool: ...". The line is parsed and run by
// run_command_line (tools/command_line.cpp), which tests call in process.
#include "tools/commands.h"

int main(int argc, char** argv) { return tbltool::run_command_line(argc, argv); }
