// The virtual table module "dosdb" and the collation "dosdb":
//
//     CREATE VIRTUAL TABLE item USING dosdb(path='demo/ITEM', schema='auto', encoding='437');
//
// A table is opened when a statement's first cursor on it opens and closed when its last cursor
// closes, so it is read under the readers' shared lock for the length of a statement, as a report
// reads it, and a build that replaces it waits for the statement only. Reads go through the table
// layer (source.h); the plans are those of plan.h; INSERT, UPDATE and DELETE are refused unless
// the table is declared writable=1, and then go through the writer (see "Writing" below). A
// statement on a table whose files were replaced since it was declared reads the new files when
// their fields, types and indexes are the declared ones, and fails saying how to declare the table
// again when not: SQLite keeps the declared columns and the plans made on them. The
// collation "dosdb" orders text as the index keys do: the letters a to z folded to A to Z, then
// byte by byte, shorter first.
#include "sqlite/vtab.h"

#include <sqlite3ext.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/quote.h"
#include "schema/schema.h"
#include "sqlite/columns.h"
#include "sqlite/plan.h"
#include "sqlite/source.h"
#include "table/table.h"
#include "writer/writer.h"

// Lets SQL statements read tables of this format, and gives SQLite a text order that matches their
// index keys. Connecting opens the table briefly, takes its shape and declares the columns.
// Planning works from that kept shape alone, and passes its choice to the cursor as a plan number,
// an index name and an ordered list of arguments. Each cursor holds its own table handle and walks
// either the data file in stored order or one tree index, reading record bodies once a column has
// been asked for. Calls into the table layer are made under the library lock; steps within a chunk
// already in memory go without it.
SQLITE_EXTENSION_INIT1

namespace dosdb_sqlite {
namespace {

// The declared columns, the planner's test for usable text ranges and the registration all take
// the name from here, so they cannot drift apart.
constexpr const char* kCollation = "dosdb";

using Lock = std::lock_guard<std::recursive_mutex>;

// ---- The collation ----------------------------------------------------------------------------------

int fold(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

int compare_text(void*, int a_length, const void* a, int b_length, const void* b) noexcept {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    const int n = a_length < b_length ? a_length : b_length;
    for (int i = 0; i < n; ++i) {
        const int d = fold(x[i]) - fold(y[i]);
        if (d != 0) return d < 0 ? -1 : 1;
    }
    return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

// ---- Arguments --------------------------------------------------------------------------------------

struct Arguments {
    std::string path;
    std::string schema = "auto";
    std::string encoding;
    bool writable = false;
};

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Strips one pair of matching quotes and turns a doubled quote inside into one: 'it''s' becomes
// it's. Text without such a pair comes back trimmed only.
std::string unquote(std::string s) {
    s = trim(std::move(s));
    if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
        const char q = s.front();
        std::string out;
        for (std::size_t i = 1; i + 1 < s.size(); ++i) {
            out += s[i];
            // The test on i + 2 keeps the closing quote from being taken as the second half of a
            // doubled one.
            if (s[i] == q && i + 2 < s.size() && s[i + 1] == q) ++i;
        }
        return out;
    }
    return s;
}

std::string parse_arguments(int argc, const char* const* argv, Arguments& out) {
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq == std::string::npos) {
            if (i == 3) {
                out.path = unquote(arg);
                continue;
            }
            return "argument \"" + trim(arg) + "\" is not NAME=VALUE (path, schema, encoding or writable)";
        }
        std::string key = trim(arg.substr(0, eq));
        for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const std::string value = unquote(arg.substr(eq + 1));
        if (key == "path") {
            out.path = value;
        } else if (key == "schema") {
            out.schema = value;
        } else if (key == "encoding") {
            out.encoding = value;
        } else if (key == "writable") {
            if (value == "1" || value == "0") {
                out.writable = value == "1";
            } else {
                return "writable='" + value + "': 1 (INSERT, UPDATE and DELETE change the table) or 0 (read only)";
            }
        } else {
            return "unknown argument \"" + key + "\" (path, schema, encoding or writable)";
        }
    }
    if (out.path.empty()) return "path='DIR/NAME' names no table";
    return "";
}

// ---- The table and its cursors ----------------------------------------------------------------------

struct VTable {
    sqlite3_vtab base{};
    std::string name;  // the SQL name of the virtual table
    Arguments args;
    std::vector<std::string> fields;  // the data file's field names when the table was declared
    std::vector<Column> columns;
    std::string position_name;
    TableShape shape;
    TextCodec codec;
    TableGeneration generation;  // the files the columns and shape were read from
    // For each column: whether every value of it reads in SQL as its stored bytes (1), not (0), or
    // not known yet (-1); worked out on first need for the files of as_stored_generation.
    std::vector<signed char> as_stored;
    TableGeneration as_stored_generation;

