// Fault soak: batches of ten simulated devices, each device with a random fault drawn from
// the simulator's own list (or none), flashed by the real vesk binary with a random image
// size, offset, keep settings, verification and rate, for every chip model that both the
// simulator and the table below know. After each batch it reads every device's flash and
// checks four things, and prints them as four figures at the end:
//   1. no slot reported "OK" whose flash differs from what was asked;
//   2. no byte of an area asked to be kept changed, whatever the slot reported;
//   3. each faulty slot ended with a failure word of its fault (or "OK" where the fault
//      cannot bite in that run, e.g. a wrong digest without verification);
//   4. each batch ended within batch_bound.
// Usage: soak [device-runs, default 1000] [--seed N] [--keep]. Exit status 0 only when all
// four figures are 0. --keep leaves the folders of failed batches for a look.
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
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace {

// A batch against devices that fail in every way the simulator offers still ends quickly:
// discovery of a silent or chattering device is bounded to a few seconds, a device that
// NAKs gives up after a handful of attempts per block, and the images here are at most
// 256 KiB on unpaced lines. Two minutes covers all ten slots on a loaded two-core machine
// many times over; a batch that takes longer is waiting on something it should not.
constexpr int batch_bound_ms = 120000;
constexpr int sim_start_ms = 10000;
constexpr int sim_stop_ms = 30000;
constexpr int devices_per_batch = 10;
// Small flashes keep the dumps cheap; every model's kept areas lie far below this.
constexpr quint32 flash_size = 0x100000;
constexpr qsizetype block = 1024;  // XMODEM-1K block: the unit of every transfer and its fill

struct Area {
    quint32 start = 0;
    quint32 end = 0;  // exclusive
    bool contains(quint64 a) const { return a >= start && a < end; }
};

// What the soak knows of a model, in one place. A model the simulator lists without a row
// here is skipped with a line saying so; a row whose areas disagree with the simulator's
// listing stops the soak. Areas and offsets here are flash positions (as vesk-sim dumps
// them); vesk's settings take address_base + position.
struct ModelRow {
    const char* sim_model;  // vesk-sim --model
    const char* chip;       // vesk's chip_select
    std::optional<Area> data;  // kept with keep_data
    std::optional<Area> cal;   // kept with keep_wifi_cal
    const char* flash_pin;  // empty for a model without pin sets
    int max_rate_idx;       // highest index into the rate table the chip runs
    quint32 address_base;   // vesk's address of flash position 0
};

const ModelRow model_rows[] = {
    {"QuarvK", "QuarvK", Area{0x1000, 0x2000}, Area{0x2000, 0x5000}, "QuadIOS0", 7, 0},
};

const QStringList rate_texts{"115200", "230400", "460800", "921600", "1000000", "1500000", "2000000", "3000000"};

// One slot's download as the job runs it: one pass, or two around the kept range.
struct Transfer {
    quint64 addr = 0;
    qint64 len = 0;
    QString suffix;  // "", " 1" or " 2": the part number in the job's failure words
    qint64 blocks() const { return (len + block - 1) / block; }
};

struct Run {
    const ModelRow* row = nullptr;
    QByteArray image;
    quint32 offset = 0;
    bool keep_data = false, keep_cal = false, verify = false, reset = false;
    int rate_idx = 0;
    bool rtscts = false;

    std::optional<Area> keep;  // the range the job leaves untouched, if it touches the image
    std::vector<Transfer> transfers;

    void plan()
    {
        std::optional<Area> k;
        if (keep_data && row->data)
            k = row->data;
        if (keep_cal && row->cal) {
            if (!k)
                k = row->cal;
            else if (row->cal->start == k->end)
                k->end = row->cal->end;
            else if (row->cal->end == k->start)
                k->start = row->cal->start;
        }
        const quint64 end = quint64(offset) + quint64(image.size());
        if (k && (end <= k->start || offset >= k->end))
            k.reset();
        keep = k;
        transfers.clear();
        if (!keep) {
            transfers.push_back({offset, image.size(), QString()});
            return;
        }
        const qint64 p1 = std::max<qint64>(0, std::min<qint64>(keep->start, qint64(end)) - offset);
        const qint64 p2_start = std::max<qint64>(qint64(keep->end) - offset, 0);
        if (p1 > 0)
            transfers.push_back({offset, p1, QStringLiteral(" 1")});
        if (p2_start < image.size())
            transfers.push_back({std::max<quint64>(offset, keep->end), image.size() - p2_start, QStringLiteral(" 2")});
    }

    // The areas asked to be kept, whether or not the image reaches them.
    std::vector<Area> asked_kept() const
    {
        std::vector<Area> areas;
        if (keep_data && row->data)
            areas.push_back(*row->data);
        if (keep_cal && row->cal)
            areas.push_back(*row->cal);
        return areas;
    }
};

// The words a slot with one fault may end with in a given run.
using Words = std::set<QString>;

struct FaultRule {
    const char* kind;
    // The fault's argument text (after '=', empty for none) for this run, and its words.
    std::function<std::pair<QString, Words>(QRandomGenerator&, const Run&)> draw;
};

Words ok_only() { return {QStringLiteral("OK")}; }

qint64 most_blocks(const Run& r)
{
    qint64 n = 0;
    for (const Transfer& t : r.transfers)
        n = std::max(n, t.blocks());
    return n;
}

// The status words of the port job are the same for every family; only the devices'
// faults differ, and the simulator names them the same way for every model.
const std::vector<FaultRule>& fault_rules()
{
    static const std::vector<FaultRule> rules{
        {"silent", [](QRandomGenerator&, const Run&) { return std::pair{QString(), Words{"Ping Fail"}}; }},
        {"zeros", [](QRandomGenerator&, const Run&) { return std::pair{QString(), Words{"Ping Fail"}}; }},
        // Zero bytes before the answer are not a fault: the host skips them.
        {"pingzeros",
         [](QRandomGenerator& g, const Run&) { return std::pair{QString::number(g.bounded(1, 2000)), ok_only()}; }},
        {"wronghash",
         [](QRandomGenerator&, const Run& r) {
             if (!r.verify || r.transfers.empty())
                 return std::pair{QString(), ok_only()};
             return std::pair{QString(), Words{"VERIFY Fail" + r.transfers.front().suffix}};
         }},
        // A few NAKs are retried; many make the host give up on that block in the first
        // transfer that has it. The counts stay clear of the host's exact retry limit.
        {"nak",
         [](QRandomGenerator& g, const Run& r) {
             const qint64 k = g.bounded(1, int(most_blocks(r)) + 2);
             const bool fatal = g.bounded(2) == 1;
             const int times = fatal ? g.bounded(8, 13) : g.bounded(1, 4);
             const QString arg = QStringLiteral("%1,%2").arg(k).arg(times);
             if (fatal)
                 for (const Transfer& t : r.transfers)
                     if (t.blocks() >= k)
                         return std::pair{arg, Words{"XMODEM Fail" + t.suffix}};
             return std::pair{arg, ok_only()};
         }},
        // The cable goes once the host sends anything after the device acknowledged block k
        // of a transfer (the next block or the end of the transfer): that transfer fails.
        {"pull",
         [](QRandomGenerator& g, const Run& r) {
             const qint64 k = g.bounded(1, int(most_blocks(r)) + 2);
             const QString arg = QString::number(k);
             for (const Transfer& t : r.transfers)
                 if (t.blocks() >= k)
                     return std::pair{arg, Words{"XMODEM Fail" + t.suffix}};
             return std::pair{arg, ok_only()};
         }},
        // A download never erases.
        {"slowerase", [](QRandomGenerator& g, const Run&) { return std::pair{QString::number(g.bounded(1, 30)), ok_only()}; }},
    };
    return rules;
}

const FaultRule* rule_for(const QString& kind)
{
    for (const FaultRule& r : fault_rules())
        if (kind == QLatin1StringView(r.kind))
            return &r;
    return nullptr;
}

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write_all(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size() && f.flush();
}

// Runs a program to its end and returns its standard output (empty on failure).
QByteArray output_of(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(sim_start_ms) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    return p.readAllStandardOutput();
}

struct SimModel {
    QString name;
    std::vector<Area> kept;  // seeded areas, from --list-models
};

std::vector<SimModel> sim_models()
{
    std::vector<SimModel> models;
    for (const QByteArray& line : output_of(VESK_SIM_BIN, {"--list-models"}).split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() < 2)
            continue;
        SimModel m{QString::fromLatin1(parts[0]), {}};
        for (const QByteArray& p : parts)
            if (p.startsWith("kept="))
                for (const QByteArray& range : p.mid(5).split(',')) {
                    const QList<QByteArray> ends = range.split('-');
                    if (ends.size() == 2)
                        m.kept.push_back({ends[0].toUInt(nullptr, 16), ends[1].toUInt(nullptr, 16)});
                }
        models.push_back(m);
    }
    return models;
}

