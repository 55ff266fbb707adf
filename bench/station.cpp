// Boards per hour of a ten-slot station: continuous production against batches.
//
// Ten paced simulated QuarvK boards; a quarter of the boards (chosen at random, the
// same sequence for both modes) take bytes at half the line rate. Two operators:
//   continuous  vesk -produce runs throughout; 2 s after a slot shows its result the
//               operator swaps that board for the next one.
//   batch       vesk -download programs all ten; 2 s after the batch ends the operator
//               has swapped all ten and presses Start again.
// Each mode runs for the same time; finished boards (passed or failed) count. Prints
// boards per hour for both and their ratio (target at least 1.3).
//
//   bench_station [SECONDS]   time per mode (default 120)
#include "station_rig.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <map>

namespace {

using bench::slot_count;
using bench::start_ms;
using bench::write_file;

constexpr qsizetype image_size = 256 * 1024;
constexpr int operator_ms = 2000;  // from the result on the slot to the next board on it
constexpr int run_ms = 300000;

// The next board from the stock: a quarter of them slow.
class Stock {
public:
    QString next_faults() { return rng.bounded(4) == 0 ? QStringLiteral("slowline=2") : QString(); }

private:
    QRandomGenerator rng{1818};
};

class Sim {
public:
    Sim(const QString& dump, const QString& links, Stock& stock) : dump(dump)
    {
        QStringList args{"--model", "QuarvK", "--count", QString::number(slot_count), "--pace", "--control", "--dump",
                         dump, "--links", links};
        for (int i = 0; i < slot_count; ++i)
            if (const QString f = stock.next_faults(); !f.isEmpty())
                args << "--fault" << QStringLiteral("%1:%2").arg(i).arg(f);
        proc.setProgram(VESK_SIM_BIN);
        proc.setArguments(args);
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.start();
        QByteArray out;
        while (proc.waitForReadyRead(start_ms) && !out.contains("ready\n"))
            out += proc.readAllStandardOutput();
        ok = out.contains("ready\n");
        fifo.setFileName(QDir(dump).filePath("control"));
        ok = ok && fifo.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    ~Sim()
    {
        fifo.close();
        proc.closeWriteChannel();
        if (!proc.waitForFinished(start_ms))
            proc.kill();
        proc.waitForFinished();
    }
    // Returns once the new board's node is in place: an operator presses Start only
    // after the boards are plugged in, and a batch started over a node still being
    // made would fail that slot with "Check PORT".
    void swap(int slot, const QString& faults)
    {
        fifo.write(QStringLiteral("swap %1 %2\n").arg(slot).arg(faults).toUtf8());
        const QByteArray done = QStringLiteral("swap %1 done\n").arg(slot).toUtf8();
        while (!said.contains(done) && proc.waitForReadyRead(start_ms))
            said += proc.readAllStandardOutput();
        said.remove(0, said.indexOf(done) < 0 ? said.size() : said.indexOf(done) + done.size());
    }
    bool ok = false;

private:
    QString dump;
    QProcess proc;
    QFile fifo;
    QByteArray said;  // the simulator's acknowledgements not yet taken
};

// One station's working folder with its image and settings, and its ten simulated slots.
struct Line {
    QTemporaryDir work, dump, links;
    Stock stock;
    Sim sim{dump.path(), links.path(), stock};
    bool written = write_file(QDir(work.path()).filePath("fw.bin"), bench::pattern(image_size, 0x12345678))
                   && write_file(QDir(work.path()).filePath("vesk.ini"),
                                 bench::StationIni{links.path(), "QuarvK", "0", "DualIOS0", true, false,
                                                   "[record]\nenabled = False\n\n"}
                                     .text());
};

struct Outcome {
    int boards = 0;
    int passed = 0;
    double seconds = 0;
    double per_hour() const { return seconds > 0 ? boards * 3600.0 / seconds : 0; }
};

Outcome run_continuous(int seconds)
{
    Outcome o;
    Line rig;
    if (!rig.written || !rig.sim.ok)
        return o;
    Stock& stock = rig.stock;
    Sim& sim = rig.sim;
    const QString work = rig.work.path();

    QProcess vesk;
    vesk.setProgram(VESK_BIN);
    vesk.setArguments({"-produce"});
    vesk.setWorkingDirectory(work);
    vesk.start();
    QElapsedTimer clock;
    clock.start();
    const QRegularExpression& line_re = bench::board_line_re();
    std::multimap<qint64, int> swaps;  // due time -> slot
    QByteArray pending;
    while (clock.elapsed() < qint64(seconds) * 1000) {
        vesk.waitForReadyRead(20);
        pending += vesk.readAllStandardOutput();
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
            const QString line = QString::fromUtf8(pending.left(nl));
            pending.remove(0, nl + 1);
            const auto m = line_re.match(line);
            if (!m.hasMatch())
                continue;
            ++o.boards;
            o.passed += m.captured(2) == QLatin1String("OK");
            if (m.captured(2) != QLatin1String("OK"))
                std::fprintf(stderr, "continuous: %s\n", qPrintable(line));
            swaps.emplace(clock.elapsed() + operator_ms, m.captured(1).toInt() - 1);
        }
        while (!swaps.empty() && swaps.begin()->first <= clock.elapsed()) {
            sim.swap(swaps.begin()->second, stock.next_faults());
            swaps.erase(swaps.begin());
        }
    }
    o.seconds = double(clock.elapsed()) / 1000.0;
    ::kill(pid_t(vesk.processId()), SIGTERM);
    vesk.waitForFinished(run_ms);
    return o;
}

Outcome run_batch(int seconds)
{
    Outcome o;
    Line rig;
    if (!rig.written || !rig.sim.ok)
        return o;
    Stock& stock = rig.stock;
    Sim& sim = rig.sim;
    const QString work = rig.work.path();
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QProcess vesk;
        vesk.setProgram(VESK_BIN);
        vesk.setArguments({"-download"});
        vesk.setWorkingDirectory(work);
        vesk.start();
        vesk.waitForFinished(run_ms);
        // A batch that ends after the time is up does not count, as a continuous board
        // still on its way at the end does not.
        if (clock.elapsed() > qint64(seconds) * 1000)
            break;
        const QString out = QString::fromUtf8(vesk.readAllStandardOutput());
        const qsizetype at = out.lastIndexOf("status: [");
        if (at < 0) {
            std::fprintf(stderr, "a batch gave no status list\n");
            break;
        }
        const QString list = out.mid(at, out.indexOf('\n', at) - at);
        // Every slot that ended with a word of its own is a finished board.
        o.boards += slot_count - int(list.count("'Off'")) - int(list.count("'---'"));
        o.passed += int(list.count("'OK "));
        if (int(list.count("'OK ")) != slot_count)
            std::fprintf(stderr, "batch: %s\n", qPrintable(list));
        o.seconds = double(clock.elapsed()) / 1000.0;
        QThread::msleep(operator_ms);  // the operator swaps all ten, then presses Start
        for (int i = 0; i < slot_count; ++i)
            sim.swap(i, stock.next_faults());
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(30, std::atoi(argv[1])) : 120;
    std::printf("ten paced QuarvK slots, %lld KiB at 460800 bit/s, a quarter of the boards at half rate, "
                "operator 2 s, %d s per mode\n",
                static_cast<long long>(image_size / 1024), seconds);
    std::fflush(stdout);
    const Outcome batch = run_batch(seconds);
    std::printf("batch:      %d boards (%d passed) in %.1f s: %.0f boards per hour\n", batch.boards, batch.passed,
                batch.seconds, batch.per_hour());
    std::fflush(stdout);
    const Outcome cont = run_continuous(seconds);
    std::printf("continuous: %d boards (%d passed) in %.1f s: %.0f boards per hour\n", cont.boards, cont.passed,
                cont.seconds, cont.per_hour());
    const double ratio = batch.per_hour() > 0 ? cont.per_hour() / batch.per_hour() : 0.0;
    std::printf("ratio continuous/batch: %.2f (target >= 1.30) %s\n", ratio, ratio >= 1.3 ? "met" : "NOT met");
    return ratio >= 1.3 ? 0 : 1;
}
