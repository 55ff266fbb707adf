// vesk-sim: serves simulated devices on pseudo-terminals until SIGTERM, SIGINT or the end of stdin,
// then writes the flash dumps and the record.
#include "faults.h"
#include "loader_model.h"
#include "model.h"
#include "pty_device.h"
#include "simulator.h"

#include <QDir>

#include <fcntl.h>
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
#include <sstream>
#include <string>
#include <vector>

namespace {

// The fault kinds and their argument forms, as --fault takes them (faults.cpp parses them),
// with the models each applies to (none named: every model).
struct FaultForm {
    // Printed as it stands by usage() and --list-faults. Nothing here parses it, so the text has
    // to be kept in step with what parse_fault() accepts.
    const char* form;
    std::vector<std::string> models;
};

// The flash-loader chips, whose model adds the family's own faults.
std::vector<std::string> loader_models()
{
    // Built from the chip table, so a new LoaderChip row gets the family's faults listed without a
    // change here.
    std::vector<std::string> names;
    for (const auto& chip : vesksim::loader_chips())
        names.push_back(chip.name);
    return names;
}

// Serves only the listings: a kind added or removed here changes what is printed, not what --fault
// takes. The table is built on the first call, and its order is the order of output.
const std::vector<FaultForm>& fault_forms()
{
    static const std::vector<FaultForm> forms{
        {"silent", {}},         {"noise", {}},        {"wronghash", {}},    {"zeros", {}},         {"pingzeros=<count>", {}},
        {"nak=<block>,<times>", {}}, {"pull=<block>", {}}, {"slowerase=<seconds>", {}}, {"slowhash=<seconds>", {}},
        {"lateread=<seconds>", {}},
        {"slowline=<factor>", {}},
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

// An empty model means no filter, and an empty list in the row means no restriction. With model
// "QuarvK", "silent" and "slowzeros=<seconds>" pass, while "norom" does not, because its row names
// only QuarvV.
bool applies(const FaultForm& f, const std::string& model)
{
    return model.empty() || f.models.empty() || std::find(f.models.begin(), f.models.end(), model) != f.models.end();
}

std::string usage()
{
    std::string text =
        "usage: vesk-sim --model NAME --count N [--flash-size BYTES] [--pace]\n"
        "                [--dump DIR [--control]] [--links DIR] [--adapter-latency MS] [--sysfs-root DIR]\n"
        "                [--identity-at ADDR:LEN]\n"
        "                [--fault <dev>:<kind>[=<args>]]...\n"
        "       vesk-sim --list-models | [--model NAME] --list-faults\n"
        "faults:";
    // The first form follows "faults:" after a space, and later ones after a comma, giving
    // "faults: silent, noise, ...".
    const char* sep = " ";
    for (const FaultForm& f : fault_forms()) {
        text += sep;
        text += f.form;
        sep = ", ";
    }
    return text + "\n";
}

// Returns the exit status so that main can report and leave in one statement. 2 marks a bad
// command line; failures while setting up or writing the dumps give 1.
int usage_error(const std::string& why)
{
    std::fprintf(stderr, "vesk-sim: %s\n%s", why.c_str(), usage().c_str());
    return 2;
}

// One line per model: its name, the rate it starts at and its kept (seeded) areas.
void list_models()
{
    for (const auto& name : vesksim::model_names()) {
        // Needs no null check: model_names() and find_model() walk the same table, so a listed
        // name is found.
        const vesksim::ModelInfo* m = vesksim::find_model(name);
        std::printf("%s init_rate=%u kept=", m->name.c_str(), m->init_rate);
        const char* sep = "";
        for (const auto& area : m->kept_areas) {
            // The casts make the arguments fit %llx whatever integer width the range's fields
            // have.
            std::printf("%s0x%llx-0x%llx", sep, static_cast<unsigned long long>(area.start),
                        static_cast<unsigned long long>(area.end));
            sep = ",";
        }
        std::printf("\n");
    }
}

// Reads a whole string as unsigned decimal, or as hex after 0x or 0X: "0x1000" gives 4096. Signs,
// spaces, an empty string and values beyond 64 bits are refused. Use out only after true: "4k"
// stores 4 before the leftover "k" makes the result false.
bool parse_size(const std::string& s, std::uint64_t& out)
{
    const bool is_hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* first = s.data() + (is_hex ? 2 : 0);
    const char* last = s.data() + s.size();
    if (first == last)
        return false;
    const auto [p, ec] = std::from_chars(first, last, out, is_hex ? 16 : 10);
    // from_chars stops quietly at the first character that is not a digit, so reaching the end of
    // the text has to be checked as well as the error code.
    return ec == std::errc() && p == last;
}

// One line of the control FIFO: "<action> <dev> [<kind>[=<args>]]...", the faults being the new
// board's. Empty when it was carried out, else why not.
std::string control_line(vesksim::Simulator& sim, const std::string& line)
{
    // Words are split at white space. The action, the device and each fault are checked before
    // sim.act(), so a line that is refused changes no slot.
    std::istringstream in(line);
    std::string word;
    std::string dev_text;
    if (!(in >> word))
        return {};  // an empty line
    static const std::pair<const char*, vesksim::SlotAction> actions[] = {
        {"remove", vesksim::SlotAction::Remove},
        {"insert", vesksim::SlotAction::Insert},
        {"unplug", vesksim::SlotAction::Unplug},
        {"swap", vesksim::SlotAction::Swap}};
    const auto* found = std::find_if(std::begin(actions), std::end(actions),
                                     [&](const auto& a) { return word == a.first; });
    if (found == std::end(actions))
        return "unknown action " + word + " (remove, insert, unplug, swap)";
    std::uint64_t dev = 0;
    // The range is checked while dev is still 64 bits wide, so a huge number cannot wrap into a
    // valid index when it is cast to int below.
    if (!(in >> dev_text) || !parse_size(dev_text, dev) || dev >= static_cast<std::uint64_t>(sim.count()))
        return "no device " + dev_text;
    // Starts empty for each line, apart from the faults given at startup. Each kind gets the
    // device put in front to match the --fault form: "swap 1 nak=3,2" hands "1:nak=3,2" to
    // parse_fault().
    std::map<int, vesksim::DeviceFaults> faults;
    for (std::string kind; in >> kind;) {
        std::string error;
        if (!vesksim::parse_fault(dev_text + ":" + kind, sim.count(), faults, &error))
            return error;
    }
    // With no kinds on the line, operator[] creates a default DeviceFaults, and that is what act()
    // receives.
    sim.act(static_cast<int>(dev), found->second, faults[static_cast<int>(dev)]);
    return {};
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
    bool control = false;      // take slot actions from DIR/control

    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inline_value = false;
        // Only the first '=' splits, so "--fault=0:nak=3,2" becomes the name "--fault" and the
        // value "0:nak=3,2".
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        // Gets the option's value from after the '=' or from the next argument. The second form
        // moves i past the value, so call it at most once per option; it returns false when no
        // argument is left.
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
            // Only noted here, because a --model that narrows the list may still follow.
            list_faults = true;
        } else if (name == "--control" && !inline_value) {
            control = true;
        } else if (name == "--pace" && !inline_value) {
            // Flags are matched only without an inline value, so "--pace=1" falls through to the
            // unknown argument error.
            options.pace = true;
        } else if (name == "--model") {
            if (!take(options.model))
                return usage_error("--model needs a value");
            have_model = true;
        } else if (name == "--count") {
            std::uint64_t n = 0;
            // The checks run left to right, so n is compared only after it has been parsed, and
            // the limit of 256 makes the cast to int lossless.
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
        } else if (name == "--identity-at") {
            // A missing value and a value without a colon both end as npos and share one error.
            // "0x1000:16" sets identity_at to 4096 and identity_len to 16.
            const auto c = take(v) ? v.find(':') : std::string::npos;
            if (c == std::string::npos || !parse_size(v.substr(0, c), options.identity_at) ||
                !parse_size(v.substr(c + 1), options.identity_len) || options.identity_len == 0 ||
                options.identity_len > 4096)
                return usage_error("--identity-at needs ADDR:LEN (LEN 1 to 4096)");
        } else if (name == "--fault") {
            if (!take(v))
                return usage_error("--fault needs a value");
            // Kept as text until all options are read, since parse_fault() needs the device count
            // and --count may come later.
            fault_options.push_back(v);
        } else {
            // Shows the argument as typed, with any "=value" that was cut from name.
            return usage_error("unknown argument " + args[i]);
        }
    }
    // Comes before the check for required options, so the list can be had without --count, and
    // without --model too.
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
    if (control && dump_dir.empty())
        return usage_error("--control needs --dump (the FIFO is DIR/control)");
    // The host finds the adapters' latency_timer files through the same variable.
    if (!have_sysfs_root)
        if (const char* root = std::getenv("VESK_SYSFS_ROOT"))
            options.sysfs_root = root;
    // Covers the option and the environment variable alike, so it must stay after both. The slash
    // in "/sys/" keeps the prefix test from refusing a folder such as "/sysfs-test".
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
    // Blocking is also what makes the signalfd work: an unblocked SIGTERM would take its default
    // action and end the process before the dumps are written.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A write to a pipe whose reader has gone then fails with an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    const int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

    // The control FIFO, held open for writing too, so it never reports an end when a writer
    // goes; made before the devices, so it is there once "ready" is printed.
    int control_fd = -1;
    int control_keep = -1;
    if (control) {
        const std::string fifo = dump_dir + "/control";
        QDir().mkpath(QString::fromStdString(dump_dir));
        ::unlink(fifo.c_str());
        // mkfifo() fails if the name exists, which is why a FIFO left by an earlier run is
        // unlinked first.
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            std::fprintf(stderr, "vesk-sim: cannot make %s: %s\n", fifo.c_str(), std::strerror(errno));
            return 1;
        }
        // The read end has to be opened first: a non-blocking open for writing fails with ENXIO
        // while the FIFO has no reader.
        control_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        control_keep = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (control_fd < 0 || control_keep < 0) {
            std::fprintf(stderr, "vesk-sim: cannot open %s: %s\n", fifo.c_str(), std::strerror(errno));
            return 1;
        }
    }