QStringList sim_fault_kinds(const QString& model)
{
    QStringList kinds;
    for (const QByteArray& line : output_of(VESK_SIM_BIN, {"--model", model, "--list-faults"}).split('\n'))
        if (!line.isEmpty())
            kinds << QString::fromLatin1(line.split('=').front());
    return kinds;
}

char seed(quint64 addr) { return char((addr * 7 + 0x5A) & 0xFF); }

QByteArray make_image(QRandomGenerator& g)
{
    qsizetype size = 0;
    switch (g.bounded(4)) {
    case 0: size = g.bounded(1, 2049); break;
    case 1: size = block * g.bounded(1, 40) + g.bounded(-1, 2); break;  // at and around block ends
    default: size = g.bounded(1, 256 * 1024 + 1); break;
    }
    size = std::max<qsizetype>(size, 1);
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char(g.bounded(256));
    return b;
}

quint32 draw_offset(QRandomGenerator& g, qsizetype image_size)
{
    const quint32 last_block = quint32((flash_size - quint64((image_size + block - 1) / block * block)) / block);
    switch (g.bounded(3)) {
    case 0: return 0;  // over the kept areas of the models that have them low in flash
    case 1: return quint32(g.bounded(0, int(std::min<quint32>(last_block, 0x20)) + 1)) * block;
    default: return quint32(g.bounded(0, int(last_block) + 1)) * block;
    }
}

