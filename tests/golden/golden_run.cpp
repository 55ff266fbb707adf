/*
 * Runs vesk in a temporary folder, swaps what changes from run to run for placeholders, and
 * compares the result with stored files. Foreground and background runs both end in keep_step(),
 * which numbers the step and puts its normalised console text into the outputs map. finish() adds
 * the simulator, settings, log and record texts, writes the map out, then compares or records it.
 * Step text is normalised when it is kept, so a literal must be registered before the step that
 * prints it. A background run goes through start(), any waits, stop() and done(), in that order.
 */
#include "golden_run.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSysInfo>

#include <csignal>

namespace golden {
namespace {

// A cold vesk on a busy machine says its next line well within this; a run that stays
// silent longer has hung.
constexpr int quiet_limit_ms = 60000;

// A variable that is set but empty counts as not recording.
bool recording() { return !qEnvironmentVariable("VESK_GOLDEN_RECORD").isEmpty(); }

QString expected_dir(const QString& name) { return QDir(QStringLiteral(VESK_GOLDEN_DIR)).filePath(name); }
QString actual_dir(const QString& name) { return QDir(QStringLiteral(VESK_GOLDEN_ACTUAL_DIR)).filePath(name); }

// Turns the status list into one word per line: "status: ['A', 'B']" loses its prefix and closing
// bracket, is split at ", ", and each piece drops its first and last character, leaving A and B.
// Without a list the result is empty and keep_step() writes no .status file.
QString status_words(const QString& normalised_out)
{
    const QString list = e2e::status_list(normalised_out);
    if (list.isEmpty())
        return {};
    QString inner = list.mid(QStringLiteral("status: [").size());
    inner.chop(1);
    QString words;
    for (const QString& w : inner.split(QStringLiteral(", ")))
        words += w.mid(1, w.size() - 2) + QLatin1Char('\n');
    return words;
}

// The version every record and the page carry, as "vesk --version" says it.
QString vesk_version()
{
    // Asked once per test process, then shared by every case. What follows the first space is the
    // version, so output without a space gives an empty string, which the constructor reports.
    static const QString version = [] {
        QProcess p;
        p.start(QStringLiteral(VESK_BIN), {QStringLiteral("--version")});
        p.waitForFinished(quiet_limit_ms);
        const QString said = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        return said.section(QLatin1Char(' '), 1);
    }();
    return version;
}

QString unified_diff(const QString& expected, const QString& actual)
{
    QProcess diff;
    diff.start(QStringLiteral("diff"), {QStringLiteral("-u"), expected, actual});
    if (!diff.waitForFinished(quiet_limit_ms))
        return QStringLiteral("(diff did not finish)");
    // The exit code is not looked at, because diff returns 1 for files that merely differ. Its
    // error text is appended so that an unreadable file shows up in the failure.
    return QString::fromUtf8(diff.readAllStandardOutput() + diff.readAllStandardError());
}

} // namespace

// Moves what has arrived so far onto the end of out and err. Reading drains the process's buffers,
// so these two fields hold the only full copy.
void Background::take()
{
    out += proc.readAllStandardOutput();
    err += proc.readAllStandardError();
}

// Counts matches over all output since the start, not since the last call: to wait for one more
// line after a wait for 2, ask for 3.
bool Background::wait_out(const QRegularExpression& re, int count)
{
    for (;;) {
        take();
        int seen = 0;
        for (const QString& line : QString::fromUtf8(out).split(QLatin1Char('\n')))
            if (re.match(line).hasMatch())
                ++seen;
        if (seen >= count)
            return true;
        // The limit starts again whenever output arrives, so a long run passes as long as it keeps
        // talking.
        if (proc.state() != QProcess::Running || !proc.waitForReadyRead(quiet_limit_ms))
            return false;
    }
}

// Unlike wait_out(), this has one fixed limit for the whole wait, whatever vesk prints meanwhile.
bool Background::wait_log(const QString& folder, const QString& text)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < quiet_limit_ms) {
        for (const QString& log : QDir(folder).entryList({QStringLiteral("log_*.txt")}, QDir::Files))
            if (QString::fromUtf8(e2e::read_all(QDir(folder).filePath(log))).contains(text))
                return true;
        // Paces the polling of the log files, and lets QProcess read the pipes, which no event
        // loop does here.
        proc.waitForReadyRead(20);
        take();
    }
    return false;
}

