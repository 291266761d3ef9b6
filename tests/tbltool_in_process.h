// tbltool run in the test's own process, as its main runs it (tools/commands.h run_command_line):
// for sweeps that fail the tool's calls one at a time through the platform's fault plan.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "heap_faults.h"
#include "table/table.h"
#include "tools/commands.h"

namespace testing_support {

struct ToolRun {
    int status = 0;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs tbltool with `args`, standard output and error caught, and shuts the table layer down
// after it. Only the tool's own allocations are counted by the fault plan, not the test's.
inline ToolRun tbltool_in_process(const std::vector<std::string>& args) {
    std::optional<HeapFaultsPaused> paused;
    paused.emplace();
    std::vector<const char*> argv{"tbltool"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    CaptureBuffer out;
    CaptureBuffer err;
    std::streambuf* const old_out = std::cout.rdbuf(&out);
    std::streambuf* const old_err = std::cerr.rdbuf(&err);
    ToolRun r;
    paused.reset();
    r.status = tbltool::run_command_line(static_cast<int>(argv.size()), argv.data());
    tbl_shutdown();
    paused.emplace();
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    std::cout.clear();  // a stream that could not grow is bad until cleared
    std::cerr.clear();
    r.out = out.text;
    r.err = err.text;
    return r;
}

}  // namespace testing_support