struct Figures {
    int batches = 0;
    int device_runs = 0;
    int faulty = 0;
    int ok_flash_wrong = 0;     // 1
    int kept_changed = 0;       // 2
    int fault_word_wrong = 0;   // 3
    int over_bound = 0;         // 4
    int healthy_not_ok = 0;     // a slot without a fault that did not end "OK"
    int violations = 0;         // protocol violations the simulators recorded (for information)
    qint64 longest_ms = 0;
    std::map<QString, int> faults_used;
};

QStringList parse_statuses(const QString& out)
{
    const qsizetype at = out.lastIndexOf(QStringLiteral("status: ["));
    if (at < 0)
        return {};
    const QString line = out.mid(at, out.indexOf(QLatin1Char('\n'), at) - at);
    QStringList words;
    static const QRegularExpression item(QStringLiteral("'([^']*)'"));
    for (auto it = item.globalMatch(line); it.hasNext();) {
        QString w = it.next().captured(1);
        if (w.startsWith(QLatin1StringView("OK ")))
            w = QStringLiteral("OK");
        words << w;
    }
    return words;
}

class Soak {
public:
    Soak(quint64 seed, bool keep_failed)
        : gen(seed)
        , keep_failed(keep_failed)
    {
    }

    bool prepare()
    {
        QSet<QString> unruled;
        for (const SimModel& m : sim_models()) {
            const ModelRow* row = nullptr;
            for (const ModelRow& r : model_rows)
                if (m.name == QLatin1StringView(r.sim_model))
                    row = &r;
            if (!row) {
                std::printf("model %s: no row in the soak table, skipped\n", qPrintable(m.name));
                continue;
            }
            std::vector<Area> areas;
            for (const auto& a : {row->data, row->cal})
                if (a)
                    areas.push_back(*a);
            const bool same = areas.size() == m.kept.size()
                              && std::equal(areas.begin(), areas.end(), m.kept.begin(), [](const Area& a, const Area& b) {
                                     return a.start == b.start && a.end == b.end;
                                 });
            if (!same) {
                std::fprintf(stderr, "model %s: the soak's kept areas differ from vesk-sim's\n", qPrintable(m.name));
                return false;
            }
            Model model{row, m.kept, {}};
            for (const QString& kind : sim_fault_kinds(m.name)) {
                if (rule_for(kind))
                    model.kinds << kind;
                else
                    unruled.insert(kind);
            }
            if (model.kinds.isEmpty()) {
                std::fprintf(stderr, "model %s: vesk-sim lists no fault the soak knows\n", qPrintable(m.name));
                return false;
            }
            models.push_back(model);
        }
        for (const QString& kind : unruled)
            std::printf("fault %s: no rule in the soak table, not drawn\n", qPrintable(kind));
        if (models.empty()) {
            std::fprintf(stderr, "vesk-sim lists no model the soak knows (is %s built?)\n", VESK_SIM_BIN);
            return false;
        }
        return true;
    }

