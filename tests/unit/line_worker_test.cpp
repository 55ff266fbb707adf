/*
 * Runs LineWorker and RetryPause through their public calls and compares what they did with a full
 * expected record. For the worker, parts_of builds callbacks that write into an Events, start and
 * join drive them, and the log is compared whole and in order, so an extra, lost or swapped step
 * fails the test. The retry test needs no waiting: it reads the clock round each failure and hands
 * holds() the instants it wants judged.
 */
#include "line/line_worker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vesk::line;

namespace {

// What a worker's parts did, in order.
struct Events {
    // Guards seen while callbacks add to it. The tests read seen without the lock, which is sound
    // only once the worker has been joined.
    std::mutex lock;
    std::vector<std::string> seen;
    void add(std::string e)
    {
        std::lock_guard g(lock);
        seen.push_back(std::move(e));
    }
};

// The callbacks keep a reference to ev, so it must outlive the worker. "close" is logged before
// the given close runs, so one that throws still leaves its entry.
LineWorker::Parts parts_of(Events& ev, std::function<void()> rounds, std::function<void()> close = {})
{
    return {std::move(rounds), [&ev](const char* what) { ev.add(std::string("ended: ") + what); },
            [&ev, close] {
                ev.add("close");
                if (close)
                    close();
            },
            [&ev] { ev.add("after"); }};
}

} // namespace

TEST(LineWorker, a_throw_ends_that_worker_alone_said_once_and_its_connection_is_closed)
{
    struct Case {
        const char* name;
        std::function<void()> rounds;
        std::function<void()> close;
        std::vector<std::string> expected;
    };
    // The text expected for bad_alloc comes from its own what(), as the wording differs between
    // standard libraries. The thrown 7 is no std::exception and has no what() to report.
    const std::vector<Case> cases{
        {"rounds end", [] {}, {}, {"rounds", "close", "after"}},
        {"allocation failure",
         [] { throw std::bad_alloc(); },
         {},
         {"rounds", std::string("ended: ") + std::bad_alloc().what(), "close", "after"}},
        {"unknown exception", [] { throw 7; }, {}, {"rounds", "ended: an unknown exception", "close", "after"}},
        // A close that throws is not said as the worker's end, and what comes after runs.
        {"close throws", [] {}, [] { throw std::runtime_error("gone"); }, {"rounds", "close", "after"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events ev;
        Events other_ev;
        LineWorker other(parts_of(other_ev, [&] { other_ev.add("rounds"); }));
        {
            // The inner scope destroys the worker before its log is read, so a step run by the
            // destructor would show in the comparison too.
            LineWorker w(parts_of(
                ev,
                [&] {
                    ev.add("rounds");
                    c.rounds();
                },
                c.close));
            w.start();
            w.start();  // once in its life
            EXPECT_TRUE(w.started());
            w.join();
        }
        EXPECT_EQ(ev.seen, c.expected);
        // A worker beside it is untouched by that end.
        other.start();
        other.join();
        EXPECT_EQ(other_ev.seen, (std::vector<std::string>{"rounds", "close", "after"}));
    }
}

TEST(LineWorker, never_started_runs_nothing)
{
    Events ev;
    {
        LineWorker w(parts_of(ev, [&] { ev.add("rounds"); }));
        EXPECT_FALSE(w.started());
        // Joining a worker that was not started must return, with nothing run.
        w.join();
    }
    EXPECT_TRUE(ev.seen.empty());
}

TEST(RetryPause, doubles_to_its_cap_holds_until_its_end_and_resets_on_success)
{
    RetryPause p;
    EXPECT_FALSE(p.any());
    EXPECT_FALSE(p.holds(std::chrono::steady_clock::now()));
    std::vector<long> seen;
    for (int i = 0; i < 7; ++i) {
        const auto before = std::chrono::steady_clock::now();
        p.failed();
        const auto after = std::chrono::steady_clock::now();
        const std::chrono::milliseconds length = p;
        seen.push_back(long(length.count()));
        // The instant from which failed() counts is not visible here, so next() is bracketed by
        // the two clock readings, each plus the pause.
        EXPECT_GE(p.next(), before + length);
        EXPECT_LE(p.next(), after + length);
        EXPECT_TRUE(p.holds(p.next() - std::chrono::milliseconds(1)));
        // The end is exclusive: the pause holds 1 ms before next() and no longer at next() itself.
        EXPECT_FALSE(p.holds(p.next()));
    }
    // The sixth pause would double from 16000 to 32000 and is cut to 30000.
    EXPECT_EQ(seen, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    p.succeeded();
    EXPECT_FALSE(p.any());
    EXPECT_EQ(std::chrono::milliseconds(p).count(), 0);
    EXPECT_FALSE(p.holds(std::chrono::steady_clock::now()));
    p.failed();
    // After a success the next failure starts from the first pause again, not from the 30000
    // reached before.
    EXPECT_EQ(std::chrono::milliseconds(p), first_retry_pause);
}
