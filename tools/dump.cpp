// tbltool dump NAME [--schema FILE|auto|raw] [--schema-out FILE] [--index NAME] [--salvage [--lost FILE]]
//                   [--format csv|jsonl|sqlite] [--output FILE] [--encoding CP] [--deleted] [--bom]
// writes every record of a table, in stored order (the data file read alone, so a damaged index
// never hides a record) or in the order of a named index (the walk the reports make, through the
// table layer). On damage it writes every record it can read, then says on stderr where and why it
// stopped, and ends with status 1; with --salvage it goes on past the damage (schema/salvage.h),
// works out a damaged header, leaves out copies and what does not fit the schema and the keys, and
// says what it wrote, where the damage is and each record the index names that it lost (with
// --lost, as CSV too). Without --schema the numbers are decoded by the schema worked out from the
// table, and the fields whose types it guesses are named on stderr. A schema that does not fit the data (a numeric
// field whose values are not of its width) is said once, with each field and its count, and ends
// with status 1. Output to a file is written as a temporary file beside it and renamed into place
// at the end; an interrupted dump leaves no part of it behind.
// stopped, and ends with status 1. Output goes where tools/output_file.h says: standard output, a file
// written in place, or a regular file replaced whole at the end (an interrupted dump leaves no
// part of it behind).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "host/files.h"
#include "index/btree.h"
#include "platform/platform.h"
#include "schema/field_text.h"
#include "schema/index_scan.h"
#include "schema/salvage.h"
#include "schema/schema_infer.h"
#include "schema/table_files.h"
#include "table/errors.h"
#include "table/table.h"
#include "tools/commands.h"
#include "tools/dump_sinks.h"
#include "tools/output_file.h"
#include "tools/table_args.h"

using schema::CatalogEntry;
using schema::CodePage;
using schema::DamagedStretch;
using schema::DataHeader;
using schema::DataKey;
using schema::escape_bytes;
using schema::field_value;
using schema::FieldValue;
using schema::find_table_files;
using schema::FindingLog;
using schema::IndexScan;
using schema::infer_schema;
using schema::InferredSchema;
using schema::key_hash;
using schema::lost_records;
using schema::LostRecords;
using schema::recover_header;
using schema::RecordCheck;
using schema::kAutoSchema;
using schema::key_positions;
using schema::load_schema;
using schema::read_data_header;
using schema::read_salvaged;
using schema::ReadOnlyFile;
using schema::RecordWalk;
using schema::Salvage;
using schema::salvage_records;
using schema::SalvagedRecord;
using schema::scan_index;
using schema::schema_file_text;
using schema::schema_matches_header;
using schema::split_fields;
using schema::SplitFields;
using schema::StoredRecord;
using schema::TableFiles;

namespace tbltool {
namespace {

struct DumpOptions {
    std::string name;
    std::string schema_path;
    std::string index;
    std::string format = "csv";
    std::string output;
    std::string encoding;
    std::string schema_out;
    std::string lost;  // --lost FILE: the records the index names that the salvage lost, as CSV
    bool deleted = false;
    bool salvage = false;
    bool bom = false;
};

// The table opened through the table layer, by its host directory.
class LibraryTable {
public:
    ~LibraryTable() {
        if (table_ != nullptr) tbl_close(table_);
    }
    std::string open(const TableFiles& files) {
        // Opened for reading only, as the module opens tables: a dump writes nothing into them.
        plat_open_reading_only(true);
        table_ = tbl_open_host(files.directory.empty() ? "." : files.directory.c_str(), files.base.c_str());
        plat_open_reading_only(false);
        if (table_ != nullptr) return "";
        std::string words = std::string("the table layer cannot open the table: ") + tbl_error_text(tbl_error);
        if (tbl_error == TBL_ERR_ENGINE) {
            char engine[320];
            words += std::string(": ") + bt_status_text(engine, sizeof engine);
        } else if (tbl_error == TBL_ERR_DATA_OPEN && plat_open_failure() != PlatOpenFailure::none) {
            words += std::string(": ") + plat_open_failure_text(plat_open_failure());
        }
        return words;
    }
    Table* table() const { return table_; }

private:
    Table* table_ = nullptr;
};

std::string index_names(Table* t) {
    std::string out;
    for (IndexDesc* x = t->indexes; x != nullptr; x = x->next)
        out = std::string(x->name) + (out.empty() ? "" : ", ") + out;
    return out;
}

// What a command line asks that no dump can do, whatever the tables: "" or the words.
std::string usage_problem(const DumpOptions& o) {
    if (!o.lost.empty() && !o.salvage) return "--lost is for --salvage";
    if (o.salvage && !o.index.empty()) {
        return "--salvage writes stored order only: a damaged index is what it works around";
    }
    if (o.deleted && !o.index.empty()) return "--deleted works in stored order only: deleted records have no keys";
    if (o.format == "sqlite" && (o.output.empty() || o.output == "-") && host::is_terminal(1)) {
        return "--format sqlite writes a database file, not text for a terminal: give --output FILE";
    }
    if (o.bom && o.format != "csv") return "--bom is for --format csv";
    if (o.schema_out == "-" && (o.output.empty() || o.output == "-")) {
        return "--schema-out - and the records cannot both go to standard output";
    }
    return "";
}

class Dumper {
public:
    // `database`: where --format sqlite writes, shared by the tables of one command line.
    Dumper(DumpOptions o, SqliteDatabase* database) : o_(std::move(o)), database_(database) {}