    void batch(Figures& fig)
    {
        const Model& model = models[size_t(gen.bounded(int(models.size())))];
        const ModelRow* row = model.row;
        const std::vector<Area>& kept = model.kept;
        const QStringList& kinds = model.kinds;
        QTemporaryDir dir;
        const QString work = dir.filePath(QStringLiteral("work"));
        const QString dump = dir.filePath(QStringLiteral("dump"));
        QDir().mkpath(work);

        // One image and one set of settings per batch; one fault (or none) per device.
        Run run;
        run.row = row;
        run.image = make_image(gen);
        run.offset = draw_offset(gen, run.image.size());
        run.keep_data = gen.bounded(2);
        run.keep_cal = gen.bounded(2);
        run.verify = gen.bounded(3) != 0;
        run.reset = gen.bounded(2);
        run.rate_idx = gen.bounded(row->max_rate_idx + 1);
        run.rtscts = gen.bounded(4) == 0;
        run.plan();

        QStringList sim_args{"--model", row->sim_model, "--count", QString::number(devices_per_batch), "--flash-size",
                             QString::number(flash_size), "--dump", dump};
        std::vector<std::optional<Words>> expected(devices_per_batch);
        std::vector<QString> fault_text(devices_per_batch);
        for (int d = 0; d < devices_per_batch; ++d) {
            if (gen.bounded(2) == 0)
                continue;
            const QString kind = kinds[gen.bounded(int(kinds.size()))];
            auto [arg, words] = rule_for(kind)->draw(gen, run);
            fault_text[size_t(d)] = arg.isEmpty() ? kind : kind + QLatin1Char('=') + arg;
            expected[size_t(d)] = words;
            sim_args << "--fault" << QStringLiteral("%1:%2").arg(d).arg(fault_text[size_t(d)]);
            ++fig.faulty;
            ++fig.faults_used[kind];
        }

        QProcess sim;
        sim.setProgram(VESK_SIM_BIN);
        sim.setArguments(sim_args);
        sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sim.start();
        QByteArray out;
        while (sim.waitForStarted(sim_start_ms) && !out.contains("ready\n") && sim.waitForReadyRead(sim_start_ms))
            out += sim.readAllStandardOutput();
        QStringList ports;
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("dev"))
                ports << QString::fromLocal8Bit(line.split(' ').value(1));
        if (ports.size() != devices_per_batch) {
            std::fprintf(stderr, "vesk-sim did not start: %s\n", qPrintable(sim_args.join(' ')));
            std::exit(2);
        }