    vesksim::Simulator sim(options);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "vesk-sim: %s\n", error.c_str());
        return 1;
    }
    for (int i = 0; i < sim.count(); ++i)
        std::printf("dev%d %s\n", i, sim.path(i).c_str());
    std::printf("ready\n");
    // Stdout is fully buffered when it is a pipe, so without the flush a parent waiting for
    // "ready" would not see it.
    std::fflush(stdout);

    // The end of stdin stops us only where stdin can end on purpose: a pipe, a socket or a
    // terminal. A background job of a script gets /dev/null, which would end at once.
    bool watch_stdin = false;
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) == 0)
        watch_stdin = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(STDIN_FILENO);
    // Holds the unfinished end of a control line between reads.
    std::string control_text;
    for (;;) {
        // poll() skips entries whose descriptor is -1 and reports no events for them, so the three
        // positions stay fixed whichever sources are in use. The array is rebuilt each round
        // because watch_stdin can change.
        pollfd fds[3] = {{sig_fd, POLLIN, 0}, {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0}, {control_fd, POLLIN, 0}};
        // After a failed call, such as an interrupted one, the revents tell nothing, so the round
        // starts again.
        if (::poll(fds, 3, -1) < 0)
            continue;
        if (fds[0].revents & POLLIN)
            break;
        // Handled before stdin, so commands read in the same round as the end of stdin are still
        // carried out.
        if (fds[2].revents & POLLIN) {
            char buf[512];
            const ssize_t n = ::read(control_fd, buf, sizeof buf);
            if (n > 0)
                control_text.append(buf, static_cast<std::size_t>(n));
            // One read may bring several lines or part of one. From "swap 0\nremo" the first line
            // runs, and "remo" waits for the rest.
            for (auto end = control_text.find('\n'); end != std::string::npos; end = control_text.find('\n')) {
                const std::string why = control_line(sim, control_text.substr(0, end));
                control_text.erase(0, end + 1);
                // A refused line is only reported; the devices keep running and later lines are
                // still taken.
                if (!why.empty())
                    std::fprintf(stderr, "vesk-sim: control: %s\n", why.c_str());
            }
        }
        if (fds[1].revents & POLLNVAL) {
            watch_stdin = false;  // no stdin at all: only signals stop us
        } else if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[256];
            // Input is read and thrown away. Left unread, it would make every later poll() return
            // at once.
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
                break;  // end of stdin: the parent closed the pipe
        }
    }

    sim.stop();
    // Both descriptors are open here if the first is, since a failure to open either ended the
    // program at startup.
    if (control_fd >= 0) {
        ::close(control_fd);
        ::close(control_keep);
        ::unlink((dump_dir + "/control").c_str());
    }
    // Runs after stop(), so the dumps show the state at the end of the run. A failed write gives
    // exit status 1, which tells the caller not to rely on the files.
    if (!dump_dir.empty() && !sim.write_dumps(dump_dir, &error)) {
        std::fprintf(stderr, "vesk-sim: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
