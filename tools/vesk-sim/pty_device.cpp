#include "pty_device.h"

#include "line_probe.h"
#include "noise_model.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>
#include <sys/stat.h>

namespace vesksim {

namespace {

constexpr std::size_t kReadChunk = 16384;

timespec to_timespec(Duration d)
{
    if (d < Duration::zero())
        d = Duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

PtyDevice::PtyDevice(DeviceSetup setup)
    : setup_(std::move(setup)), flash_(setup_.flash_size, setup_.model->kept_areas), rate_(setup_.model->init_rate)
{
    record_.index = setup_.index;
    record_.adapter_latency_ms = setup_.adapter_latency_ms;
    record_.faults = setup_.faults.given;
    model_ = make_model();
    posted_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PtyDevice::~PtyDevice()
{
    join();
    close_fd(master_);
    close_fd(slave_keep_);
    close_fd(posted_fd_);
}

const char* slot_action_word(SlotAction action)
{
    switch (action) {
    case SlotAction::Remove:
        return "remove";
    case SlotAction::Insert:
        return "insert";
    case SlotAction::Unplug:
        return "unplug";
    case SlotAction::Swap:
        return "swap";
    }
    return "?";
}

void PtyDevice::post(SlotAction action, DeviceFaults faults)
{
    {
        std::lock_guard g(posted_lock_);
        posted_.emplace_back(action, std::move(faults));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(posted_fd_, &one, sizeof one);
}

void PtyDevice::carry_out_posted()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(posted_fd_, &count, sizeof count);
    std::vector<std::pair<SlotAction, DeviceFaults>> actions;
    {
        std::lock_guard g(posted_lock_);
        actions.swap(posted_);
    }
    for (const auto& [action, faults] : actions) {
        switch (action) {
        case SlotAction::Remove:
            absent_ = true;
            held_.clear();
            break;
        case SlotAction::Unplug:
            close_node();
            break;
        case SlotAction::Swap:
        case SlotAction::Insert: {
            // A swapped board's node is made while the old one is still open, so it never
            // takes the old one's number: an adapter plugged in again is a new device node
            // (a new inode, a new USB device number), not the old node touched.
            int old_master = -1;
            int old_keep = -1;
            if (action == SlotAction::Swap) {
                old_master = std::exchange(master_, -1);
                old_keep = std::exchange(slave_keep_, -1);
                close_node();
            }
            new_board(faults);
            std::string error;
            if (master_ < 0 && (!open(&error) || (!setup_.links_dir.empty() && !make_link(setup_.links_dir, &error))))
                std::fprintf(stderr, "vesk-sim: dev%d: %s\n", setup_.index, error.c_str());
            close_fd(old_master);
            close_fd(old_keep);
            break;
        }
        }
        std::printf("%s %d done\n", slot_action_word(action), setup_.index);
        std::fflush(stdout);
    }
}

std::unique_ptr<Model> PtyDevice::make_model()
{
    // A noisy line has no chip behind it, whatever the model.
    if (setup_.faults.noise)
        return std::make_unique<NoiseModel>(*this);
    return setup_.model->make(*this, setup_.faults);
}

void PtyDevice::close_node()
{
    // The host's open port sees the line go away, as when a USB board is pulled out.
    absent_ = true;
    held_.clear();
    take_at_.reset();
    close_fd(master_);
    close_fd(slave_keep_);
    if (!setup_.links_dir.empty())
        ::unlink((setup_.links_dir + "/dev" + std::to_string(setup_.index)).c_str());
}

void PtyDevice::new_board(const DeviceFaults& faults)
{
    const std::string path = record_.path;
    record_.identity = identity_hex();
    past_boards_.push_back(std::move(record_));
    record_ = DeviceRecord{};
    record_.index = setup_.index;
    record_.path = path;
    record_.adapter_latency_ms = setup_.adapter_latency_ms;
    record_.faults = faults.given;
    flash_ = FlashStore(setup_.flash_size, setup_.model->kept_areas);
    setup_.faults = faults;
    model_ = make_model();
    rate_ = setup_.model->init_rate;
    rx_free_ = tx_free_ = TimePoint{};
    held_.clear();
    reported_mismatch_ = 0;
    take_at_.reset();
    absent_ = false;
    ++board_;
}

std::string PtyDevice::identity_hex() const
{
    std::string out;
    static const char digits[] = "0123456789abcdef";
    const auto& bytes = flash_.bytes();
    for (std::uint64_t a = setup_.identity_at; a < setup_.identity_at + setup_.identity_len && a < bytes.size(); ++a) {
        out += digits[bytes[a] >> 4];
        out += digits[bytes[a] & 15];
    }
    return out;
}

void PtyDevice::drop_bytes()
{
    char buf[kReadChunk];
    while (::read(master_, buf, sizeof buf) > 0) {
    }
}

Duration PtyDevice::paced(std::size_t n) const
{
    const Duration t = line_time(n, rate_);
    if (setup_.faults.slowline <= 1)
        return t;
    return std::chrono::duration_cast<Duration>(t * setup_.faults.slowline);
}

bool PtyDevice::open(std::string* error)
{
    auto fail = [&](const char* what) {
        if (error)
            *error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0)
        return fail("posix_openpt");
    if (grantpt(master_) != 0 || unlockpt(master_) != 0)
        return fail("grantpt/unlockpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0)
        return fail("ptsname");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    record_.path = name;

    slave_keep_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_keep_ < 0)
        return fail("open slave");
    // Raw line, so nothing the device writes is echoed back or cooked while no host is open.
    // The rate starts at one no host uses, so a host that forgets to set its rate is caught.
    termios t{};
    if (tcgetattr(slave_keep_, &t) != 0)
        return fail("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&t, B9600);  // kRestRate
    t.c_cflag |= CRTSCTS;
    if (tcsetattr(slave_keep_, TCSANOW, &t) != 0)
        return fail("tcsetattr");
    flow_visible_ = probe_line(master_).rtscts;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (tcsetattr(slave_keep_, TCSANOW, &t) != 0)
        return fail("tcsetattr");
    return make_timer_file(error);
}

bool PtyDevice::make_timer_file(std::string* error)
{
    if (setup_.adapter_latency_ms <= 0 || setup_.sysfs_root.empty())
        return true;
    // Laid out as sysfs is: <root>/class/tty/<name>/device/latency_timer, the name being
    // the device path below /dev with '/' written as '!' ("pts!7").
    std::string name = record_.path.substr(std::string("/dev/").size());
    std::replace(name.begin(), name.end(), '/', '!');
    std::string dir = setup_.sysfs_root;
    for (const char* part : {"class", "tty", name.c_str(), "device"}) {
        dir += '/';
        dir += part;
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            if (error)
                *error = "mkdir " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    timer_path_ = dir + "/latency_timer";
    std::ofstream out(timer_path_, std::ios::trunc);
    out << setup_.adapter_latency_ms << "\n";
    out.close();
    if (!out) {
        if (error)
            *error = "cannot write " + timer_path_;
        return false;
    }
    return true;
}

int PtyDevice::adapter_timer_ms() const
{
    // Read at every delivery: the host may lower it while it holds the port.
    if (!timer_path_.empty()) {
        std::ifstream in(timer_path_);
        int ms = 0;
        if (in >> ms && ms >= 1 && ms <= 255)
            return ms;
    }
    return setup_.adapter_latency_ms;
}

void PtyDevice::hold(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (held_.empty()) {
            const int ms = adapter_timer_ms();
            held_until_ = now() + std::chrono::milliseconds(ms);
            ++record_.adapter_holds[ms];
        }
        const std::size_t take = std::min(bytes.size(), kAdapterPacket - held_.size());
        held_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (held_.size() == kAdapterPacket)
            deliver_held();
    }
}

void PtyDevice::deliver_held()
{
    if (held_.empty())
        return;
    write_out(held_, true);
    held_.clear();
}

bool PtyDevice::make_link(const std::string& dir, std::string* error) const
{
    const std::string link = dir + "/dev" + std::to_string(setup_.index);
    ::unlink(link.c_str());
    if (::symlink(record_.path.c_str(), link.c_str()) != 0) {
        if (error)
            *error = "symlink " + link + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void PtyDevice::start()
{
    // A throw in a device's thread ends that device alone and stands in its record as a
    // violation, so a run against it fails; the other devices serve on.
    thread_ = std::thread([this] {
        try {
            run();
        } catch (const std::exception& e) {
            try {
                violation(std::string("the device's thread ended by ") + e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                violation("the device's thread ended by an unknown exception");
            } catch (...) {
            }
        }
    });
}

void PtyDevice::join()
{
    if (thread_.joinable())
        thread_.join();
}

double PtyDevice::seconds(TimePoint t) const
{
    return std::chrono::duration<double>(t - setup_.origin).count();
}

void PtyDevice::violation(std::string text)
{
    if (record_.violations.size() >= kMaxViolationsKept) {
        ++violations_dropped_;
        return;
    }
    record_.violations.push_back({seconds(now()), std::move(text)});
}

HostLine PtyDevice::host_line()
{
    if (master_ < 0)
        return {};
    const LineProbe p = probe_line(master_);
    return {p.ok, p.rate, p.rtscts};
}

HostPortState PtyDevice::host_port()
{
    int exclusive = 0;
    if (slave_keep_ < 0 || ioctl(slave_keep_, TIOCGEXCL, &exclusive) != 0)
        return HostPortState::Unknown;
    return exclusive ? HostPortState::Open : HostPortState::Closed;
}

void PtyDevice::pull_cable()
{
    close_fd(master_);
    close_fd(slave_keep_);
    held_.clear();
    record_.pulled = true;
}

bool PtyDevice::send(std::string_view bytes, SendKind kind)
{
    if (master_ < 0 || bytes.empty())
        return master_ >= 0;
    const bool wait_for_room = kind == SendKind::Answer;
    if (kind == SendKind::Answer) {
        // Checked when answering: the host is then reading, so its settings are the ones it
        // talks at (bytes it wrote just before closing its port cannot be told apart).
        const LineProbe line = probe_line(master_);
        if (line.ok && line.rate != rate_) {
            if (reported_mismatch_ != line.rate)
                violation("host line at " + std::to_string(line.rate) + " bit/s while the device talks at "
                          + std::to_string(rate_));
            reported_mismatch_ = line.rate;
            return false;
        }
        reported_mismatch_ = 0;
    }
    if (setup_.pace) {
        tx_free_ = std::max(tx_free_, now()) + paced(bytes.size());
        sleep_until(tx_free_);
    }
    if (setup_.adapter_latency_ms > 0) {
        if (kind == SendKind::Answer) {
            hold(bytes);
            return true;
        }
        deliver_held();  // unasked output comes after what the adapter holds
    }
    return write_out(bytes, wait_for_room);
}

bool PtyDevice::write_out(std::string_view bytes, bool wait_for_room)
{
    const TimePoint give_up = now() + kSendStallLimit;
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        const TimePoint t = now();
        if (!wait_for_room || t >= give_up)
            return false;
        pollfd fds[2] = {{master_, POLLOUT, 0}, {setup_.stop_fd, POLLIN, 0}};
        const timespec ts = to_timespec(give_up - t);
        if (ppoll(fds, 2, &ts, nullptr) > 0 && (fds[1].revents & POLLIN))
            return false;
    }
    return true;
}

void PtyDevice::take_bytes()
{
    char buf[kReadChunk];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0)
        return;
    const TimePoint arrived = now();
    // The pty hands a host write over in pieces; take every piece that is already
    // here, so the line time runs once for all of them instead of a wake-up per piece.
    std::size_t have = static_cast<std::size_t>(n);
    while (have < sizeof buf) {
        n = ::read(master_, buf + have, sizeof buf - have);
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    const std::string_view bytes(buf, have);
    if (setup_.pace) {
        rx_free_ = std::max(rx_free_, arrived) + paced(bytes.size());
        sleep_until(rx_free_);
    }
    // Bytes that reach the device once the host has closed its port were written while
    // it was open, at its rate then. A host that leaves its port as it found it puts the
    // line's earlier settings back after its last close, once it has drained what it
    // wrote; a pty has no transmit queue, so that drain cannot be seen here, and a device
    // that takes its bytes late takes them after the put-back. Such a close is not
    // judged; an answer the host no longer listens for at its rate still is (send()).
    model_->on_bytes(bytes, arrived);
}

void PtyDevice::run()
{
    // Line pacing sleeps to microsecond deadlines; the default 50 us timer slack
    // would add itself to every byte group the device takes or sends.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // A slot without a board or without its node (removed, unplugged, cable pulled) waits
    // for an operator's action or the stop.
    for (;;) {
        const bool live = master_ >= 0 && !absent_;
        if (!live)
            take_at_.reset();
        Duration wait = kIdlePoll;
        if (live) {
            if (const auto d = model_->next_deadline())
                wait = std::min<Duration>(wait, *d - now());
            if (!held_.empty())
                wait = std::min<Duration>(wait, held_until_ - now());
            // A late reader leaves the bytes on the line until their time comes.
            if (take_at_)
                wait = std::min<Duration>(wait, *take_at_ - now());
        }
        pollfd fds[3] = {{take_at_ ? -1 : master_, POLLIN, 0}, {setup_.stop_fd, POLLIN, 0}, {posted_fd_, POLLIN, 0}};
        const timespec ts = to_timespec(wait);
        const int r = ppoll(fds, 3, &ts, nullptr);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && (fds[1].revents & POLLIN)) {
            // What the host wrote before the stop still counts (its last "disc" or reset
            // comes just before it exits): take what is waiting, within a few reads.
            for (int i = 0; i < kStopDrainReads && master_ >= 0 && !absent_; ++i) {
                pollfd last{master_, POLLIN, 0};
                if (::poll(&last, 1, 0) <= 0 || !(last.revents & POLLIN))
                    break;
                take_bytes();
            }
            break;
        }
        if (r > 0 && (fds[2].revents & POLLIN)) {
            carry_out_posted();
            continue;
        }
        if (master_ < 0)
            continue;
        if (absent_) {
            if (r > 0 && (fds[0].revents & POLLIN))
                drop_bytes();
            continue;
        }
        if (take_at_ && now() >= *take_at_) {
            take_at_.reset();
            take_bytes();
        } else if (r > 0 && (fds[0].revents & POLLIN)) {
            if (setup_.faults.lateread > 0)
                take_at_ = now() + std::chrono::duration_cast<Duration>(
                                       std::chrono::duration<double>(setup_.faults.lateread));
            else
                take_bytes();
        } else if (r > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
            sleep_until(now() + kIdlePoll);  // no slave open at all; should not happen while we hold one
        }
        if (master_ < 0 || absent_)
            continue;
        if (!held_.empty() && now() >= held_until_)
            deliver_held();
        if (const auto d = model_->next_deadline(); d && now() >= *d)
            model_->on_timer(now());
    }
}

}  // namespace vesksim