    int run() {
        if (std::string m = usage_problem(o_); !m.empty()) return fail(m, kExitUsage);
        // No --schema: the schema worked out from the table; --schema raw: the stored bytes.
        if (o_.schema_path.empty()) o_.schema_path = kAutoSchema;
        if (o_.schema_path == schema::kRawSchema) {
            if (!o_.schema_out.empty()) {
                return fail("--schema-out writes the schema used: --schema raw uses none", kExitUsage);
            }
            o_.schema_path.clear();
        }
        if (!o_.encoding.empty()) {
            if (std::string m = code_page_.open(o_.encoding); !m.empty()) return fail(m, kExitUsage);
        }
        if (std::string m = settle_before_opening(o_.name); !m.empty()) return fail(m);
        if (std::string m = find_table_files(o_.name, files_); !m.empty()) return fail(m);
        // The salvage works out the schema itself, after the header (which may need working out).
        if (!o_.schema_path.empty() && !(o_.salvage && o_.schema_path == kAutoSchema)) {
            std::string guesses;
            if (std::string m = load_schema(o_.schema_path, files_, schema_, nullptr, &guesses); !m.empty()) {
                return fail(m);
            }
            if (!guesses.empty()) say(guesses);
        }
        if (!o_.output.empty()) {
            for (const std::string* f : {&files_.data_path, &files_.index_path}) {
                if (host::same_file(o_.output, *f)) {
                    return fail("--output " + o_.output + " is a file of the table itself");
                }
            }
        }
        if (!o_.lost.empty()) {
            for (const std::string* f : {&files_.data_path, &files_.index_path, &o_.output, &o_.schema_out}) {
                if (!f->empty() && (*f == o_.lost || host::same_file(o_.lost, *f))) {
                    return fail("--lost " + o_.lost + " is " +
                                (f == &o_.output       ? "the --output file"
                                 : f == &o_.schema_out ? "the --schema-out file"
                                                       : "a file of the table itself"));
                }
            }
            if (o_.lost == "-" && (o_.output.empty() || o_.output == "-")) {
                return fail("--lost - and the records cannot both go to standard output", kExitUsage);
            }
        }
        if (!o_.schema_out.empty()) {
            for (const std::string* f : {&files_.data_path, &files_.index_path, &o_.output}) {
                if (!f->empty() && (*f == o_.schema_out || host::same_file(o_.schema_out, *f))) {
                    return fail("--schema-out " + o_.schema_out + " is " +
                                (f == &o_.output ? "the --output file" : "a file of the table itself"));
                }
            }
        }
        if (std::string m = data_.open_shared(files_.data_path, files_.directory); !m.empty()) return fail(m);
        const std::string header_problem = read_data_header(data_, header_);
        if (!header_problem.empty() && !o_.salvage) return fail(files_.data_path + ": " + header_problem);
        if (o_.salvage) {
            if (std::string m = prepare_salvage(header_problem); !m.empty()) return fail(m);
        }
        if (!o_.schema_path.empty() && !header_recovered_) {
            if (std::string m = schema_matches_header(schema_, header_.names); !m.empty() && !matches_in_utf8()) {
                return fail(o_.schema_path + " does not describe " + files_.data_path + ": " + m);
            }
        }
        make_columns();
        if (std::string m = open_sink(); !m.empty()) return fail(m);
        if (std::string m = sink_->begin(columns_, o_.deleted); !m.empty()) return fail(m);

        // The stored-order walk comes first in every case: it is the dump, or it tells the index
        // walk which positions start live records.
        std::string stop;
        std::vector<std::string> salvage_report;
        if (o_.salvage) {
            if (std::string m = salvage_walk(salvage_report); !m.empty()) return fail(m);
        } else if (o_.index.empty() || o_.format == "sqlite") {
            stop = stored_walk(true);
        } else {
            // A damaged data file still leaves the records its keys name before the damage, and
            // those after it that read whole; the walk's own stop is reported first.
            const std::string data_stop = stored_walk(false);
            stop = index_walk();
            if (stop.empty()) stop = data_stop;
        }
        std::vector<SinkIndex> indexes;
        std::string index_problem;
        if (o_.format == "sqlite") index_problem = catalog_indexes(indexes);
        if (std::string m = sink_->finish(indexes); !m.empty()) return fail(m);
        sink_.reset();
        if (output_) {
            if (std::string m = output_->commit(); !m.empty()) return fail(m);
        }
        if (!o_.schema_out.empty()) {
            if (std::string m = write_schema_out(); !m.empty()) return fail(m);
        }
        if (o_.salvage) {
            for (const std::string& line : salvage_report) say(line);
            if (salvage_damage_) return kExitFailed;
        }
        if (!stop.empty())
            return fail(stop + " (" + std::to_string(rows_) + (rows_ == 1 ? " record" : " records") + " written)");
        if (!index_problem.empty()) return fail(index_problem);
        if (!field_problem_.empty()) return fail(field_problem_);
        if (std::string m = misfit_message(); !m.empty()) return fail(m);
        return kExitOk;
    }

private:
    // With a code page, a schema may name the fields as the dump writes them: in UTF-8.
    bool matches_in_utf8() const {
        if (!code_page_.active()) return false;
        std::vector<std::string> names(header_.names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!code_page_.to_utf8(header_.names[i], names[i])) return false;
        }
        return schema_matches_header(schema_, names).empty();
    }

