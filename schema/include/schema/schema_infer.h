// Works out the schema of a table that comes without one, from the table's own files: each
// field's type from what its values hold across the records (the widths they decode to, whether
// they read as text, and which numeric reading describes them the way real columns are: prices,
// counts, dates, times, measurements with a few decimals, codes, names), checked against the keys
// of the indexes in both layouts writers use (numbers as digits of their type, as our builder
// writes them, or each field's stored bytes); and the indexes with their names, tags and key
// fields from the catalogue. Where two readings stay plausible the type is a guess, said with
// both readings; other close calls are said in notes. The schema file carries both as comment
// lines. The files are only read.
#pragma once

#include <string>
#include <vector>

#include "schema/schema.h"
#include "schema/table_files.h"

namespace schema {

struct InferredSchema {
    Schema schema;                         // fields in stored order, then the catalogue's indexes
    std::vector<std::string> field_notes;  // one per field: "" or why its type was a close call
    // One per field: "" or, where the type is a guess, the other reading ("a float" beside a
    // long taken); the field's note then says why.
    std::vector<std::string> guesses;
    std::vector<std::string> notes;        // about the table as a whole (damage, indexes left out)
    std::uint64_t records = 0;             // records whose values were weighed
    // "" or, when text fields hold bytes above 0x7F, which DOS code page they most likely are in.
    std::string code_page_note;
};

// One line for standard error naming the fields whose types are guesses and both readings of
// each, with what to do about it; "" when there is none. `name`: the table as the user named it.
std::string guesses_line(const InferredSchema& schema, const std::string& name);

// Infers the schema of the table whose files `files` names (find_table_files). The data file is
// read under the readers' shared lock; a missing or unreadable index file leaves the schema
// without indexes (said in a note). Gives "" or a message (no data file, an unreadable header).
// `header`: the data file's header as worked out where its own cannot be read (recover_header),
// or null.
std::string infer_schema(const TableFiles& files, InferredSchema& out, const DataHeader* header = nullptr);
// Only as much of the files is read as the answer needs: every record of the data file is walked,
// but of each field's values only what can still change its type is weighed (see weigh_fast in
// schema_infer.cpp), and of the index file only the pages of the catalogue and of the keys the
// types are checked against, unless those show damage. The answer is the one infer_schema_whole
// gives, but for a note: damage of the index file on pages that are not read goes unsaid.
// infer_schema_whole: every value weighed whole and the index file scanned whole (the answer the
// bounded reads are held to, in the tests).
std::string infer_schema_whole(const TableFiles& files, InferredSchema& out);
// The same for table NAME ("demo/item": demo/ITEM.DB and demo/ITEM.IDX, in any letter case).
std::string infer_schema(const std::string& name, InferredSchema& out);
// infer_schema, kept for the life of the process per table: while both files keep the device,
// inode, size and modification time they had when the schema was worked out, it is given again
// without reading them. For readers that declare a table again and again (the SQLite module's
// connections). Safe to call from several threads.
std::string infer_schema_cached(const TableFiles& files, InferredSchema& out);

// The schema in the schema file format (schema/schema.h), the notes as comment lines; what
// read_schema_file reads back as the same schema. Gives "" or why a name cannot be written (a line
// break in it), with `text` unset.
std::string schema_file_text(const InferredSchema& schema, std::string& text);
// A schema without notes, as schema_file_text writes it (for a schema read from a file).
std::string schema_file_text(const Schema& schema, std::string& text);

// The value `--schema` takes to mean the inferred schema, and the one that means none (the
// fields as their stored bytes).
inline constexpr const char* kAutoSchema = "auto";
inline constexpr const char* kRawSchema = "raw";

// What `--schema VALUE` gives: the schema file read, or with "auto" the schema of the table of
// `files` inferred (a file named auto is given as ./auto), its notes about the table as a whole
// added to `notes` when given, and the guesses (guesses_line) to `guesses` when given. Gives ""
// or a message.
std::string load_schema(const std::string& value, const TableFiles& files, Schema& out,
                        std::vector<std::string>* notes = nullptr, std::string* guesses = nullptr);

}  // namespace schema
