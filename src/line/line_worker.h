// What the line's workers (the sync of a station's records, its identity leases) share:
// a thread of their own that works in rounds on a connection of its own to the line
// database, and a growing pause between failed tries.
#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <thread>

namespace vesk::line {

// The retry pauses: 1 s, doubled after every failure, at most 30 s. A server back within
// a second is used at once; one away for long is asked twice a minute, not flooded.
inline constexpr std::chrono::milliseconds first_retry_pause{1000};
inline constexpr std::chrono::milliseconds last_retry_pause{30000};
std::chrono::milliseconds next_retry_pause(std::chrono::milliseconds pause);

// A worker's pause between failed tries: none while all is well, first_retry_pause after
// a failure, doubled after each further one up to last_retry_pause, none again after a
// success. Read as its length.
class RetryPause {
public:
    // A try failed: the next one waits the next pause from now.
    void failed();
    void succeeded() { pause = std::chrono::milliseconds{0}; }
    // At `t`, the pause after a failure has not run out yet.
    bool holds(std::chrono::steady_clock::time_point t) const { return pause.count() > 0 && t < next_try; }
    bool any() const { return pause.count() > 0; }
    std::chrono::steady_clock::time_point next() const { return next_try; }
    operator std::chrono::milliseconds() const { return pause; }

private:
    std::chrono::milliseconds pause{0};
    std::chrono::steady_clock::time_point next_try{};
};

// The name of a worker's own connection, `kind` and a number unique in the process.
QString worker_connection_name(const char* kind);
// Closes the connection of that name, when it was opened (or its opening was begun).
void close_worker_connection(const QString& name, bool& connected);

// A worker's thread: its rounds, then its connection closed, whatever the rounds did. A
// throw out of the rounds (an allocation failure) ends this worker alone: `ended` hears
// it once, and the connection is closed all the same. `after` runs last, on the thread.
class LineWorker {
public:
    struct Parts {
        std::function<void()> rounds;
        std::function<void(const char* what)> ended;
        std::function<void()> close;
        std::function<void()> after;
    };
    explicit LineWorker(Parts parts);
    ~LineWorker();  // waits for the thread, when it runs: the owner stops it first
    LineWorker(const LineWorker&) = delete;
    LineWorker& operator=(const LineWorker&) = delete;

    // Starts the thread, once in the worker's life (under the owner's lock where others
    // may start it too).
    void start();
    bool started() const { return began; }
    // Waits for the thread's end; nothing when it never ran or was waited for already.
    void join();

private:
    void run() noexcept;

    Parts parts;
    bool began = false;
    std::thread thread;
};

} // namespace vesk::line