    void make_columns() {
        const bool typed = !o_.schema_path.empty();
        for (std::size_t i = 0; i < header_.names.size(); ++i) {
            Column c;
            c.name = code_page_.active() ? escape_bytes(header_.names[i], code_page_) : header_.names[i];
            if (typed) {
                switch (schema_.fields[i].type) {
                case schema::FieldType::text: c.type = ColumnType::text; break;
                case schema::FieldType::float_type:
                case schema::FieldType::double_type: c.type = ColumnType::real; break;
                default: c.type = ColumnType::integer; break;
                }
                types_.push_back(schema_.fields[i].type);
            }
            columns_.push_back(c);
        }
    }

    std::string open_sink() {
        if (o_.format == "sqlite") {
            sink_ = make_sqlite_sink(*database_, sql_table_name(files_.base), o_.name);
            return "";
        }
        output_ = std::make_unique<OutputFile>();
        if (std::string m = output_->open(o_.output, false); !m.empty()) return m;
        std::FILE* out = output_->stream();
        if (o_.format == "csv") {
            sink_ = make_csv_sink(out, output_->label(), o_.bom);
        } else {
            sink_ = make_jsonl_sink(out, output_->label());
        }
        return "";
    }

    std::string put(const StoredRecord& r) {
        const SplitFields s = split_fields(r.body);
        const bool utf8 = o_.format != "csv";
        Row row(header_.names.size());
        for (std::size_t i = 0; i < row.size() && i < s.fields.size(); ++i) {
            row[i] = field_value(s.fields[i], types_.empty() ? nullptr : &types_[i], code_page_, utf8);
            if (!types_.empty() && types_[i] != schema::FieldType::text &&
                row[i]->kind == FieldValue::Kind::is_escaped) {
                ++misfits_[i];
            }
        }
        if (field_problem_.empty() && (s.fields.size() != row.size() || !s.terminated)) {
            field_problem_ = files_.data_path + ": offset " + std::to_string(r.position) + ": the record holds " +
                             std::to_string(s.fields.size()) + " fields, the header names " +
                             std::to_string(row.size()) + " (written as it is)";
        }
        ++rows_;
        return sink_->row(row, r.deleted());
    }

    // One message for the numeric fields whose values did not decode as their type: each field
    // with its type and the count of values that did not fit.
    std::string misfit_message() const {
        if (misfits_.empty()) return "";
        std::string m = "the schema does not fit the data: ";
        bool first = true;
        for (const auto& [i, n] : misfits_) {
            m += std::string(first ? "" : "; ") + "field " + header_.names[i] + " (" +
                 schema::field_type_name(types_[i]) + "): " + std::to_string(n) +
                 (n == 1 ? " value does" : " values do") + " not decode as a " + schema::field_type_name(types_[i]);
            first = false;
        }
        if (o_.schema_path == kAutoSchema) {
            // The schema was worked out, and this is where it went wrong: the way on is a file.
            return m + " (written escaped; the types were worked out from the values: write the schema to a file "
                       "(tbltool schema " + o_.name + " > FILE), set the right types and give --schema FILE, or "
                       "--schema raw for the stored bytes)";
        }
        return m + " (written escaped; tbltool schema " + o_.name + " works out the types)";
    }

    // The schema beside the output: the one given, or the one worked out (--schema auto is
    // implied when none is given).
    std::string write_schema_out() {
        std::string text;
        if (std::string m = schema_file_text(schema_, text); !m.empty()) return "--schema-out: " + m;
        OutputFile out;
        if (std::string m = out.open(o_.schema_out, false); !m.empty()) return m;
        if (std::fwrite(text.data(), 1, text.size(), out.stream()) != text.size()) {
            return o_.schema_out + ": cannot write: " + std::strerror(errno);
        }
        return out.commit();
    }

