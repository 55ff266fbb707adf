/*
 * Turns the configured URI into settings for Qt's PostgreSQL driver, opens and closes named
 * connections with them, and cuts off work that hangs. A LineUri from parse_line_uri goes to
 * open_line_db, which on success records a statement limit under the connection's name. A
 * BoundedWork registers the connection's socket with one shared watch, whose thread shuts it when
 * the deadline passes. The limit must be set before work begins, and the watch told of a closing
 * before the driver closes the socket.
 */
#include "line/connection.h"

#include "common/console.h"
#include "common/thread_top.h"

#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <sys/socket.h>

namespace vesk::line {
namespace {

const QString password_refusal = QStringLiteral("line database URI carries a password: keep it in the pass file "
                                                "(PGPASSFILE or ~/.pgpass), never in vesk.ini");

// A password anywhere libpq would take one: user:password@ before the host of a URI, a
// password or sslpassword parameter of a URI or of the keyword form, in any case, also
// percent-encoded. Checked on the text as written, before any other reading of it.
bool carries_password(const QString& text)
{
    // The name must stand where a parameter can begin: "?sslpassword=x" and "host=db password = x"
    // match, "?nopassword=x" does not.
    static const QRegularExpression key(QStringLiteral(R"((?:^|[\s?&;'"])(?:ssl)?password\s*=)"),
                                        QRegularExpression::CaseInsensitiveOption);
    // Decoding turns "pass%77ord=" into "password=", which the pattern would not find in the
    // written text.
    const QString decoded = QUrl::fromPercentEncoding(text.toUtf8());
    if (key.match(text).hasMatch() || key.match(decoded).hasMatch())
        return true;
    const qsizetype scheme_end = text.indexOf(QLatin1String("://"));
    if (scheme_end < 0)
        return false;
    const QString rest = text.mid(scheme_end + 3);
    qsizetype authority_end = rest.size();
    for (QChar c : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = rest.indexOf(c);
        if (at >= 0)
            authority_end = std::min(authority_end, at);
    }
    const QString authority = rest.left(authority_end);
    // The last '@' ends the user part, so "me:a@b@db" leaves "me:a@b" with its ':'. In
    // "me@db:5432" that part is "me", and the port's ':' does not count.
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    return at >= 0 && authority.left(at).contains(QLatin1Char(':'));
}

// The socket under an open connection of the PostgreSQL driver, or -1. libpq is loaded by
// the driver; its PQsocket is looked up there, so the program itself needs no libpq.
int socket_of(const QSqlDatabase& db)
{
    if (!db.isOpen() || !db.driver())
        return -1;
    const QVariant h = db.driver()->handle();
    // PGconn is libpq's name of its struct pg_conn; the driver registers either.
    if (!h.isValid() || (qstrcmp(h.typeName(), "PGconn*") != 0 && qstrcmp(h.typeName(), "pg_conn*") != 0))
        return -1;
    void* conn = *static_cast<void* const*>(h.constData());
    using SocketFn = int (*)(const void*);
    // Looked up once, and a failure is kept too. RTLD_NOLOAD finds only a library already in the
    // process, so the lookup must wait until the checks above have found an open connection of the
    // driver.
    static const SocketFn fn = [] {
        void* lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
        return lib ? reinterpret_cast<SocketFn>(dlsym(lib, "PQsocket")) : nullptr;
    }();
    return fn && conn ? fn(conn) : -1;
}

// One thread for the whole program: it shuts the socket of work past its deadline.
// Every entry is taken out before its connection is closed (close_line_db and the
// end of a BoundedWork hold the same lock), so a socket is never shut after its number
// was given to another file.
class Watch {
public:
    ~Watch()
    {
        {
            // The lock is dropped again before the join, since the thread needs it to wake and see
            // the stop.
            std::lock_guard g(m);
            stop = true;
        }
        cv.notify_all();
        if (worker.joinable())
            worker.join();
    }

    void set_limit(const QString& name, std::chrono::milliseconds limit)
    {
        std::lock_guard g(m);
        limits[name] = limit;
    }

