// tbltool: the command-line tool for tables of this format.
//
//     tbltool build NAME --csv FILE --schema FILE [--page-size N] [--fill PERCENT] [--force]
//                   [--memory MB] [-q]
//
// builds table NAME (NAME.DB and NAME.IDX, the file name upper-cased) from a CSV file and a schema
// (see tablebuild/table_writer.h and the README). Its siblings dump, check, stat and reindex read
// tables (tools/commands.h). Exit status 0 on success, 1 when the build
// failed, 2 for a command line it does not understand; messages go to stderr as "tbltool: ...".
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "tablebuild/table_writer.h"
#include "tools/commands.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr long long kProgressThreshold = 4LL << 20;  // show progress for CSV files of 4 MiB and more

// A one-line progress display on stderr, rewritten in place; only on a terminal.
class ProgressLine {
public:
    explicit ProgressLine(bool on) : on_(on) {}
    ~ProgressLine() { clear(); }

    void update(const tablebuild::BuildProgress& p) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        const std::string phase = p.phase;
        if (phase == last_phase_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        last_phase_ = phase;
        if (p.total > 0) {
            std::fprintf(stderr, "\rtbltool: %s %3d%% (%llu records)\033[K", p.phase,
                         static_cast<int>(p.done * 100 / p.total), static_cast<unsigned long long>(p.records));
        } else {
            std::fprintf(stderr, "\rtbltool: %s (%llu records)\033[K", p.phase,
                         static_cast<unsigned long long>(p.records));
        }
        std::fflush(stderr);
        shown_ = true;
    }
    void clear() {
        if (shown_) std::fprintf(stderr, "\r\033[K");
        shown_ = false;
    }

private:
    bool on_;
    bool shown_ = false;
    std::string last_phase_;
    std::chrono::steady_clock::time_point last_{};
};

int run_build(const std::string& name, const std::string& csv, const std::string& schema_path,
              tablebuild::BuildOptions options, bool quiet) {
    tablebuild::Schema schema;
    if (std::string m = tablebuild::read_schema_file(schema_path, schema); !m.empty()) {
        std::cerr << "tbltool: " << m << "\n";
        return kExitFailed;
    }
    struct stat st {};
    const bool large = ::stat(csv.c_str(), &st) == 0 && st.st_size >= kProgressThreshold;
    ProgressLine progress(large && ::isatty(2) != 0);
    options.progress = [&progress](const tablebuild::BuildProgress& p) { progress.update(p); };

    options.notice = [&progress](const std::string& text) {
        progress.clear();
        std::cerr << "tbltool: " << text << "\n";
    };

    tablebuild::BuildStats stats;
    std::string m;
    try {
        m = tablebuild::build_from_csv(name, csv, schema, options, &stats);
    } catch (const std::bad_alloc&) {
        m = "out of memory";
    } catch (const std::exception& e) {
        m = e.what();
    }
    progress.clear();
    if (!m.empty()) {
        std::cerr << "tbltool: " << m << "\n";
        return kExitFailed;
    }
    if (quiet) return 0;
    std::cout << stats.paths.data_path << ": " << stats.records << (stats.records == 1 ? " record; " : " records; ")
              << stats.paths.index_path << ": " << schema.indexes.size()
              << (schema.indexes.size() == 1 ? " index, " : " indexes, ") << stats.keys
              << (stats.keys == 1 ? " key\n" : " keys\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Tools for tables of the DOS database format (NAME.DB and NAME.IDX)."};
    app.name("tbltool");
    app.require_subcommand(1);

    std::string name;
    std::string csv;
    std::string schema_path;
    tablebuild::BuildOptions options;
    CLI::App* build = app.add_subcommand(
        "build", "Build table NAME (NAME.DB and NAME.IDX, upper-cased) from a CSV file and a schema");
    build->add_option("NAME", name, "Table name, optionally with a directory: demo/item makes demo/ITEM.DB")
        ->required();
    build->add_option("--csv", csv, "CSV file (RFC 4180); its header row names the columns")->required();
    build->add_option("--schema", schema_path, "Schema file: field and index lines")->required();
    build->add_option("--page-size", options.page_size, "Index page size in bytes, 26 to 512 (default 512)");
    build->add_option("--fill", options.fill_percent, "How full index pages are made, 1 to 100 percent (default 100)");
    build->add_flag("--force", options.force, "Replace an existing table");
    build->add_option("--memory", options.memory_mb,
                      "About how much memory the build may take, in MiB (default 256); more keys are sorted in "
                      "scratch files beside the table");
    bool quiet = false;
    build->add_flag("-q,--quiet", quiet, "No summary line at the end");
    const std::vector<tbltool::Subcommand> commands = tbltool::add_table_commands(app);
    tbltool::add_version_flags(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        std::cerr << "tbltool: " << e.what() << "\n";
        if (build->parsed() && name.empty()) {
            // A NAME that begins with '-' reads as an option.
            std::cerr << "tbltool: a table NAME that begins with '-' is written ./NAME, or last, after --\n";
        }
        std::cerr << "Run tbltool --help for usage.\n";
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        std::cerr << "tbltool: out of memory\n";
        return kExitFailed;
    }

    if (build->parsed()) {
        // Values out of range are a command line the tool does not understand, as bad numbers are.
        std::string bad;
        if (options.page_size < 26 || options.page_size > 512) {
            bad = "page size " + std::to_string(options.page_size) + " is out of range (26 to 512)";
        } else if (options.fill_percent < 1 || options.fill_percent > 100) {
            bad = "fill " + std::to_string(options.fill_percent) + "% is out of range (1 to 100)";
        } else if (options.memory_mb < 16 || options.memory_mb > (std::size_t{1} << 30)) {
            bad = "memory " + std::to_string(options.memory_mb) + " MiB is out of range (16 or more)";
        }
        if (!bad.empty()) {
            std::cerr << "tbltool: " << bad << "\nRun tbltool --help for usage.\n";
            return kExitUsage;
        }
        tablebuild::remove_temporaries_on_signal();
        try {
            return run_build(name, csv, schema_path, options, quiet);
        } catch (const std::bad_alloc&) {
            // Whatever the build had made is gone with its writer; its temporary files have no name.
            std::cerr << "tbltool: out of memory\n";
            return kExitFailed;
        }
    }
    tablebuild::remove_temporaries_on_signal();
    for (const tbltool::Subcommand& c : commands) {
        if (!c.app->parsed()) continue;
        try {
            return c.run();
        } catch (const std::bad_alloc&) {
            // Temporary files go with their owners as the stack unwinds, or had no name.
            std::cerr << "tbltool: out of memory\n";
            return kExitFailed;
        }
    }
    return kExitUsage;
}
