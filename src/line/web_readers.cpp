#include "line/web_readers.h"

#include "common/thread_top.h"
#include "line/schema.h"
#include "line/web_metrics.h"
#include "line/web_queries.h"
#include "line/web_server.h"

#include <QSqlError>
#include <QSqlQuery>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::line {
namespace {

using Clock = std::chrono::steady_clock;

// An answer to a question every browser asks alike is given again for this long: the page
// asks every 5 s, a second-old figure is as good as a new one.
constexpr std::chrono::seconds shared_answer_age{1};
// How long the server waits at its end for a reader's question under way (its statement
// bound, or its connection attempt's); a reader that still hangs is left to the process's end.
constexpr auto reader_end_wait = statement_limit + connect_timeout + std::chrono::seconds(5);

QString iso_text(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

// What every reader knows of the database: when it was last reached, since when it is
// not, and what was said about it on the console (once per change, whichever reader saw
// it).
class Health {
public:
    explicit Health(std::function<void(const QString&)> say) : say(std::move(say)) {}

    void answered()
    {
        std::lock_guard lock(m);
        last_contact = QDateTime::currentDateTimeUtc();
        if (down_since.isValid() || refusal || silent_since.isValid())
            say(QStringLiteral("line database reachable again"));
        down_since = silent_since = QDateTime();
        refusal.reset();
    }
    // Says once that the database is gone, with the driver's reason, on the console only.
    void lost(const QString& why)
    {
        std::lock_guard lock(m);
        if (!down_since.isValid()) {
            down_since = QDateTime::currentDateTimeUtc();
            say(QStringLiteral("line database unreachable (%1), trying again every %2 s")
                    .arg(why.isEmpty() ? QStringLiteral("no reason given") : why)
                    .arg(reconnect_pause.count()));
        }
    }
    void refused(const QString& why)
    {
        std::lock_guard lock(m);
        if (refusal != why)
            say(QStringLiteral("line database: %1").arg(why));
        refusal = why;
        if (!down_since.isValid())
            down_since = QDateTime::currentDateTimeUtc();
    }
    // A question had no answer within `answer_limit`.
    void silent()
    {
        std::lock_guard lock(m);
        if (!silent_since.isValid()) {
            silent_since = QDateTime::currentDateTimeUtc();
            say(QStringLiteral("line database not answering (no answer within %1 ms); the page says so until it answers")
                    .arg(answer_limit.count()));
        }
    }
    bool is_silent() const
    {
        std::lock_guard lock(m);
        return silent_since.isValid();
    }

    Answer unreachable() const
    {
        std::lock_guard lock(m);
        return down(QStringLiteral("unreachable"), QStringLiteral("line database unreachable"), down_since);
    }
    Answer schema() const
    {
        std::lock_guard lock(m);
        return down(QStringLiteral("schema"), refusal.value_or(QString()), down_since);
    }
    Answer not_answering() const
    {
        std::lock_guard lock(m);
        return down(QStringLiteral("not answering"), QStringLiteral("the line database is not answering"), silent_since);
    }

private:
    Answer down(const QString& what, const QString& message, const QDateTime& since) const
    {
        return json_answer(MHD_HTTP_SERVICE_UNAVAILABLE,
                           {{QStringLiteral("error"), what},
                            {QStringLiteral("message"), message},
                            {QStringLiteral("down_since"), since.isValid() ? QJsonValue(iso_text(since)) : QJsonValue()},
                            {QStringLiteral("last_contact"),
                             last_contact.isValid() ? QJsonValue(iso_text(last_contact)) : QJsonValue()},
                            {QStringLiteral("retry_s"), qint64(reconnect_pause.count())}});
    }

    mutable std::mutex m;
    std::function<void(const QString&)> say;
    QDateTime down_since;    // UTC; invalid while the database answers
    QDateTime silent_since;  // UTC; a question had no answer in time since then
    QDateTime last_contact;  // UTC; the last answer the database gave
    std::optional<QString> refusal;
};

// One connection of the pool, used by its own thread only.
class LineReader {
public:
    LineReader(const LineUri& uri, Health& health, int index)
        : uri(uri), health(health), name(QStringLiteral("vesk-line-page-%1").arg(index))
    {
    }
    ~LineReader() { drop(); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    Answer answer(const Question& question)
    {
        // A connection that was open may have been dropped while idle (a server restart):
        // the first failure on it opens a new one at once and asks again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (std::optional<Answer> refused = connect())
                return *refused;
            QString error;
            std::optional<Answer> got = ask(question, &error);
            if (got) {
                health.answered();
                return *got;
            }
            drop();
            if (attempt == 0) {
                next_try.reset();
                continue;
            }
            health.lost(error);
        }
        return health.unreachable();
    }

private:
    std::optional<Answer> ask(const Question& question, QString* error)
    {
        std::optional<QJsonObject> body;
        switch (question.kind) {
        case Question::stations:
            body = stations_answer(*statements, local_day_start(QDateTime::currentDateTimeUtc()), error);
            break;
        case Question::boards:
            body = boards_answer(*statements, question.since, error);
            break;
        case Question::board:
            body = board_answer(*statements, question.key, error);
            break;
        case Question::failures:
            body = failures_answer(*statements, error);
            break;
        case Question::metrics: {
            const std::optional<QByteArray> text = metrics_answer(*statements, error);
            if (!text)
                return std::nullopt;
            return Answer{MHD_HTTP_OK, metrics_content_type, *text, false};
        }
        case Question::affected: {
            const std::optional<SearchChunk> chunk = search_chunk(*statements, question.search, error);
            if (!chunk)
                return std::nullopt;
            Answer a{MHD_HTTP_OK, chunk->type, chunk->body, false};
            if (chunk->next)
                a.more = chunk->next->text().toUtf8();
            return a;
        }
        }
        if (!body)
            return std::nullopt;
        return json_answer(MHD_HTTP_OK, *body);
    }

    // Nothing when the connection is open and its schema is the one this program reads;
    // otherwise the answer to give instead.
    std::optional<Answer> connect()
    {
        if (opened)
            return std::nullopt;
        const auto now = Clock::now();
        if (next_try && now < *next_try)
            return schema_refused ? health.schema() : health.unreachable();
        next_try = now + reconnect_pause;
        QString error;
        if (!open_line_db(uri, name, &error)) {
            health.lost(error);
            return health.unreachable();
        }
        opened = true;
        QSqlDatabase db = QSqlDatabase::database(name, false);
        QSqlQuery q(db);
        // Read-only by the server's own rule, whatever a statement here says; bounded
        // statements and lock waits; UTC, so times and hours read the same wherever the
        // server stands.
        for (const QString& set : {QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"),
                                   QStringLiteral("SET statement_timeout = %1").arg(statement_limit.count()),
                                   QStringLiteral("SET lock_timeout = %1").arg(statement_limit.count()),
                                   QStringLiteral("SET TIME ZONE 'UTC'")}) {
            if (!q.exec(set)) {
                const QString why = q.lastError().text().trimmed();
                drop();
                health.lost(why);
                return health.unreachable();
            }
        }
        const std::optional<QString> refused = schema_refusal(read_schema_version(db));
        schema_refused = refused.has_value();
        if (refused) {
            drop();
            health.refused(*refused);
            return health.schema();
        }
        statements = std::make_unique<Statements>(db);
        return std::nullopt;
    }

    void drop()
    {
        statements.reset();
        if (opened)
            close_line_db(name);
        opened = false;
    }

    LineUri uri;
    Health& health;
    QString name;
    bool opened = false;
    bool schema_refused = false;
    std::unique_ptr<Statements> statements;  // of the open connection
    std::optional<Clock::time_point> next_try;
};

// One question on its way: the asker waits for its answer at most `answer_limit`, then
// gives it up; a reader skips a question given up before it began.
struct Job {
    Question question;
    std::mutex m;
    std::condition_variable done;
    std::optional<Answer> answer;
    Clock::time_point answered;
    int waiters = 0;         // askers waiting for it
    bool abandoned = false;  // every asker gave up before it began
};

// The questions every browser of the line asks alike (the overview, the metrics): askers
// within `shared_answer_age` of one another share one question and its answer, so fifty
// monitors cost the database what one does. A board's search is asked for itself.
std::optional<QByteArray> shared_key(const Question& q)
{
    switch (q.kind) {
    case Question::stations: return QByteArray("stations");
    case Question::failures: return QByteArray("failures");
    case Question::metrics: return QByteArray("metrics");
    case Question::boards: return q.since ? std::nullopt : std::optional<QByteArray>("boards");
    case Question::board: return std::nullopt;
    case Question::affected: return std::nullopt;
    }
    return std::nullopt;
}

// The readers and the questions waiting for them. Each reader thread holds the pool, so
// one that a driver keeps past every bound may outlive the server safely.
class Pool final : public ReaderPool {
public:
    static std::shared_ptr<Pool> start(const LineUri& uri, std::function<void(const QString&)> say)
    {
        auto pool = std::make_shared<Pool>(std::move(say));
        for (int i = 0; i < reader_count; ++i)
            pool->threads.emplace_back([pool, uri, i] { pool->run(uri, i); });
        return pool;
    }
    explicit Pool(std::function<void(const QString&)> say) : say(say), health(std::move(say)) {}

    // Stops the readers; those that end within `reader_end_wait` are joined, the others
    // left to the process's end.
    void stop() override
    {
        {
            std::lock_guard lock(m);
            stopping = true;
            for (const auto& job : queue)
                finish(*job, health.unreachable());
            queue.clear();
        }
        wake.notify_all();
        std::unique_lock lock(m);
        const bool all_ended = ended.wait_for(lock, reader_end_wait, [this] { return running == 0; });
        lock.unlock();
        for (std::thread& t : threads) {
            if (all_ended && t.get_id() != std::this_thread::get_id())
                t.join();
            else
                t.detach();
        }
        threads.clear();
    }

    Answer ask(const Question& question) override
    {
        const std::optional<QByteArray> key = shared_key(question);
        std::shared_ptr<Job> job;
        {
            std::lock_guard lock(m);
            if (stopping)
                return health.unreachable();
            // A question asked alike a moment ago, answered or still on its way (and
            // still awaited), is shared.
            if (key) {
                if (auto it = shared.find(*key); it != shared.end()) {
                    std::shared_ptr<Job> recent = it->second;
                    std::lock_guard job_lock(recent->m);
                    const bool fresh = recent->answer ? Clock::now() - recent->answered < shared_answer_age
                                                      : !recent->abandoned;
                    if (fresh) {
                        job = recent;
                        ++job->waiters;
                    }
                }
            }
        }
        if (job)
            return await(job);
        job = std::make_shared<Job>();
        job->question = question;
        job->waiters = 1;
        {
            std::lock_guard lock(m);
            if (stopping)
                return health.unreachable();
            if (int(queue.size()) >= pending_limit) {
                if (health.is_silent())
                    return health.not_answering();
                return error_answer(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("busy"),
                                    QStringLiteral("too many questions at once; the page asks again"));
            }
            queue.push_back(job);
            if (key)
                shared[*key] = job;
        }
        wake.notify_one();
        return await(job);
    }

private:
    // Waits for the answer of `job` (counted in its waiters) at most `answer_limit`.
    Answer await(const std::shared_ptr<Job>& job)
    {
        std::unique_lock lock(job->m);
        if (!job->done.wait_for(lock, answer_limit, [&] { return job->answer.has_value(); })) {
            if (--job->waiters == 0)
                job->abandoned = true;
            lock.unlock();
            health.silent();
            return health.not_answering();
        }
        --job->waiters;
        return *job->answer;
    }

    static void finish(Job& job, Answer a)
    {
        {
            std::lock_guard lock(job.m);
            job.answer = std::move(a);
            job.answered = Clock::now();
        }
        job.done.notify_all();
    }

    void run(const LineUri& uri, int index)
    {
        {
            std::lock_guard lock(m);
            ++running;
        }
        // Whatever a reader throws ends that reader alone, said once; the others answer on.
        thread_top([&] { serve(uri, index); },
                   [&](const char* what) {
                       say(QStringLiteral("page reader %1 ended by %2").arg(index).arg(QString::fromLocal8Bit(what)));
                   });
        std::lock_guard lock(m);
        --running;
        ended.notify_all();
    }

    void serve(const LineUri& uri, int index)
    {
        {
            LineReader reader(uri, health, index);
            for (;;) {
                std::shared_ptr<Job> job;
                {
                    std::unique_lock lock(m);
                    wake.wait(lock, [this] { return stopping || !queue.empty(); });
                    if (stopping)
                        break;
                    job = queue.front();
                    queue.pop_front();
                }
                {
                    std::lock_guard lock(job->m);
                    if (job->abandoned)
                        continue;
                }
                // A question whose answer throws (no memory for its rows) fails alone; one
                // left without any answer is given up by its waiters at answer_limit.
                std::optional<Answer> a;
                thread_top([&] { a = reader.answer(job->question); },
                           [&](const char* what) {
                               a = error_answer(MHD_HTTP_INTERNAL_SERVER_ERROR, QStringLiteral("failed"),
                                                QStringLiteral("this question could not be answered (%1)")
                                                    .arg(QString::fromLocal8Bit(what)));
                           });
                if (a)
                    finish(*job, std::move(*a));
            }
        }
    }

    std::function<void(const QString&)> say;
    Health health;
    std::mutex m;
    std::condition_variable wake, ended;
    std::deque<std::shared_ptr<Job>> queue;
    std::map<QByteArray, std::shared_ptr<Job>> shared;  // the latest of each shared question
    std::vector<std::thread> threads;
    int running = 0;
    bool stopping = false;
};

} // namespace

std::shared_ptr<ReaderPool> ReaderPool::start(const LineUri& uri, std::function<void(const QString&)> say)
{
    return Pool::start(uri, std::move(say));
}

} // namespace vesk::line
