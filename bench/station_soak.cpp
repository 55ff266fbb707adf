// Continuous production under an operator who swaps boards at any moment.
//
// For every chip family a station of ten slots (vesk -produce) runs against paced
// vesk-sim boards, once with reset on and once with it off, while each slot's board is
// taken off at a random moment: during discovery, setup, transfer or verification, just
// after its result, or after a long stay. Half the swaps take the adapter with the board
// (a new port node), half only the board, put back after a gap of 0.1 to 4 s. From the
// simulator's record of every board:
//   boards put on          the boards the soak put on (the first of each slot excluded)
//   programmed once        boards that took exactly one image transfer
//   programmed twice       boards that took more (must be 0)
//   never programmed       boards on their slot long enough to be found and programmed
//                          that took none (must be 0)
//   unseen swaps           boards put on within unseen_ms of their predecessor taken off
//                          alone (the adapter stays), where the two answer the station's
//                          question alike (the predecessor was at its power-on rate: reset
//                          after its job, or never moved; or a flash-loader chip: its ROM
//                          and its loader beacon alike), that
//                          took no transfer: such a swap shows only as a gap in the
//                          answers, and one this short may fall between two questions;
//                          likewise a board put on while the job of the one taken off alone
//                          still ran or within unseen_ms of its end (by the station's own
//                          board lines), before the slot could watch an empty slot.
//                          Also a flash-loader board put on while the job of the board
//                          taken off alone still ran (that job's bytes reach it first;
//                          its failed job leaves the line as a fresh board answers).
//                          Counted apart, never as programmed; with a longer gap, or a
//                          predecessor left in another state (reset off, a failed job at
//                          the raised rate), a board without a transfer is "never".
// and the station's board lines against the image transfers (a line without a transfer
// is a board taken off before its transfer began).
//
//   bench_station_soak [BOARDS_PER_FAMILY [MODEL...]]   (default 500 and every family)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <vector>

#include "../tests/common/sim_control.h"
#include "station_rig.h"