    // Before a salvage: the index file's keys, the header worked out where the data file's own
    // cannot be read (`header_problem`), the schema of --schema auto, and the check that records
    // found past damage are held to (with the schema given, or else the one worked out).
    std::string prepare_salvage(const std::string& header_problem) {
        if (files_.index_exists) {
            ReadOnlyFile index_file;
            FindingLog log(nullptr, 1);
            index_read_ = index_file.open(files_.index_path).empty();
            index_.samples_per_tag = RecordCheck::kCheckSamples;
            if (index_read_) scan_index(index_file, log, index_);
            index_findings_ = log.total();
        }
        keys_ = key_positions(index_);
        const bool schema_file = !o_.schema_path.empty() && o_.schema_path != kAutoSchema;
        if (!header_problem.empty()) {
            std::string how;
            if (std::string m = recover_header(data_, keys_, index_read_ ? &index_ : nullptr,
                                               schema_file ? &schema_ : nullptr, header_, how);
                !m.empty()) {
                return files_.data_path + ": offset 0: " + header_problem + "; " + m;
            }
            header_recovered_ = true;
            header_note_ = files_.data_path + ": offset 0: " + header_problem + ": " + how;
        }
        schema::Schema check_schema;
        if (schema_file) {
            check_schema = schema_;
        } else {
            InferredSchema inferred;
            const std::string m = infer_schema(files_, inferred, header_recovered_ ? &header_ : nullptr);
            if (!m.empty() && o_.schema_path == kAutoSchema) return m;
            if (m.empty()) {
                check_schema = inferred.schema;
                if (o_.schema_path == kAutoSchema) {
                    schema_ = inferred.schema;
                    if (std::string g = schema::guesses_line(inferred, o_.name); !g.empty()) say(g);
                }
            }
        }
        if (check_schema.fields.size() == header_.names.size()) {
            check_.prepare(check_schema, index_read_ && index_.readable ? &index_ : nullptr, data_, header_,
                           index_read_ && index_.readable && index_findings_ == 0);
            checking_ = true;
        }
        return "";
    }

    bool named(std::uint32_t position) const { return std::binary_search(keys_.begin(), keys_.end(), position); }

    // Records that are byte for byte another record at another place, where the index names the
    // other one only: copies made by damage (a block written over another), each with the position
    // of the record it copies. Found by two walks that hold only the records no key names.
    std::string find_copies(std::map<std::uint32_t, std::uint32_t>& copies) {
        if (keys_.empty()) return "";
        std::map<std::uint64_t, std::vector<std::uint32_t>> unnamed;  // body hash -> positions
        const RecordCheck* check = checking_ ? &check_ : nullptr;
        StoredRecord r;
        Salvage found;
        auto hash_of = [](const StoredRecord& x) {
            return key_hash(reinterpret_cast<const std::uint8_t*>(x.body.data()), x.body.size());
        };
        std::string m = salvage_records(
            data_, header_, keys_, found,
            [&](const SalvagedRecord& s) {
                if (s.deleted || named(s.position)) return std::string();
                if (std::string e = read_salvaged(data_, s, r); !e.empty()) return e;
                unnamed[hash_of(r)].push_back(s.position);
                return std::string();
            },
            check, header_recovered_);
        if (!m.empty() || unnamed.empty()) return m;
        StoredRecord other;
        return salvage_records(
            data_, header_, keys_, found,
            [&](const SalvagedRecord& s) {
                if (s.deleted || !named(s.position)) return std::string();
                if (std::string e = read_salvaged(data_, s, r); !e.empty()) return e;
                const auto it = unnamed.find(hash_of(r));
                if (it == unnamed.end()) return std::string();
                for (std::uint32_t p : it->second) {
                    SalvagedRecord at;
                    at.position = p;
                    at.span = s.span;
                    if (std::string e = read_salvaged(data_, at, other); !e.empty()) return e;
                    if (other.body == r.body && copies.count(p) == 0) copies[p] = s.position;
                }
                return std::string();
            },
            check, header_recovered_);
    }

