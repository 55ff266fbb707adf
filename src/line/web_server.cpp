#include "line/web_server.h"

#include "common/thread_top.h"
#include "line/schema.h"
#include "line/web_metrics.h"
#include "line/web_queries.h"
#include "line/web_search.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringDecoder>
#include <QUrlQuery>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace vesk::line {
namespace {

using Clock = std::chrono::steady_clock;

// The page draws everything itself from the API: no other origin, no inline script,
// no plugin, no frame around it. A text from a station that ever reached markup could
// still run nothing.
const char* const content_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Descriptors kept free of the connection limit: the database connections, the page's
// files and the process's own.
constexpr int descriptor_reserve = 64;
// Each connection has a thread; the server's own work on it is shallow.
constexpr size_t connection_stack = 512 * 1024;
// What libmicrohttpd may hold per connection: a request head of `header_block_limit` with
// its parsed headers, and the head of the answer. A larger head is refused by it with 431.
constexpr size_t connection_memory = 2 * header_block_limit + 8192;
// An answer to a question every browser asks alike is given again for this long: the page
// asks every 5 s, a second-old figure is as good as a new one.
constexpr std::chrono::seconds shared_answer_age{1};
// How often the head watch looks at the connections.
constexpr std::chrono::milliseconds head_watch_period{500};
// How long the server waits at its end for a reader's question under way (its statement
// bound, or its connection attempt's); a reader that still hangs is left to the process's end.
constexpr auto reader_end_wait = statement_limit + connect_timeout + std::chrono::seconds(5);

struct Answer {
    unsigned status = MHD_HTTP_OK;
    QByteArray type = "application/json";
    QByteArray body;
    bool close = false;  // the connection ends after it
    QByteArray more = {};         // a chunk of a longer answer: the cursor of the next (web_search.h)
    QByteArray disposition = {};  // Content-Disposition, for a download
    std::shared_ptr<CsvDownload> stream = {};  // an answer sent as it is read
};

Answer json_answer(unsigned status, const QJsonObject& body)
{
    return {status, "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact), false};
}

Answer error_answer(unsigned status, const QString& what, const QString& message, bool close = false)
{
    Answer a = json_answer(status, {{QStringLiteral("error"), what}, {QStringLiteral("message"), message}});
    a.close = close;
    return a;
}

Answer text_answer(unsigned status, const QByteArray& text, bool close = false)
{
    return {status, "text/plain; charset=utf-8", text, close};
}

struct PageFile {
    QByteArray type;
    QByteArray body;
};

// The page's files, read once from the program's resources.
QHash<QByteArray, PageFile> page_files()
{
    const struct {
        const char* path;
        const char* resource;
        const char* type;
    } files[] = {
        {"/", ":/vesk/line/web/index.html", "text/html; charset=utf-8"},
        {"/index.html", ":/vesk/line/web/index.html", "text/html; charset=utf-8"},
        {"/line.css", ":/vesk/line/web/line.css", "text/css; charset=utf-8"},
        {"/line.js", ":/vesk/line/web/line.js", "text/javascript; charset=utf-8"},
        {"/search.js", ":/vesk/line/web/search.js", "text/javascript; charset=utf-8"},
    };
    QHash<QByteArray, PageFile> out;
    for (const auto& f : files) {
        QFile file(QString::fromLatin1(f.resource));
        if (file.open(QIODevice::ReadOnly))
            out.insert(f.path, {f.type, file.readAll()});
    }
    return out;
}

struct Question {
    enum Kind { stations, boards, board, failures, metrics, affected } kind = stations;
    std::optional<QDateTime> since;
    QString key;
    SearchQuestion search;
};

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
class Pool {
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
    void stop()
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

    Answer ask(const Question& question)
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

// A byte string that is UTF-8 and holds no NUL.
bool clean_text(const QByteArray& bytes)
{
    if (bytes.contains('\0'))
        return false;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(bytes);
    return !utf8.hasError();
}

// The Host header's name, without its port, in lower case; nothing when it is no name.
std::optional<QByteArray> host_name(const QByteArray& host)
{
    QByteArray h = host.trimmed().toLower();
    if (h.startsWith('[')) {
        const qsizetype end = h.indexOf(']');
        if (end < 0)
            return std::nullopt;
        const QByteArray rest = h.mid(end + 1);
        if (!rest.isEmpty() && !rest.startsWith(':'))
            return std::nullopt;
        return h.left(end + 1);
    }
    const qsizetype colon = h.indexOf(':');
    if (colon >= 0)
        h = h.left(colon);
    if (h.isEmpty())
        return std::nullopt;
    return h;
}

struct HeaderFacts {
    size_t head_size = 0;
    QList<QByteArray> content_lengths;
    int transfer_encodings = 0;
    int hosts = 0;
    QByteArray host;
    QList<std::pair<QByteArray, QByteArray>> arguments;  // the query, still percent-encoded
    bool broken = false;  // a part of the head could not be kept (no memory)
};

// Nothing may unwind into libmicrohttpd (a C library: the process would end). Each of its
// callbacks below runs its work under thread_top; a request whose work throws is closed
// without an answer, and the server goes on with the others.
enum MHD_Result collect_one_header(HeaderFacts* f, enum MHD_ValueKind kind, const char* key, size_t key_size,
                                   const char* value, size_t value_size)
{
    const QByteArray k(key, qsizetype(key_size));
    const QByteArray v = value ? QByteArray(value, qsizetype(value_size)) : QByteArray();
    if (kind == MHD_HEADER_KIND) {
        f->head_size += key_size + value_size + 4;  // "key: value\r\n"
        const QByteArray lower = k.toLower();
        if (lower == "content-length")
            f->content_lengths << v.trimmed();
        else if (lower == "transfer-encoding")
            ++f->transfer_encodings;
        else if (lower == "host") {
            ++f->hosts;
            f->host = v;
        }
    } else if (kind == MHD_GET_ARGUMENT_KIND) {
        f->head_size += key_size + value_size + 2;
        f->arguments << std::pair{k, v};
    }
    return MHD_YES;
}

enum MHD_Result collect_header(void* cls, enum MHD_ValueKind kind, const char* key, size_t key_size,
                               const char* value, size_t value_size)
{
    auto* f = static_cast<HeaderFacts*>(cls);
    enum MHD_Result r = MHD_NO;
    thread_top([&] { r = collect_one_header(f, kind, key, key_size, value, value_size); },
               [&](const char*) { f->broken = true; });
    return r;
}

// The query's arguments are kept as they came: the server decodes them itself, so a NUL
// or a byte that is no UTF-8 is seen and refused rather than cut the text short.
size_t keep_escaped(void*, struct MHD_Connection*, char* s) { return std::strlen(s); }

} // namespace

struct LineWebServer::Impl {
    std::function<void(const QString&)> say;
    std::shared_ptr<Pool> pool;
    MHD_Daemon* daemon = nullptr;
    int listen_fd = -1;
    quint16 bound_port = 0;
    QSet<QByteArray> hosts;
    QHash<QByteArray, PageFile> files = page_files();

    // The head watch: connections whose request head is overdue are shut down (their own
    // thread then sees the end and closes them). A connection is in this map from its
    // start to its close, while its descriptor is still open.
    struct Open {
        int fd = -1;
        Clock::time_point head_due;
        bool in_request = false;
    };
    std::mutex open_m;
    std::condition_variable open_wake;
    std::unordered_map<MHD_Connection*, Open> open;
    bool watching = true;
    std::thread watch;

    // The answer to a head that is refused whatever it asks (its size, its framing).
    std::optional<Answer> refused_head(const HeaderFacts& facts) const;
    Answer route(const char* url, const char* method, const HeaderFacts& facts);
    Answer search(bool csv, const HeaderFacts& facts);
    void watch_heads();
};

namespace {

void connection_notice(void* cls, struct MHD_Connection* connection, void** socket_context,
                       enum MHD_ConnectionNotificationCode toe)
{
    auto* d = static_cast<LineWebServer::Impl*>(cls);
    // A connection the head watch could not note is still bounded by the server's idle limit.
    thread_top(
        [&] {
            std::lock_guard lock(d->open_m);
            if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
                const MHD_ConnectionInfo* info =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
                d->open[connection] = {info ? info->connect_fd : -1, Clock::now() + request_head_limit, false};
            } else {
                d->open.erase(connection);
            }
        },
        [](const char*) {});
    (void)socket_context;
}

void request_done(void* cls, struct MHD_Connection* connection, void** req_cls, enum MHD_RequestTerminationCode)
{
    auto* d = static_cast<LineWebServer::Impl*>(cls);
    delete static_cast<HeaderFacts*>(*req_cls);
    *req_cls = nullptr;
    thread_top(
        [&] {
            std::lock_guard lock(d->open_m);
            if (auto it = d->open.find(connection); it != d->open.end()) {
                it->second.in_request = false;
                it->second.head_due = Clock::now() + request_head_limit;
            }
        },
        [](const char*) {});
}

// A streamed answer's bytes, handed to libmicrohttpd as it asks (on the connection's
// own thread, which may wait for the next chunk).
struct StreamState {
    std::shared_ptr<CsvDownload> download;
    QByteArray held;
    qsizetype at = 0;
};

ssize_t stream_read(void* cls, uint64_t, char* buf, size_t max)
{
    auto* s = static_cast<StreamState*>(cls);
    while (s->at >= s->held.size()) {
        std::optional<QByteArray> more = s->download->next();
        if (!more)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        if (more->isEmpty())
            return MHD_CONTENT_READER_END_OF_STREAM;
        s->held = std::move(*more);
        s->at = 0;
    }
    const size_t n = std::min(max, size_t(s->held.size() - s->at));
    std::memcpy(buf, s->held.constData() + s->at, n);
    s->at += qsizetype(n);
    return ssize_t(n);
}

void stream_free(void* cls) { delete static_cast<StreamState*>(cls); }

// Bytes handed to the connection at a time from a streamed answer.
constexpr size_t stream_block = 64 * 1024;

enum MHD_Result send_answer(MHD_Connection* c, const Answer& a, bool page_file)
{
    MHD_Response* r = a.stream ? MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, stream_block, stream_read,
                                                                   new StreamState{a.stream, {}, 0}, stream_free)
                               : MHD_create_response_from_buffer(size_t(a.body.size()),
                                                                 const_cast<char*>(a.body.constData()),
                                                                 MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Content-Type", a.type.constData());
    if (!a.disposition.isEmpty())
        MHD_add_response_header(r, "Content-Disposition", a.disposition.constData());
    MHD_add_response_header(r, "Cache-Control", page_file ? "no-cache" : "no-store");
    MHD_add_response_header(r, "Content-Security-Policy", content_policy);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    if (a.close)
        MHD_add_response_header(r, "Connection", "close");
    const enum MHD_Result queued = MHD_queue_response(c, a.status, r);
    MHD_destroy_response(r);
    return queued;
}

// Called at the request's head, then for each part of its body, then once more at its end.
// The answer is given at the end, so the connection can be kept for the next request; a
// request that the server refuses for its framing, or that has a body (no question of the
// page has one), is answered at its head and the connection closed after it.
enum MHD_Result handle_request(LineWebServer::Impl* d, struct MHD_Connection* connection, const char* url,
                               const char* method, size_t* upload_data_size, void** req_cls)
{
    if (!*req_cls) {
        auto* facts = new HeaderFacts;
        *req_cls = facts;
        {
            std::lock_guard lock(d->open_m);
            if (auto it = d->open.find(connection); it != d->open.end())
                it->second.in_request = true;
        }
        facts->head_size = std::strlen(method) + std::strlen(url) + 12;  // "GET /url HTTP/1.1\r\n" and the end
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collect_header, facts);
        MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, collect_header, facts);
        if (facts->broken)
            return MHD_NO;
        std::optional<Answer> early = d->refused_head(*facts);
        if (!early && (facts->transfer_encodings > 0 ||
                       (!facts->content_lengths.isEmpty() && facts->content_lengths.first() != "0"))) {
            early = d->route(url, method, *facts);
            early->close = true;
        }
        if (!early)
            return MHD_YES;
        return send_answer(connection, *early, false);
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    const Answer a = d->route(url, method, *static_cast<HeaderFacts*>(*req_cls));
    return send_answer(connection, a, a.status == MHD_HTTP_OK && d->files.contains(QByteArray(url)));
}

enum MHD_Result on_request(void* cls, struct MHD_Connection* connection, const char* url, const char* method,
                           const char*, const char*, size_t* upload_data_size, void** req_cls)
{
    enum MHD_Result r = MHD_NO;
    thread_top([&] { r = handle_request(static_cast<LineWebServer::Impl*>(cls), connection, url, method,
                                        upload_data_size, req_cls); },
               [](const char*) {});
    return r;
}

} // namespace

