// A private PostgreSQL 15 server for one test program (or one suite), started in its
// constructor and stopped and removed in its destructor; a thin C++ face of
// scripts/pg-private, which shell tests and benchmarks use directly.
//
//   PgServer pg;                   // started in a fresh temporary folder, or ok() is false
//   pg.ok(), pg.error()            whether it runs; the script's words when it does not
//   pg.uri()                       postgresql://vesk@127.0.0.1:PORT/vesk (no password)
//   pg.passfile()                  a pass file with the password, for PGPASSFILE
//   pg.port(), pg.dir()
//   pg.down() / pg.up()            a clean stop and a start on the same port, data kept
//   pg.kill()                      SIGKILL to the server and its backends (a crash)
//   pg.psql("SELECT ...")          runs SQL over the trusted socket; the -At output,
//                                  trimmed; nothing when psql failed
//
// The role "vesk" is a superuser; TCP connections need the password from the pass file.
// Build: add VESK_PG_PRIVATE="<source>/scripts/pg-private" to the test's definitions
// (tests/line/CMakeLists.txt does), or set the environment variable VESK_PG_PRIVATE.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdlib>
#include <optional>

namespace vesk::test {

class PgServer {
public:
    // `options`: extra server settings, e.g. "-c fsync=off" (PG_PRIVATE_OPTS).
    explicit PgServer(const QString& options = QString())
    {
        root.setAutoRemove(true);
        // The server runs as its own user when the test runs as root: it must reach its folder.
        QFile::setPermissions(root.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                               | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                               | QFileDevice::ReadOther | QFileDevice::ExeOther);
        data_dir = root.path() + QStringLiteral("/pg");
        if (!options.isEmpty())
            env.insert(QStringLiteral("PG_PRIVATE_OPTS"), options);
        const std::optional<QString> out = run({QStringLiteral("start"), data_dir});
        if (!out)
            return;
        for (const QString& line : out->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            if (eq < 0)
                continue;
            const QString key = line.left(eq), value = line.mid(eq + 1);
            if (key == QLatin1String("PGPORT"))
                port_number = value.toInt();
            else if (key == QLatin1String("PGPASSFILE"))
                pass_file = value;
            else if (key == QLatin1String("VESK_LINE_URI"))
                line_uri = value;
        }
        running = port_number > 0 && !line_uri.isEmpty();
        if (!running)
            last_error = QStringLiteral("the script printed no port: ") + *out;
    }
    ~PgServer() { run({QStringLiteral("stop"), data_dir}); }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    bool ok() const { return running; }
    const QString& error() const { return last_error; }
    const QString& uri() const { return line_uri; }
    const QString& passfile() const { return pass_file; }
    int port() const { return port_number; }
    const QString& dir() const { return data_dir; }

    bool down() { return run({QStringLiteral("down"), data_dir}).has_value(); }
    bool up() { return run({QStringLiteral("up"), data_dir}).has_value(); }
    bool kill() { return run({QStringLiteral("kill"), data_dir}).has_value(); }

    std::optional<QString> psql(const QString& sql)
    {
        const auto out = run({QStringLiteral("psql"), data_dir, QStringLiteral("-At"), QStringLiteral("-c"), sql});
        if (!out)
            return std::nullopt;
        return out->trimmed();
    }

    // A fresh database on this server, for a test that wants an empty one.
    std::optional<QString> new_database()
    {
        const QString name = QStringLiteral("t_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        if (!psql(QStringLiteral("CREATE DATABASE %1").arg(name)))
            return std::nullopt;
        QString u = line_uri;
        return u.left(u.lastIndexOf(QLatin1Char('/')) + 1) + name;
    }

private:
    static QString script()
    {
        if (const char* e = std::getenv("VESK_PG_PRIVATE"))
            return QString::fromLocal8Bit(e);
#ifdef VESK_PG_PRIVATE
        return QStringLiteral(VESK_PG_PRIVATE);
#else
        return QStringLiteral("scripts/pg-private");
#endif
    }

    // Each step of the script is bounded by its own pg_ctl limits (a minute); two minutes
    // here only catch a script that hangs outside them.
    std::optional<QString> run(const QStringList& args)
    {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const QString& k : env.keys())
            e.insert(k, env.value(k));
        p.setProcessEnvironment(e);
        p.start(script(), args);
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished(5000);
            last_error = QStringLiteral("scripts/pg-private %1 did not end").arg(args.join(QLatin1Char(' ')));
            return std::nullopt;
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            last_error = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
            return std::nullopt;
        }
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }

    QTemporaryDir root{QDir::tempPath() + QStringLiteral("/vesk-pg-XXXXXX")};
    QString data_dir;
    QProcessEnvironment env;
    QString line_uri;
    QString pass_file;
    int port_number = 0;
    bool running = false;
    QString last_error;
};

} // namespace vesk::test