    // Writing (writable=1 only). The table's transaction begins at the first write of an SQLite
    // transaction and ends with it; the table stays open (held by `writing`) until then.
    sqlite3* db = nullptr;
    std::shared_ptr<TableHandle> writing;
    WriteTxn* txn = nullptr;
    // Why the table's transaction ended before SQLite's did ("" while it did not): the writer
    // rolled the whole of it back after a failure, and the rest of SQLite's transaction must not
    // commit as if the earlier statements were there.
    std::string lost;
    // The savepoints SQLite opened before the first write: going back to one of them is going back
    // to before the transaction.
    std::vector<int> before_first_write;
    // Counts the writes, so that a cursor started before one is not stepped on across it.
    std::uint64_t writes = 0;
    // The values of the write at hand (kept for the next one, which reuses their room).
    std::vector<std::string> texts;
    std::vector<WrValue> values;
};

struct Cursor {
    sqlite3_vtab_cursor base{};
    std::shared_ptr<TableHandle> table;
    std::unique_ptr<StoredWalk> stored;
    std::unique_ptr<IndexWalk> walk;
    std::unique_ptr<RecordBody> body;
    RecordRef current;
    bool eof = true;
    bool loaded = false;
    bool wants_bodies = false;  // a column was asked for: read each record's body with its step
    std::uint64_t writes = 0;   // the table's write count when the walk was started
};

VTable* table_of(sqlite3_vtab_cursor* c) { return reinterpret_cast<VTable*>(c->pVtab); }
Cursor* cursor_of(sqlite3_vtab_cursor* c) { return reinterpret_cast<Cursor*>(c); }

// SQLite frees zErrMsg with sqlite3_free, so the text must come from its own allocator and an
// older message is freed first. The "%s" keeps a percent sign in the message from being read as a
// format. Returns SQLITE_ERROR so that callers can return the call itself.
int set_error(sqlite3_vtab* vtab, const std::string& message) {
    sqlite3_free(vtab->zErrMsg);
    vtab->zErrMsg = sqlite3_mprintf("%s", message.c_str());
    return SQLITE_ERROR;
}

int connect(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out, char** error) {
    auto t = std::make_unique<VTable>();
    t->name = argc > 2 ? argv[2] : "";
    auto fail = [&](const std::string& m) {
        *error = sqlite3_mprintf("%s", m.c_str());
        return SQLITE_ERROR;
    };
    if (std::string m = parse_arguments(argc, argv, t->args); !m.empty()) return fail("dosdb: " + m);
    if (std::string m = t->codec.open(t->args.encoding); !m.empty()) return fail("dosdb: " + m);
    t->db = db;
    {
        Lock hold(library_lock());
        std::string m;
        // A writable table is a writer's: a write a crash left in the middle is put back first, as
        // every tool does before it opens a table.
        if (t->args.writable && wr_settle(t->args.path.c_str()) != RES_OK) {
            return fail("cannot open table " + t->args.path + ": " + wr_problem());
        }
        std::shared_ptr<TableHandle> h = TableHandle::open(t->args.path, m);
        if (!h) return fail(m);
        t->shape = table_shape(h);
        t->generation = h->generation();
    }
    t->fields = t->shape.fields;
    std::vector<schema::FieldType> types;
    std::vector<std::string> guesses;
    if (std::string m = read_schema_types(t->args.schema, t->args.path, t->fields, types, &guesses); !m.empty()) {
        return fail("dosdb: " + m);
    }
    if (std::string m = make_columns(t->fields, types, t->columns); !m.empty()) return fail("dosdb: " + m);
    for (std::size_t i = 0; i < guesses.size() && i < t->columns.size(); ++i) t->columns[i].guess = guesses[i];
    if (std::string m = guesses_message(t->name, t->columns); !m.empty()) {
        sqlite3_log(SQLITE_NOTICE, "dosdb: %s", m.c_str());
    }
    t->position_name = position_column_name(t->columns);
    const std::string sql = declaration(t->columns, t->position_name, kCollation);
    if (sqlite3_declare_vtab(db, sql.c_str()) != SQLITE_OK) {
        return fail("dosdb: the columns cannot be declared: " + std::string(sqlite3_errmsg(db)));
    }
    // A write refused as SQLITE_CONSTRAINT changed nothing: SQLite may then go on by the
    // statement's ON CONFLICT (OR IGNORE leaves the row out, OR FAIL keeps the rows before it).
    if (t->args.writable) sqlite3_vtab_config(db, SQLITE_VTAB_CONSTRAINT_SUPPORT, 1);
    *out = &t.release()->base;
    return SQLITE_OK;
}

// A function of its own because SQLite treats a module whose xCreate and xConnect are the same
// pointer as eponymous, usable as a table without CREATE VIRTUAL TABLE.
int create(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** error) {
    return connect(db, aux, argc, argv, out, error);
}

void end_writing(VTable* t);

int disconnect(sqlite3_vtab* vtab) {
    auto* t = reinterpret_cast<VTable*>(vtab);
    {
        // A connection closed in the middle of a transaction: the table's part of it is rolled back.
        Lock hold(library_lock());
        if (t->txn != nullptr) wr_rollback(t->txn);
        t->txn = nullptr;
        end_writing(t);
    }
    delete t;
    return SQLITE_OK;
}

// ---- Plans --------------------------------------------------------------------------------------------

Op op_of(unsigned char op) {
    // Operators outside these five become Op::other rather than being dropped, since the planner's
    // list must match SQLite's place for place.
    switch (op) {
    case SQLITE_INDEX_CONSTRAINT_EQ: return Op::eq;
    case SQLITE_INDEX_CONSTRAINT_GT: return Op::gt;
    case SQLITE_INDEX_CONSTRAINT_GE: return Op::ge;
    case SQLITE_INDEX_CONSTRAINT_LT: return Op::lt;
    case SQLITE_INDEX_CONSTRAINT_LE: return Op::le;
    default: return Op::other;
    }
}

// Whether every value of the text column reads in SQL as its stored bytes, in the table as it is
// now: worked out once for every text key field, by one walk of the table (a table that cannot be
// walked counts as not: its scan reports why).
bool as_stored(VTable* t, int column, const std::shared_ptr<TableHandle>* open = nullptr) {
    const auto known = [&] {
        return static_cast<std::size_t>(column) < t->as_stored.size() && t->as_stored[static_cast<std::size_t>(column)] == 1;
    };
    // Without a table at hand (planning), what was found for the files the table was declared
    // from, or last read from, holds.
    if (open == nullptr && !t->as_stored.empty() && t->as_stored_generation == t->generation) return known();
    std::shared_ptr<TableHandle> h = open != nullptr ? *open : nullptr;
    Lock hold(library_lock());
    if (!h) {
        std::string ignored;
        h = TableHandle::open(t->args.path, ignored);
        if (!h) return false;
    }
    if (t->as_stored.empty() || !(t->as_stored_generation == h->generation())) {
        std::vector<int> text_keys;
        for (const IndexInfo& x : t->shape.indexes) {
            for (int f : x.key_fields) {
                if (f >= 0 && static_cast<std::size_t>(f) < t->columns.size() &&
                    t->columns[static_cast<std::size_t>(f)].type == schema::FieldType::text &&
                    std::find(text_keys.begin(), text_keys.end(), f) == text_keys.end()) {
                    text_keys.push_back(f);
                }
            }
        }
        std::vector<bool> found;
        const bool walked = fields_as_stored(h, text_keys, found).empty();
        t->as_stored.assign(t->columns.size(), 0);
        for (std::size_t i = 0; i < text_keys.size(); ++i) {
            t->as_stored[static_cast<std::size_t>(text_keys[i])] = walked && found[i] ? 1 : 0;
        }
        t->as_stored_generation = h->generation();
    }
    return known();
}

// Whether an index orders the values of its key field `column` as SQL does: numbers always; text
// when it is not converted from a code page (UTF-8 and the code page's bytes sort differently)
// and every value reads as its stored bytes (the escaped form of other bytes sorts elsewhere).
bool keys_order(VTable* t, int column, const std::shared_ptr<TableHandle>* open = nullptr) {
    if (column < 0 || static_cast<std::size_t>(column) >= t->columns.size()) return false;
    if (t->columns[static_cast<std::size_t>(column)].type != schema::FieldType::text) return true;
    if (t->codec.active()) return false;
    return as_stored(t, column, open);
}

int best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
    auto* t = reinterpret_cast<VTable*>(vtab);
    const int field_count = static_cast<int>(t->columns.size());
    PlanInput in;
    in.rows = t->shape.estimated_rows;
    in.position_column = field_count;
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& c = info->aConstraint[i];
        PlanConstraint pc;
        pc.column = c.iColumn;
        pc.op = op_of(c.op);
        pc.usable = c.usable != 0;
        if (c.iColumn >= 0 && c.iColumn < field_count) {
            const bool text = t->columns[static_cast<std::size_t>(c.iColumn)].type == schema::FieldType::text;
            const char* collation = sqlite3_vtab_collation(info, i);
            const bool ours = collation != nullptr && sqlite3_stricmp(collation, kCollation) == 0;
            const bool folds_or_less = ours || collation == nullptr || sqlite3_stricmp(collation, "BINARY") == 0 ||
                                       sqlite3_stricmp(collation, "NOCASE") == 0;
            pc.equal_ok = !text || folds_or_less;
            pc.range_ok = !text || ours;
        }
        in.constraints.push_back(pc);
    }
    for (int i = 0; i < info->nOrderBy; ++i) {
        in.order_by.push_back({info->aOrderBy[i].iColumn, info->aOrderBy[i].desc != 0});
    }
    // Whether the keys order a field as SQL does is worked out only where a plan could use it: for
    // an ORDER BY on the index's leading fields, or a range on its first one.
    auto ranged = [&](int column) {
        for (const PlanConstraint& c : in.constraints) {
            if (c.usable && c.range_ok && c.column == column && c.op != Op::eq && c.op != Op::other) return true;
        }
        return false;
    };
    for (const IndexInfo& x : t->shape.indexes) {
        PlanIndex p;
        for (std::size_t k = 0; k < x.key_fields.size(); ++k) {
            const int f = x.key_fields[k];
            const bool wanted = (static_cast<int>(k) < info->nOrderBy && info->aOrderBy[k].iColumn == f) ||
                                (k == 0 && ranged(f));
            p.columns.push_back(f);
            p.ordered.push_back(wanted && f >= 0 && f < field_count && keys_order(t, f));
        }
        in.indexes.push_back(std::move(p));
    }
    const Plan plan = choose_plan(in);
    info->idxNum = plan.idx_num;
    int argument = 1;
    for (int used : {plan.equal, plan.lower, plan.upper}) {
        if (used < 0) continue;
        info->aConstraintUsage[used].argvIndex = argument++;
        info->aConstraintUsage[used].omit = 0;  // SQLite checks every row again
    }
    if (plan.index >= 0) {
        info->idxStr = sqlite3_mprintf("%s", t->shape.indexes[static_cast<std::size_t>(plan.index)].name.c_str());
        info->needToFreeIdxStr = 1;
    }
    info->orderByConsumed = plan.order_consumed ? 1 : 0;
    info->estimatedCost = plan.cost;
    info->estimatedRows = static_cast<sqlite3_int64>(plan.rows);
    return SQLITE_OK;
}

