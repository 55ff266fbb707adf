// What the line's tests share: one private PostgreSQL server per test program (started
// by the first suite that needs it, removed at the program's end) and a connection to a
// fresh database on it.
#pragma once

#include "common/pg_server.h"
#include "line/connection.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>

#include <csignal>

namespace vesk::test {

// The program's server. Started once; quick settings, as every case starts on an empty
// database of its own (a crash of the host loses nothing a test needs).
inline PgServer& line_server()
{
    static PgServer server(QStringLiteral("-c fsync=off -c full_page_writes=off"));
    return server;
}

// A fixture with a fresh database and the pass file in PGPASSFILE.
class LineDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PgServer& pg = line_server();
        ASSERT_TRUE(pg.ok()) << pg.error().toStdString();
        qputenv("PGPASSFILE", pg.passfile().toLocal8Bit());
        const auto u = pg.new_database();
        ASSERT_TRUE(u) << pg.error().toStdString();
        uri_text = *u;
        QString error;
        const auto parsed = line::parse_line_uri(uri_text, &error);
        ASSERT_TRUE(parsed) << error.toStdString();
        uri = *parsed;
        conn = QStringLiteral("test-%1").arg(++count);
        ASSERT_TRUE(line::open_line_db(uri, conn, &error)) << error.toStdString();
    }
    void TearDown() override { line::close_line_db(conn); }

    QSqlDatabase db() { return QSqlDatabase::database(conn, false); }

    // The first column of the first row of `sql`, as text; "<error>" when it failed.
    QString scalar(const QString& sql)
    {
        QSqlQuery q(db());
        if (!q.exec(sql) || !q.next())
            return QStringLiteral("<error>");
        return q.value(0).toString();
    }

    QString uri_text;
    line::LineUri uri;
    QString conn;
    static inline int count = 0;
};

// The password the line's tests give every role they log in as.
inline const QString role_password = QStringLiteral("line-role-test");

// `uri` (the server's, as its superuser "vesk") for the login role `role`.
inline QString uri_as(const QString& uri, const QString& role)
{
    QString u = uri;
    return u.replace(QStringLiteral("://vesk@"), QStringLiteral("://") + role + QLatin1Char('@'));
}

// A login role on the program's server with role_password, its line in the pass file
// (once), and a member of `member_of` when that is given; false with psql's reason.
inline bool make_login_role(const QString& role, const QString& member_of = {}, QString* error = nullptr)
{
    PgServer& pg = line_server();
    static QStringList in_passfile;
    const QString id = QLatin1Char('"') + role + QLatin1Char('"');
    const bool made = pg.psql(QStringLiteral("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '%1') "
                                             "THEN CREATE ROLE %2 LOGIN; END IF; END $$")
                                  .arg(role, id))
                      && pg.psql(QStringLiteral("ALTER ROLE %1 LOGIN PASSWORD '%2'").arg(id, role_password))
                      && (member_of.isEmpty() || pg.psql(QStringLiteral("GRANT \"%1\" TO %2").arg(member_of, id)));
    if (!made) {
        if (error)
            *error = pg.error();
        return false;
    }
    if (!in_passfile.contains(role)) {
        QFile f(pg.passfile());
        if (!f.open(QIODevice::Append)
            || f.write(QStringLiteral("127.0.0.1:%1:*:%2:%3\n").arg(pg.port()).arg(role, role_password).toUtf8()) <= 0) {
            if (error)
                *error = QStringLiteral("cannot add to %1").arg(pg.passfile());
            return false;
        }
        in_passfile << role;
    }
    return true;
}

// The pid of the program's server (its postmaster); 0 when it cannot be read.
inline qint64 postmaster_pid()
{
    QFile f(line_server().dir() + QStringLiteral("/data/postmaster.pid"));
    return f.open(QIODevice::ReadOnly) ? f.readLine().trimmed().toLongLong() : 0;
}

// SIGSTOP to some of the server's processes, SIGCONT at the end whatever the test's path:
// a server alive but not answering.
class StoppedServer {
public:
    explicit StoppedServer(QList<qint64> pids) : pids(std::move(pids))
    {
        for (qint64 p : this->pids)
            ::kill(pid_t(p), SIGSTOP);
    }
    ~StoppedServer()
    {
        for (qint64 p : pids)
            ::kill(pid_t(p), SIGCONT);
    }
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;

private:
    QList<qint64> pids;
};

// A test of the line's roles: statements as the owner, and connections as other roles,
// each closed at the end.
class LineRolesTest : public LineDbTest {
protected:
    void TearDown() override
    {
        for (const QString& c : opened)
            line::close_line_db(c);
        LineDbTest::TearDown();
    }

    void exec_ok(const QString& sql)
    {
        QSqlQuery q(db());
        ASSERT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    }

    // A connection as `role`; its name.
    QString connect_as(const QString& role)
    {
        QString error;
        const auto u = line::parse_line_uri(uri_as(uri_text, role), &error);
        EXPECT_TRUE(u) << error.toStdString();
        const QString name = QStringLiteral("%1-%2").arg(conn, role);
        EXPECT_TRUE(u && line::open_line_db(*u, name, &error)) << error.toStdString();
        opened << name;
        return name;
    }

    QStringList opened;
};

} // namespace vesk::test

// Test programs of the line have their own main: Qt SQL wants an application object.
#define VESK_LINE_TEST_MAIN                                                                                        \
    int main(int argc, char** argv)                                                                                \
    {                                                                                                              \
        QCoreApplication app(argc, argv);                                                                          \
        ::testing::InitGoogleTest(&argc, argv);                                                                    \
        return RUN_ALL_TESTS();                                                                                    \
    }