    // Returns a ticket for end and cut, or 0 for work that is not watched: no socket, or no limit
    // set for the name. Tickets count from 1, so 0 is never a real one.
    std::uint64_t begin(const QString& name, int fd)
    {
        std::lock_guard g(m);
        const auto limit = limits.find(name);
        if (fd < 0 || limit == limits.end())
            return 0;
        const std::uint64_t ticket = next++;
        // With the default limit the deadline is 2000 + 500 = 2500 ms from now; a later set_limit
        // does not move it.
        work[ticket] = Entry{name, fd, std::chrono::steady_clock::now() + limit->second + cut_grace, false};
        if (!worker.joinable())
            worker = std::thread([this] {
                // Ended by a throw, no statement is cut any more: each is still bounded on
                // the server (statement_timeout) and by the socket's own timeouts.
                thread_top([this] { run(); },
                           [](const char* what) {
                               console::err_line(QStringLiteral("the line database's statement watch ended by %1")
                                                     .arg(QString::fromLocal8Bit(what)));
                           });
            });
        // The thread may be asleep until a later deadline than this one, or without any, and must
        // look again.
        cv.notify_all();
        return ticket;
    }

    void end(std::uint64_t ticket)
    {
        std::lock_guard g(m);
        work.erase(ticket);
    }

    // The mark goes with the entry, so it has to be asked for before end.
    bool cut(std::uint64_t ticket)
    {
        std::lock_guard g(m);
        const auto it = work.find(ticket);
        return it != work.end() && it->second.cut;
    }

    std::chrono::milliseconds limit(const QString& name)
    {
        std::lock_guard g(m);
        const auto it = limits.find(name);
        return it == limits.end() ? station_statement_limit : it->second;
    }

    // The entries stay, without their descriptor, so cut still answers for them and end removes
    // them. With the limit gone, new work on the name is not watched until the next set_limit.
    void closing(const QString& name)
    {
        std::lock_guard g(m);
        for (auto& [ticket, e] : work)
            if (e.name == name)
                e.fd = -1;
        limits.erase(name);
    }

private:
    struct Entry {
        QString name;
        int fd;
        std::chrono::steady_clock::time_point deadline;
        bool cut;
    };

    void run()
    {
        // Held through the whole scan and released only while waiting, so closing cannot come
        // between the test of a descriptor and its shutdown.
        std::unique_lock l(m);
        while (!stop) {
            const auto now = std::chrono::steady_clock::now();
            std::optional<std::chrono::steady_clock::time_point> soonest;
            for (auto& [ticket, e] : work) {
                if (e.cut || e.fd < 0)
                    continue;
                if (e.deadline <= now) {
                    ::shutdown(e.fd, SHUT_RDWR);
                    // The shutdown leaves the descriptor open for the driver to close, but a read
                    // blocked on it returns. The mark keeps later scans from shutting it again.
                    e.cut = true;
                } else if (!soonest || e.deadline < *soonest) {
                    soonest = e.deadline;
                }
            }
            // Each wake leads to a full rescan, so a spurious one changes nothing.
            if (soonest)
                cv.wait_until(l, *soonest);
            else
                cv.wait(l);
        }
    }

    std::mutex m;
    std::condition_variable cv;
    std::map<QString, std::chrono::milliseconds> limits;
    std::map<std::uint64_t, Entry> work;
    std::uint64_t next = 1;
    bool stop = false;
    std::thread worker;
};

Watch& watch()
{
    static Watch w;
    return w;
}

} // namespace

QString first_error_line(const QString& text)
{
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (!t.isEmpty())
            return t;
    }
    return QString();
}

QString first_error_line(const QSqlError& e)
{
    const QString server = first_error_line(e.databaseText());
    return server.isEmpty() ? first_error_line(e.driverText()) : server;
}

BoundedWork::BoundedWork(const QString& name)
    : name(name)
{
    // The false fetches the connection without opening it. One that is not open has no socket, so
    // the ticket stays 0 and this side sets no bound.
    ticket = watch().begin(name, socket_of(QSqlDatabase::database(name, false)));
}

BoundedWork::~BoundedWork()
{
    if (ticket)
        watch().end(ticket);
}

bool BoundedWork::cut() const { return ticket && watch().cut(ticket); }

QString BoundedWork::cut_reason() const
{
    // 2000 + 500 ms reads as 2.5 s. Closing the connection forgets its limit, after which the
    // default would be named here.
    const auto ms = (watch().limit(name) + cut_grace).count();
    return QStringLiteral("the line database is not answering (nothing within %1 s)")
        .arg(QString::number(double(ms) / 1000.0, 'g', 3));
}