// ---- Cursors ------------------------------------------------------------------------------------------

// The statement that declares the virtual table again with its arguments.
std::string declare_again(const VTable* t) {
    auto literal = [](const std::string& v) {
        std::string out = "'";
        for (char ch : v) out += ch == '\'' ? std::string("''") : std::string(1, ch);
        return out + "'";
    };
    bool plain = !t->name.empty() && !(t->name[0] >= '0' && t->name[0] <= '9');
    for (char ch : t->name) plain = plain && (ch == '_' || std::isalnum(static_cast<unsigned char>(ch)) != 0);
    const std::string name = plain ? t->name : sql_identifier(t->name);
    std::string args = "path=" + literal(t->args.path) + ", schema=" + literal(t->args.schema);
    if (!t->args.encoding.empty()) args += ", encoding=" + literal(t->args.encoding);
    if (t->args.writable) args += ", writable=1";
    return "DROP TABLE " + name + "; CREATE VIRTUAL TABLE " + name + " USING dosdb(" + args + ")";
}

// The table's files were replaced since the virtual table was declared (or last read): a table of
// the same fields, types and indexes is read as it is now; any other is refused, since SQLite
// keeps the declared columns and plans on them. Gives "" or the message.
std::string take_replaced(VTable* t, const std::shared_ptr<TableHandle>& h) {
    const std::string replaced =
        "table " + h->label() + " was replaced since virtual table " + t->name + " was declared";
    const std::string again = ": declare it again: " + declare_again(t);
    std::vector<schema::FieldType> types;
    if (std::string m = read_schema_types(t->args.schema, t->args.path, t->fields, types); !m.empty()) {
        return replaced + ", and " + m + again;
    }
    for (std::size_t i = 0; i < types.size() && i < t->columns.size(); ++i) {
        if (types[i] != t->columns[i].type) {
            return replaced + " and no longer has its columns' types (field " + t->fields[i] + " was " +
                   schema::field_type_name(t->columns[i].type) + ", is now " + schema::field_type_name(types[i]) +
                   ")" + again;
        }
    }
    TableShape shape = table_shape(h);
    bool same = shape.indexes.size() == t->shape.indexes.size();
    for (std::size_t i = 0; same && i < shape.indexes.size(); ++i) {
        const IndexInfo& a = shape.indexes[i];
        const IndexInfo& b = t->shape.indexes[i];
        same = a.name == b.name && a.tag == b.tag && a.key_fields == b.key_fields;
    }
    if (!same) return replaced + " and no longer has its indexes" + again;
    t->shape = std::move(shape);
    t->generation = h->generation();
    return "";
}

int open_cursor(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
    auto* t = reinterpret_cast<VTable*>(vtab);
    Lock hold(library_lock());
    auto c = std::make_unique<Cursor>();
    std::string m;
    c->table = TableHandle::open(t->args.path, m);
    if (!c->table) return set_error(vtab, m);
    // The columns were declared from the fields the table had then.
    const Table* table = c->table->table();
    bool same = static_cast<std::size_t>(table->field_count) == t->fields.size();
    for (std::size_t i = 0; same && i < t->fields.size(); ++i) same = t->fields[i] == table->field_names[i];
    if (!same) {
        return set_error(vtab, "table " + c->table->label() + " no longer has the fields virtual table " + t->name +
                                   " was made with: drop it and create it again");
    }
    if (!(c->table->generation() == t->generation)) {
        if (std::string why = take_replaced(t, c->table); !why.empty()) return set_error(vtab, why);
    }
    c->body = std::make_unique<RecordBody>(c->table);
    *out = &c.release()->base;
    return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* cursor) {
    // Deleting the cursor may drop the last handle on the table and end an index walk, and both
    // belong to the library.
    Lock hold(library_lock());
    delete cursor_of(cursor);
    return SQLITE_OK;
}