std::optional<Answer> LineWebServer::Impl::refused_head(const HeaderFacts& facts) const
{
    // The head as a whole; libmicrohttpd refuses a much larger one before this.
    if (facts.head_size > header_block_limit)
        return text_answer(MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "request head too large\n", true);
    // Where a request ends must be beyond doubt, or what follows it could be read as
    // another request: one length, or none.
    if (facts.transfer_encodings > 0 && !facts.content_lengths.isEmpty())
        return text_answer(MHD_HTTP_BAD_REQUEST, "Content-Length with Transfer-Encoding\n", true);
    for (const QByteArray& n : facts.content_lengths) {
        bool number = !n.isEmpty();
        for (char ch : n)
            number = number && ch >= '0' && ch <= '9';
        if (!number || n != facts.content_lengths.first())
            return text_answer(MHD_HTTP_BAD_REQUEST, "conflicting Content-Length\n", true);
    }
    return std::nullopt;
}

Answer LineWebServer::Impl::route(const char* url, const char* method, const HeaderFacts& facts)
{    // A page of another name must not read this one (a name a browser was sent to that
    // now points here).
    const std::optional<QByteArray> host = host_name(facts.host);
    if (facts.hosts != 1 || !host || !hosts.contains(*host))
        return text_answer(MHD_HTTP_MISDIRECTED_REQUEST, "this server does not answer for that host\n");

    const QByteArray raw_path(url);
    const QByteArray path = QByteArray::fromPercentEncoding(raw_path);
    bool clean = clean_text(path);
    for (const auto& [k, v] : facts.arguments)
        clean = clean && clean_text(QByteArray::fromPercentEncoding(k)) && clean_text(QByteArray::fromPercentEncoding(v));
    const bool api = path.startsWith("/api/");
    if (!clean)
        return api ? error_answer(MHD_HTTP_BAD_REQUEST, QStringLiteral("request"),
                                  QStringLiteral("the path and the query must be UTF-8 text without NUL"))
                   : text_answer(MHD_HTTP_BAD_REQUEST, "the path and the query must be UTF-8 text without NUL\n");

    auto not_found = [&] {
        return api ? error_answer(MHD_HTTP_NOT_FOUND, QStringLiteral("not found"), QStringLiteral("no such question"))
                   : text_answer(MHD_HTTP_NOT_FOUND, "not found\n");
    };
    if (std::strcmp(method, "GET") != 0)
        return not_found();
    if (const auto f = files.constFind(raw_path); f != files.constEnd())
        return {MHD_HTTP_OK, f->type, f->body, false};

    Question question;
    const QByteArray board_prefix = "/api/board/";
    if (path == "/api/stations") {
        question.kind = Question::stations;
    } else if (path == "/api/failures") {
        question.kind = Question::failures;
    } else if (path == "/metrics") {
        question.kind = Question::metrics;
    } else if (path == "/api/boards") {
        question.kind = Question::boards;
        for (const auto& [k, v] : facts.arguments) {
            if (QByteArray::fromPercentEncoding(k) != "since")
                continue;
            const QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(v));
            const QDateTime since = QDateTime::fromString(text, Qt::ISODateWithMs);
            if (!since.isValid() || since.timeSpec() == Qt::LocalTime)
                return error_answer(MHD_HTTP_BAD_REQUEST, QStringLiteral("since"),
                                    QStringLiteral("since must be an ISO 8601 time with its zone, such as 2026-12-15T08:00:00Z"));
            question.since = since;
            break;
        }
    } else if (path == "/api/search" || path == "/boards.csv") {
        return search(path == "/boards.csv", facts);
    } else if (raw_path.startsWith(board_prefix) && !raw_path.mid(board_prefix.size()).contains('/')) {
        question.kind = Question::board;
        question.key = QString::fromUtf8(QByteArray::fromPercentEncoding(raw_path.mid(board_prefix.size()))).trimmed();
        if (question.key.isEmpty() || question.key.size() > board_key_limit)
            return error_answer(MHD_HTTP_BAD_REQUEST, QStringLiteral("board"),
                                QStringLiteral("a board is named by its identity or record id, 1 to %1 characters")
                                    .arg(board_key_limit));
    } else {
        return not_found();
    }
    return pool->ask(question);
}