namespace {

using bench::pattern;
using bench::read_file;
using bench::slot_count;
using bench::start_ms;
using bench::write_file;

constexpr qsizetype image_size = 48 * 1024;
constexpr qint64 flash_size = 256 * 1024;
// Time the station needs at most to find a board and program it: a poll, the device
// check and a paced job of the image at 460800 bit/s with its
// loader. A board on its slot this long must have been programmed.
constexpr int sure_ms = 9000;
// A board taken off alone is seen to go when two of the station's questions in a row go
// unanswered (up to 0.5 s each, 0.1 s apart): a gap of 1 s or less may be missed where
// the next board answers as the last did. The README states the same bound.
constexpr qint64 unseen_ms = 1000;

struct Family {
    const char* model;
    const char* chip;
    const char* offset;
    const char* pin;           // flash_pin, or nullptr
    const char* loader_file;   // in VESK_DATA_DIR, or nullptr
};

const Family families[] = {
    {"QuarvK", "QuarvK", "0", "DualIOS0", nullptr},
    {"QuarvV", "QuarvV", "0", "PIN_A7_A12", nullptr},
    {"QuarvT", "QuarvT", "8000000", nullptr, "vorl_flashloader_quarvt.bin"},
    {"QuarvM", "QuarvM", "8000000", nullptr, "vorl_flashloader_quarvm.bin"},
    {"TX6130", "TX6130", "8000000", nullptr, "floader_tx6130.bin"},
    {"TX6120", "TX6120", "8000000", nullptr, "floader_tx6120.bin"},
};

struct Tally {
    int put_on = 0;
    int once = 0;
    int twice = 0;
    int never = 0;
    int unseen = 0;
    int lines = 0;
    int transfers = 0;
    int violations = 0;
    std::map<QString, int> violation_kinds;
    bool ran = false;
    void add(const Tally& t)
    {
        put_on += t.put_on;
        once += t.once;
        twice += t.twice;
        never += t.never;
        unseen += t.unseen;
        lines += t.lines;
        transfers += t.transfers;
        violations += t.violations;
        for (const auto& [k, n] : t.violation_kinds)
            violation_kinds[k] += n;
        ran = ran || t.ran;
    }
};

// Whether a console-command board was at its power-on rate when it left: it never
// changed its rate, or it was reset after its last change.
bool at_power_on(const QJsonObject& board)
{
    double changed = -1;
    for (const QJsonValue& v : board.value("rate_changes").toArray())
        changed = std::max(changed, v.toObject().value("t").toDouble());
    if (changed < 0)
        return true;
    for (const QJsonValue& v : board.value("commands").toArray()) {
        const QJsonObject c = v.toObject();
        const QString cmd = c.value("cmd").toString();
        if ((cmd == "disc" || cmd.endsWith("WDTRST")) && c.value("t").toDouble() >= changed)
            return true;
    }
    return false;
}

// Presence of one board on its slot, as the soak made it.
struct Stay {
    qint64 on_ms = 0;
    qint64 off_ms = -1;  // -1: still on at the end
    qint64 gap_ms = -1;  // put on after its predecessor was taken off alone, with this gap; -1: swapped
};

// One event of the operator's schedule.
// When a job surely ran on a slot, from the station's board line: it ended after the
// soak's last look that did not find the line, and began its seconds before the look that
// did (printed to a tenth: up to rounding_ms fewer). Narrowed, never widened, so that only a
// board put on while a job surely still ran is counted as put on during it.
struct JobSpan {
    qint64 from_ms;
    qint64 to_ms;
};
constexpr qint64 read_every_ms = 50;
constexpr qint64 rounding_ms = 50;

struct Step {
    qint64 at_ms;
    int slot;
    enum Kind { Off, Swap, PutOn } kind;
    qint64 gap_ms = -1;  // PutOn: the gap the operator keeps the slot empty
    bool operator>(const Step& o) const { return at_ms > o.at_ms; }
};

Tally run_half(const Family& f, bool reset, int boards, QRandomGenerator& rng)
{
    Tally t;
    QTemporaryDir work, dump, links, data;
    // VESK_SOAK_KEEP=1 keeps each run's folders (the station's run log, the simulator's
    // record) for a look at a board programmed twice or never.
    const bool keep = !qEnvironmentVariableIsEmpty("VESK_SOAK_KEEP");
    work.setAutoRemove(!keep);
    dump.setAutoRemove(!keep);
    if (keep)
        std::fprintf(stderr, "%s reset %s: kept in %s and %s\n", f.model, reset ? "on" : "off", qPrintable(work.path()),
                     qPrintable(dump.path()));
    const QString sim_bin = QStringLiteral(VESK_SIM_BIN);
    const QString vesk_bin = QStringLiteral(VESK_BIN);
    const QByteArray image = pattern(image_size, 4242);
    write_file(QDir(work.path()).filePath("fw.bin"), image);
    if (f.loader_file)
        write_file(QDir(data.path()).filePath(QLatin1StringView(f.loader_file)), pattern(2500, 77));

    QProcess sim;
    sim.setProgram(sim_bin);
    sim.setArguments({"--model", f.model, "--count", QString::number(slot_count), "--dump", dump.path(), "--control",
                      "--links", links.path(), "--pace", "--flash-size", QString::number(flash_size)});
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start();
    QByteArray said;
    while (!said.contains("ready\n") && sim.waitForReadyRead(start_ms))
        said += sim.readAllStandardOutput();
    if (!said.contains("ready\n")) {
        std::fprintf(stderr, "%s: vesk-sim did not start\n", f.model);
        return t;
    }
    said.clear();
    const QString fifo = QDir(dump.path()).filePath("control");

    const QByteArray ini =
        bench::StationIni{links.path(), f.chip, f.offset, f.pin ? QByteArray(f.pin) : QByteArray(), reset, keep, {}}.text();
    write_file(QDir(work.path()).filePath("vesk.ini"), ini);

    QProcess vesk;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VESK_DATA_DIR", data.path());
    vesk.setProcessEnvironment(env);
    vesk.setProgram(vesk_bin);
    vesk.setArguments({"-produce"});
    vesk.setWorkingDirectory(work.path());
    vesk.start();
    vesk.waitForStarted(start_ms);

    QByteArray vesk_out;
    QElapsedTimer clock;
    clock.start();
    // The station's board lines as they come, so each job's span on its slot is known.
    std::vector<std::vector<JobSpan>> jobs(slot_count);
    QByteArray unread;
    qint64 last_read = 0;  // a line read now came after this
    static const QRegularExpression job_line(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d PORT(\\d+) \\S+ .+ (\\d+\\.\\d)s$"));
    auto take_output = [&] {
        vesk.waitForReadyRead(0);  // keeps the pipe moving
        const QByteArray got = vesk.readAllStandardOutput();
        vesk_out += got;
        unread += got;
        const qint64 now = clock.elapsed();
        const qint64 after = last_read;
        last_read = now;
        for (qsizetype nl = unread.indexOf('\n'); nl >= 0; nl = unread.indexOf('\n')) {
            const QString line = QString::fromUtf8(unread.left(nl)).trimmed();
            unread.remove(0, nl + 1);
            const QRegularExpressionMatch m = job_line.match(line);
            const int slot = m.hasMatch() ? m.captured(1).toInt() - 1 : -1;
            if (slot >= 0 && slot < slot_count)
                jobs[size_t(slot)].push_back(
                    {now - qint64(m.captured(2).toDouble() * 1000) + rounding_ms, after});
        }
    };
    std::vector<std::vector<Stay>> stays(slot_count);
    std::vector<Step> plan;
    auto dwell = [&] {
        // A fifth of the boards stay long (found, programmed, left in place a while);
        // the rest leave at a random moment of their slot's cycle.
        return rng.bounded(5) == 0 ? qint64(sure_ms + rng.bounded(2000)) : qint64(100 + rng.bounded(4000));
    };
    auto schedule_off = [&](int slot, qint64 now) {
        const bool swap = rng.bounded(2) == 0;
        plan.push_back({now + dwell(), slot, swap ? Step::Swap : Step::Off});
    };
    for (int i = 0; i < slot_count; ++i) {
        stays[size_t(i)].push_back({0, -1});
        schedule_off(i, 0);
    }
    const double gaps[] = {0.1, 0.3, 0.5, 1.0, 2.0, 4.0};
    int put_on = 0;
    while (put_on < boards) {
        std::sort(plan.begin(), plan.end(), [](const Step& a, const Step& b) { return a.at_ms < b.at_ms; });
        const Step s = plan.front();
        plan.erase(plan.begin());
        for (qint64 wait = s.at_ms - clock.elapsed(); wait > 0; wait = s.at_ms - clock.elapsed()) {
            QThread::msleep(static_cast<unsigned long>(std::min(wait, read_every_ms)));
            take_output();
        }
        take_output();
        const qint64 now = clock.elapsed();
        if (s.kind == Step::Off) {
            if (!vesk::test::sim_act(sim, said, fifo, QStringLiteral("remove %1").arg(s.slot), start_ms))
                break;
            stays[size_t(s.slot)].back().off_ms = now;
            const double gap = gaps[rng.bounded(int(std::size(gaps)))];
            plan.push_back({now + qint64(gap * 1000), s.slot, Step::PutOn, qint64(gap * 1000)});
            continue;
        }
        const QString line = QStringLiteral("%1 %2").arg(s.kind == Step::Swap ? "swap" : "insert").arg(s.slot);
        if (s.kind == Step::Swap)
            stays[size_t(s.slot)].back().off_ms = now;
        if (!vesk::test::sim_act(sim, said, fifo, line, start_ms))
            break;
        const qint64 on = clock.elapsed();
        stays[size_t(s.slot)].push_back({on, -1, s.kind == Step::PutOn ? s.gap_ms : -1});
        ++put_on;
        schedule_off(s.slot, clock.elapsed());
    }
    // Whatever is on the slots now stays until the last boards are surely done.
    for (const qint64 until = clock.elapsed() + sure_ms; clock.elapsed() < until;) {
        QThread::msleep(read_every_ms);
        take_output();
    }
    const qint64 end_ms = clock.elapsed();
    ::kill(pid_t(vesk.processId()), SIGTERM);
    vesk.waitForFinished(60000);
    take_output();
    const QString out = QString::fromUtf8(vesk_out);
    sim.closeWriteChannel();
    if (!sim.waitForFinished(15000)) {
        sim.kill();
        sim.waitForFinished();
    }
    for (auto it = bench::board_line_re().globalMatch(out); it.hasNext(); it.next())
        ++t.lines;

    const QJsonObject record = QJsonDocument::fromJson(read_file(QDir(dump.path()).filePath("record.json"))).object();
    const QJsonArray devices = record.value("devices").toArray();
    t.violations = record.value("violations_total").toInt();
    t.put_on = put_on;
    for (int i = 0; i < slot_count && i < devices.size(); ++i) {
        const QJsonObject dev = devices[i].toObject();
        std::vector<QJsonObject> seen;
        for (const QJsonValue& b : dev.value("past_boards").toArray())
            seen.push_back(b.toObject());
        seen.push_back(dev);
        const auto& mine = stays[size_t(i)];
        const qint64 image_base = QByteArray(f.offset).toLongLong(nullptr, 16);
        for (size_t b = 0; b < seen.size(); ++b) {
            int transfers = 0;
            for (const QJsonValue& tv : seen[b].value("transfers").toArray()) {
                const QJsonObject tr = tv.toObject();
                // Image transfers only: not a loader's upload into RAM, nor the frames of
                // one that a job whose board was taken off alone sent on to the next
                // board (they carry addresses past the loader's).
                const qint64 at = tr.value("offset").toInteger(-1);
                if (tr.value("into").toString() == "ram" || at < image_base || at >= image_base + flash_size)
                    continue;
                ++transfers;
            }
            t.transfers += transfers;
            for (const QJsonValue& v : seen[b].value("violations").toArray()) {
                QString kind = v.toObject().value("text").toString();
                kind = kind.left(kind.indexOf(QRegularExpression("[0-9\"(]"))).trimmed();
                ++t.violation_kinds[kind];
            }
            if (b == 0)
                continue;  // the slot's first board was not put on by the soak
            const qint64 on = b < mine.size() ? mine[b].on_ms : -1;
            const qint64 off = b < mine.size() ? (mine[b].off_ms < 0 ? end_ms : mine[b].off_ms) : -1;
            // The predecessor answers as a fresh board does: a flash-loader chip (ROM and
            // loader beacon alike), or a board at its power-on rate when taken off.
            const bool alike = f.loader_file || at_power_on(seen[b - 1]);
            const bool quick = b < mine.size() && mine[b].gap_ms >= 0 && mine[b].gap_ms <= unseen_ms;
            const char* wrong = nullptr;
            if (transfers == 1) {
                ++t.once;
            } else if (transfers > 1) {
                ++t.twice;
                wrong = "twice";
            } else if (b < mine.size() && off - on >= sure_ms) {
                // Bytes of a job that was not its own reached it before anything the station
                // asked it: it came while the job of the board taken off alone still ran,
                // and a flash-loader chip's failed job leaves a board that answers alike.
                double first_cmd = 1e18;
                for (const QJsonValue& v : seen[b].value("commands").toArray())
                    first_cmd = std::min(first_cmd, v.toObject().value("t").toDouble());
                bool strays = false;
                for (const QJsonValue& v : seen[b].value("violations").toArray())
                    strays = strays || v.toObject().value("t").toDouble() < first_cmd;
                // Or the station's own lines say a job ran on the slot when it was put on
                // after a board taken off alone, or had ended less than unseen_ms before:
                // the slot had no time after the result to see the slot empty.
                bool in_job = false;
                for (const JobSpan& j : jobs[size_t(i)])
                    in_job = in_job || (j.from_ms < on && on < j.to_ms + unseen_ms);
                const bool during_job = mine[b].gap_ms >= 0 && ((f.loader_file && strays) || (alike && in_job));
                if (alike && quick) {
                    ++t.unseen;
                    wrong = "unseen swap";
                } else if (during_job) {
                    ++t.unseen;
                    wrong = "unseen swap (put on during the job)";
                } else {
                    ++t.never;
                    wrong = "never";
                }
            }
            if (wrong) {
                // What the soak did around it, for a look at the run.
                QStringList results;
                for (const QJsonValue& tv : seen[b].value("transfers").toArray())
                    results << tv.toObject().value("result").toString();
                std::fprintf(stderr, "  %s %s reset %s slot %d board %zu (transfers %s): on %.2f-%.2f s after %s, gap before %.2f s\n",
                             wrong, f.model, reset ? "on" : "off", i, b, qPrintable(results.join(',')), on / 1000.0, off / 1000.0,
                             b < mine.size() && mine[b].gap_ms >= 0 ? "remove" : "swap",
                             b < mine.size() ? mine[b].gap_ms / 1000.0 : -1.0);
            }
        }
    }
    t.ran = true;
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int boards = argc > 1 ? std::max(20, std::atoi(argv[1])) : 500;
    QStringList only;
    for (int i = 2; i < argc; ++i)
        only << QString::fromLocal8Bit(argv[i]);
    QRandomGenerator rng(3030);
    std::printf("ten paced slots per chip family, %lld KiB at 460800 bit/s, %d boards put on per family "
                "(half with reset on, half off), board on its slot 0.1-4 s or %d-%d s, "
                "taken with its adapter or alone (gap 0.1-4 s)\n",
                static_cast<long long>(image_size / 1024), boards, sure_ms / 1000, sure_ms / 1000 + 2);
    std::printf("unseen: put on within %.1f s of a predecessor taken off alone that answers alike, or during its "
                "job or within %.1f s of its end; counted apart\n",
                unseen_ms / 1000.0, unseen_ms / 1000.0);
    std::printf("%-7s %8s %6s %6s %6s %6s %7s %9s %10s\n", "model", "put on", "once", "twice", "never", "unseen", "lines",
                "transfers", "violations");
    std::fflush(stdout);
    bool clean = true;
    for (const Family& f : families) {
        if (!only.isEmpty() && !only.contains(QLatin1StringView(f.model)))
            continue;
        Tally all;
        for (const bool reset : {true, false}) {
            const Tally half = run_half(f, reset, boards / 2, rng);
            std::printf("  %s reset %s: put on %d, once %d, twice %d, never %d, unseen %d, lines %d, transfers %d, "
                        "violations %d\n",
                        f.model, reset ? "on " : "off", half.put_on, half.once, half.twice, half.never, half.unseen,
                        half.lines, half.transfers, half.violations);
            std::fflush(stdout);
            all.add(half);
        }
        std::printf("%-7s %8d %6d %6d %6d %6d %7d %9d %10d\n", f.model, all.put_on, all.once, all.twice, all.never,
                    all.unseen, all.lines, all.transfers, all.violations);
        for (const auto& [kind, n] : all.violation_kinds)
            std::printf("        violation %dx: %s\n", n, qPrintable(kind));
        std::fflush(stdout);
        clean = clean && all.ran && all.twice == 0 && all.never == 0;
    }
    std::printf("%s\n", clean ? "programmed twice 0 and never programmed 0 for every family" : "NOT clean");
    return clean ? 0 : 1;
}
