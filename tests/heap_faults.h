// The test build's operator new under the platform's fault plan (heap_faults.cpp), and a pause for
// a test's own bookkeeping in the middle of a sweep: the allocations of the test itself are then
// neither counted nor failed, so a sweep fails only those of the code under test.
#pragma once

#include <streambuf>
#include <string>

namespace testing_support {

// While one lives, this thread's allocations are not counted or failed.
class HeapFaultsPaused {
public:
    HeapFaultsPaused();
    ~HeapFaultsPaused();
    HeapFaultsPaused(const HeapFaultsPaused&) = delete;
    HeapFaultsPaused& operator=(const HeapFaultsPaused&) = delete;

private:
    bool was_counted_;
};

// A stream buffer that keeps what is written to it (a tool's standard output or error, caught in
// process) without counting its own allocations.
class CaptureBuffer : public std::streambuf {
public:
    std::string text;

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            const HeapFaultsPaused paused;
            text.push_back(static_cast<char>(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const HeapFaultsPaused paused;
        text.append(s, static_cast<std::size_t>(n));
        return n;
    }
};

}  // namespace testing_support