// The page's search (web_search.h): a screen of JSON, or the whole CSV, its first chunk
// asked before the answer starts so that a database that does not answer is said as for
// any question.
Answer LineWebServer::Impl::search(bool csv, const HeaderFacts& facts)
{
    const auto asked = search_question(facts.arguments, csv);
    if (const QString* refused = std::get_if<QString>(&asked))
        return csv ? text_answer(MHD_HTTP_BAD_REQUEST, refused->toUtf8() + '\n')
                   : error_answer(MHD_HTTP_BAD_REQUEST, QStringLiteral("search"), *refused);
    Question question;
    question.kind = Question::affected;
    question.search = std::get<SearchQuestion>(asked);
    Answer first = pool->ask(question);
    if (!csv || first.status != MHD_HTTP_OK)
        return first;
    auto chunk_of = [](const Answer& a) {
        SearchChunk c{a.type, a.body, std::nullopt};
        if (!a.more.isEmpty())
            c.next = SearchCursor::from_text(QString::fromUtf8(a.more));
        return c;
    };
    Answer a{MHD_HTTP_OK, "text/csv; charset=utf-8", {}, false};
    a.disposition = "attachment; filename=\"boards.csv\"";
    a.stream = std::make_shared<CsvDownload>(
        question.search, chunk_of(first),
        [pool = pool, question, chunk_of](const SearchQuestion& next) mutable -> std::optional<SearchChunk> {
            question.search = next;
            const Answer got = pool->ask(question);
            if (got.status != MHD_HTTP_OK)
                return std::nullopt;
            return chunk_of(got);
        });
    return a;
}

