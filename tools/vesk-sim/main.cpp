// vesk-sim: serves simulated devices on pseudo-terminals until SIGTERM, SIGINT or the end of stdin,
// then writes the flash dumps and the record.
#include "faults.h"
#include "loader_model.h"
#include "model.h"
#include "simulator.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The fault kinds and their argument forms, as --fault takes them (faults.cpp parses them),
// with the models each applies to (none named: every model).
struct FaultForm {
    const char* form;
    std::vector<std::string> models;
};

// The flash-loader chips, whose model adds the family's own faults.
std::vector<std::string> loader_models()
{
    std::vector<std::string> names;
    for (const auto& chip : vesksim::loader_chips())
        names.push_back(chip.name);
    return names;
}

const std::vector<FaultForm>& fault_forms()
{
    static const std::vector<FaultForm> forms{
        {"silent", {}},         {"wronghash", {}},    {"zeros", {}},         {"pingzeros=<count>", {}},
        {"nak=<block>,<times>", {}}, {"pull=<block>", {}}, {"slowerase=<seconds>", {}}, {"lateread=<seconds>", {}},
        {"slowzeros=<seconds>", {"QuarvK", "QuarvV"}},
        {"poweron=boot", {"QuarvV"}}, {"poweron=rom", {"QuarvV"}}, {"poweron=hash", {"QuarvV"}},
        {"norom", {"QuarvV"}}, {"loaderchatter", {"QuarvV"}},
        {"cerasfail", {"QuarvV"}},
        {"needreboot", loader_models()},   {"loadersilent", loader_models()}, {"wrongsum", loader_models()},
        {"nostatusack", loader_models()},  {"naknever", loader_models()},     {"sumgarbage=<count>", loader_models()},
        {"beacon=<seconds>", loader_models()},
    };
    return forms;
}

bool applies(const FaultForm& f, const std::string& model)
{
    return model.empty() || f.models.empty() || std::find(f.models.begin(), f.models.end(), model) != f.models.end();
}

std::string usage()
{
    std::string text =
        "usage: vesk-sim --model NAME --count N [--flash-size BYTES] [--pace]\n"
        "                [--dump DIR] [--links DIR] [--adapter-latency MS] [--sysfs-root DIR]\n"
        "                [--fault <dev>:<kind>[=<args>]]...\n"
        "       vesk-sim --list-models | [--model NAME] --list-faults\n"
        "faults:";
    const char* sep = " ";
    for (const FaultForm& f : fault_forms()) {
        text += sep;
        text += f.form;
        sep = ", ";
    }
    return text + "\n";
}

int usage_error(const std::string& why)
{
    std::fprintf(stderr, "vesk-sim: %s\n%s", why.c_str(), usage().c_str());
    return 2;
}

// One line per model: its name, the rate it starts at and its kept (seeded) areas.
void list_models()
{
    for (const auto& name : vesksim::model_names()) {
        const vesksim::ModelInfo* m = vesksim::find_model(name);
        std::printf("%s init_rate=%u kept=", m->name.c_str(), m->init_rate);
        const char* sep = "";
        for (const auto& area : m->kept_areas) {
            std::printf("%s0x%llx-0x%llx", sep, static_cast<unsigned long long>(area.start),
                        static_cast<unsigned long long>(area.end));
            sep = ",";
        }
        std::printf("\n");
    }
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
    bool have_sysfs_root = false;
    bool list_faults = false;  // the fault kinds (of --model, if given) instead of serving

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
            std::fputs(usage().c_str(), stdout);
            return 0;
        } else if (name == "--list-models" && !inline_value) {
            list_models();
            return 0;
        } else if (name == "--list-faults" && !inline_value) {
            list_faults = true;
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
        } else if (name == "--adapter-latency") {
            std::uint64_t ms = 0;
            if (!take(v) || !parse_size(v, ms) || ms < 1 || ms > 255)
                return usage_error("--adapter-latency needs milliseconds from 1 to 255");
            options.adapter_latency_ms = static_cast<int>(ms);
        } else if (name == "--sysfs-root") {
            if (!take(options.sysfs_root) || options.sysfs_root.empty())
                return usage_error("--sysfs-root needs a folder");
            have_sysfs_root = true;
        } else if (name == "--fault") {
            if (!take(v))
                return usage_error("--fault needs a value");
            fault_options.push_back(v);
        } else {
            return usage_error("unknown argument " + args[i]);
        }
    }
    if (list_faults) {
        if (have_model && !vesksim::find_model(options.model))
            return usage_error("unknown model " + options.model);
        for (const FaultForm& f : fault_forms())
            if (applies(f, options.model))
                std::printf("%s\n", f.form);
        return 0;
    }
    if (!have_model || !have_count)
        return usage_error("--model and --count are required");
    // The host finds the adapters' latency_timer files through the same variable.
    if (!have_sysfs_root)
        if (const char* root = std::getenv("VESK_SYSFS_ROOT"))
            options.sysfs_root = root;
    if (options.sysfs_root == "/sys" || options.sysfs_root.rfind("/sys/", 0) == 0)
        return usage_error("the sysfs folder must be a folder of the test's own, not /sys");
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