void Background::stop(int sig)
{
    ::kill(pid_t(proc.processId()), sig);
    // A process that ignores the signal is reported and then killed, so the test goes on instead
    // of hanging.
    if (!proc.waitForFinished(quiet_limit_ms)) {
        ADD_FAILURE() << "vesk did not end after signal " << sig;
        proc.kill();
        proc.waitForFinished();
    }
    // Picks up what vesk printed while ending; done() stores out and err as they stand.
    take();
}

GoldenRun::GoldenRun(const QString& case_name) : name(case_name)
{
    norm.add_literal(work.path(), QStringLiteral("<folder>"));
    // The temporary folder may be reached through a symbolic link, and vesk may print either form
    // of the path.
    norm.add_literal(QFileInfo(work.path()).canonicalFilePath(), QStringLiteral("<folder>"));
    norm.add_literal(QFileInfo(QStringLiteral(VESK_BIN)).absolutePath(), QStringLiteral("<build>"));
    norm.add_literal(QStringLiteral(VESK_SOURCE_DIR), QStringLiteral("<source>"));
    norm.set_host(QSysInfo::machineHostName());
    norm.set_version(vesk_version());
    EXPECT_FALSE(vesk_version().isEmpty()) << "vesk --version said no version";
    QDir(work.path()).mkpath(QStringLiteral("data"));
    QDir(work.path()).mkpath(QStringLiteral("run"));
}

// Members are destroyed in reverse order of declaration, so the simulators go before the dump
// folders and the working folder they were given.
GoldenRun::~GoldenRun() = default;

// The first simulator's devices read "<pty 0>", "<pty 1>"; the second's read "<pty 1.0>", "<pty
// 1.1>". The returned reference stays valid when more simulators are added, since the vector holds
// pointers.
e2e::Sim& GoldenRun::sim(const QString& model, int count, const QStringList& extra)
{
    const int k = int(sims.size());
    dumps.push_back(std::make_unique<QTemporaryDir>());
    norm.add_literal(dumps.back()->path(), QStringLiteral("<dump>"));
    QStringList args{QStringLiteral("--links"), links_folder(k)};
    args += extra;
    sims.push_back(std::make_unique<e2e::Sim>(count, args, dumps.back()->path(), model));
    e2e::Sim& s = *sims.back();
    EXPECT_EQ(s.paths.size(), count) << "the simulator did not start";
    for (int i = 0; i < s.paths.size(); ++i)
        norm.add_literal(s.paths[i], k == 0 ? QStringLiteral("<pty %1>").arg(i) : QStringLiteral("<pty %1.%2>").arg(k).arg(i));
    return s;
}

QString GoldenRun::links_folder(int sim_index) const
{
    return path(sim_index == 0 ? QStringLiteral("links") : QStringLiteral("links%1").arg(sim_index));
}

// Settings name a port by this path, for example links/dev1 for device 1 of the first simulator,
// because the pseudo-terminal behind it may have another number in each run.
QString GoldenRun::port(int dev, int sim_index) const
{
    return QDir(links_folder(sim_index)).filePath(QStringLiteral("dev%1").arg(dev));
}

void GoldenRun::write(const QString& file, const QByteArray& bytes) const { e2e::write_all(path(file), bytes); }