std::optional<LineUri> parse_line_uri(const QString& text, QString* error)
{
    auto refuse = [&](const QString& why) -> std::optional<LineUri> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QString trimmed = text.trimmed();
    // Must come before the other refusals, which repeat the text.
    if (carries_password(trimmed))
        return refuse(password_refusal);
    const QUrl url(trimmed, QUrl::StrictMode);
    // Both values go in through one arg call, so a "%20" in the URI is not taken for a
    // placeholder.
    const QString malformed = QStringLiteral("malformed line database URI %1 (%2)");
    if (!url.isValid())
        return refuse(malformed.arg(trimmed, QStringLiteral("expected postgresql://user@host:port/dbname")));
    if (url.scheme() != QLatin1String("postgresql") && url.scheme() != QLatin1String("postgres"))
        return refuse(malformed.arg(trimmed, QStringLiteral("it must start with postgresql://")));
    if (!url.password().isEmpty())
        return refuse(password_refusal);
    LineUri u;
    u.host = url.host();
    if (u.host.isEmpty())
        return refuse(malformed.arg(trimmed, QStringLiteral("no host")));
    u.port = url.port(5432);
    if (u.port <= 0 || u.port > 65535)
        return refuse(malformed.arg(trimmed, QStringLiteral("port out of range")));
    u.user = url.userName();
    // Drops the leading '/': "/line" gives "line", and a missing path gives an empty name, refused
    // below.
    u.dbname = url.path().mid(1);
    if (u.dbname.isEmpty())
        return refuse(malformed.arg(trimmed, QStringLiteral("no database name")));
    if (u.dbname.contains(QLatin1Char('/')))
        return refuse(malformed.arg(trimmed, QStringLiteral("a database name has no '/'")));
    QStringList options;
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (key.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0
            || key.compare(QLatin1String("sslpassword"), Qt::CaseInsensitive) == 0)
            return refuse(password_refusal);
        // all_of holds for an empty name, hence the separate test. The allowed characters leave no
        // space, '=' or quote that could begin another option.
        if (key.isEmpty() || !std::all_of(key.begin(), key.end(), [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }))
            return refuse(malformed.arg(trimmed, QStringLiteral("parameter name \"%1\"").arg(key)));
        // Qt's driver reads ';' as a separator between parameters.
        if (value.contains(QLatin1Char(';')))
            return refuse(malformed.arg(trimmed, QStringLiteral("a ';' in parameter \"%1\"").arg(key)));
        QString v = value;
        // Backslashes are doubled first; the other way round, the one put before a quote would be
        // doubled too. The value a'b becomes a\'b.
        v.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\''), QLatin1String("\\'"));
        options << QStringLiteral("%1='%2'").arg(key, v);
    }
    u.options = options.join(QLatin1Char(' '));
    u.text = trimmed;
    return u;
}

bool open_line_db(const LineUri& uri, const QString& name, QString* error, std::chrono::milliseconds statement_limit)
{
    QSqlDatabase db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false)
                                                   : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    if (!db.isValid()) {
        if (error)
            *error = QStringLiteral("the PostgreSQL driver of Qt SQL is not installed (libqt6sql6-psql)");
        return false;
    }
    // Before close, which frees the socket's number for reuse.
    watch().closing(name);
    db.close();
    db.setHostName(uri.host);
    db.setPort(uri.port);
    db.setUserName(uri.user);
    db.setDatabaseName(uri.dbname);
    // connect_timeout is in seconds, tcp_user_timeout in milliseconds (3 s becomes 3000).
    QString options = QStringLiteral("connect_timeout=%1 keepalives=1 keepalives_idle=1 keepalives_interval=1 "
                                     "keepalives_count=2 tcp_user_timeout=%2 application_name=vesk")
                          .arg(connect_timeout.count())
                          .arg(std::chrono::milliseconds(silent_peer_timeout).count());
    // Put last because libpq keeps the last value of a repeated keyword: a connect_timeout in the
    // URI replaces the one above.
    if (!uri.options.isEmpty())
        options += QLatin1Char(' ') + uri.options;
    db.setConnectOptions(options);
    if (!db.open()) {
        if (error)
            *error = first_error_line(db.lastError());
        return false;
    }
    watch().set_limit(name, statement_limit);
    QString failed;
    {
        // The SET runs before the server limit it sets is in force, so this watch bounds it. The
        // reason is read inside the scope, while the ticket still exists.
        BoundedWork bound(name);
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SET statement_timeout = %1").arg(statement_limit.count())))
            failed = bound.cut() ? bound.cut_reason() : first_error_line(q.lastError());
    }
    if (!failed.isEmpty()) {
        // The name stays registered with Qt, so another open_line_db reuses it; close_line_db
        // removes it.
        watch().closing(name);
        db.close();
        if (error)
            *error = failed;
        return false;
    }
    return true;
}

void close_line_db(const QString& name)
{
    {
        watch().closing(name);
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (db.isValid())
            db.close();
    }
    // Outside the block, so that its QSqlDatabase is gone: Qt warns when a connection is removed
    // while a copy is in use. Copies and queries held by the caller must be gone too.
    QSqlDatabase::removeDatabase(name);
}

} // namespace vesk::line
