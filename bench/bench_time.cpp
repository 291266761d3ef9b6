// bench_time: runs a program several times and says how long it took and how much memory it
// held. Each run starts the program afresh, its standard output going to a file (/dev/null unless
// told otherwise), and waits for it; the wall time of each run is measured around it, the peak
// resident memory is the child's ru_maxrss.
//
//   bench_time [--runs N] [--out FILE] [--dir DIR] [--self-timed] -- PROGRAM [ARG...]
//
// --dir runs the program in DIR. --self-timed takes the time a run reports itself, written as
// seconds to the file named by BENCH_TIME_FILE, instead of its wall time (the format-only floor
// times its printing alone). Prints one line: the median seconds, the smallest, the largest peak
// memory in KB, and the exit status of the last run (-N: ended by signal N).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int runs = 3;
    std::string out = "/dev/null";
    std::string dir;
    bool self_timed = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--self-timed") {
            self_timed = true;
        } else {
            std::fprintf(stderr, "bench_time: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (i >= argc || runs < 1) {
        std::fprintf(stderr,
                     "usage: bench_time [--runs N] [--out FILE] [--dir DIR] [--self-timed] -- PROGRAM [ARG...]\n");
        return 2;
    }
    char time_file[] = "/tmp/bench_time-XXXXXX";
    if (self_timed) {
        const int fd = mkstemp(time_file);
        if (fd < 0) {
            std::perror("bench_time: mkstemp");
            return 1;
        }
        close(fd);
        setenv("BENCH_TIME_FILE", time_file, 1);
    }

    std::vector<double> seconds;
    long max_rss_kb = 0;
    int status_out = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("bench_time: fork");
            return 1;
        }
        if (pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
            close(fd);
            if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
            execvp(argv[i], argv + i);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) != pid) {
            std::perror("bench_time: wait4");
            return 1;
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
            std::fprintf(stderr, "bench_time: cannot run %s\n", argv[i]);
            return 1;
        }
        if (self_timed) {
            if (std::FILE* f = std::fopen(time_file, "r")) {
                if (std::fscanf(f, "%lf", &s) != 1) s = -1;
                std::fclose(f);
            }
        }
        seconds.push_back(s);
        max_rss_kb = std::max(max_rss_kb, usage.ru_maxrss);
        status_out = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (self_timed) unlink(time_file);
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("%.6f %.6f %ld %d\n", median, sorted.front(), max_rss_kb, status_out);
    return 0;
}
