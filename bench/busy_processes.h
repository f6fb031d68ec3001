// Processes that keep a core busy beside a benchmark, as other work on a
// shared machine does, so that a goal is measured where it must hold. Made
// before any thread of the benchmark's, so that the forks copy none.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <vector>

namespace bench {

class BusyProcesses {
public:
    explicit BusyProcesses(int count) {
        std::fflush(nullptr);
        for (int i = 0; i < count; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                // Gone with the benchmark, should it die first.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                static std::atomic<unsigned long> spin{0};
                for (;;) spin.fetch_add(1, std::memory_order_relaxed);
            }
            if (child > 0) mChildren.push_back(child);
        }
    }
    ~BusyProcesses() {
        for (const pid_t child : mChildren) kill(child, SIGKILL);
        for (const pid_t child : mChildren) waitpid(child, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

    int Count() const { return static_cast<int>(mChildren.size()); }

private:
    std::vector<pid_t> mChildren;
};

// "--no-load" among the arguments leaves the machine to itself;
// otherwise two busy processes stand beside the measurement. The argument
// is taken out.
inline int BusyCountFromArguments(int& argc, char** argv) {
    int count = 2;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--no-load") {
            count = 0;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return count;
}

}  // namespace bench
