// vesk-sim: serves simulated devices on pseudo-terminals until SIGTERM, SIGINT or the end of stdin,
// then writes the flash dumps and the record.
#include "faults.h"
#include "simulator.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: vesk-sim --model QuarvK|QuarvT|QuarvM|TX6130|TX6120 --count N [--flash-size BYTES] [--pace]\n"
    "                [--dump DIR] [--links DIR] [--fault <dev>:<kind>[=<args>]]...\n"
    "faults: silent, wronghash, zeros, pingzeros=K, nak=<block>,<times>, pull=<block>, slowerase=<seconds>\n"
    "        flash-loader chips also: needreboot, loadersilent, wrongsum, nostatusack, naknever, sumgarbage=N\n";

int usage_error(const std::string& why)
{
    std::fprintf(stderr, "vesk-sim: %s\n%s", why.c_str(), kUsage);
    return 2;
}

bool parse_size(const std::string& s, std::uint64_t& out)
{
    const bool is_hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* first = s.data() + (is_hex ? 2 : 0);
    const char* last = s.data() + s.size();
    if (first == last)
        return false;
    const auto [p, ec] = std::from_chars(first, last, out, is_hex ? 16 : 10);
    return ec == std::errc() && p == last;
}

}  // namespace

int main(int argc, char** argv)
{
    vesksim::SimOptions options;
    std::string dump_dir;
    std::vector<std::string> fault_options;
    bool have_model = false;
    bool have_count = false;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inline_value = false;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        auto take = [&](std::string& out) {
            if (inline_value) {
                out = value;
                return true;
            }
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (name == "--pace" && !inline_value) {
            options.pace = true;
        } else if (name == "--model") {
            if (!take(options.model))
                return usage_error("--model needs a value");
            have_model = true;
        } else if (name == "--count") {
            std::uint64_t n = 0;
            if (!take(v) || !parse_size(v, n) || n < 1 || n > 256)
                return usage_error("--count needs a number from 1 to 256");
            options.count = static_cast<int>(n);
            have_count = true;
        } else if (name == "--flash-size") {
            if (!take(v) || !parse_size(v, options.flash_size) || options.flash_size == 0)
                return usage_error("--flash-size needs a byte count (decimal or 0x hex)");
        } else if (name == "--dump") {
            if (!take(dump_dir))
                return usage_error("--dump needs a folder");
        } else if (name == "--links") {
            if (!take(options.links_dir))
                return usage_error("--links needs a folder");
        } else if (name == "--fault") {
            if (!take(v))
                return usage_error("--fault needs a value");
            fault_options.push_back(v);
        } else {
            return usage_error("unknown argument " + args[i]);
        }
    }
    if (!have_model || !have_count)
        return usage_error("--model and --count are required");
    if (!vesksim::find_model(options.model)) {
        std::string known;
        for (const auto& m : vesksim::model_names())
            known += " " + m;
        return usage_error("unknown model " + options.model + " (known:" + known + ")");
    }
    for (const auto& text : fault_options) {
        std::string error;
        if (!vesksim::parse_fault(text, options.count, options.faults, &error))
            return usage_error(error);
    }

    // Stop signals arrive through a signalfd; the device threads inherit the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

    vesksim::Simulator sim(options);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "vesk-sim: %s\n", error.c_str());
        return 1;
    }
    for (int i = 0; i < sim.count(); ++i)
        std::printf("dev%d %s\n", i, sim.path(i).c_str());
    std::printf("ready\n");
    std::fflush(stdout);

    // The end of stdin stops us only where stdin can end on purpose: a pipe, a socket or a
    // terminal. A background job of a script gets /dev/null, which would end at once.
    bool watch_stdin = false;
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) == 0)
        watch_stdin = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(STDIN_FILENO);
    for (;;) {
        pollfd fds[2] = {{sig_fd, POLLIN, 0}, {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents & POLLIN)
            break;
        if (fds[1].revents & POLLNVAL) {
            watch_stdin = false;  // no stdin at all: only signals stop us
        } else if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
                break;  // end of stdin: the parent closed the pipe
        }
    }

    sim.stop();
    if (!dump_dir.empty() && !sim.write_dumps(dump_dir, &error)) {
        std::fprintf(stderr, "vesk-sim: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
