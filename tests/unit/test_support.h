// Shared pieces of the unit tests: a temporary working folder, the catalogue built
// once, and the command mode run in-process with its console output captured.
#pragma once

#include "cli/command_handler.h"
#include "records/run_log.h"
#include "engine/slot_view.h"
#include "soc/catalogue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vesk::test {

inline QCoreApplication& qt_app()
{
    static int argc = 1;
    static char name[] = "vesk-unit";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return app ? *app : *QCoreApplication::instance();
}

inline Catalogue& catalogue()
{
    Catalogue& c = Catalogue::instance();
    if (!c.built())
        c.build({});
    return c;
}

inline QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// Each test runs in its own empty working folder; the run log writes there too.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir.path()));
        catalogue();
        CmdTables::instance().reset();
    }
    void TearDown() override
    {
        RunLog::instance().log_close();
        QDir::setCurrent(previous);
    }

    QString path(const QString& name) const { return dir.filePath(name); }
    QString ini_text() const { return QString::fromUtf8(read_file(path(QStringLiteral("vesk.ini")))); }

    // Runs one command as the entry does (default file first when missing) and
    // returns what it printed on standard output.
    std::string run_command(QStringList args, PortOpener opener = {})
    {
        args.prepend(QStringLiteral("vesk"));
        if (!ensure_settings_file())
            return {};
        if (!opener)
            opener = [](const QString& name, qint32, std::chrono::milliseconds) -> std::unique_ptr<SerialPort> {
                throw SerialError(name, SerialOp::Open, "no such port", "no such port " + name);
            };
        ::testing::internal::CaptureStdout();
        CommandHandler handler(args, catalogue(), opener);
        handler.run();
        return ::testing::internal::GetCapturedStdout();
    }

    QTemporaryDir dir;
    QString previous;
};

} // namespace vesk::test
