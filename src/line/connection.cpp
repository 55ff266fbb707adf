/*
 * Checks the configured URI text and opens or closes Qt SQL connections with the result.
 * parse_line_uri works on the text alone and yields a LineUri, which open_line_db copies into a
 * connection registered under a name. Later code reaches the connection through that name until
 * close_line_db removes it. A Qt connection belongs to the thread that created it, so opening,
 * using and closing one name stay on one thread.
 */
#include "line/connection.h"

#include <QSqlError>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace vesk::line {

std::optional<LineUri> parse_line_uri(const QString& text, QString* error)
{
    auto refuse = [&](const QString& why) -> std::optional<LineUri> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString malformed = QStringLiteral("malformed line database URI %1 (%2)");
    if (!url.isValid())
        return refuse(malformed.arg(trimmed, QStringLiteral("expected postgresql://user@host:port/dbname")));
    if (url.scheme() != QLatin1String("postgresql") && url.scheme() != QLatin1String("postgres"))
        return refuse(malformed.arg(trimmed, QStringLiteral("it must start with postgresql://")));
    // Unlike the malformed refusals, this message leaves out the URI, so it does not repeat the
    // password.
    if (!url.password().isEmpty() || trimmed.section(QLatin1Char('@'), 0, 0).count(QLatin1Char(':')) > 1)
        return refuse(QStringLiteral("line database URI carries a password: keep it in the pass file "
                                     "(PGPASSFILE or ~/.pgpass), never in vesk.ini"));
    LineUri u;
    u.host = url.host();
    if (u.host.isEmpty())
        return refuse(malformed.arg(trimmed, QStringLiteral("no host")));
    u.port = url.port(5432);
    if (u.port <= 0 || u.port > 65535)
        return refuse(malformed.arg(trimmed, QStringLiteral("port out of range")));
    u.user = url.userName();
    // "/boards" gives "boards"; an absent path or a lone "/" gives an empty name, refused below.
    u.dbname = url.path().mid(1);
    if (u.dbname.isEmpty())
        return refuse(malformed.arg(trimmed, QStringLiteral("no database name")));
    if (u.dbname.contains(QLatin1Char('/')))
        return refuse(malformed.arg(trimmed, QStringLiteral("a database name has no '/'")));
    QStringList options;
    // Names and values are decoded before the checks, so a ';' written as %3B is caught too.
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (key == QLatin1String("password"))
            return refuse(QStringLiteral("line database URI carries a password: keep it in the pass file "
                                         "(PGPASSFILE or ~/.pgpass), never in vesk.ini"));
        // The key goes unquoted into the option string, where a space or '=' inside it would
        // change how libpq splits the string.
        if (key.isEmpty() || !std::all_of(key.begin(), key.end(), [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }))
            return refuse(malformed.arg(trimmed, QStringLiteral("parameter name \"%1\"").arg(key)));
        // Qt's driver reads ';' as a separator between parameters.
        if (value.contains(QLatin1Char(';')))
            return refuse(malformed.arg(trimmed, QStringLiteral("a ';' in parameter \"%1\"").arg(key)));
        QString v = value;
        // Backslashes are escaped first; otherwise the ones added before quotes would be doubled.
        // The value it's becomes 'it\'s'.
        v.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\''), QLatin1String("\\'"));
        options << QStringLiteral("%1='%2'").arg(key, v);
    }
    u.options = options.join(QLatin1Char(' '));
    u.text = trimmed;
    return u;
}

bool open_line_db(const LineUri& uri, const QString& name, QString* error)
{
    QSqlDatabase db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false)
                                                   : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    if (!db.isValid()) {
        if (error)
            *error = QStringLiteral("the PostgreSQL driver of Qt SQL is not installed (libqt6sql6-psql)");
        return false;
    }
    // Qt applies these settings at the next open, so a reused connection is closed first.
    db.close();
    db.setHostName(uri.host);
    db.setPort(uri.port);
    db.setUserName(uri.user);
    db.setDatabaseName(uri.dbname);
    QString options = QStringLiteral("connect_timeout=%1 keepalives=1 keepalives_idle=5 keepalives_interval=2 "
                                     "keepalives_count=3 tcp_user_timeout=%2 application_name=vesk")
                          .arg(connect_timeout.count())
                          .arg(std::chrono::milliseconds(silent_peer_timeout).count());
    // libpq keeps the last value of a repeated keyword, so a parameter from the URI wins over the
    // same one above.
    if (!uri.options.isEmpty())
        options += QLatin1Char(' ') + uri.options;
    db.setConnectOptions(options);
    if (!db.open()) {
        if (error)
            *error = db.lastError().text().trimmed();
        return false;
    }
    return true;
}

void close_line_db(const QString& name)
{
    {
        // This handle must be gone before removeDatabase, which otherwise warns that the
        // connection is still in use.
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

} // namespace vesk::line
