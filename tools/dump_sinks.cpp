// The text sinks of `tbltool dump`: CSV with a header row of field names, fields quoted when they
// hold a comma, a quote or a line break (quotes doubled), empty text as "", CRLF line ends; and
// JSON Lines, one object a record with the field names as keys, numbers as JSON numbers, text as
// strings and a field the record lacks as null.
#include "tools/dump_sinks.h"

#include <cerrno>
#include <cstring>

#include "common/bytes.h"

using schema::append_json_string;
using schema::CodePage;
using schema::escape_bytes;
using schema::FieldValue;
using schema::valid_utf8;

namespace tbltool {
namespace {

// "LABEL: cannot write: REASON", as the output file says a failed write.
std::string write_error(const std::string& label) { return label + ": cannot write: " + std::strerror(errno); }

// Each call returns an empty string on success and an error message otherwise. begin() has to come
// before row(), because it records whether rows carry the deleted marker. Header and rows are both
// built in line_ and written by put().
class CsvSink : public RowSink {
public:
    CsvSink(std::FILE* out, bool bom, std::string label) : out_(out), bom_(bom), label_(std::move(label)) {}

    std::string begin(const std::vector<Column>& columns, bool deleted_column) override {
        deleted_ = deleted_column;
        line_.clear();
        if (bom_) line_ = "\xEF\xBB\xBF";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) line_ += ',';
            cell(columns[i].name, false);
        }
        // Appended without cell(): the name is "_deleted" plus underscores, so it can never need
        // quoting.
        if (deleted_) line_ += "," + deleted_column_name(columns);
        return put();
    }
    std::string row(const Row& values, bool deleted) override {
        line_.clear();
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) line_ += ',';
            // A missing field adds nothing between its commas, while empty text adds "". A row of
            // missing, empty and x comes out as ,"",x so a reader can tell the two apart.
            if (values[i]) cell(values[i]->text, true);
        }
        if (deleted_) line_ += deleted ? ",1" : ",0";
        return put();
    }
    std::string finish(const std::vector<SinkIndex>&) override {
        // Buffered output may fail only when flushed, so success is known here; ferror also
        // catches an error left by an earlier write. The stream is flushed but not closed.
        return std::fflush(out_) == 0 && !std::ferror(out_) ? "" : write_error(label_);
    }

private:
    // quote_empty is false for header names, which leaves an empty name bare. For example, a"b is
    // written as "a""b".
    void cell(const std::string& s, bool quote_empty) {
        const bool quote = (s.empty() && quote_empty) || s.find_first_of(",\"\r\n") != std::string::npos;
        if (!quote) {
            line_ += s;
            return;
        }
        line_ += '"';
        for (char c : s) {
            if (c == '"') line_ += '"';
            line_ += c;
        }
        line_ += '"';
    }
    std::string put() {
        line_ += "\r\n";
        return std::fwrite(line_.data(), 1, line_.size(), out_) == line_.size() ? "" : write_error(label_);
    }

    std::FILE* out_;
    bool bom_;
    std::string label_;
    bool deleted_ = false;
    std::string line_;
};

// Field names are encoded once in begin() and reused for each record, so row() depends on begin()
// having filled keys_.
class JsonlSink : public RowSink {
public:
    JsonlSink(std::FILE* out, std::string label) : out_(out), label_(std::move(label)) {}

    std::string begin(const std::vector<Column>& columns, bool deleted_column) override {
        keys_.clear();
        for (const Column& c : columns) {
            std::string k;
            // JSON text must be valid Unicode, so a name that is not valid UTF-8 is escaped first.
            append_json_string(k, valid_utf8(c.name) ? c.name : escape_bytes(c.name, CodePage()));
            keys_.push_back(k + ":");
        }
        if (deleted_column) {
            deleted_key_.clear();
            append_json_string(deleted_key_, deleted_column_name(columns));
            deleted_key_ += ":";
        }
        return "";
    }
    std::string row(const Row& values, bool deleted) override {
        line_ = "{";
        // Values pair with keys by position, and the shorter list sets the end: values beyond the
        // known columns are not written.
        for (std::size_t i = 0; i < values.size() && i < keys_.size(); ++i) {
            if (i > 0) line_ += ',';
            line_ += keys_[i];
            if (!values[i]) {
                line_ += "null";
            } else if (values[i]->kind == FieldValue::Kind::is_integer ||
                       values[i]->kind == FieldValue::Kind::is_real) {
                // The number's text is copied unquoted, which avoids any rounding but requires it
                // to be valid JSON number syntax already.
                line_ += values[i]->text;
            } else {
                append_json_string(line_, values[i]->text);
            }
        }
        if (!deleted_key_.empty()) line_ += "," + deleted_key_ + (deleted ? "true" : "false");
        line_ += "}\n";
        return std::fwrite(line_.data(), 1, line_.size(), out_) == line_.size() ? "" : write_error(label_);
    }
    std::string finish(const std::vector<SinkIndex>&) override {
        return std::fflush(out_) == 0 && !std::ferror(out_) ? "" : write_error(label_);
    }

private:
    std::FILE* out_;
    std::string label_;
    std::vector<std::string> keys_;
    // Holds the encoded name with its colon; while empty, row() writes no deleted member.
    std::string deleted_key_;
    std::string line_;
};

}  // namespace

std::unique_ptr<RowSink> make_csv_sink(std::FILE* out, const std::string& label, bool bom) {
    return std::make_unique<CsvSink>(out, bom, label);
}
std::unique_ptr<RowSink> make_jsonl_sink(std::FILE* out, const std::string& label) {
    return std::make_unique<JsonlSink>(out, label);
}

// Adds underscores until fold_equal matches no column. With columns _deleted and _deleted_ the
// result is _deleted__. The loop ends because the name grows each round and the columns are
// finite.
std::string deleted_column_name(const std::vector<Column>& columns) {
    std::string name = "_deleted";
    for (;;) {
        bool taken = false;
        for (const Column& c : columns) taken = taken || fold_equal(c.name.c_str(), name.c_str());
        if (!taken) return name;
        name += "_";
    }
}

}  // namespace tbltool