    // Every record that can be read, in stored order (schema/salvage.h), with the record
    // positions of the index's keys to pick up from after damage. `report` gets the lines for
    // stderr: each damaged stretch, then the counts.
    std::string salvage_walk(std::vector<std::string>& report) {
        if (!header_note_.empty()) {
            salvage_damage_ = true;
            report.push_back(header_note_);
        }
        if (files_.index_exists && (!index_read_ || !index_.readable || index_findings_ > 0)) {
            salvage_damage_ = true;
            report.push_back(files_.index_path + ": " +
                             (index_read_ && index_.readable
                                  ? "the index file is damaged (tbltool check tells where): its keys were used where "
                                    "they name a sound record"
                                  : "the index file cannot be read: the scan went without its keys"));
        }
        for (const std::string& n : check_.notes()) report.push_back(files_.index_path + ": " + n);
        std::map<std::uint32_t, std::uint32_t> copies;
        if (std::string m = find_copies(copies); !m.empty()) return m;
        Salvage found;
        std::uint64_t from_scan = 0;
        StoredRecord r;
        std::vector<std::uint32_t> written;  // the live records written
        const std::string m = salvage_records(
            data_, header_, keys_, found,
            [&](const SalvagedRecord& s) {
                if (s.deleted && !o_.deleted) return std::string();
                if (copies.count(s.position) != 0) return std::string();
                if (std::string e = read_salvaged(data_, s, r); !e.empty()) return e;
                if (s.from_scan) ++from_scan;
                if (!s.deleted) written.push_back(s.position);
                return put(r);
            },
            checking_ ? &check_ : nullptr, header_recovered_);
        if (!m.empty()) return m;
        for (const DamagedStretch& d : found.stretches) {
            salvage_damage_ = true;
            if (d.mended) {
                report.push_back(files_.data_path + ": offset " + std::to_string(d.start) + ": a wrong length word (" +
                                 d.why + "); the record was read up to the one that follows it");
            } else {
                report.push_back(files_.data_path + ": offset " + std::to_string(d.start) + " to " +
                                 std::to_string(d.end) + " (" + std::to_string(d.end - d.start) +
                                 (d.end - d.start == 1 ? " byte" : " bytes") + "): damaged, no record read there (" +
                                 d.why + ")");
            }
        }
        for (const auto& [copy, original] : found.copies) {
            salvage_damage_ = true;
            report.push_back(files_.data_path + ": offset " + std::to_string(copy) +
                             ": a copy of the record at offset " + std::to_string(original) +
                             " (or what is left of one: its keys are the ones the index holds for that record), " +
                             "not written");
        }
        for (const auto& [copy, original] : copies) {
            salvage_damage_ = true;
            report.push_back(files_.data_path + ": offset " + std::to_string(copy) +
                             ": a copy of the record at offset " + std::to_string(original) +
                             ", byte for byte, which the index names and this one not: written once");
        }
        if (found.lost_keys > 0) {
            report.push_back(
                files_.data_path + ": " + std::to_string(found.lost_keys) +
                (found.lost_keys == 1 ? " record that the index names lies" : " records that the index names lie") +
                " in the damaged stretches and could not be read");
        }
        if (found.overlapped_keys > 0) {
            salvage_damage_ = true;
            report.push_back(files_.data_path + ": " + std::to_string(found.overlapped_keys) +
                             (found.overlapped_keys == 1 ? " record that the index names lies"
                                                         : " records that the index names lie") +
                             " under records found past damage and could not be read");
        }
        if (found.past_end_keys > 0) {
            salvage_damage_ = true;
            report.push_back(files_.data_path + ": " + std::to_string(found.past_end_keys) +
                             (found.past_end_keys == 1 ? " record that the index names lies"
                                                       : " records that the index names lie") +
                             " past the end of the file (" + std::to_string(data_.size()) +
                             " bytes): the file lost them");
        }
        if (found.revived > 0) {
            salvage_damage_ = true;
            report.push_back(files_.data_path + ": " + std::to_string(found.revived) +
                             (found.revived == 1 ? " record is" : " records are") +
                             " marked deleted, but the index names " + (found.revived == 1 ? "it" : "them") +
                             ": written as live");
        }
        if (found.unused_keys > 0) {
            salvage_damage_ = true;
            report.push_back(files_.index_path + ": " + std::to_string(found.unused_keys) +
                             (found.unused_keys == 1 ? " key names" : " keys name") + " no record that could be read");
        }
        if (index_read_ && index_.readable && index_findings_ == 0) {
            // A sound tree that lacks keys of records written does not match the data file.
            for (const CatalogEntry& e : index_.catalog) {
                if (e.tag == 0 || e.tag < -128 || e.tag > 127) continue;
                std::vector<std::uint32_t> keyed;
                for (const DataKey& k : index_.keys[static_cast<std::uint8_t>(e.tag)]) keyed.push_back(k.position);
                std::sort(keyed.begin(), keyed.end());
                std::uint64_t without = 0;
                for (std::uint32_t p : written) without += std::binary_search(keyed.begin(), keyed.end(), p) ? 0 : 1;
                if (without > 0) {
                    salvage_damage_ = true;
                    report.push_back(files_.index_path + ": index \"" + e.name + "\" has no key for " +
                                     std::to_string(without) + " of the " + std::to_string(written.size()) +
                                     " records written: the index file does not match the data file");
                }
            }
        }
        if (std::string e = report_lost(found.lost_positions, report); !e.empty()) return e;
        const std::size_t n = found.stretches.size();
        report.push_back("salvage: " + std::to_string(rows_) + (rows_ == 1 ? " record" : " records") + " written, " +
                         std::to_string(from_scan) + " of them from the scan past damage; " +
                         (n != 0 ? std::to_string(n) + (n == 1 ? " damaged stretch" : " damaged stretches")
                          : found.past_end_keys + found.revived > 0
                              ? std::string("no damaged stretch, but the data file does not hold live every record "
                                            "the index names")
                          : header_recovered_ ? std::string("no damaged stretch past the header")
                                              : std::string("the data file is sound")));
        return "";
    }