// Reads the current record's body: from the chunk of a scan in stored order, or fetched through
// the index walk's entry.
bool load(Cursor* c, std::string& error) {
    if (c->stored) {
        c->body->take(c->stored->body(), c->current.length, c->stored->readable());
    } else if (!c->walk || !c->body->fetch(*c->walk, error)) {
        if (error.empty()) error = "the cursor is on no record";
        return false;
    }
    c->loaded = true;
    return true;
}

int step(sqlite3_vtab_cursor* cursor) {
    Cursor* c = cursor_of(cursor);
    std::string error;
    Step s = Step::end;
    if (c->walk) {
        s = c->walk->next(c->current, error);
    } else if (c->stored) {
        s = c->stored->next(c->current, error);
    }
    c->loaded = false;
    c->eof = s != Step::record;
    // A query that reads columns gets each body with its step, under the same lock; a walk along an
    // index fetches every record it gives, so that each is proven by its key.
    if (s == Step::record && (c->wants_bodies || c->walk) && !load(c, error)) s = Step::failed;
    if (s == Step::failed) return set_error(cursor->pVtab, error);
    return SQLITE_OK;
}

SqlValue sql_value(sqlite3_value* v) {
    SqlValue out;
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
        out.kind = SqlValue::is_integer;
        out.integer = sqlite3_value_int64(v);
        break;
    case SQLITE_FLOAT:
        out.kind = SqlValue::is_real;
        out.real = sqlite3_value_double(v);
        break;
    case SQLITE_TEXT: {
        out.kind = SqlValue::is_text;
        // The text is asked for before its byte count, because the call may convert the value to
        // UTF-8 and the count must be of the converted bytes.
        const auto* text = sqlite3_value_text(v);
        out.text.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(v)));
        break;
    }
    case SQLITE_BLOB: out.kind = SqlValue::is_blob; break;
    default: out.kind = SqlValue::is_null; break;
    }
    return out;
}

int filter(sqlite3_vtab_cursor* cursor, int idx_num, const char* idx_str, int argc, sqlite3_value** argv) {
    Cursor* c = cursor_of(cursor);
    VTable* t = table_of(cursor);
    Lock hold(library_lock());
    c->walk.reset();
    c->stored.reset();
    c->eof = true;
    c->writes = t->writes;
    const int index = plan_index(idx_num);
    if (index >= 0 && idx_str != nullptr) {
        IndexDesc* x = c->table->index(idx_str);
        const IndexInfo* info = nullptr;
        for (const IndexInfo& i : t->shape.indexes) {
            if (i.name == idx_str) info = &i;
        }
        if (x == nullptr || info == nullptr || info->key_fields.empty()) {
            const std::string why = c->table->catalog_problem().empty()
                                        ? "its catalogue no longer holds that index (drop virtual table " + t->name +
                                              " and create it again)"
                                        : c->table->catalog_problem();
            return set_error(cursor->pVtab,
                             "table " + c->table->label() + ": index " + idx_str + " cannot be used: " + why);
        }
        // A plan made before the table was replaced may count on an order its keys no longer give
        // (an equality gives records of one value, in whatever order).
        const bool counts_on_order =
            (idx_num & kPlanEqual) == 0 && (idx_num & (kPlanOrdered | kPlanLower | kPlanUpper)) != 0;
        if (counts_on_order && !keys_order(t, info->key_fields[0], &c->table)) {
            if ((idx_num & kPlanOrdered) != 0) {
                return set_error(cursor->pVtab, "table " + c->table->label() +
                                                    " changed since the statement was prepared: prepare it again");
            }
            c->stored = std::make_unique<StoredWalk>(c->table);  // SQLite checks every row again
            return step(cursor);
        }
        const Column& column = t->columns[static_cast<std::size_t>(info->key_fields[0])];
        std::vector<std::uint8_t> lower;
        std::vector<std::uint8_t> upper;
        int argument = 0;
        Bound result = Bound::key;
        auto take = [&](Side side, std::vector<std::uint8_t>& key) {
            if (argument >= argc || result != Bound::key) return;
            result = key_bound(column, t->codec, sql_value(argv[argument++]), side, key);
        };
        if ((idx_num & kPlanEqual) != 0) {
            take(Side::equal, lower);
            upper = lower;
        }
        if ((idx_num & kPlanLower) != 0) take(Side::lower, lower);
        if ((idx_num & kPlanUpper) != 0) take(Side::upper, upper);
        if (result == Bound::nothing) return SQLITE_OK;
        if (result == Bound::key) {
            const bool full = (idx_num & kPlanFullWalk) != 0;
            c->walk = std::make_unique<IndexWalk>(c->table, x, std::move(lower), std::move(upper), full);
            return step(cursor);
        }
        // A value the index cannot serve: every record, and SQLite checks each; in the index's
        // order when SQLite counts on it.
        if ((idx_num & kPlanOrdered) != 0) {
            c->walk = std::make_unique<IndexWalk>(c->table, x, std::vector<std::uint8_t>{},
                                                  std::vector<std::uint8_t>{}, true);
            return step(cursor);
        }
    }
    c->stored = std::make_unique<StoredWalk>(c->table);
    return step(cursor);
}

// A walk started before a write of this connection to the table is not stepped on across it: the
// pages and records it stands on may have changed under it.
int stepped_across_write(sqlite3_vtab_cursor* cursor) {
    return set_error(cursor->pVtab, "table " + table_of(cursor)->name +
                                        " was written by this connection while a statement read it: run the "
                                        "statement that reads it again after the write");
}

int next(sqlite3_vtab_cursor* cursor) {
    Cursor* c = cursor_of(cursor);
    if (c->writes != table_of(cursor)->writes) return stepped_across_write(cursor);
    // A scan in stored order steps within the chunk it read without the library (and its lock).
    if (c->stored && c->stored->next_in_chunk(c->current)) {
        c->loaded = false;
        if (!c->wants_bodies) return SQLITE_OK;
        c->body->take_ended(c->stored->body(), c->current.length, c->stored->readable());
        c->loaded = true;
        return SQLITE_OK;
    }
    Lock hold(library_lock());
    return step(cursor);
}

int eof(sqlite3_vtab_cursor* cursor) noexcept { return cursor_of(cursor)->eof ? 1 : 0; }

// Whether the `size` bytes at `s` are all ASCII, 8 at a time (the last 8, or 4, overlapping the
// ones before).
bool ascii(const char* s, std::size_t size) {
    std::uint64_t high = 0;
    if (size >= 8) {
        std::uint64_t word;
        for (std::size_t k = 0; k + 8 < size; k += 8) {
            std::memcpy(&word, s + k, sizeof word);
            high |= word;
        }
        std::memcpy(&word, s + size - 8, sizeof word);
        high |= word;
    } else if (size >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, s, sizeof first);
        std::memcpy(&last, s + size - 4, sizeof last);
        high = first | last;
    } else {
        for (std::size_t k = 0; k < size; ++k) high |= static_cast<std::uint8_t>(s[k]);
    }
    return (high & 0x8080808080808080u) == 0;
}

