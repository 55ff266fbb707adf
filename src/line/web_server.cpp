#include "line/web_server.h"

#include "line/schema.h"
#include "line/web_queries.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QPointer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <QtHttpServer/QHttpServerRequest>
#include <QtHttpServer/QHttpServerResponder>

#include <optional>

namespace vesk::line {
namespace {

using Status = QHttpServerResponder::StatusCode;

// The page draws everything itself from the API: no other origin, no inline script,
// no plugin, no frame around it. A text from a station that ever reached markup could
// still run nothing.
const QByteArray content_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void send(QHttpServerResponder& r, Status status, const QByteArray& type, const QByteArray& body, bool fresh_only)
{
    r.write(body,
            {{"Content-Type", type},
             {"Cache-Control", fresh_only ? "no-store" : "no-cache"},
             {"Content-Security-Policy", content_policy},
             {"X-Content-Type-Options", "nosniff"},
             {"X-Frame-Options", "DENY"},
             {"Referrer-Policy", "no-referrer"}},
            status);
}

void send_json(QHttpServerResponder& r, Status status, const QJsonObject& body)
{
    send(r, status, "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact), true);
}

void send_error(QHttpServerResponder& r, Status status, const QString& what, const QString& message)
{
    send_json(r, status, {{QStringLiteral("error"), what}, {QStringLiteral("message"), message}});
}

struct PageFile {
    QByteArray type;
    QByteArray body;
};

// The page's files, read once from the program's resources.
QHash<QString, PageFile> page_files()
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
    };
    QHash<QString, PageFile> out;
    for (const auto& f : files) {
        QFile file(QString::fromLatin1(f.resource));
        if (file.open(QIODevice::ReadOnly))
            out.insert(QString::fromLatin1(f.path), {f.type, file.readAll()});
    }
    return out;
}

struct Question {
    enum Kind { stations, boards, board, failures } kind = stations;
    std::optional<QDateTime> since;
    QString key;
};

struct Answer {
    Status status = Status::Ok;
    QJsonObject body;
};

QString iso_text(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

} // namespace

// The one connection of the page's server, on a thread of its own. Questions arrive as
// queued calls, one at a time.
class LineReader : public QObject {
public:
    LineReader(const LineUri& uri, std::function<void(const QString&)> say)
        : uri(uri), say(std::move(say)), name(QStringLiteral("vesk-line-page"))
    {
    }
    ~LineReader() override { drop(); }

    Answer answer(const Question& question)
    {
        // A connection that was open may have been dropped while idle (a server restart):
        // the first failure on it opens a new one at once and asks again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (std::optional<Answer> refused = connect())
                return *refused;
            QString error;
            std::optional<QJsonObject> body;
            switch (question.kind) {
            case Question::stations:
                body = stations_answer(*statements, local_day_start(QDateTime::currentDateTimeUtc()), &error);
                break;
            case Question::boards:
                body = boards_answer(*statements, question.since, &error);
                break;
            case Question::board:
                body = board_answer(*statements, question.key, &error);
                break;
            case Question::failures:
                body = failures_answer(*statements, &error);
                break;
            }
            if (body) {
                last_contact = QDateTime::currentDateTimeUtc();
                return {Status::Ok, *body};
            }
            drop();
            if (attempt == 0) {
                next_try.reset();
                continue;
            }
            lost(error);
        }
        return unreachable();
    }

private:
    // Nothing when the connection is open and its schema is the one this program reads;
    // otherwise the answer to give instead.
    std::optional<Answer> connect()
    {
        if (opened)
            return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (next_try && now < *next_try)
            return refusal ? Answer{Status::ServiceUnavailable, schema_body()} : unreachable();
        next_try = now + reconnect_pause;
        QString error;
        if (!open_line_db(uri, name, &error)) {
            lost(error);
            return unreachable();
        }
        opened = true;
        QSqlDatabase db = QSqlDatabase::database(name, false);
        QSqlQuery q(db);
        // Read-only by the server's own rule, whatever a statement here says; bounded
        // statements; UTC, so times and hours read the same wherever the server stands.
        for (const QString& set : {QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"),
                                   QStringLiteral("SET statement_timeout = %1").arg(std::chrono::milliseconds(statement_limit).count()),
                                   QStringLiteral("SET TIME ZONE 'UTC'")}) {
            if (!q.exec(set)) {
                const QString why = q.lastError().text().trimmed();
                drop();
                lost(why);
                return unreachable();
            }
        }
        const std::optional<QString> refused = schema_refusal(read_schema_version(db));
        if (refused) {
            drop();
            if (refusal != refused)
                say(QStringLiteral("line database: %1").arg(*refused));
            refusal = refused;
            down_since = down_since.isValid() ? down_since : QDateTime::currentDateTimeUtc();
            return Answer{Status::ServiceUnavailable, schema_body()};
        }
        statements = std::make_unique<Statements>(db);
        if (down_since.isValid() || refusal)
            say(QStringLiteral("line database reachable again"));
        down_since = QDateTime();
        refusal.reset();
        return std::nullopt;
    }

