// tbltool stat NAME [--format table|json]: the shape of a table: records live and deleted, the
// data file's size, the index file's page size and pages, the tree's height, its leaf and branch
// pages, how full each level is, and the keys of each index. Read-only, like check; a table with
// damage is still described as far as it can be read, and the run ends with status 1.
#include <iomanip>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "schema/schema_infer.h"
#include "tools/commands.h"
#include "tools/examine.h"
#include "tools/key_checks.h"
#include "tools/table_args.h"

using schema::append_json_string;
using schema::CatalogEntry;
using schema::CodePage;
using schema::escape_bytes;
using schema::find_table_files;
using schema::FindingLog;
using schema::IndexScan;
using schema::LevelStats;
using schema::Part;
using schema::ReadOnlyFile;
using schema::scan_index;
using schema::TableFiles;
using schema::valid_utf8;

namespace tbltool {
namespace {

struct StatOptions {
    std::string name;
    std::string format = "table";
};

struct IndexLine {
    std::string name;
    int tag;
    std::uint64_t keys;
    std::vector<std::string> fields;
    std::string unchecked = {};  // why its records are read unchecked; "" when they are checked
};

// The text of a stream: a stream that could not grow (it keeps the failure to itself) is an
// exhausted heap, not a shorter text.
std::string text_of(const std::ostringstream& s) {
    if (!s) throw std::bad_alloc();
    return s.str();
}

std::string percent(std::uint64_t used, std::uint64_t pages, int page_size) {
    if (pages == 0 || page_size <= 0) return "0";
    std::ostringstream s;
    s << std::fixed << std::setprecision(1)
      << 100.0 * static_cast<double>(used) / (static_cast<double>(pages) * page_size);
    return text_of(s);
}

// A name or path as a JSON string: as it is when it is UTF-8, else in the escaped form, as the
// JSON Lines dump writes it, so that any bytes give valid JSON.
std::string json(std::string_view s) {
    std::string out;
    append_json_string(out, valid_utf8(s) ? std::string(s) : escape_bytes(s, CodePage()));
    return out;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

// What stat shows of a table, gathered before anything is printed.
struct TableShape {
    TableFiles files;
    DataScan data;
    IndexScan index;
    bool index_open = false;               // the index file was there and opened
    std::vector<IndexLine> indexes;        // the catalogue's indexes, in catalogue order
    std::vector<std::string> field_names;  // the data file's, when its header reads
    std::uint64_t findings = 0;            // the damage met on the way
    std::string code_page;                 // "" or which DOS code page the text's bytes above 0x7F are in
};

// Reads both files of table `name` into `shape`; words for a table that cannot be read at all,
// else "" (damage is counted in shape.findings, not refused).
std::string gather(const std::string& name, TableShape& shape) {
    if (std::string m = find_table_files(name, shape.files); !m.empty()) return m;
    const TableFiles& files = shape.files;
    ReadOnlyFile data_file;
    if (std::string m = data_file.open_shared(files.data_path, files.directory); !m.empty()) return m;
    FindingLog log(nullptr, 0);
    scan_data(data_file, log, nullptr, shape.data);
    if (!files.index_exists) {
        log.add(Part::index_file, "missing", files.index_path, "", "the index file is missing");
    } else {
        ReadOnlyFile index_file;
        if (index_file.open(files.index_path).empty()) {
            shape.index_open = true;
            scan_index(index_file, log, shape.index);
            if (shape.index.readable) {
                check_catalog(shape.data, shape.index, files.index_path, log);
                cross_check(shape.data, shape.index, nullptr, files.data_path, files.index_path, log);
            }
        } else {
            log.add(Part::index_file, "unreadable", files.index_path, "", "the index file cannot be opened");
        }
    }
    for (const CatalogEntry& e : shape.index.catalog) {
        const std::uint64_t n = tag_in_range(e.tag) ? shape.index.keys[static_cast<std::uint8_t>(e.tag)].size() : 0;
        shape.indexes.push_back({e.name, e.tag, n, e.fields});
    }
    if (shape.index.readable) {
        for (const UncheckedIndex& u : unchecked_indexes(files)) {
            for (IndexLine& x : shape.indexes) {
                if (x.name == u.name) x.unchecked = u.why;
            }
        }
    }
    if (shape.data.header_ok) {
        shape.field_names = shape.data.header.names;
        // The text fields are those of the schema worked out, which also tells their code page.
        schema::InferredSchema inferred;
        if (schema::infer_schema(files, inferred).empty()) shape.code_page = inferred.code_page_note;
    }
    shape.findings = log.total();
    return "";
}

std::string as_json(const std::string& name, const TableShape& shape) {
    const TableFiles& files = shape.files;
    const DataScan& data = shape.data;
    const IndexScan& index = shape.index;
    const std::vector<std::string>& names = shape.field_names;
    std::ostringstream j;
    j << "{\"table\":" << json(name) << ",\"data_file\":{\"path\":" << json(files.data_path)
      << ",\"bytes\":" << data.size << ",\"live_records\":" << data.live.size()
      << ",\"deleted_records\":" << data.deleted.size() << ",\"fields\":[";
    for (std::size_t i = 0; i < names.size(); ++i) j << (i ? "," : "") << json(names[i]);
    j << "]";
    if (!data.header_ok) j << ",\"header_problem\":" << json(data.header_problem);
    if (!shape.code_page.empty()) j << ",\"code_page\":" << json(shape.code_page);
    j << "},\"index_file\":";
    if (!shape.index_open || !index.readable) {
        j << "null";
    } else {
        j << "{\"path\":" << json(files.index_path) << ",\"bytes\":" << index.file_size
          << ",\"page_size\":" << index.page_size << ",\"pages\":" << index.page_count
          << ",\"leaf_pages\":" << index.leaf_pages << ",\"branch_pages\":" << index.branch_pages
          << ",\"unreachable_pages\":" << index.unreachable_pages << ",\"height\":" << index.height
          << ",\"entries\":" << index.entries << ",\"levels\":[";
        for (std::size_t l = 0; l < index.levels.size(); ++l) {
            const LevelStats& s = index.levels[l];
            j << (l ? "," : "") << "{\"level\":" << l + 1 << ",\"pages\":" << s.pages << ",\"slots\":" << s.slots
              << ",\"fill_percent\":" << percent(s.used_bytes, s.pages, index.page_size) << "}";
        }
        j << "]}";
    }
    j << ",\"indexes\":[";
    for (std::size_t i = 0; i < shape.indexes.size(); ++i) {
        const IndexLine& x = shape.indexes[i];
        j << (i ? "," : "") << "{\"name\":" << json(x.name) << ",\"tag\":" << x.tag << ",\"keys\":" << x.keys
          << ",\"fields\":[";
        for (std::size_t k = 0; k < x.fields.size(); ++k) j << (k ? "," : "") << json(x.fields[k]);
        j << "]}";
    }
    j << "],\"findings\":" << shape.findings << "}\n";
    return text_of(j);
}

std::string as_table(const std::string& name, const TableShape& shape) {
    const TableFiles& files = shape.files;
    const DataScan& data = shape.data;
    const IndexScan& index = shape.index;
    const bool leaf_level_known = index.height > 0;
    std::ostringstream t;
    t << "table          " << name << "\n";
    if (!data.header_ok) {
        t << "data file      " << files.data_path << ": " << data.size
          << " bytes, the header cannot be read: " << data.header_problem << "\n";
    } else {
        t << "data file      " << files.data_path << ": " << data.size << " bytes, " << data.live.size()
          << " records live, " << data.deleted.size() << " deleted, " << shape.field_names.size() << " fields\n";
    }
    if (!shape.code_page.empty()) t << "text           " << shape.code_page << "\n";
    if (!files.index_exists) {
        t << "index file     " << files.index_path << ": missing\n";
    } else if (!shape.index_open || !index.readable) {
        t << "index file     " << files.index_path << ": cannot be read\n";
    } else {
        t << "index file     " << files.index_path << ": " << index.file_size << " bytes, page size " << index.page_size
          << ", " << index.page_count << " pages (1 header, " << index.branch_pages << " branch, " << index.leaf_pages
          << " leaf, " << index.unreachable_pages << " unreachable)\n";
        t << "tree height    " << index.height << " (" << index.entries << " entries)\n";
        for (std::size_t l = 0; l < index.levels.size(); ++l) {
            const LevelStats& s = index.levels[l];
            std::string label = "level " + std::to_string(l + 1);
            label.resize(15, ' ');
            const bool leaves = leaf_level_known && static_cast<int>(l) + 1 == index.height;
            t << label << s.pages << (s.pages == 1 ? " page" : " pages") << (leaves ? " (leaves)" : "") << ", "
              << s.slots << " slots, " << percent(s.used_bytes, s.pages, index.page_size) << "% full\n";
        }
    }
    for (const IndexLine& x : shape.indexes) {
        std::string label = "index";
        label.resize(15, ' ');
        t << label << x.name << ": tag " << x.tag << ", " << x.keys << (x.keys == 1 ? " key" : " keys");
        if (!x.fields.empty() && x.tag != 0) t << ", fields " << join(x.fields, ", ");
        if (x.tag == 0) t << ", stored order";
        if (!x.unchecked.empty()) t << "; " << x.unchecked;
        t << "\n";
    }
    return text_of(t);
}

int run_stat(const StatOptions& o) {
    TableShape shape;
    if (std::string m = settle_before_opening(o.name); !m.empty()) return fail(m);
    if (std::string m = gather(o.name, shape); !m.empty()) return fail(m);
    std::cout << (o.format == "json" ? as_json(o.name, shape) : as_table(o.name, shape));
    std::cout.flush();
    if (!shape.data.header_ok) {
        return fail(o.name + ": the data file's header cannot be read: " + shape.data.header_problem);
    }
    if (shape.findings > 0) {
        return fail(o.name + " is damaged (" + std::to_string(shape.findings) +
                    (shape.findings == 1 ? " finding" : " findings") + "); tbltool check " + o.name + " says where");
    }
    return kExitOk;
}

}  // namespace

Subcommand add_stat_command(CLI::App& app) {
    auto o = std::make_shared<StatOptions>();
    auto names = std::make_shared<std::vector<std::string>>();
    CLI::App* c = app.add_subcommand("stat", "Show the records, pages, tree levels and keys of table NAME");
    c->add_option("NAME", *names, "Table name, optionally with a directory; several, or a folder for every table in it")
        ->required();
    c->add_option("--format", o->format, "table (for people, the default) or json")
        ->check(CLI::IsMember({"table", "json"}));
    return {c, [o, names] {
                // Several tables: a blank line between them in table form (each starts with its
                // "table NAME" line), one JSON document a line in json.
                return for_each_table(
                    *names, kExitFailed,
                    [o](const std::string& name) {
                        StatOptions one = *o;
                        one.name = name;
                        return run_stat(one);
                    },
                    o->format == "table" ? [](const std::string&, std::size_t place) {
                        if (place > 0) std::cout << "\n";
                    } : std::function<void(const std::string&, std::size_t)>());
            }};
}

}  // namespace tbltool