int column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int i) {
    Cursor* c = cursor_of(cursor);
    VTable* t = table_of(cursor);
    if (i < 0 || static_cast<std::size_t>(i) >= t->columns.size()) {
        sqlite3_result_int64(context, c->current.position);
        return SQLITE_OK;
    }
    // An UPDATE that leaves the column as it is: its stored bytes are kept by the update itself.
    if (t->args.writable && sqlite3_vtab_nochange(context) != 0) return SQLITE_OK;
    if (c->writes != t->writes) {
        stepped_across_write(cursor);
        sqlite3_result_error(context, cursor->pVtab->zErrMsg, -1);
        return SQLITE_ERROR;
    }
    if (!c->loaded) {
        Lock hold(library_lock());
        std::string error;
        c->wants_bodies = true;
        if (!load(c, error)) {
            sqlite3_result_error(context, error.c_str(), -1);
            set_error(cursor->pVtab, error);
            return SQLITE_ERROR;
        }
    }
    std::size_t size = 0;
    const char* stored = c->body->field(i, size);
    const Column& col = t->columns[static_cast<std::size_t>(i)];
    // The common cases straight from the stored bytes; the rest as the export gives them.
    if (stored != nullptr && col.type == schema::FieldType::double_type) {
        double real;
        if (stored_double(stored, size, real)) {
            sqlite3_result_double(context, real);
            return SQLITE_OK;
        }
    }
    if (stored != nullptr && col.type != schema::FieldType::text) {
        Number number;
        if (stored_number(std::string_view(stored, size), col.type, number)) {
            if (number.is_real) {
                sqlite3_result_double(context, number.real);
            } else {
                sqlite3_result_int64(context, number.integer);
            }
            return SQLITE_OK;
        }
    } else if (stored != nullptr && !t->codec.active()) {
        if (ascii(stored, size) || schema::valid_utf8(std::string_view(stored, size))) {
            // Given as a NUL-terminated string (length -1): SQLite then keeps the NUL with the copy
            // and need not grow it again for a caller that asks for the text.
            sqlite3_result_text(context, stored, -1, SQLITE_TRANSIENT);
            return SQLITE_OK;
        }
    }
    const std::optional<schema::FieldValue> v = column_value(stored, col, t->codec);
    if (!v) {
        sqlite3_result_null(context);
    } else if (v->kind == schema::FieldValue::Kind::is_integer) {
        sqlite3_result_int64(context, v->integer);
    } else if (v->kind == schema::FieldValue::Kind::is_real) {
        sqlite3_result_double(context, v->real);
    } else {
        sqlite3_result_text(context, v->text.data(), static_cast<int>(v->text.size()), SQLITE_TRANSIENT);
    }
    return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* out) {
    *out = cursor_of(cursor)->current.position;
    return SQLITE_OK;
}

// ---- Writing ------------------------------------------------------------------------------------------
// A table declared with writable=1 takes INSERT, UPDATE and DELETE through the writer
// (writer/writer.h). Its transaction begins at the first write of an SQLite transaction (a
// statement of its own in autocommit mode), is made durable at SQLite's commit (xSync, whose
// failure makes SQLite roll the others back), and is rolled back by ROLLBACK, by a failed
// statement in autocommit mode and by a connection closed in the middle. Inside BEGIN ... COMMIT a
// failed statement goes back to the savepoint SQLite opened for it, so the statements before it
// stay. The rowid is the record's position; a record whose UPDATE changes its length moves to the
// end of the data file and takes a new rowid there.

// The SQLite result for a writer failure.
int write_code(std::int16_t code) {
    switch (code) {
    case WR_ERR_READ_ONLY: return SQLITE_READONLY;
    case WR_ERR_BUSY: return SQLITE_BUSY;
    case WR_ERR_NO_MEMORY: return SQLITE_NOMEM;
    case WR_ERR_VALUE:
    case WR_ERR_NO_RECORD: return SQLITE_CONSTRAINT;
    default: return SQLITE_ERROR;
    }
}

// Lets go of the table held for writing, with the files as this connection left them taken as
// the ones the table was declared from.
void end_writing(VTable* t) {
    if (t->writing) {
        // What was found of the text columns holds on: the writes kept it up to date.
        const bool found_held = t->as_stored_generation == t->generation;
        t->writing->refresh_generation();
        t->generation = t->writing->generation();
        if (found_held) t->as_stored_generation = t->generation;
    }
    t->writing.reset();
    t->before_first_write.clear();
}

// A failure of the writer in xUpdate: its words, and when it ended the table's transaction, the
// transaction marked lost so that SQLite's cannot commit without it.
int write_failure(VTable* t) {
    const std::int16_t code = wr_error;
    std::string words = "table " + t->name + ": " + wr_problem();
    if (t->txn != nullptr && !wr_active(t->txn)) {
        t->txn = nullptr;
        end_writing(t);
        if (sqlite3_get_autocommit(t->db) == 0) {
            t->lost = words;
            words += " (the transaction's changes to table " + t->name + " were rolled back: ROLLBACK, and run it again)";
            // SQLite rolls the whole transaction back after an I/O error.
            set_error(&t->base, words);
            return code == WR_ERR_NO_MEMORY ? SQLITE_NOMEM : SQLITE_IOERR;
        }
    }
    set_error(&t->base, words);
    return write_code(code);
}

// The table held open and its transaction begun, at the first write.
int start_writing(VTable* t) {
    if (!t->lost.empty()) {
        return set_error(&t->base, "table " + t->name + ": an earlier statement of this transaction failed and its "
                                   "changes to the table were rolled back (" + t->lost + "): ROLLBACK, and run it again");
    }
    if (t->txn != nullptr) return SQLITE_OK;
    std::string m;
    std::shared_ptr<TableHandle> h = TableHandle::open(t->args.path, m);
    if (!h) return set_error(&t->base, m);
    const Table* table = h->table();
    bool same = static_cast<std::size_t>(table->field_count) == t->fields.size();
    for (std::size_t i = 0; same && i < t->fields.size(); ++i) same = t->fields[i] == table->field_names[i];
    if (!same) {
        return set_error(&t->base, "table " + h->label() + " no longer has the fields virtual table " + t->name +
                                       " was made with: drop it and create it again");
    }
    if (!(h->generation() == t->generation)) {
        if (std::string why = take_replaced(t, h); !why.empty()) return set_error(&t->base, why);
    }
    schema::Schema schema;
    for (std::size_t i = 0; i < t->fields.size(); ++i) schema.fields.push_back({t->fields[i], t->columns[i].type});
    // The module opens tables for reading only: this one is opened for writing in place now.
    wr_open_for_writing(h->table());
    WriteTxn* txn = wr_begin(h->table(), schema);
    if (txn == nullptr) {
        const std::int16_t code = wr_error;
        set_error(&t->base, "table " + h->label() + ": " + wr_problem());
        return code == WR_ERR_VALUE || code == WR_ERR_NO_RECORD ? SQLITE_ERROR : write_code(code);
    }
    t->writing = std::move(h);
    t->txn = txn;
    return SQLITE_OK;
}