void LineWebServer::Impl::watch_heads()
{
    std::unique_lock lock(open_m);
    while (watching) {
        open_wake.wait_for(lock, head_watch_period);
        const auto now = Clock::now();
        for (auto& [connection, o] : open) {
            if (!o.in_request && o.fd >= 0 && now >= o.head_due) {
                // The descriptor stays open until the connection's own thread closes it,
                // after its close is noticed here (the entry goes first).
                ::shutdown(o.fd, SHUT_RDWR);
                o.head_due = Clock::time_point::max();
            }
        }
    }
}

LineWebServer::LineWebServer(const LineUri& uri, std::function<void(const QString&)> say) : d(std::make_unique<Impl>())
{
    d->say = say;
    d->pool = Pool::start(uri, std::move(say));
}

LineWebServer::~LineWebServer()
{
    if (d->daemon) {
        // Connections end within their answer's bound.
        MHD_stop_daemon(d->daemon);
        d->daemon = nullptr;
    }
    {
        std::lock_guard lock(d->open_m);
        d->watching = false;
    }
    d->open_wake.notify_all();
    if (d->watch.joinable())
        d->watch.join();
    d->pool->stop();
}

bool LineWebServer::listen_on(const QHostAddress& address, quint16 port, const QStringList& extra_hosts, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        if (d->listen_fd >= 0)
            ::close(d->listen_fd);
        d->listen_fd = -1;
        return false;
    };
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    sockaddr_storage sa{};
    socklen_t sa_len = 0;
    if (v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        const Q_IPV6ADDR a = address.toIPv6Address();
        std::memcpy(&s6->sin6_addr, a.c, 16);
        sa_len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        s4->sin_addr.s_addr = htonl(address.toIPv4Address());
        sa_len = sizeof(sockaddr_in);
    }
    d->listen_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d->listen_fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    const int on = 1;
    ::setsockopt(d->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6)
        ::setsockopt(d->listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(d->listen_fd, reinterpret_cast<sockaddr*>(&sa), sa_len) != 0 || ::listen(d->listen_fd, 128) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (::getsockname(d->listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    d->bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    const QString listen_name = v6 ? QStringLiteral("[%1]").arg(address.toString()) : address.toString();
    d->hosts = {listen_name.toLower().toUtf8(), "localhost", "127.0.0.1"};
    for (const QString& h : extra_hosts)
        d->hosts.insert(h.toLower().toUtf8());

    // Connections beyond what the process may open would fail at accept and leave the
    // page unreachable: the limit stays below the descriptors left.
    int limit = connection_limit;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        limit = std::max(8, std::min(limit, int(files.rlim_cur) - descriptor_reserve));

    d->daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | (v6 ? MHD_USE_IPv6 : 0), 0,
        nullptr, nullptr, on_request, d.get(),                                                                  //
        MHD_OPTION_LISTEN_SOCKET, d->listen_fd,                                                                 //
        MHD_OPTION_CONNECTION_LIMIT, unsigned(limit),                                                           //
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(idle_limit.count()),                                            //
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(connection_memory),                                          //
        MHD_OPTION_THREAD_STACK_SIZE, size_t(connection_stack),                                                 //
        MHD_OPTION_UNESCAPE_CALLBACK, keep_escaped, nullptr,                                                    //
        MHD_OPTION_NOTIFY_COMPLETED, request_done, d.get(),                                                     //
        MHD_OPTION_NOTIFY_CONNECTION, connection_notice, d.get(),                                               //
        MHD_OPTION_STRICT_FOR_CLIENT, 1,                                                                        //
        MHD_OPTION_END);
    if (!d->daemon)
        return fail(QStringLiteral("the HTTP server did not start"));
    d->listen_fd = -1;  // the server's own now: closed as it stops
    // The head watch ending by a throw leaves each connection to the server's idle limit.
    d->watch = std::thread([impl = d.get()] {
        thread_top([impl] { impl->watch_heads(); },
                   [impl](const char* what) {
                       impl->say(QStringLiteral("the watch of request heads ended by %1; connections are left to "
                                                "the idle limit")
                                     .arg(QString::fromLocal8Bit(what)));
                   });
    });
    return true;
}

quint16 LineWebServer::port() const { return d->bound_port; }

} // namespace vesk::line
