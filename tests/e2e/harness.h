// Runs the real programs: vesk-sim serving devices on pseudo-terminals, and the vesk
// binary in a temporary working folder. Nothing here links product code.
#pragma once

#include "../common/sim_control.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace e2e {

inline constexpr int sim_start_ms = 10000;
inline constexpr int sim_stop_ms = 15000;
inline constexpr int vesk_run_ms = 150000;

// The pattern the simulator seeds its kept areas with.
inline char seed(quint32 addr) { return char((addr * 7 + 0x5A) & 0xFF); }

inline QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void write_all(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// An image whose bytes depend on their position, so a shifted write shows.
inline QByteArray make_image(qsizetype size, int salt = 1)
{
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = 0x9E3779B9u * quint32(salt);
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = char(x >> 24);
    }
    return b;
}

// Every line of the record file, each parsed; a line that is not one whole JSON
// object fails the test.
inline QList<QJsonObject> read_records(const QString& path)
{
    QList<QJsonObject> records;
    const QByteArray text = read_all(path);
    EXPECT_TRUE(text.isEmpty() || text.endsWith('\n')) << "the last line is whole";
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        EXPECT_TRUE(doc.isObject()) << error.errorString().toStdString() << ": " << line.toStdString();
        records << doc.object();
    }
    return records;
}

// The text of the one run log in `folder` (a second log there is a failure of its own).
inline QString only_run_log(const QString& folder)
{
    const QStringList logs = QDir(folder).entryList({"log_*.txt"}, QDir::Files);
    EXPECT_EQ(logs.size(), 1);
    return QString::fromUtf8(read_all(QDir(folder).filePath(logs.value(0))));
}

class Sim {
public:
    // Starts the simulator; `extra` holds --fault, --pace and the like.
    Sim(int count, const QStringList& extra, const QString& dump_dir, const QString& model = QStringLiteral("QuarvK"))
        : dump(dump_dir)
    {
        QStringList args{"--model", model, "--count", QString::number(count), "--dump", dump_dir};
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
        for (const QByteArray& line : out.split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 2 && parts[0].startsWith("dev"))
                paths << QString::fromLocal8Bit(parts[1]);
        }
    }
    ~Sim() { stop(); }

    // Ends the simulator (end of its stdin) and reads its record.
    void stop()
    {
        if (proc.state() == QProcess::NotRunning)
            return;
        proc.closeWriteChannel();
        if (!proc.waitForFinished(sim_stop_ms)) {
            proc.kill();
            proc.waitForFinished();
        }
        record = QJsonDocument::fromJson(read_all(QDir(dump).filePath("record.json"))).object();
    }

    QByteArray flash(int dev) const { return read_all(QDir(dump).filePath(QStringLiteral("flash%1.bin").arg(dev))); }
    QJsonObject device(int dev) const { return record.value("devices").toArray().at(dev).toObject(); }
    // The command words device `dev` received, in order.
    QStringList commands(int dev) const
    {
        QStringList out;
        for (const QJsonValue& c : device(dev).value("commands").toArray())
            out << c.toObject().value("cmd").toString();
        return out;
    }
    int violations() const { return record.value("violations_total").toInt(-1); }
    // Every board that was on device `dev`, the first first (after stop()).
    QList<QJsonObject> boards(int dev) const
    {
        QList<QJsonObject> out;
        for (const QJsonValue& b : device(dev).value("past_boards").toArray())
            out << b.toObject();
        out << device(dev);
        return out;
    }
    // A slot action through the control FIFO (the simulator runs with --control), such
    // as "swap 2" or "insert 0 wronghash"; returns once the simulator has carried it out.
    bool act(const QString& line) { return vesk::test::sim_act(proc, said, QDir(dump).filePath("control"), line, sim_start_ms); }
    QString violation_text() const { return QString::fromUtf8(QJsonDocument(record).toJson()); }

    QStringList paths;
    QJsonObject record;

private:
    QProcess proc;
    QString dump;
    QByteArray said;  // the simulator's output after "ready" not yet looked at
};

struct RunResult {
    int exit_code = -1;
    QString out;
    QString err;
};

// Runs vesk in `folder` with `args`; extra environment as "NAME=value", and "NAME"
// alone to take a variable out.
inline RunResult run_vesk(const QString& folder, const QStringList& args, const QStringList& env = {})
{
    QProcess p;
    p.setProgram(VESK_BIN);
    p.setArguments(args);
    p.setWorkingDirectory(folder);
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const QString& kv : env) {
        if (kv.contains('='))
            e.insert(kv.section('=', 0, 0), kv.section('=', 1));
        else
            e.remove(kv);
    }
    p.setProcessEnvironment(e);
    p.start();
    RunResult r;
    if (!p.waitForFinished(vesk_run_ms)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "vesk did not finish: " << args.join(' ').toStdString();
    }
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// A settings file in the command mode's form, with the given slots active.
inline QByteArray settings_file(const QStringList& general, const QStringList& ports, const QList<bool>& active = {})
{
    QByteArray s = "[general]\n";
    for (const QString& kv : general)
        s += kv.toUtf8() + "\n";
    s += "\n[quarvv]\ndownload_mode = 1\nchip_erase = False\n\n";
    for (int i = 0; i < 10; ++i) {
        const QString port = ports.value(i, "NONE");
        const bool on = active.isEmpty() ? port != "NONE" : active.value(i);
        s += QStringLiteral("[item%1]\nactive = %2\nport = %3\n\n").arg(i + 1).arg(on ? "True" : "False", port).toUtf8();
    }
    return s;
}

inline QString status_list(const QString& out)
{
    const qsizetype at = out.lastIndexOf("status: [");
    return at < 0 ? QString() : out.mid(at, out.indexOf('\n', at) - at);
}

inline QString ok_or(const QString& status)
{
    return status.startsWith("OK ") ? QStringLiteral("OK") : status;
}

// The ten status words, with "OK 1.2s" shortened to "OK".
inline QStringList statuses(const QString& out)
{
    QString list = status_list(out);
    list.remove("status: [");
    list.chop(1);
    QStringList words;
    for (QString w : list.split(", "))
        words << ok_or(w.mid(1, w.size() - 2));
    return words;
}

} // namespace e2e