    void drop()
    {
        statements.reset();
        if (opened)
            close_line_db(name);
        opened = false;
    }

    // Says once that the database is gone, with the driver's reason, on the console only.
    void lost(const QString& why)
    {
        if (!down_since.isValid()) {
            down_since = QDateTime::currentDateTimeUtc();
            say(QStringLiteral("line database unreachable (%1), trying again every %2 s")
                    .arg(why.isEmpty() ? QStringLiteral("no reason given") : why)
                    .arg(reconnect_pause.count()));
        }
    }

    QJsonObject down_body(const QString& what, const QString& message) const
    {
        return {{QStringLiteral("error"), what},
                {QStringLiteral("message"), message},
                {QStringLiteral("down_since"), down_since.isValid() ? QJsonValue(iso_text(down_since)) : QJsonValue()},
                {QStringLiteral("last_contact"), last_contact.isValid() ? QJsonValue(iso_text(last_contact)) : QJsonValue()},
                {QStringLiteral("retry_s"), qint64(reconnect_pause.count())}};
    }
    Answer unreachable() const
    {
        return {Status::ServiceUnavailable, down_body(QStringLiteral("unreachable"), QStringLiteral("line database unreachable"))};
    }
    QJsonObject schema_body() const { return down_body(QStringLiteral("schema"), refusal.value_or(QString())); }

    LineUri uri;
    std::function<void(const QString&)> say;
    QString name;
    bool opened = false;
    std::unique_ptr<Statements> statements;  // of the open connection
    std::optional<std::chrono::steady_clock::time_point> next_try;
    std::optional<QString> refusal;
    QDateTime down_since;    // UTC; invalid while the database answers
    QDateTime last_contact;  // UTC; the last answer the database gave
};

LineWebServer::LineWebServer(const LineUri& uri, std::function<void(const QString&)> say, QObject* parent)
    : QAbstractHttpServer(parent), thread(new QThread(this)), pending(std::make_shared<std::atomic<int>>(0)),
      serving(std::make_shared<std::atomic<bool>>(true))
{
    // Console lines reach the main thread in order.
    auto post = [this, open = serving, say = std::move(say)](const QString& line) {
        if (open->load())
            QMetaObject::invokeMethod(this, [say, line] { say(line); }, Qt::QueuedConnection);
    };
    reader = new LineReader(uri, post);
    reader->moveToThread(thread);
    // The connection belongs to the reader's thread and is closed there, as it ends.
    QObject::connect(thread, &QThread::finished, reader, [r = reader] { delete r; }, Qt::DirectConnection);
    thread->start();
}

LineWebServer::~LineWebServer()
{
    serving->store(false);
    thread->quit();
    // A question under way ends within its statement limit, or its connection attempt's.
    // Should a driver still hang past that, the thread is left to the process's end
    // rather than destroyed while it runs.
    if (!thread->wait(QDeadlineTimer(std::chrono::milliseconds(statement_limit + connect_timeout + std::chrono::seconds(5)))))
        thread->setParent(nullptr);
}

