// Start-up benchmark of the desktop beside a bare WebKitGTK page, in alternating rounds of one run
// each (the order swaps every round): time from exec to the first command from the page, and the PSS
// and the anonymous memory of the whole process tree 5 s after start. PSS shares the WebKit libraries
// with every other WebKit process on the machine, so it moves with them; anonymous memory does not.
// Figures are the per-round ratios, min / median / max. The moments each program reports on the way
// ("window-ready", "page-loaded") are shown as well, so a gap can be placed: before the window, in
// the page's load, or in the page's own start. Needs a display (run it under xvfb-run -a).
//
//   bench_shell_startup <desktop-probe> <bare-window> [rounds]          (default 5)
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::vector<int> children_of(int pid) {
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid == pid) out.push_back(std::stoi(name));
    }
    return out;
}

struct Memory {
    long long pss_kb = 0;
    long long anon_kb = 0;
};

Memory memory_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    Memory m;
    while (in >> key) {
        if (key == "Pss:") in >> m.pss_kb;
        else if (key == "Anonymous:") in >> m.anon_kb;
        in.ignore(1 << 16, '\n');
    }
    return m;
}

Memory tree_memory(int root) {
    Memory total;
    std::vector<int> todo{root};
    while (!todo.empty()) {
        int pid = todo.back();
        todo.pop_back();
        const Memory m = memory_of(pid);
        total.pss_kb += m.pss_kb;
        total.anon_kb += m.anon_kb;
        for (int c : children_of(pid)) todo.push_back(c);
    }
    return total;
}

struct Sample {
    std::map<std::string, double> moments_ms;  // moment -> ms after exec
    double start_ms = -1;                       // the "first-command" moment
    double pss_mb = 0;
    double anon_mb = 0;
};

Sample measure(const std::string& program, const fs::path& scratch) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    const long long t0 = monotonic_ns();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        // A fresh data folder each run, so no run starts warm from the previous one's storage.
        fs::create_directories(scratch / "data");
        fs::create_directories(scratch / "cache");
        setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    Sample s;
    std::string line;
    char c;
    while (s.start_ms < 0 && read(out[0], &c, 1) == 1) {
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        const auto blank = line.find(' ');
        // Anything else a program prints on stdout is not a moment.
        if (blank != std::string::npos && blank + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[blank + 1]))) {
            const double ms = (std::stoll(line.substr(blank + 1)) - t0) / 1e6;
            const std::string name = line.substr(0, blank);
            s.moments_ms[name] = ms;
            if (name == "first-command") s.start_ms = ms;
        }
        line.clear();
    }
    const auto settle = std::chrono::nanoseconds(t0 + 5'000'000'000LL - monotonic_ns());
    if (settle.count() > 0) std::this_thread::sleep_for(settle);
    const Memory m = tree_memory(pid);
    s.pss_mb = m.pss_kb / 1024.0;
    s.anon_mb = m.anon_kb / 1024.0;
    kill(-pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// "window-ready 512 ms, page-loaded 1003 ms, first-command 1350 ms", medians over the runs.
std::string moments_line(const std::vector<Sample>& samples) {
    static const char* kOrder[] = {"main", "context-built", "window-ready", "page-loaded", "first-command"};
    std::string out;
    for (const char* name : kOrder) {
        std::vector<double> values;
        for (const auto& s : samples) {
            if (auto it = s.moments_ms.find(name); it != s.moments_ms.end()) values.push_back(it->second);
        }
        if (values.empty()) continue;
        if (!out.empty()) out += ", ";
        out += std::string(name) + " " + std::to_string(static_cast<long long>(median(values))) + " ms";
    }
    return out;
}

}  // namespace

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <desktop-probe> <bare-window> [rounds]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const fs::path scratch = fs::temp_directory_path() / ("qv-bench-shell-" + std::to_string(getpid()));
    std::vector<double> start_ratio, pss_ratio, anon_ratio, d_start, b_start, d_pss, b_pss, d_anon, b_anon;
    std::vector<Sample> d_samples, b_samples;
    for (int i = 0; i < rounds; ++i) {
        fs::remove_all(scratch);
        Sample d, b;
        if (i % 2 == 0) {
            d = measure(argv[1], scratch / "desktop");
            b = measure(argv[2], scratch / "bare");
        } else {
            b = measure(argv[2], scratch / "bare");
            d = measure(argv[1], scratch / "desktop");
        }
        if (d.start_ms < 0 || b.start_ms < 0) {
            std::fprintf(stderr, "a program did not report its first command (is there a display?)\n");
            return 1;
        }
        std::printf("round %d (%s first): desktop %.0f ms, PSS %.1f MB, anon %.1f MB | bare %.0f ms, PSS %.1f MB, "
                    "anon %.1f MB | ratios %.3f %.3f %.3f\n",
                    i + 1, i % 2 == 0 ? "desktop" : "bare", d.start_ms, d.pss_mb, d.anon_mb, b.start_ms, b.pss_mb,
                    b.anon_mb, d.start_ms / b.start_ms, d.pss_mb / b.pss_mb, d.anon_mb / b.anon_mb);
        start_ratio.push_back(d.start_ms / b.start_ms);
        pss_ratio.push_back(d.pss_mb / b.pss_mb);
        anon_ratio.push_back(d.anon_mb / b.anon_mb);
        d_start.push_back(d.start_ms);
        b_start.push_back(b.start_ms);
        d_pss.push_back(d.pss_mb);
        b_pss.push_back(b.pss_mb);
        d_anon.push_back(d.anon_mb);
        b_anon.push_back(b.anon_mb);
        d_samples.push_back(d);
        b_samples.push_back(b);
    }
    fs::remove_all(scratch);
    auto line = [](const char* what, const std::vector<double>& desktop, const std::vector<double>& bare,
                   const std::vector<double>& ratio, const char* unit, const char* goal) {
        const Spread r = spread(ratio);
        std::printf("%s: desktop %.1f %s, bare page %.1f %s (medians); ratio %.3f / %.3f / %.3f%s\n", what,
                    median(desktop), unit, median(bare), unit, r.min, r.median, r.max, goal);
    };
    std::printf("%d alternating rounds; ratios are per round, min / median / max\n", rounds);
    line("exec to first command", d_start, b_start, start_ratio, "ms", " (goal <= 1.15)");
    line("PSS of all processes at 5 s", d_pss, b_pss, pss_ratio, "MB", " (goal <= 1.20)");
    line("anonymous memory of all processes at 5 s", d_anon, b_anon, anon_ratio, "MB", "");
    std::printf("moments after exec (medians): desktop %s | bare page %s\n", moments_line(d_samples).c_str(),
                moments_line(b_samples).c_str());
    return 0;
}