QStringList GoldenRun::environment(const QStringList& extra) const
{
    // Nothing of the machine's reaches the run: no site profile, its own loaders, the
    // C locale's system messages.
    QStringList env;
    // A bare name means removal. These come first in the list and `extra` last, so a caller's
    // PGPASSFILE survives although the machine's own PG variables are dropped.
    for (const QString& key : QProcessEnvironment::systemEnvironment().keys())
        if (key.startsWith(QLatin1String("VESK_")) || key.startsWith(QLatin1String("PG")) || key.startsWith(QLatin1String("LC_")))
            env << key;
    env << QStringLiteral("LC_ALL=C.UTF-8") << QStringLiteral("LANG=C.UTF-8")
        << QStringLiteral("VESK_DATA_DIR=") + path(QStringLiteral("data"))
        << QStringLiteral("VESK_SITE_PROFILE=") + path(QStringLiteral("no-site-profile.ini"))
        << QStringLiteral("XDG_RUNTIME_DIR=") + path(QStringLiteral("run")) << QStringLiteral("HOME=") + work.path();
    return env + extra;
}

QProcessEnvironment GoldenRun::process_environment(const QStringList& extra) const
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Entries apply in order and later ones win. Only the first "=" separates, so "A=b=c" sets A
    // to "b=c".
    for (const QString& kv : environment(extra)) {
        if (kv.contains(QLatin1Char('=')))
            e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
        else
            e.remove(kv);
    }
    return e;
}

e2e::RunResult GoldenRun::vesk(const QString& step, const QStringList& args, const QStringList& env,
                               const std::function<void()>& in_child, const QString& subfolder)
{
    QProcess p;
    p.setProgram(QStringLiteral(VESK_BIN));
    p.setArguments(args);
    p.setWorkingDirectory(subfolder.isEmpty() ? work.path() : path(subfolder));
    p.setProcessEnvironment(process_environment(env));
    if (in_child)
        p.setChildProcessModifier(in_child);
    p.start();
    e2e::RunResult r;
    if (!p.waitForFinished(e2e::vesk_run_ms)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "vesk did not finish: " << args.join(QLatin1Char(' ')).toStdString();
    }
    // A crash or a kill after the timeout is kept as -1, so it still appears in steps.txt.
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    const QByteArray out = p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    r.out = QString::fromUtf8(out);
    r.err = QString::fromUtf8(err);
    keep_step(step, args, r.exit_code, out, err);
    return r;
}

std::unique_ptr<Background> GoldenRun::start(const QStringList& args, const QStringList& env)
{
    auto b = std::make_unique<Background>();
    b->proc.setProgram(QStringLiteral(VESK_BIN));
    b->proc.setArguments(args);
    b->proc.setWorkingDirectory(work.path());
    b->proc.setProcessEnvironment(process_environment(env));
    b->proc.start();
    // stop() needs the process id, which exists only once the process has started.
    EXPECT_TRUE(b->proc.waitForStarted(e2e::sim_start_ms));
    // Kept on the process so that done() can list the command in steps.txt.
    b->proc.setProperty("golden_args", args);
    return b;
}

// Only reads what the run left, so the process must have ended and its output been taken by stop()
// first; before that there is no final exit code.
void GoldenRun::done(const QString& step, Background& run)
{
    const int code = run.proc.exitStatus() == QProcess::NormalExit ? run.proc.exitCode() : -1;
    keep_step(step, run.proc.property("golden_args").toStringList(), code, run.out, run.err);
}

void GoldenRun::keep_step(const QString& step, const QStringList& args, int exit_code, const QByteArray& out,
                          const QByteArray& err)
{
    // The number is padded to two digits so that files sort in the order of the steps: the first
    // step, named download, gives 01-download.out.
    const QString stem = QStringLiteral("%1-%2").arg(++step_count, 2, 10, QLatin1Char('0')).arg(step);
    steps += norm.text(QStringLiteral("%1: vesk %2 -> exit %3\n").arg(stem, args.join(QLatin1Char(' '))).arg(exit_code));
    const QString o = norm.console(out);
    outputs[stem + QStringLiteral(".out")] = o;
    outputs[stem + QStringLiteral(".err")] = norm.console(err);
    if (const QString words = status_words(o); !words.isEmpty())
        outputs[stem + QStringLiteral(".status")] = words;
}

