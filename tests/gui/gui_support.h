// Shared pieces of the window tests: a temporary working folder, the catalogue built
// once, the console captured, and vesk-sim serving devices on pseudo-terminals.
#pragma once

#include "serial/qt_serial_port.h"
#include "soc/catalogue.h"

#include "../common/sim_control.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace vesk::test {

// The simulator's ports reach the enumeration the way an operator adds them (the extra
// ports in the environment); ports of this machine that the test did not make are left
// out of the list the window gets.
inline std::function<QList<PortInfo>()> only_these_ports(const QStringList& ports)
{
    qputenv(extra_ports_env, ports.join(':').toLocal8Bit());
    return [ports] {
        QList<PortInfo> mine;
        for (const PortInfo& p : list_ports())
            if (ports.contains(p.name))
                mine.append(p);
        return mine;
    };
}

// Generous bounds for a loaded two-core machine: they only limit how long a broken
// run can hang, they never measure speed.
inline constexpr int sim_start_ms = 20000;
inline constexpr int sim_stop_ms = 20000;
inline constexpr int scan_ms = 120000;
inline constexpr int batch_ms = 240000;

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

inline bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// `size` bytes that differ from seed to seed.
inline QByteArray make_image(int size, quint32 seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (char& c : b) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    return b;
}

// The test runs in its own empty working folder, where "vesk.ini" and the run logs go.
class WorkFolder {
public:
    WorkFolder() : previous(QDir::currentPath()) { QDir::setCurrent(dir.path()); }
    ~WorkFolder() { QDir::setCurrent(previous); }
    QString path(const QString& name) const { return dir.filePath(name); }
    QStringList logs() const { return QDir(dir.path()).entryList({"log_*.txt"}, QDir::Files, QDir::Name); }

private:
    QTemporaryDir dir;
    QString previous;
};

// Standard output, taken from the process's own descriptor while it lives.
class CaptureStdout {
public:
    CaptureStdout()
    {
        std::fflush(stdout);
        saved = ::dup(fileno(stdout));
        std::FILE* f = std::tmpfile();
        sink = f;
        ::dup2(fileno(f), fileno(stdout));
    }
    ~CaptureStdout() { text(); }
    QString text()
    {
        if (saved >= 0) {
            std::fflush(stdout);
            ::dup2(saved, fileno(stdout));
            ::close(saved);
            saved = -1;
            std::rewind(sink);
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0)
                captured.append(buf, qsizetype(n));
            std::fclose(sink);
        }
        return QString::fromUtf8(captured);
    }

private:
    int saved = -1;
    std::FILE* sink = nullptr;
    QByteArray captured;
};

// vesk-sim with `count` QuarvK devices; device i is reached as <links>/dev<i>, so the
// ports sort in device order.
class Sim {
public:
    Sim(int count, const QStringList& extra)
    {
        QStringList args{"--model", "QuarvK", "--count", QString::number(count), "--dump", dir.filePath("dump"),
                         "--links", dir.filePath("links")};
        args += extra;
        proc.setProgram(VESK_SIM_BIN);
        proc.setArguments(args);
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.start();
        if (!proc.waitForStarted(sim_start_ms))
            return;
        QByteArray out;
        while (!out.contains("ready\n") && proc.waitForReadyRead(sim_start_ms))
            out += proc.readAllStandardOutput();
        if (out.contains("ready\n"))
            for (int i = 0; i < count; ++i)
                ports << dir.filePath(QStringLiteral("links/dev%1").arg(i));
        said = out.mid(out.indexOf("ready\n") + 6);
    }
    ~Sim() { stop(); }

    // Ends the simulator (end of its stdin); its dumps are then on disk.
    void stop()
    {
        if (proc.state() == QProcess::NotRunning)
            return;
        proc.closeWriteChannel();
        if (!proc.waitForFinished(sim_stop_ms)) {
            proc.kill();
            proc.waitForFinished();
        }
    }
    QByteArray flash(int dev) const { return read_file(dir.filePath(QStringLiteral("dump/flash%1.bin").arg(dev))); }
    QByteArray record() const { return read_file(dir.filePath("dump/record.json")); }
    // A slot action through the control FIFO (the simulator runs with --control), such
    // as "swap 2" or "insert 0 wronghash"; returns once the simulator has carried it out.
    bool act(const QString& line) { return vesk::test::sim_act(proc, said, dir.filePath("dump/control"), line, sim_start_ms); }

    QStringList ports;  // empty when the simulator did not start

private:
    QTemporaryDir dir;
    QProcess proc;
    QByteArray said;  // the simulator's output after "ready" not yet looked at
};

} // namespace vesk::test