// The text of a field as the writer takes it, for the SQL value `v` of column `i`: "" or why
// the value cannot go there.
std::string field_text(VTable* t, int i, sqlite3_value* v, std::string& out) {
    const Column& col = t->columns[static_cast<std::size_t>(i)];
    const int kind = sqlite3_value_type(v);
    auto shown = [&] {
        const unsigned char* text = sqlite3_value_text(v);
        return in_quotes(text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                                   static_cast<std::size_t>(sqlite3_value_bytes(v)))
                                     : std::string());
    };
    if (col.type == schema::FieldType::text) {
        if (kind == SQLITE_NULL) {
            out.clear();  // the format has no NULL: an empty text
            return "";
        }
        const unsigned char* text = kind == SQLITE_BLOB ? static_cast<const unsigned char*>(sqlite3_value_blob(v))
                                                        : sqlite3_value_text(v);
        const std::string_view given(reinterpret_cast<const char*>(text),
                                     text != nullptr ? static_cast<std::size_t>(sqlite3_value_bytes(v)) : 0);
        if (given.find('\0') != std::string_view::npos) return col.name + ": " + shown() + ": the text holds a NUL byte";
        if (!t->codec.from_utf8(given, out)) {
            return col.name + ": " + shown() + " has a character that code page " + t->args.encoding + " does not have";
        }
        return "";
    }
    switch (kind) {
    case SQLITE_NULL: out = "0"; return "";  // as an empty numeric field of a CSV file is stored
    case SQLITE_INTEGER: out = std::to_string(sqlite3_value_int64(v)); return "";
    case SQLITE_FLOAT: {
        const double d = sqlite3_value_double(v);
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        out = buffer;
        return "";
    }
    case SQLITE_BLOB: return col.name + ": a blob is not a number";
    default: {
        const unsigned char* text = sqlite3_value_text(v);
        out.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(v)));
        return "";
    }
    }
}

// The value of a field as the writer takes it, for the SQL value `v` of column `i`: a number as
// it is, text in `out` (which `value` then views): "" or why the value cannot go there.
std::string field_value(VTable* t, int i, sqlite3_value* v, std::string& out, WrValue& value) {
    value = WrValue{};
    const int kind = sqlite3_value_type(v);
    if (t->columns[static_cast<std::size_t>(i)].type != schema::FieldType::text) {
        if (kind == SQLITE_INTEGER) {
            value.kind = WrValue::Kind::integer;
            value.integer = sqlite3_value_int64(v);
            return "";
        }
        if (kind == SQLITE_FLOAT) {
            value.kind = WrValue::Kind::real;
            value.real = sqlite3_value_double(v);
            return "";
        }
    }
    std::string problem = field_text(t, i, v, out);
    value.text = out;
    return problem;
}

// The field as the record at the writer's position holds it, as text the writer takes back: for an
// UPDATE that leaves the column as it is.
std::string kept_text(VTable* t, int i, const char* stored, std::string& out) {
    const Column& col = t->columns[static_cast<std::size_t>(i)];
    if (stored == nullptr) {
        // A record that lacks the field (it reads as NULL) gets what NULL is written as.
        out = col.type == schema::FieldType::text ? "" : "0";
        return "";
    }
    if (col.type == schema::FieldType::text) {
        out = stored;
        return "";
    }
    Number n;
    if (!stored_number(stored, col.type, n)) {
        return col.name + ": the stored value " + in_quotes(schema::escape_bytes(stored, schema::CodePage())) +
               " is not a number of its type and cannot be written back";
    }
    if (!n.is_real) {
        out = std::to_string(n.integer);
        return "";
    }
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, col.type == schema::FieldType::float_type ? "%.9g" : "%.17g", n.real);
    out = buffer;
    return "";
}

// kept_text's value as the writer takes it: a number as it is (a float's value is exactly a
// float, which the writer takes as the float its "%.9g" reads back as), text in `out`.
std::string kept_value(VTable* t, int i, const char* stored, std::string& out, WrValue& value) {
    value = WrValue{};
    const Column& col = t->columns[static_cast<std::size_t>(i)];
    Number n;
    // (A float too near 0 for a normal one goes through its text.)
    if (stored != nullptr && col.type != schema::FieldType::text && stored_number(stored, col.type, n) &&
        (col.type != schema::FieldType::float_type || n.real == 0 ||
         std::fabs(n.real) >= std::numeric_limits<float>::min())) {
        if (n.is_real) {
            value.kind = WrValue::Kind::real;
            value.real = n.real;
        } else {
            value.kind = WrValue::Kind::integer;
            value.integer = n.integer;
        }
        return "";
    }
    std::string problem = kept_text(t, i, stored, out);
    value.text = out;
    return problem;
}

// Whether an SQL value is NULL or the integer `rowid`.
bool no_rowid(sqlite3_value* v) { return sqlite3_value_type(v) == SQLITE_NULL; }

