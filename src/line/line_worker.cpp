/*
 * Runs a worker's rounds on a thread and then closes its connection, and works out the pause
 * between failed tries. The owner calls start, brings the rounds to an end, then joins; the
 * destructor joins as well.
 */
#include "line/line_worker.h"

#include "common/thread_top.h"
#include "line/connection.h"

#include <QSqlDatabase>

#include <algorithm>
#include <atomic>

namespace vesk::line {
namespace {

std::atomic<int> connection_count{0};

} // namespace

std::chrono::milliseconds next_retry_pause(std::chrono::milliseconds pause)
{
    if (pause < first_retry_pause)
        return first_retry_pause;
    // Repeated failures give 1, 2, 4, 8, 16 and then 30 s, as 32 is cut to the limit.
    return std::min(pause * 2, last_retry_pause);
}

void RetryPause::failed()
{
    pause = next_retry_pause(pause);
    next_try = std::chrono::steady_clock::now() + pause;
}

QString worker_connection_name(const char* kind)
{
    return QStringLiteral("vesk-line-%1-%2").arg(QLatin1String(kind)).arg(++connection_count);
}

void close_worker_connection(const QString& name, bool& connected)
{
    if (connected || QSqlDatabase::contains(name))
        close_line_db(name);
    connected = false;
}

LineWorker::LineWorker(Parts p) : parts(std::move(p)) {}

LineWorker::~LineWorker() { join(); }

void LineWorker::start()
{
    if (began)
        return;
    began = true;
    thread = std::thread([this] { run(); });
}

void LineWorker::join()
{
    if (thread.joinable())
        thread.join();
}

void LineWorker::run() noexcept
{
    thread_top(parts.rounds, parts.ended);
    // Guarded apart from the rounds, so it runs after they threw too; what it throws itself is not
    // passed to ended.
    thread_top(parts.close, [](const char*) {});
    if (parts.after)
        parts.after();
}

} // namespace vesk::line