    // One line on stderr for each record the index names that could not be given back, with the
    // values its keys hold, and with --lost the same as CSV.
    std::string report_lost(const std::vector<std::uint32_t>& positions, std::vector<std::string>& report) {
        LostRecords lost;
        const std::vector<CatalogEntry>& catalog = index_.catalog.empty() ? index_.chain_catalog : index_.catalog;
        ReadOnlyFile index_file;
        if (!positions.empty() && !index_file.open(files_.index_path).empty()) {
            lost_records(index_file, {}, positions, nullptr, lost);
        } else {
            lost_records(index_file, catalog, positions, checking_ ? &check_ : nullptr, lost);
        }
        if (!positions.empty()) {
            salvage_damage_ = true;
            for (const LostRecords::Record& r : lost.records) {
                std::string values;
                for (std::size_t i = 0; i < lost.fields.size(); ++i) {
                    if (r.values[i].empty()) continue;
                    values += (values.empty() ? "" : ", ") + lost.fields[i] + " " +
                              escape_bytes(r.values[i], code_page_);
                }
                report.push_back(files_.data_path + ": offset " + std::to_string(r.position) +
                                 ": a record the index names is lost" +
                                 (values.empty() ? std::string(" (no key of it could be read)")
                                                 : "; its keys hold " + values));
            }
        }
        if (o_.lost.empty()) return "";
        OutputFile out;
        if (std::string m = out.open(o_.lost, false); !m.empty()) return m;
        std::unique_ptr<RowSink> sink = make_csv_sink(out.stream(), out.label());
        std::vector<Column> columns{{"offset", ColumnType::integer}};
        for (const std::string& f : lost.fields) {
            columns.push_back({code_page_.active() ? escape_bytes(f, code_page_) : f, ColumnType::text});
        }
        if (std::string m = sink->begin(columns, false); !m.empty()) return m;
        for (const LostRecords::Record& r : lost.records) {
            Row row;
            FieldValue offset;
            offset.kind = FieldValue::Kind::is_integer;
            offset.integer = r.position;
            offset.text = std::to_string(r.position);
            row.push_back(offset);
            for (const std::string& v : r.values) {
                FieldValue t = field_value(v, nullptr, code_page_, false);
                row.push_back(t);
            }
            if (std::string m = sink->row(row, false); !m.empty()) return m;
        }
        if (std::string m = sink->finish({}); !m.empty()) return m;
        sink.reset();
        return out.commit();
    }

    // Walks the data file; with `write`, every live record (and deleted ones with --deleted) goes
    // to the sink. Gives "" or where and why the walk stopped.
    std::string stored_walk(bool write) {
        RecordWalk walk(data_, header_.first_pos);
        StoredRecord r;
        std::string problem;
        for (;;) {
            const RecordWalk::Step step = walk.next(r, problem);
            if (step == RecordWalk::Step::end) return "";
            if (step == RecordWalk::Step::damaged) {
                walk_stopped_ = true;
                walk_end_ = walk.position();
                return files_.data_path + ": offset " + std::to_string(walk.position()) + ": " + problem;
            }
            if (r.length == 0) continue;
            if (r.deleted()) {
                deleted_.push_back(r.position);
                if (write && o_.deleted) {
                    if (std::string m = put(r); !m.empty()) return m;
                }
                continue;
            }
            live_.push_back(r.position);
            if (write) {
                if (std::string m = put(r); !m.empty()) return m;
            }
        }
    }

    std::string open_library() {
        if (library_) return "";
        library_ = std::make_unique<LibraryTable>();
        return library_->open(files_);
    }

    // The walk of the reports: tbl_first and tbl_next on the named index; each record is read at the
    // position its key names, which must be the start of a live record.
    std::string index_walk() {
        if (std::string m = open_library(); !m.empty()) return files_.data_path + ": " + m;
        Table* t = library_->table();
        IndexDesc* x = tbl_find_index(t, o_.index.c_str());
        if (x == nullptr) {
            if (t->index_path == nullptr) return no_catalog() + ", so the table has no index \"" + o_.index + "\"";
            return "table " + o_.name + " has no index \"" + o_.index + "\" (its indexes: " + index_names(t) + ")";
        }
        if (x->tag == 0) return stored_walk(true);
        std::uint64_t steps = 0;
        StoredRecord r;
        std::vector<char*> fetched_fields(static_cast<std::size_t>(t->field_count < 0 ? 0 : t->field_count) + 1);
        std::vector<char> fetched(32767);
        std::int16_t res = tbl_first(t, x);
        for (; res == RES_OK; res = tbl_next(t, x)) {
            std::int32_t position = 0;
            if (bt_current(x->tree, &position) != RES_OK) break;
            const std::string where = files_.index_path + ": index \"" + o_.index + "\": ";
            const std::uint64_t most = live_.size() + (walk_stopped_ ? (data_.size() - walk_end_) / 3 + 1 : 0);
            if (++steps > most) {
                return where + "the walk gives more records than the data file holds: its leaf chain comes back";
            }
            const auto pos = static_cast<std::uint32_t>(position);
            if (!std::binary_search(live_.begin(), live_.end(), pos) && !(walk_stopped_ && pos >= walk_end_)) {
                return where + "a key names " +
                       (std::binary_search(deleted_.begin(), deleted_.end(), pos)
                            ? "the deleted record at offset " + std::to_string(pos)
                            : "offset " + std::to_string(pos) + ", which is not the start of a live record");
            }
            if (std::string m = read_record(pos, r); !m.empty()) return m;
            if (r.length <= 0)
                return where + "a key names offset " + std::to_string(pos) + ", which holds no live record";
            // The record read as the reports read it, which checks it against its key.
            if (tbl_fetch(t, x, fetched_fields.data(), fetched.data(), static_cast<std::int16_t>(fetched.size())) !=
                RES_OK) {
                const char* problem = tbl_fetch_problem();
                return where + (*problem != '\0' ? std::string(problem) : std::string(tbl_error_text(tbl_error)));
            }
            if (std::string m = put(r); !m.empty()) return m;
        }
        if (res == RES_END) {
            // A walk that ends in silence with another number of records than the data file
            // holds live read a damaged or foreign index file: a separator or a next link that
            // skips leaves gives fewer, without any step failing.
            if (walk_stopped_ || steps == live_.size()) return "";
            return files_.index_path + ": index \"" + o_.index + "\" gave " + std::to_string(steps) +
                   (steps == 1 ? " record" : " records") + ", but the data file holds " + std::to_string(live_.size()) +
                   ": the index file does not match the data file (run tbltool check " + o_.name + ")";
        }
        char words[320];
        return files_.index_path + ": index \"" + o_.index +
               "\": the walk stopped: " + bt_status_text(words, sizeof words) + ": the index file is damaged";
    }