int update(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* rowid_out) {
    auto* t = reinterpret_cast<VTable*>(vtab);
    if (!t->args.writable) {
        return set_error(vtab, "table " + t->name +
                                   " is read-only: declare it with writable=1 to change it through SQL (CREATE VIRTUAL "
                                   "TABLE ... USING dosdb(path=..., writable=1)), or add rows with tbltool insert");
    }
    Lock hold(library_lock());
    const int fields = static_cast<int>(t->columns.size());
    const bool is_delete = argc == 1;
    const bool is_insert = !is_delete && sqlite3_value_type(argv[0]) == SQLITE_NULL;
    if (!is_delete && argc != fields + 3) return set_error(vtab, "table " + t->name + ": wrong number of values");
    std::int64_t old_rowid = is_insert ? 0 : sqlite3_value_int64(argv[0]);
    if (is_insert && !no_rowid(argv[1])) {
        return set_error(vtab, "table " + t->name + ": the rowid of a new record is its position in the data file, "
                                                   "which the table gives: insert it without one");
    }
    if (is_insert && !no_rowid(argv[2 + fields]) && sqlite3_value_nochange(argv[2 + fields]) == 0) {
        return set_error(vtab, "table " + t->name + ": " + t->position_name +
                                   " is the record's position in the data file, which the table gives: insert it "
                                   "without one");
    }
    if (!is_delete && !is_insert) {
        const bool same_rowid = sqlite3_value_type(argv[1]) == SQLITE_INTEGER && sqlite3_value_int64(argv[1]) == old_rowid;
        sqlite3_value* position = argv[2 + fields];
        const bool same_position = sqlite3_value_nochange(position) != 0 ||
                                   (sqlite3_value_type(position) == SQLITE_INTEGER &&
                                    sqlite3_value_int64(position) == old_rowid);
        if (!same_rowid || !same_position) {
            return set_error(vtab, "table " + t->name + ": the rowid is the record's position in the data file and "
                                                       "cannot be set (an UPDATE that changes its length moves it)");
        }
    }
    if (!is_insert && (old_rowid < 0 || old_rowid > 0x7FFFFFFF)) {
        return set_error(vtab, "table " + t->name + ": no record at position " + std::to_string(old_rowid));
    }
    if (int rc = start_writing(t); rc != SQLITE_OK) return rc;
    const auto position = static_cast<std::uint32_t>(old_rowid);
    if (is_delete) {
        ++t->writes;
        if (wr_delete(t->txn, position) != RES_OK) return write_failure(t);
        return SQLITE_OK;
    }
    // The values, in stored order, as the writer takes them; texts in `texts`.
    std::vector<std::string>& texts = t->texts;
    std::vector<WrValue>& values = t->values;
    texts.resize(static_cast<std::size_t>(fields));
    values.resize(static_cast<std::size_t>(fields));
    RecordBuffer* old = nullptr;
    for (int i = 0; i < fields; ++i) {
        sqlite3_value* v = argv[2 + i];
        std::string problem;
        if (!is_insert && sqlite3_value_nochange(v) != 0) {
            if (old == nullptr) {
                old = tbl_read_at(t->writing->table()->fd, position, t->writing->table()->field_count);
                if (old == nullptr) {
                    return set_error(vtab, "table " + t->name + ": no record at position " + std::to_string(position));
                }
            }
            problem = kept_value(t, i, old->fields[i], texts[static_cast<std::size_t>(i)],
                                 values[static_cast<std::size_t>(i)]);
        } else if (!t->columns[static_cast<std::size_t>(i)].guess.empty()) {
            // A value written in the wrong type would read as another number to every other program.
            const Column& col = t->columns[static_cast<std::size_t>(i)];
            problem = col.name + ": its type is a guess of schema=auto (" +
                      (col.type == schema::FieldType::text ? std::string("text")
                                                           : std::string("a ") + schema::field_type_name(col.type)) +
                      ", or " +
                      t->columns[static_cast<std::size_t>(i)].guess +
                      "): to write it, declare the table with schema=FILE giving the right types (tbltool schema "
                      "prints one to edit)";
        } else {
            problem = field_value(t, i, v, texts[static_cast<std::size_t>(i)], values[static_cast<std::size_t>(i)]);
            if (problem.empty() && t->columns[static_cast<std::size_t>(i)].type == schema::FieldType::text &&
                static_cast<std::size_t>(i) < t->as_stored.size() &&
                !schema::valid_utf8(texts[static_cast<std::size_t>(i)])) {
                t->as_stored[static_cast<std::size_t>(i)] = 0;  // it no longer reads as its stored bytes
            }
        }
        if (!problem.empty()) {
            if (old != nullptr) tbl_free_record(old);
            set_error(vtab, "table " + t->name + ": " + problem);
            return SQLITE_CONSTRAINT;
        }
    }
    if (old != nullptr) tbl_free_record(old);
    std::uint32_t at = 0;
    ++t->writes;
    const std::int16_t r =
        is_insert ? wr_insert_values(t->txn, values, &at) : wr_update_values(t->txn, position, values, &at);
    if (r != RES_OK) return write_failure(t);
    *rowid_out = at;
    return SQLITE_OK;
}

// ---- Transactions -------------------------------------------------------------------------------------

int begin(sqlite3_vtab*) { return SQLITE_OK; }  // the table's transaction waits for the first write

// SQLite's commit, first step, for every table of the transaction: the table's changes written
// and durable, its journal kept (wr_prepare). A failure rolls the table back, and SQLite rolls
// back the other tables, which can all still go back: no commit point has passed yet.
int sync(sqlite3_vtab* vtab) {
    auto* t = reinterpret_cast<VTable*>(vtab);
    Lock hold(library_lock());
    if (!t->lost.empty()) {
        return set_error(vtab, "table " + t->name + ": an earlier statement of this transaction failed and its "
                                   "changes to the table were rolled back (" + t->lost + "): nothing was committed");
    }
    if (t->txn == nullptr) return SQLITE_OK;
    if (wr_prepare(t->txn) != RES_OK) {
        const std::string words = wr_problem();
        t->txn = nullptr;
        end_writing(t);
        set_error(vtab, "table " + t->name + ": " + words + "; nothing of the transaction was written to it");
        return SQLITE_IOERR;
    }
    return SQLITE_OK;
}

// Second step, once every table was made durable: the commit point, the journal's removal.
int commit(sqlite3_vtab* vtab) {
    auto* t = reinterpret_cast<VTable*>(vtab);
    Lock hold(library_lock());
    if (t->txn != nullptr) {
        WriteTxn* txn = t->txn;
        t->txn = nullptr;
        // SQLite takes no failure from here: it is logged (the writer has rolled the table back).
        if (wr_commit(txn) != RES_OK) {
            sqlite3_log(SQLITE_IOERR, "dosdb: table %s: the commit failed and was rolled back: %s", t->name.c_str(),
                        wr_problem());
        }
    }
    end_writing(t);
    t->lost.clear();
    return SQLITE_OK;
}

int rollback(sqlite3_vtab* vtab) {
    auto* t = reinterpret_cast<VTable*>(vtab);
    Lock hold(library_lock());
    int rc = SQLITE_OK;
    if (t->txn != nullptr) {
        WriteTxn* txn = t->txn;
        t->txn = nullptr;
        ++t->writes;
        if (wr_rollback(txn) != RES_OK) rc = set_error(vtab, "table " + t->name + ": " + wr_problem());
    }
    end_writing(t);
    t->lost.clear();
    return rc;
}

// Savepoints: SQLite opens one for each statement of many writes inside a transaction (and the
// user's SAVEPOINT), and goes back to it when the statement fails. One opened before the table's
// first write stands for the table before its transaction.
int savepoint(sqlite3_vtab* vtab, int level) {
    auto* t = reinterpret_cast<VTable*>(vtab);
    Lock hold(library_lock());
    if (t->txn == nullptr) {
        auto& before = t->before_first_write;
        before.erase(std::remove_if(before.begin(), before.end(), [&](int l) { return l >= level; }), before.end());
        before.push_back(level);
        return SQLITE_OK;
    }
    if (wr_savepoint(t->txn, level) != RES_OK) return write_failure(t);
    return SQLITE_OK;
}

