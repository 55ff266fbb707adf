// One golden case: a folder of its own as the working directory, the simulators it
// starts, the vesk commands it runs there, and what they left, normalised. At the end
// every output is compared with its file under tests/golden/expected/<case>/ (a unified
// diff on a difference), or, with VESK_GOLDEN_RECORD set, written there.
#pragma once

#include "../e2e/harness.h"
#include "normalise.h"

#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <ostream>
#include <memory>
#include <vector>

namespace golden {

// A vesk command running in the background (continuous production, a run to stop).
class Background {
public:
    // Waits until `re` has matched `count` lines of standard output (or the run log's
    // text when `log` is given); false when vesk said nothing further for a long while.
    bool wait_out(const QRegularExpression& re, int count = 1);
    bool wait_log(const QString& folder, const QString& text);
    // A signal, then the end of the process.
    void stop(int sig);

    QProcess proc;
    QByteArray out;
    QByteArray err;

private:
    void take();
};

class GoldenRun {
public:
    explicit GoldenRun(const QString& name);
    ~GoldenRun();

    QString folder() const { return work.path(); }
    QString path(const QString& name) const { return QDir(work.path()).filePath(name); }

    // A simulator of `count` devices; its pseudo-terminals are shown as "<pty K>" (the
    // K-th simulator's device N as "<pty K.N>" when there is more than one).
    e2e::Sim& sim(const QString& model, int count, const QStringList& extra = {});
    QString port(int dev, int sim_index = 0) const;
    // The folder a simulator's --links made, inside the case's folder.
    QString links_folder(int sim_index = 0) const;

    void write(const QString& name, const QByteArray& bytes) const;

    // Runs vesk (in the case's folder, or its `subfolder`) and keeps its console lines
    // and status words as step `step`; `in_child` runs in the child before vesk starts.
    e2e::RunResult vesk(const QString& step, const QStringList& args, const QStringList& env = {},
                        const std::function<void()>& in_child = {}, const QString& subfolder = {});
    // Starts vesk in the background; `done` ends it and keeps its outputs as step `step`.
    std::unique_ptr<Background> start(const QStringList& args, const QStringList& env = {});
    void done(const QString& step, Background& run);

    // A further output of the case, normalised as text.
    void add_output(const QString& name, const QString& text);
    const Normaliser& normaliser() const { return norm; }
    void add_literal(const QString& text, const QString& shown) { norm.add_literal(text, shown); }
    // What every vesk run gets: "NAME=value" to set, "NAME" alone to take out.
    QStringList environment(const QStringList& extra = {}) const;

    // Stops the simulators, collects the settings file, the run logs and the records,
    // and compares (or records) every output.
    void finish();

private:
    QProcessEnvironment process_environment(const QStringList& extra) const;
    void keep_step(const QString& step, const QStringList& args, int exit_code, const QByteArray& out,
                   const QByteArray& err);

    QString name;
    QTemporaryDir work;
    std::vector<std::unique_ptr<QTemporaryDir>> dumps;
    std::vector<std::unique_ptr<e2e::Sim>> sims;
    Normaliser norm;
    QMap<QString, QString> outputs;
    QString steps;
    int step_count = 0;
};

// Every case, by name; each builds its runs on a GoldenRun.
struct Case {
    const char* name;
    void (*run)(GoldenRun&);
};
const std::vector<Case>& cases();
// A case's test is named by the case.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

} // namespace golden