        QByteArray ini = "[general]\n";
        ini += "baudrate = " + rate_texts[run.rate_idx].toLatin1() + "\n";
        ini += "parity = NONE\n";
        ini += QByteArray("flowcontrol = ") + (run.rtscts ? "HW(RTS/CTS)" : "NONE") + "\n";
        ini += "chip_select = " + QByteArray(row->chip) + "\n";
        if (*row->flash_pin)
            ini += "flash_pin = " + QByteArray(row->flash_pin) + "\n";
        ini += "fw_name = fw.bin\n";
        ini += "offset = " + QByteArray::number(quint64(row->address_base) + run.offset, 16) + "\n";
        ini += "length = 0\n";
        auto flag = [](bool b) { return QByteArray(b ? "True" : "False"); };
        ini += "keep_data = " + flag(run.keep_data) + "\nkeep_wifi_cal = " + flag(run.keep_cal) + "\n";
        ini += "reset_dev = " + flag(run.reset) + "\nverification = " + flag(run.verify) + "\n";
        ini += "save_log = True\nfactory_mode = False\n\n[quarvv]\ndownload_mode = 1\nchip_erase = False\n\n";
        for (int i = 0; i < devices_per_batch; ++i)
            ini += QStringLiteral("[item%1]\nactive = True\nport = %2\n\n").arg(i + 1).arg(ports[i]).toUtf8();
        if (!write_all(QDir(work).filePath("vesk.ini"), ini) || !write_all(QDir(work).filePath("fw.bin"), run.image)) {
            std::fprintf(stderr, "cannot write the batch's files in %s\n", qPrintable(work));
            std::exit(2);
        }

        QProcess vesk;
        vesk.setProgram(VESK_BIN);
        vesk.setArguments({"-download"});
        vesk.setWorkingDirectory(work);
        QElapsedTimer clock;
        clock.start();
        vesk.start();
        const bool ended = vesk.waitForFinished(batch_bound_ms);
        const qint64 took = clock.elapsed();
        if (!ended) {
            vesk.kill();
            vesk.waitForFinished();
        }
        fig.longest_ms = std::max(fig.longest_ms, took);
        const QString vesk_out = QString::fromUtf8(vesk.readAllStandardOutput());
        sim.closeWriteChannel();
        if (!sim.waitForFinished(sim_stop_ms)) {
            sim.kill();
            sim.waitForFinished();
        }
        const QJsonObject record = QJsonDocument::fromJson(read_all(QDir(dump).filePath("record.json"))).object();
        fig.violations += record.value("violations_total").toInt();

        bool failed = false;
        auto note = [&](int d, const QString& what) {
            failed = true;
            std::printf("batch %d device %d (%s, %s, image %lld at 0x%x, keep data %d cal %d, verify %d): %s\n",
                        fig.batches, d, row->chip, fault_text[size_t(d)].isEmpty() ? "no fault" : qPrintable(fault_text[size_t(d)]),
                        static_cast<long long>(run.image.size()), run.offset, run.keep_data, run.keep_cal, run.verify,
                        qPrintable(what));
        };
        if (!ended) {
            ++fig.over_bound;
            failed = true;
            std::printf("batch %d did not end within %d ms\n", fig.batches, batch_bound_ms);
        }