// Stores the text as given, so the caller normalises it first. A second output of the same name
// replaces the first.
void GoldenRun::add_output(const QString& file, const QString& text) { outputs[file] = text; }

void GoldenRun::finish()
{
    QString sim_text;
    for (size_t k = 0; k < sims.size(); ++k) {
        sims[k]->stop();
        // The simulator is strict: what it found the host doing wrong is an output too.
        sim_text += QStringLiteral("sim %1: %2 violations\n").arg(k).arg(sims[k]->violations());
        for (int d = 0; d < sims[k]->paths.size(); ++d)
            for (const QJsonValue& v : sims[k]->device(d).value(QStringLiteral("violations")).toArray())
                sim_text += QStringLiteral("  dev%1: %2\n").arg(d).arg(v.toObject().value(QStringLiteral("text")).toString());
    }
    if (!sims.empty())
        outputs[QStringLiteral("sim.txt")] = norm.text(sim_text);
    outputs[QStringLiteral("steps.txt")] = steps;
    if (QFileInfo::exists(path(QStringLiteral("vesk.ini"))))
        outputs[QStringLiteral("vesk.ini")] = norm.text(QString::fromUtf8(e2e::read_all(path(QStringLiteral("vesk.ini")))));
    // Log names carry their time, which differs in each run, so the sorted logs are stored as
    // log-1.txt, log-2.txt and so on.
    QStringList logs = QDir(work.path()).entryList({QStringLiteral("log_*.txt")}, QDir::Files, QDir::Name);
    for (qsizetype i = 0; i < logs.size(); ++i)
        outputs[QStringLiteral("log-%1.txt").arg(i + 1)] = norm.run_log(e2e::read_all(path(logs[i])));
    if (QFileInfo::exists(path(QStringLiteral("vesk-records.jsonl"))))
        outputs[QStringLiteral("records.jsonl")] = norm.records(e2e::read_all(path(QStringLiteral("vesk-records.jsonl"))));

    // What this run produced, for a look after a difference (and what the record script
    // copies).
    QDir(actual_dir(name)).removeRecursively();
    QDir().mkpath(actual_dir(name));
    for (auto it = outputs.cbegin(); it != outputs.cend(); ++it)
        e2e::write_all(QDir(actual_dir(name)).filePath(it.key()), it.value().toUtf8());

    if (recording()) {
        // Emptied first, so a file of an output that no longer exists does not stay behind and
        // fail later comparisons.
        QDir(expected_dir(name)).removeRecursively();
        QDir().mkpath(expected_dir(name));
        for (auto it = outputs.cbegin(); it != outputs.cend(); ++it)
            e2e::write_all(QDir(expected_dir(name)).filePath(it.key()), it.value().toUtf8());
        return;
    }
    const QStringList expected = QDir(expected_dir(name)).entryList(QDir::Files, QDir::Name);
    EXPECT_FALSE(expected.isEmpty()) << "no golden files in " << expected_dir(name).toStdString()
                                     << ": record them with tests/golden/record";
    // Catches outputs that have gone missing; the loop below catches new and changed ones.
    for (const QString& file : expected)
        EXPECT_TRUE(outputs.contains(file)) << name.toStdString() << ": this run did not produce " << file.toStdString();
    for (auto it = outputs.cbegin(); it != outputs.cend(); ++it) {
        const QString golden_file = QDir(expected_dir(name)).filePath(it.key());
        if (!QFileInfo::exists(golden_file)) {
            ADD_FAILURE() << name.toStdString() << ": " << it.key().toStdString() << " has no golden file";
            continue;
        }
        // Compares bytes exactly. The diff reads the actual file from disk, which is why the
        // outputs are written out before this point.
        if (e2e::read_all(golden_file) != it.value().toUtf8())
            ADD_FAILURE() << name.toStdString() << ": " << it.key().toStdString() << " differs:\n"
                          << unified_diff(golden_file, QDir(actual_dir(name)).filePath(it.key())).toStdString();
    }
}

} // namespace golden