int release(sqlite3_vtab* vtab, int level) {
    auto* t = reinterpret_cast<VTable*>(vtab);
    Lock hold(library_lock());
    auto& before = t->before_first_write;
    before.erase(std::remove_if(before.begin(), before.end(), [&](int l) { return l >= level; }), before.end());
    if (t->txn != nullptr && wr_release(t->txn, level) != RES_OK) return write_failure(t);
    return SQLITE_OK;
}

int rollback_to(sqlite3_vtab* vtab, int level) {
    auto* t = reinterpret_cast<VTable*>(vtab);
    Lock hold(library_lock());
    ++t->writes;
    auto& before = t->before_first_write;
    const bool before_writes = std::any_of(before.begin(), before.end(), [&](int l) { return l >= level; });
    if (before_writes) {
        before.erase(std::remove_if(before.begin(), before.end(), [&](int l) { return l >= level; }), before.end());
        before.push_back(level);
    }
    if (t->txn == nullptr) {
        // The transaction was lost since: going back to before it makes the table whole again.
        if (before_writes) t->lost.clear();
        return SQLITE_OK;
    }
    if (before_writes) {
        // Back to before the first write: the table's transaction goes.
        WriteTxn* txn = t->txn;
        t->txn = nullptr;
        const std::int16_t r = wr_rollback(txn);
        const std::string words = r == RES_OK ? std::string() : wr_problem();
        std::vector<int> keep = t->before_first_write;
        end_writing(t);
        t->before_first_write = keep;
        if (r != RES_OK) return set_error(vtab, "table " + t->name + ": " + words);
        return SQLITE_OK;
    }
    if (wr_rollback_to(t->txn, level) == RES_OK) return SQLITE_OK;
    if (wr_error != WR_ERR_NOT_OPEN || !wr_active(t->txn)) return write_failure(t);
    // No savepoint of that level or above was opened since the first write: the savepoint is older
    // than the table's part in the transaction (SQLite told the table of it only when it joined,
    // at a higher level, since released), and going back to it is going back to before the
    // transaction.
    WriteTxn* txn = t->txn;
    t->txn = nullptr;
    const std::int16_t r = wr_rollback(txn);
    const std::string words = r == RES_OK ? std::string() : wr_problem();
    end_writing(t);
    t->before_first_write = {level};
    if (r != RES_OK) return set_error(vtab, "table " + t->name + ": " + words);
    return SQLITE_OK;
}

// ---- No exception into SQLite ---------------------------------------------------------------------
// The callbacks are called from C: nothing may be thrown through them. Each runs inside Guarded,
// which gives SQLITE_NOMEM when the heap ran out and SQLITE_ERROR with the exception's words for
// anything else, told where the callback's interface takes a message.

void tell(const char* what, sqlite3_vtab* vtab) {
    sqlite3_free(vtab->zErrMsg);
    vtab->zErrMsg = sqlite3_mprintf("dosdb: %s", what);
}
template <typename... Rest>
void tell(const char* what, sqlite3_vtab* vtab, Rest...) {
    tell(what, vtab);
}
template <typename... Rest>
void tell(const char* what, sqlite3_vtab_cursor* cursor, Rest...) {
    tell(what, cursor->pVtab);
}
void tell(const char* what, sqlite3_vtab_cursor* cursor, sqlite3_context* context, int) {
    sqlite3_result_error(context, what, -1);
    tell(what, cursor->pVtab);
}
void tell(const char* what, sqlite3*, void*, int, const char* const*, sqlite3_vtab**, char** error) {
    *error = sqlite3_mprintf("dosdb: %s", what);
}

template <typename... Args>
void tell_no_memory(Args...) {}
void tell_no_memory(sqlite3_vtab_cursor*, sqlite3_context* context, int) { sqlite3_result_error_nomem(context); }

template <auto Callback>
struct Guarded;
template <typename... Args, int (*Callback)(Args...)>
struct Guarded<Callback> {
    static int call(Args... args) noexcept {
        try {
            return Callback(args...);
        } catch (const std::bad_alloc&) {
            tell_no_memory(args...);
            return SQLITE_NOMEM;
        } catch (const std::exception& e) {
            tell(e.what(), args...);
        } catch (...) {
            tell("an unexpected failure", args...);
        }
        return SQLITE_ERROR;
    }
};

sqlite3_module make_module() {
    sqlite3_module m{};
    m.iVersion = 2;
    m.xCreate = Guarded<create>::call;
    m.xConnect = Guarded<connect>::call;
    m.xBestIndex = Guarded<best_index>::call;
    m.xDisconnect = Guarded<disconnect>::call;
    m.xDestroy = Guarded<disconnect>::call;
    m.xOpen = Guarded<open_cursor>::call;
    m.xClose = Guarded<close_cursor>::call;
    m.xFilter = Guarded<filter>::call;
    m.xNext = Guarded<next>::call;
    m.xEof = eof;
    m.xColumn = Guarded<column>::call;
    m.xRowid = Guarded<rowid>::call;
    m.xUpdate = Guarded<update>::call;
    m.xBegin = Guarded<begin>::call;
    m.xSync = Guarded<sync>::call;
    m.xCommit = Guarded<commit>::call;
    m.xRollback = Guarded<rollback>::call;
    m.xSavepoint = Guarded<savepoint>::call;
    m.xRelease = Guarded<release>::call;
    m.xRollbackTo = Guarded<rollback_to>::call;
    return m;
}

// SQLite keeps the pointer rather than a copy, so the module must live as long as any connection
// that registered it.
const sqlite3_module module = make_module();

}  // namespace
}  // namespace dosdb_sqlite

extern "C" int dosdb_sqlite_register(sqlite3* db, char** error, const sqlite3_api_routines* api) {
    // Must come before any other SQLite call: sqlite3ext.h routes those calls through the table
    // that this line stores.
    SQLITE_EXTENSION_INIT2(api);
    int rc = sqlite3_create_module_v2(db, "dosdb", &dosdb_sqlite::module, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        // Registered on the same connection as the module, because the declared columns name this
        // collation and comparing them would fail without it.
        rc = sqlite3_create_collation_v2(db, dosdb_sqlite::kCollation, SQLITE_UTF8, nullptr, dosdb_sqlite::compare_text,
                                         nullptr);
    }
    if (rc != SQLITE_OK && error != nullptr) *error = sqlite3_mprintf("dosdb: cannot register the module");
    return rc;
}