        const QStringList words = parse_statuses(vesk_out);
        for (int d = 0; d < devices_per_batch; ++d) {
            ++fig.device_runs;
            const QString word = words.value(d, QStringLiteral("(no status)"));
            const QByteArray flash = read_all(QDir(dump).filePath(QStringLiteral("flash%1.bin").arg(d)));
            const auto initial = [&](quint64 a) {
                for (const Area& k : kept)
                    if (k.contains(a))
                        return seed(a);
                return char(0xFF);
            };
            if (flash.size() != qsizetype(flash_size)) {
                note(d, QStringLiteral("no flash dump"));
                continue;
            }
            // 2: every area asked to be kept is as the device started, whatever happened.
            bool kept_ok = true;
            for (const Area& area : run.asked_kept())
                for (quint64 a = area.start; a < area.end && kept_ok; ++a)
                    if (flash[qsizetype(a)] != initial(a)) {
                        kept_ok = false;
                        note(d, QStringLiteral("kept byte 0x%1 changed (status %2)").arg(a, 0, 16).arg(word));
                    }
            if (!kept_ok)
                ++fig.kept_changed;

            // 1: "OK" means the flash holds the image where it was asked, the fill of the
            // last block of each transfer after it, and nothing else changed.
            if (word == QLatin1StringView("OK")) {
                for (quint64 a = 0; a < flash_size; ++a) {
                    char want = initial(a);
                    bool any = false;
                    if (run.keep && run.keep->contains(a)) {
                        // left as it was
                    } else if (a >= run.offset && a < run.offset + quint64(run.image.size())) {
                        want = run.image[qsizetype(a - run.offset)];
                    } else {
                        for (const Transfer& t : run.transfers)
                            if (a >= t.addr + quint64(t.len) && a < t.addr + quint64(t.blocks() * block))
                                any = true;
                    }
                    if (!any && flash[qsizetype(a)] != want) {
                        ++fig.ok_flash_wrong;
                        note(d, QStringLiteral("reported OK but flash byte 0x%1 is 0x%2, asked 0x%3")
                                    .arg(a, 0, 16)
                                    .arg(quint8(flash[qsizetype(a)]), 2, 16, QLatin1Char('0'))
                                    .arg(quint8(want), 2, 16, QLatin1Char('0')));
                        break;
                    }
                }
            }

            // 3: the word fits the fault (a slot without a fault must end "OK").
            if (expected[size_t(d)]) {
                if (!expected[size_t(d)]->contains(word)) {
                    ++fig.fault_word_wrong;
                    QStringList want;
                    for (const QString& w : *expected[size_t(d)])
                        want << w;
                    note(d, QStringLiteral("ended \"%1\", expected one of %2").arg(word, want.join(QStringLiteral(", "))));
                }
            } else if (word != QLatin1StringView("OK")) {
                ++fig.healthy_not_ok;
                note(d, QStringLiteral("no fault but ended \"%1\"").arg(word));
            }
        }
        if (failed && keep_failed) {
            dir.setAutoRemove(false);
            std::printf("batch %d kept in %s\n", fig.batches, qPrintable(dir.path()));
        }
        ++fig.batches;
    }

private:
    struct Model {
        const ModelRow* row;
        std::vector<Area> kept;  // as vesk-sim lists them
        QStringList kinds;       // the model's faults that the soak has a rule for
    };
    QRandomGenerator gen;
    bool keep_failed;
    std::vector<Model> models;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 1000;
    quint64 seed = QRandomGenerator::system()->generate();
    bool keep_failed = false;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        bool ok = true;
        if (args[i] == QLatin1StringView("--seed") && i + 1 < args.size())
            seed = args[++i].toULongLong(&ok);
        else if (args[i] == QLatin1StringView("--keep"))
            keep_failed = true;
        else
            runs = args[i].toInt(&ok);
        if (!ok || runs < 1) {
            std::fprintf(stderr, "usage: soak [device-runs] [--seed N] [--keep]\n");
            return 2;
        }
    }

    Soak soak(seed, keep_failed);
    if (!soak.prepare())
        return 2;
    std::printf("soak: %d device-runs in batches of %d, seed %llu\n", runs, devices_per_batch,
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    Figures fig;
    while (fig.device_runs < runs) {
        soak.batch(fig);
        std::fflush(stdout);
    }

    std::printf("batches %d, device-runs %d, faulty slots %d (", fig.batches, fig.device_runs, fig.faulty);
    const char* sep = "";
    for (const auto& [kind, n] : fig.faults_used) {
        std::printf("%s%s %d", sep, qPrintable(kind), n);
        sep = ", ";
    }
    std::printf("), longest batch %.1f s\n", double(fig.longest_ms) / 1000.0);
    std::printf("slots reported OK with other flash than asked: %d\n", fig.ok_flash_wrong);
    std::printf("slots with a changed kept-area byte: %d\n", fig.kept_changed);
    std::printf("faulty slots not ended with a word of their fault: %d\n", fig.fault_word_wrong);
    std::printf("batches over the %d s bound: %d\n", batch_bound_ms / 1000, fig.over_bound);
    std::printf("(also: slots without a fault not ended OK: %d; protocol violations recorded: %d)\n",
                fig.healthy_not_ok, fig.violations);
    const bool clean = fig.ok_flash_wrong == 0 && fig.kept_changed == 0 && fig.fault_word_wrong == 0
                       && fig.over_bound == 0 && fig.healthy_not_ok == 0;
    return clean ? 0 : 1;
}