    std::string read_record(std::uint32_t position, StoredRecord& r) {
        RecordWalk one(data_, position, 0);
        std::string problem;
        const RecordWalk::Step step = one.next(r, problem);
        if (step == RecordWalk::Step::end) {
            return files_.data_path + ": offset " + std::to_string(position) + ": a key names a record past the " +
                   "end of the file (" + std::to_string(data_.size()) + " bytes)";
        }
        if (step != RecordWalk::Step::record)
            return files_.data_path + ": offset " + std::to_string(position) + ": " + problem;
        return "";
    }

    // What happened to the index file of a table the library opened without one in use, with the
    // files named as the command line named them rather than by the library's paths.
    std::string no_catalog() const {
        if (!files_.index_exists) return files_.index_path + " does not exist";
        const Table* t = library_->table();
        if (t->catalog_problem == nullptr) return files_.index_path + ": " + tbl_error_text(TBL_ERR_NO_CATALOG);
        std::string problem = t->catalog_problem;
        const std::string data_path = t->path != nullptr ? t->path : "";
        const std::size_t dot = data_path.rfind('.');
        if (dot != std::string::npos) {
            for (const auto& [library_path, own_path] :
                 {std::pair{data_path.substr(0, dot) + ".IDX", files_.index_path},
                  std::pair{data_path, files_.data_path}}) {
                for (std::size_t at = problem.find(library_path); at != std::string::npos;
                     at = problem.find(library_path, at + own_path.size())) {
                    problem.replace(at, library_path.size(), own_path);
                }
            }
        }
        return problem;
    }

    // The tree indexes of the catalogue as column lists, for the SQLite export.
    std::string catalog_indexes(std::vector<SinkIndex>& out) {
        if (std::string m = open_library(); !m.empty()) return files_.data_path + ": " + m + "; no SQLite index made";
        Table* t = library_->table();
        if (t->index_path == nullptr) return no_catalog() + "; no SQLite index made";
        std::vector<SinkIndex> reversed;  // the list holds the catalogue's order reversed
        for (IndexDesc* x = t->indexes; x != nullptr; x = x->next) {
            if (x->tag == 0) continue;
            SinkIndex s;
            s.name = x->name;
            for (int k = 0; k < x->key_count; ++k) s.columns.push_back(x->key_fields[k]);
            reversed.push_back(std::move(s));
        }
        out.assign(reversed.rbegin(), reversed.rend());
        return "";
    }

