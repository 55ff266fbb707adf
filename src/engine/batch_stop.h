// A request to stop the running batch in order: the first stop signal of a
// command-mode batch raises it. Jobs look at it between their steps and hand it to
// their driver, whose transfer looks at it before every block; a stopped slot shows
// "Stopped". Raising it is safe inside a signal handler.
#pragma once

#include <atomic>

namespace vesk {

class BatchStop {
public:
    static BatchStop& instance();

    void request() noexcept { flag.store(true); }
    bool requested() const noexcept { return flag.load(); }
    void reset() noexcept { flag.store(false); }
    const std::atomic<bool>* raw() const noexcept { return &flag; }

    static constexpr const char* status_stopped = "Stopped";

private:
    std::atomic<bool> flag{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "the flag is raised inside a signal handler");
};

// While it lives, the first SIGINT, SIGTERM, SIGHUP or SIGPIPE raises the batch stop,
// prints "stopping after the current step" at once (not for SIGPIPE: its reader is
// gone) and the process goes on; a second SIGINT, SIGTERM or SIGHUP puts back every
// adapter timer this process set and then ends the process by the signal's own default
// action. Further SIGPIPEs are only the broken pipe again and change nothing. On hosts
// without POSIX signals it does nothing.
//
// `notify_fd`, when given (the window's), receives one byte at the first signal, so an
// event loop learns of it and can end its batch or station in order and then close.
class StopSignals {
public:
    explicit StopSignals(int notify_fd = -1);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

} // namespace vesk