bool LineWebServer::listen_on(const QHostAddress& address, quint16 port, QString* error)
{
    auto* tcp = new QTcpServer(this);
    if (!tcp->listen(address, port)) {
        if (error)
            *error = tcp->errorString();
        delete tcp;
        return false;
    }
    bind(tcp);
    return true;
}

quint16 LineWebServer::port() const
{
    const QList<QTcpServer*> all = servers();
    return all.isEmpty() ? 0 : all.first()->serverPort();
}

bool LineWebServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    static const QHash<QString, PageFile> files = page_files();
    QHttpServerResponder responder = makeResponder(request, socket);
    const QString path = request.url().path(QUrl::FullyEncoded);
    if (request.method() != QHttpServerRequest::Method::Get) {
        missingHandler(request, socket);
        return true;
    }
    if (const auto f = files.constFind(path); f != files.constEnd()) {
        send(responder, Status::Ok, f->type, f->body, false);
        return true;
    }

    Question question;
    const QString board_prefix = QStringLiteral("/api/board/");
    if (path == QLatin1String("/api/stations")) {
        question.kind = Question::stations;
    } else if (path == QLatin1String("/api/failures")) {
        question.kind = Question::failures;
    } else if (path == QLatin1String("/api/boards")) {
        question.kind = Question::boards;
        const QUrlQuery query(request.url());
        if (query.hasQueryItem(QStringLiteral("since"))) {
            const QString text = query.queryItemValue(QStringLiteral("since"), QUrl::FullyDecoded);
            const QDateTime since = QDateTime::fromString(text, Qt::ISODateWithMs);
            if (!since.isValid() || since.timeSpec() == Qt::LocalTime) {
                send_error(responder, Status::BadRequest, QStringLiteral("since"),
                           QStringLiteral("since must be an ISO 8601 time with its zone, such as 2026-12-15T08:00:00Z"));
                return true;
            }
            question.since = since;
        }
    } else if (path.startsWith(board_prefix) && !path.mid(board_prefix.size()).contains(QLatin1Char('/'))) {
        question.kind = Question::board;
        question.key = QUrl::fromPercentEncoding(path.mid(board_prefix.size()).toUtf8()).trimmed();
        if (question.key.isEmpty() || question.key.size() > board_key_limit) {
            send_error(responder, Status::BadRequest, QStringLiteral("board"),
                       QStringLiteral("a board is named by its identity or record id, 1 to %1 characters").arg(board_key_limit));
            return true;
        }
    } else {
        missingHandler(request, socket);
        return true;
    }

    if (pending->load() >= pending_limit) {
        send_error(responder, Status::ServiceUnavailable, QStringLiteral("busy"),
                   QStringLiteral("too many questions at once; the page asks again"));
        return true;
    }
    ++*pending;
    // The socket may be gone by the time the answer comes (the browser left): the answer
    // is then dropped. Both ends of this run on the server's thread, as the socket's
    // deletion does.
    auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
    QPointer<QTcpSocket> alive(socket);
    LineReader* r = reader;
    auto count = pending;
    auto open = serving;
    // The reader's thread ends before this object does (the destructor waits for it), so
    // `this` outlives every answer posted to it.
    QMetaObject::invokeMethod(
        reader,
        [this, r, question, held, alive, count, open] {
            const Answer a = r->answer(question);
            if (!open->load())
                return;
            QMetaObject::invokeMethod(
                this,
                [a, held, alive, count] {
                    --*count;
                    if (alive && alive->state() == QAbstractSocket::ConnectedState)
                        send_json(*held, a.status, a.body);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return true;
}

void LineWebServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    if (request.url().path().startsWith(QLatin1String("/api/")))
        send_error(responder, Status::NotFound, QStringLiteral("not found"), QStringLiteral("no such question"));
    else
        send(responder, Status::NotFound, "text/plain; charset=utf-8", "not found\n", false);
}

} // namespace vesk::line