    DumpOptions o_;
    SqliteDatabase* database_;
    CodePage code_page_;
    schema::Schema schema_;
    std::vector<schema::FieldType> types_;
    TableFiles files_;
    ReadOnlyFile data_;
    DataHeader header_;
    std::vector<Column> columns_;
    std::unique_ptr<OutputFile> output_;
    std::unique_ptr<RowSink> sink_;
    std::unique_ptr<LibraryTable> library_;
    std::vector<std::uint32_t> live_;
    std::vector<std::uint32_t> deleted_;
    std::uint64_t rows_ = 0;
    std::string field_problem_;
    std::map<std::size_t, std::uint64_t> misfits_;  // field -> values that do not decode as its type
    bool salvage_damage_ = false;                   // the salvage met damage in either file
    IndexScan index_;                               // the salvage's scan of the index file
    bool index_read_ = false;
    std::uint64_t index_findings_ = 0;
    std::vector<std::uint32_t> keys_;  // the record positions its keys name
    bool header_recovered_ = false;    // the data file's header was worked out (recover_header)
    std::string header_note_;
    RecordCheck check_;  // what records past damage are held to
    bool checking_ = false;
    bool walk_stopped_ = false;                     // the stored-order walk met damage at walk_end_
    std::uint64_t walk_end_ = 0;
};

// Where one table's file of --output, --schema-out or --lost goes: with several tables, a file
// FOLDER/NAME.EXT in the folder it names, NAME the table's SQL name; else the path as given. "" with
// `problem` set when several tables would share one file.
std::string per_table_path(const std::string& path, const char* option, const std::string& table,
                           const char* extension, bool several, std::string& problem) {
    if (path.empty()) return path;
    if (!several) return path;
    if (host::is_directory(path)) return host::join(path, sql_table_name(table) + extension);
    {
        problem = std::string("with several tables, ") + option + " names a folder, which gets a file for each (" +
                  host::join(path, std::string("NAME") + extension) + "): " + path + " is none";
    }
    return path;
}

int run_dump(const DumpOptions& o, const std::vector<std::string>& words) {
    if (std::string m = usage_problem(o); !m.empty()) return fail(m, kExitUsage);
    if (!o.encoding.empty()) {
        CodePage code_page;
        if (std::string m = code_page.open(o.encoding); !m.empty()) return fail(m, kExitUsage);
    }
    std::vector<std::string> notes;
    const std::vector<TableArg> tables = expand_table_args(words, notes);
    for (const std::string& n : notes) say(n);
    // A folder of tables is dumped as several tables are, also when it holds one.
    const bool several = tables.size() > 1 || tables.front().in_folder;
    const bool sqlite = o.format == "sqlite";
    const char* extension = o.format == "csv" ? ".csv" : ".jsonl";
    // Each table's paths, with the tables that would write one file between them told apart.
    std::map<std::string, std::string> written;  // file -> the table that writes it
    const auto one = [&](const std::string& name, SqliteDatabase* database) {
        DumpOptions d = o;
        d.name = name;
        std::string problem;
        if (!sqlite) d.output = per_table_path(o.output, "--output", name, extension, several, problem);
        d.schema_out = per_table_path(o.schema_out, "--schema-out", name, ".schema", several, problem);
        d.lost = per_table_path(o.lost, "--lost", name, ".lost.csv", several, problem);
        if (!problem.empty()) return fail(problem, kExitUsage);
        for (const std::string* f : {&d.output, &d.schema_out, &d.lost}) {
            if (!several || f->empty() || (f == &d.output && sqlite)) continue;
            const auto [at, added] = written.emplace(*f, name);
            if (!added) return fail(at->second + " and " + name + " would both be written to " + *f);
        }
        return Dumper(d, database).run();
    };
    if (!sqlite) {
        if (several && (o.output.empty() || o.output == "-" || !host::is_directory(o.output))) {
            return fail(std::string("with several tables, --format ") + o.format +
                            " writes a file for each into a folder: give --output FOLDER, an existing one",
                        kExitUsage);
        }
        return for_each_table(tables, kExitFailed, [&](const std::string& name) { return one(name, nullptr); });
    }
    // One database for every table, which keeps the tables of the one it replaces but theirs.
    OutputFile out;
    if (std::string m = out.open(o.output, true); !m.empty()) return fail(m);
    SqliteDatabase database;
    if (std::string m = database.open(out.name(), out.replaced(), out.label()); !m.empty()) return fail(m);
    const int worst =
        for_each_table(tables, kExitFailed, [&](const std::string& name) { return one(name, &database); });
    if (!database.written()) return worst;  // nothing written: the output is left as it was
    if (std::string m = database.commit(); !m.empty()) return fail(m);
    if (std::string m = out.commit(); !m.empty()) return fail(m);
    return worst;
}

}  // namespace

Subcommand add_dump_command(CLI::App& app) {
    auto o = std::make_shared<DumpOptions>();
    auto names = std::make_shared<std::vector<std::string>>();
    CLI::App* c = app.add_subcommand("dump", "Write every record of table NAME as CSV, JSON Lines or SQLite");
    c->add_option("NAME", *names,
                  "Table name, optionally with a directory; several, or a folder for every table in it (CSV and "
                  "JSON Lines then go to a file each in the folder --output names; SQLite to one database)")
        ->required();
    c->add_option("--schema", o->schema_path,
                  "Schema file, auto (the default) for the schema worked out from the table (tbltool schema NAME), "
                  "or raw for every field as its stored bytes: numeric fields are decoded by the schema's types; "
                  "the types the inferred schema guesses are named on stderr");
    c->add_option("--schema-out", o->schema_out,
                  "Also write the schema used to FILE (with no --schema: the one worked out), so that a CSV dump and "
                  "its schema build the table again");
    c->add_option("--index", o->index, "Write the records in the order of this index (default: stored order)");
    c->add_option("--format", o->format, "csv (the default), jsonl or sqlite")
        ->check(CLI::IsMember({"csv", "jsonl", "sqlite"}));
    c->add_option("--output", o->output,
                  "Output file; - or none: standard output. A device or FIFO is written in place, a regular file "
                  "(also behind a symbolic link) replaced whole when complete");
    c->add_option("--encoding", o->encoding, "DOS code page of the text, converted to UTF-8: 437, 850, ...");
    c->add_flag("--salvage", o->salvage,
                "Every record that can be read from a damaged table, in stored order: past a damaged stretch the "
                "dump picks up again at the record positions the index's keys name and at records found by a scan; "
                "stderr says what was written and where the damage is; status 1 when anything was damaged");
    c->add_option("--lost", o->lost,
                  "With --salvage: also write the records the index names that could not be given back to FILE, "
                  "as CSV: their offset and the values their keys hold");
    c->add_flag("--deleted", o->deleted, "Deleted records too, marked in a column _deleted (1) or key (true)");
    c->add_flag("--bom", o->bom, "CSV only: start with a UTF-8 byte-order mark, for spreadsheet programs");
    return {c, [o, names] { return run_dump(*o, *names); }};
}

}  // namespace tbltool
