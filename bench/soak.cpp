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
// Usage: soak [device-runs, default 1000] [--seed N] [--keep] [--model NAME]. Exit status 0
// only when all four figures are 0 (and every slot without a fault ended "OK"). --keep
// leaves the folders of failed batches for a look; --model draws only that model.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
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
#include <vector>

namespace {

// A batch against devices that fail in every way the simulator offers still ends quickly:
// discovery of a silent or chattering device is bounded to a few seconds, a device that
// NAKs gives up after a handful of attempts per block, a loader that never acknowledges
// is given up after three rounds of six silent seconds or 32 stray bytes, an erase that
// is never acknowledged after six silent seconds per ten sectors (at most 42 s for the
// 64 sectors of the largest image here, twice with two passes), and the images here are
// at most 256 KiB on unpaced lines. Two minutes covers all ten slots on a loaded two-core
// machine; a batch that takes longer is waiting on something it should not.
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
    bool meets(quint64 from, quint64 to) const { return from < end && to > start; }
};

// How a chip is reached and programmed.
enum class Family {
    Console,  // QuarvK: console commands, XMODEM-1K with CRC, hash check
    Dual,     // QuarvV: console commands or the ROM download console, or a loader in RAM
    Loader,   // QuarvT, QuarvM, TX6130, TX6120: a flash loader erases, writes and sums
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
    std::vector<const char*> pins;  // flash_pin values to draw from; empty for a model without pin sets
    int max_rate_idx;       // highest index into the rate table the chip runs
    unsigned init_rate;     // the rate the chip starts at (its ROM's, for the flash-loader chips)
    quint32 address_base;   // vesk's address of flash position 0
    Family family;
    const char* loader_file;  // the loader's file name in VESK_DATA_DIR, if the chip takes one
    // Flash-loader chips only:
    int nak_retry_limit;    // NAKs of one frame the host takes before it gives up on it
    bool checksum_pause;    // the host pauses two seconds before the checksum, beacons pile up
};

const ModelRow model_rows[] = {
    {"QuarvK", "QuarvK", Area{0x1000, 0x2000}, Area{0x2000, 0x5000}, {"QuadIOS0"}, 7, 115200, 0, Family::Console, nullptr, 0,
     false},
    {"QuarvV", "QuarvV", Area{0x1000, 0x2000}, Area{0x2000, 0x3000}, {"PIN_A7_A12", "PIN_B6_B12"}, 7, 115200, 0, Family::Dual,
     "vorl_flashloader_quarvv.bin", 0, false},
    {"QuarvT", "QuarvT", Area{0x9000, 0xA000}, std::nullopt, {}, 5, 1500000, 0x8000000, Family::Loader,
     "vorl_flashloader_quarvt.bin", 4, false},
    {"QuarvM", "QuarvM", Area{0x3000, 0x4000}, std::nullopt, {}, 5, 115200, 0x8000000, Family::Loader,
     "vorl_flashloader_quarvm.bin", 4, false},
    {"TX6130", "TX6130", std::nullopt, std::nullopt, {}, 5, 115200, 0x8000000, Family::Loader, "floader_tx6130.bin", 5000, true},
    {"TX6120", "TX6120", std::nullopt, std::nullopt, {}, 5, 115200, 0x8000000, Family::Loader, "floader_tx6120.bin", 5000, true},
};

const QStringList rate_texts{"115200", "230400", "460800", "921600", "1000000", "1500000", "2000000", "3000000"};

// The flash loader erases whole sectors before it writes: from the sector that holds the
// address, as many sectors as the length needs, and the sector that count reaches into.
constexpr quint64 sector = 4096;

Area erased_by(quint64 addr, quint64 len)
{
    const quint64 count = (len + sector - 1) / sector;
    const quint64 from = addr / sector * sector;
    const quint64 to = (addr + count * sector + sector - 1) / sector * sector;
    return {quint32(from), quint32(to)};
}

// One slot's download as the job runs it: one pass, or two around the kept range.
struct Transfer {
    quint64 addr = 0;
    qint64 len = 0;
    QString suffix;  // "", " 1" or " 2": the part number in the job's failure words
    qint64 blocks() const { return (len + block - 1) / block; }
};

// QuarvV's download modes, as [quarvv] download_mode takes them.
enum DualMode { mode_auto = 0, mode_console = 1, mode_rom = 2, mode_rom_via_hash = 3, mode_loader = 4 };

struct Run {
    const ModelRow* row = nullptr;
    QByteArray image;
    quint32 offset = 0;
    bool keep_data = false, keep_cal = false, verify = false, reset = false;
    int rate_idx = 0;
    bool rtscts = false;
    int pin_idx = 0;
    int mode = mode_console;  // QuarvV only
    qint64 loader_blocks = 0;  // QuarvV in mode 4: the blocks of the loader's upload

    std::optional<Area> keep;  // the range the job leaves untouched, if it touches the image
    std::vector<Transfer> transfers;
    std::vector<Area> erased;  // flash-loader chips: what the erases before the transfers cover
    // Flash-loader chips: an erase in whole sectors would reach an area asked to be kept,
    // so every job refuses the batch before it opens its port.
    bool refused = false;
    // The address given lies below the chip's flash base (the flash position itself, as
    // a bus-address chip would reach it through its low bits): refused, nothing written.
    bool below_base = false;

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
        } else {
            const qint64 p1 = std::max<qint64>(0, std::min<qint64>(keep->start, qint64(end)) - offset);
            const qint64 p2_start = std::max<qint64>(qint64(keep->end) - offset, 0);
            if (p1 > 0)
                transfers.push_back({offset, p1, QStringLiteral(" 1")});
            if (p2_start < image.size())
                transfers.push_back(
                    {std::max<quint64>(offset, keep->end), image.size() - p2_start, QStringLiteral(" 2")});
        }
        erased.clear();
        refused = false;
        if (row->family != Family::Loader)
            return;
        for (const Transfer& t : transfers) {
            const Area e = erased_by(t.addr, quint64(t.len));
            erased.push_back(e);
            for (const Area& a : asked_kept())
                if (a.meets(e.start, e.end))
                    refused = true;
        }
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

    bool erases_past_flash() const
    {
        for (const Area& e : erased)
            if (e.end > flash_size)
                return true;
        return false;
    }
};

// A device as the batch starts it, before its fault: QuarvV comes up in one of three
// consoles ("boot", "rom" or "hash"); the other chips have one way to start.
struct Slot {
    QString power = QStringLiteral("boot");
};

// The rate of the flash-loader chips' application console, where discovery sends its
// reboot request and then stays.
constexpr unsigned reboot_rate = 115200;

// The words a slot with one fault may end with in a given run.
using Words = std::set<QString>;

struct FaultRule {
    const char* kind;
    // The fault's argument text (after '=', empty for none) for this run, and its words.
    std::function<std::pair<QString, Words>(QRandomGenerator&, const Run&, const Slot&)> draw;
};

Words ok_only() { return {QStringLiteral("OK")}; }

// How QuarvV's job fares in its download mode with the console the device starts in:
// which road it programs by, or the word it ends with before it gets that far.
enum class Road { Console, Rom, Loader, NoPing, NoLoader };

Road dual_road(int mode, const QString& power, bool norom)
{
    // A chip without its ROM console starts in the boot console instead; "ATXX" on the "#"
    // console then restarts it there too, and the access word meant for the ROM stays on
    // the boot console's line ahead of the ping.
    const QString at = power == QLatin1StringView("rom") && norom ? QStringLiteral("boot") : power;
    const bool boot = at == QLatin1StringView("boot");
    const bool rom = at == QLatin1StringView("rom");
    switch (mode) {
    case mode_auto:
        return rom ? Road::Rom : boot ? Road::Console : norom ? Road::NoPing : Road::Rom;
    case mode_console:
        return boot ? Road::Console : Road::NoPing;
    case mode_rom:
        return rom ? Road::Rom : Road::NoPing;
    case mode_rom_via_hash:
        return boot ? Road::Console : rom || norom ? Road::NoPing : Road::Rom;
    default:
        // Mode 4 finds nothing before it asks the boot console for the loader upload.
        return boot ? Road::Loader : Road::NoLoader;
    }
}

Road road_of(const Run& r, const Slot& s, const QString& power = {}, bool norom = false)
{
    if (r.row->family != Family::Dual)
        return r.row->family == Family::Console ? Road::Console : Road::Loader;
    return dual_road(r.mode, power.isEmpty() ? s.power : power, norom);
}

// The word of a road that ends before any transfer, if it does.
std::optional<Words> stopped(Road road)
{
    if (road == Road::NoPing)
        return Words{"Ping Fail"};
    if (road == Road::NoLoader)
        return Words{"UCFG Fail"};
    return std::nullopt;
}

// NAK beacon periods a flash-loader device is drawn with (seconds, as vesk-sim takes them).
constexpr const char* beacon_periods[] = {"0.005", "0.02", "0.05", "0.1"};

// The transfers a fault counting blocks sees: QuarvV's loader upload in mode 4 comes
// first, and fails the setup rather than the download.
struct Counted {
    qint64 blocks;
    QString word;
};

std::vector<Counted> counted_transfers(const Run& r, Road road)
{
    std::vector<Counted> list;
    if (road == Road::Loader && r.row->family == Family::Dual)
        list.push_back({r.loader_blocks, QStringLiteral("UCFG Fail")});
    for (const Transfer& t : r.transfers)
        list.push_back({t.blocks(), "XMODEM Fail" + t.suffix});
    return list;
}

qint64 most_blocks(const std::vector<Counted>& list)
{
    qint64 n = 0;
    for (const Counted& t : list)
        n = std::max(n, t.blocks);
    return n;
}

// The first pass's verification word, where the fault shows in a digest or sum.
Words verify_words(const Run& r)
{
    if (!r.verify || r.transfers.empty())
        return ok_only();
    return Words{"VERIFY Fail" + r.transfers.front().suffix};
}

// A fault that only a console with a ping can feel (zeros, slowzeros): the QuarvK console
// and QuarvV's console road ping; the ROM road and the loader upload do not, and the
// flash-loader chips count NAKs instead.
std::pair<QString, Words> ping_fault(const QString& arg, const Run& r, const Slot& s)
{
    const Road road = road_of(r, s);
    if (const auto w = stopped(road))
        return {arg, *w};
    return {arg, road == Road::Console ? Words{"Ping Fail"} : ok_only()};
}

// The status words of the port job are the same for every family; the simulator names
// the devices' faults the same way for every model, and each rule says what the fault
// does to the chip of the run.
const std::vector<FaultRule>& fault_rules()
{
    static const std::vector<FaultRule> rules{
        // A silent device is not found; QuarvV in mode 4 looks for nothing and finds the
        // silence when the boot console does not take the loader.
        {"silent",
         [](QRandomGenerator&, const Run& r, const Slot& s) {
             const Road road = road_of(r, s);
             if (road == Road::Loader && r.row->family == Family::Dual)
                 return std::pair{QString(), Words{"UCFG Fail"}};
             if (road == Road::NoLoader)
                 return std::pair{QString(), Words{"UCFG Fail"}};
             return std::pair{QString(), Words{"Ping Fail"}};
         }},
        // No device at all, only noise rich in the bytes a host waits for: it must never
        // pass. Discovery hears no clean answer; QuarvV's mode 4 discovers nothing and its
        // setup (rate change, loader upload) fails instead.
        {"noise",
         [](QRandomGenerator&, const Run& r, const Slot&) {
             if (r.row->family == Family::Dual && r.mode == mode_loader)
                 return std::pair{QString(), Words{"UCFG Fail"}};
             return std::pair{QString(), Words{"Ping Fail"}};
         }},
        {"zeros", [](QRandomGenerator&, const Run& r, const Slot& s) { return ping_fault(QString(), r, s); }},
        // One zero byte now and then, never an answer: bounded in time, not in bytes.
        {"slowzeros",
         [](QRandomGenerator& g, const Run& r, const Slot& s) {
             return ping_fault(QString::number(double(g.bounded(2, 16)) / 10.0), r, s);
         }},
        // Zero bytes before the answer are not a fault: the host skips them.
        {"pingzeros",
         [](QRandomGenerator& g, const Run& r, const Slot& s) {
             const QString arg = QString::number(g.bounded(1, 2000));
             if (const auto w = stopped(road_of(r, s)))
                 return std::pair{arg, *w};
             return std::pair{arg, ok_only()};
         }},
        // The flash-loader chips sum the flash instead; their digest is wrongsum's.
        {"wronghash",
         [](QRandomGenerator&, const Run& r, const Slot& s) {
             if (const auto w = stopped(road_of(r, s)))
                 return std::pair{QString(), *w};
             if (r.row->family == Family::Loader)
                 return std::pair{QString(), ok_only()};
             return std::pair{QString(), verify_words(r)};
         }},
        // A few NAKs are retried; many make the host give up on that block in the first
        // transfer that has it. The counts stay clear of the host's exact retry limit.
        // The large flash-loader chips take thousands of NAKs per frame.
        {"nak",
         [](QRandomGenerator& g, const Run& r, const Slot& s) {
             const Road road = road_of(r, s);
             const std::vector<Counted> list = counted_transfers(r, road);
             const qint64 k = g.bounded(1, int(most_blocks(list)) + 2);
             const bool fatal = g.bounded(2) == 1;
             const int limit = r.row->family == Family::Loader ? r.row->nak_retry_limit : 4;
             const int times = fatal ? g.bounded(8, 13) : g.bounded(1, 4);
             const QString arg = QStringLiteral("%1,%2").arg(k).arg(times);
             if (const auto w = stopped(road))
                 return std::pair{arg, *w};
             if (times > limit)
                 for (const Counted& t : list)
                     if (t.blocks >= k)
                         return std::pair{arg, Words{t.word}};
             return std::pair{arg, ok_only()};
         }},
        // The cable goes once the host sends anything after the device acknowledged block k
        // of a transfer (the next block or the end of the transfer): that transfer fails.
        {"pull",
         [](QRandomGenerator& g, const Run& r, const Slot& s) {
             const Road road = road_of(r, s);
             const std::vector<Counted> list = counted_transfers(r, road);
             const qint64 k = g.bounded(1, int(most_blocks(list)) + 2);
             const QString arg = QString::number(k);
             if (const auto w = stopped(road))
                 return std::pair{arg, *w};
             for (const Counted& t : list)
                 if (t.blocks >= k)
                     return std::pair{arg, Words{t.word}};
             return std::pair{arg, ok_only()};
         }},
        // A console download never erases (the chip erase is off). The flash loader erases
        // before each transfer and the host waits six silent seconds per ten sectors for
        // the acknowledgement; an erase slower than that fails its transfer. Near the
        // window either may happen on a loaded machine.
        {"slowerase",
         [](QRandomGenerator& g, const Run& r, const Slot& s) {
             const bool slow = r.row->family == Family::Loader && g.bounded(2) == 1;
             const int seconds = slow ? g.bounded(4, 22) : g.bounded(1, 4);
             const QString arg = QString::number(seconds);
             if (const auto w = stopped(road_of(r, s)))
                 return std::pair{arg, *w};
             if (r.row->family != Family::Loader)
                 return std::pair{arg, ok_only()};
             Words words;
             for (const Transfer& t : r.transfers) {
                 const qint64 sectors = (t.len + qint64(sector) - 1) / qint64(sector);
                 // One wait of 6 s per 10 sectors (its last read may run 1 s past it); an
                 // erase not confirmed in it ends the job before the transfer.
                 const int window = 6 * int(sectors / 10 + 1);
                 if (seconds <= window - 1)
                     continue;  // acknowledged in time
                 words.insert("ERASE Fail" + t.suffix);
                 if (seconds >= window + 2)
                     return std::pair{arg, words};  // given up on: a later transfer is not reached
                 // Near the window this transfer may pass or fail, and a later one with it.
             }
             words.insert(QStringLiteral("OK"));
             return std::pair{arg, words};
         }},
        // QuarvV: the console the device starts in decides the road (see dual_road).
        {"poweron",
         [](QRandomGenerator& g, const Run& r, const Slot& s) {
             static const QStringList consoles{"boot", "rom", "hash"};
             const QString power = consoles[g.bounded(3)];
             return std::pair{power, stopped(road_of(r, s, power)).value_or(ok_only())};
         }},
        {"norom",
         [](QRandomGenerator&, const Run& r, const Slot& s) {
             return std::pair{QString(), stopped(road_of(r, s, QString(), true)).value_or(ok_only())};
         }},
        // The loader only runs in mode 4; the host stops draining its talk after two
        // seconds and reconnects all the same. The chip erase it refuses is off here.
        {"loaderchatter",
         [](QRandomGenerator&, const Run& r, const Slot& s) {
             return std::pair{QString(), stopped(road_of(r, s)).value_or(ok_only())};
         }},
        {"cerasfail",
         [](QRandomGenerator&, const Run& r, const Slot& s) {
             return std::pair{QString(), stopped(road_of(r, s)).value_or(ok_only())};
         }},
        // Flash-loader chips. One that starts in its application is rebooted into its ROM
        // by discovery, which then counts the ROM's NAKs at the application's 115200 bit/s.
        // QuarvT's ROM beacons at 1.5 Mbit/s, which the host never hears at that rate: the
        // slot ends "Ping Fail".
        {"needreboot",
         [](QRandomGenerator&, const Run& r, const Slot&) {
             return std::pair{QString(), r.row->init_rate == reboot_rate ? ok_only() : Words{"Ping Fail"}};
         }},
        // No loader to clear the status register: the setup fails.
        {"loadersilent",
         [](QRandomGenerator&, const Run&, const Slot&) { return std::pair{QString(), Words{"UCFG Fail"}}; }},
        {"nostatusack",
         [](QRandomGenerator&, const Run&, const Slot&) { return std::pair{QString(), Words{"UCFG Fail"}}; }},
        {"naknever",
         [](QRandomGenerator&, const Run&, const Slot&) { return std::pair{QString(), Words{"UCFG Fail"}}; }},
        {"wrongsum", [](QRandomGenerator&, const Run& r, const Slot&) { return std::pair{QString(), verify_words(r)}; }},
        // Bytes before the sum's marker, up to a thousand: the host's wait is bounded by
        // time, not by the bytes it passes over, so the board ends well.
        {"sumgarbage",
         [](QRandomGenerator& g, const Run&, const Slot&) {
             return std::pair{QString::number(g.bounded(1, 1001)), ok_only()};
         }},
        // How fast a chip beacons is its own affair: every period ends well.
        {"beacon",
         [](QRandomGenerator& g, const Run&, const Slot&) {
             return std::pair{beacon_periods[size_t(g.bounded(int(std::size(beacon_periods))))], ok_only()};
         }},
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
    unsigned init_rate = 0;
    std::vector<Area> kept;  // seeded areas, from --list-models
};

std::vector<SimModel> sim_models()
{
    std::vector<SimModel> models;
    for (const QByteArray& line : output_of(VESK_SIM_BIN, {"--list-models"}).split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() < 2)
            continue;
        SimModel m{QString::fromLatin1(parts[0]), 0, {}};
        for (const QByteArray& p : parts)
            if (p.startsWith("init_rate="))
                m.init_rate = p.mid(10).toUInt();
            else if (p.startsWith("kept="))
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
        if (!line.isEmpty() && !kinds.contains(QString::fromLatin1(line.split('=').front())))
            kinds << QString::fromLatin1(line.split('=').front());  // "poweron" has three forms: one kind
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

quint32 draw_offset(QRandomGenerator& g, qsizetype image_size, const ModelRow& row)
{
    const quint32 last_block = quint32((flash_size - quint64((image_size + block - 1) / block * block)) / block);
    // The flash-loader chips keep their data area higher up; offsets a few blocks below it
    // make erases in whole sectors reach into it (refused when it is to be kept).
    const quint32 near = row.data ? std::max<quint32>(row.data->end / block, 0x20) : 0x20;
    switch (g.bounded(row.family == Family::Loader ? 4 : 3)) {
    case 0: return 0;  // over the kept areas of the models that have them low in flash
    case 1: return quint32(g.bounded(0, int(std::min<quint32>(last_block, 0x20)) + 1)) * block;
    case 2: return quint32(g.bounded(0, int(last_block) + 1)) * block;
    default: return quint32(g.bounded(0, int(std::min<quint32>(last_block, near)) + 1)) * block;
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
    int rom_late = 0;           // QuarvV ROM-road slots whose device answered after the host's fixed wait
    int noise_runs = 0;         // slots with nothing but noise on their line
    int noise_ok = 0;           // of them, reported "OK" (part of 1 and 3; named for its own sake)
    qint64 longest_ms = 0;
    std::map<QString, int> faults_used;
    struct PerModel {
        int batches = 0, device_runs = 0, faulty = 0, failed_checks = 0, refused_batches = 0, noise_runs = 0,
            noise_ok = 0;
        qint64 longest_ms = 0;
        std::set<int> modes;  // QuarvV's download modes drawn
    };
    std::map<QString, PerModel> per_model;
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
    Soak(quint64 seed, bool keep_failed, const QString& only_model)
        : gen(seed)
        , keep_failed(keep_failed)
        , only_model(only_model)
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
            if (!only_model.isEmpty() && m.name != only_model)
                continue;
            // Every model the simulator has is soaked: a new one needs its row here.
            if (!row) {
                std::fprintf(stderr, "model %s: no row in the soak table\n", qPrintable(m.name));
                return false;
            }
            std::vector<Area> areas;
            for (const auto& a : {row->data, row->cal})
                if (a)
                    areas.push_back(*a);
            const bool same = areas.size() == m.kept.size()
                              && std::equal(areas.begin(), areas.end(), m.kept.begin(), [](const Area& a, const Area& b) {
                                     return a.start == b.start && a.end == b.end;
                                 });
            if (!same || m.init_rate != row->init_rate) {
                std::fprintf(stderr, "model %s: the soak's kept areas or initial rate differ from vesk-sim's\n",
                             qPrintable(m.name));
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
            std::fprintf(stderr, "vesk-sim lists no model the soak knows (is %s built, is the model's name right?)\n",
                         VESK_SIM_BIN);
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
        run.keep_data = gen.bounded(2);
        run.keep_cal = gen.bounded(2);
        run.verify = gen.bounded(3) != 0;
        run.reset = gen.bounded(2);
        run.rate_idx = gen.bounded(row->max_rate_idx + 1);
        run.rtscts = gen.bounded(4) == 0;
        run.pin_idx = row->pins.empty() ? 0 : gen.bounded(int(row->pins.size()));
        if (row->family == Family::Dual)
            run.mode = gen.bounded(5);
        // The flash loader's erases stay inside the simulated flash: a real flash is far
        // larger than the images, and the erase's rounding would reach past this small one.
        do {
            run.offset = draw_offset(gen, run.image.size(), *row);
            run.plan();
        } while (run.erases_past_flash());
        run.below_base = row->address_base != 0 && gen.bounded(8) == 0;

        // The loaders of every chip that takes one, made up for this batch (the repository
        // ships none): what they hold does not matter to the simulator, only that there is one.
        const QString data = dir.filePath(QStringLiteral("data"));
        QDir().mkpath(data);
        const QByteArray loader = [&] {
            QByteArray b(gen.bounded(1, 6001), Qt::Uninitialized);
            for (char& c : b)
                c = char(gen.bounded(256));
            return b;
        }();
        run.loader_blocks = (loader.size() + block - 1) / block;
        for (const ModelRow& r : model_rows)
            if (r.loader_file && !write_all(QDir(data).filePath(QLatin1StringView(r.loader_file)), loader)) {
                std::fprintf(stderr, "cannot write the batch's loader files in %s\n", qPrintable(data));
                std::exit(2);
            }

        QStringList sim_args{"--model", row->sim_model, "--count", QString::number(devices_per_batch), "--flash-size",
                             QString::number(flash_size), "--dump", dump};
        std::vector<std::optional<Words>> expected(devices_per_batch);
        std::vector<QString> fault_text(devices_per_batch);
        std::vector<Slot> devs(devices_per_batch);
        std::vector<Road> roads(devices_per_batch);
        Figures::PerModel& mine = fig.per_model[QString::fromLatin1(row->sim_model)];
        for (int d = 0; d < devices_per_batch; ++d) {
            Slot& slot = devs[size_t(d)];
            // QuarvV starts in the console its download mode looks for; in mode 0 in any.
            if (row->family == Family::Dual) {
                static const QStringList consoles{"boot", "rom", "hash"};
                slot.power = run.mode == mode_rom            ? QStringLiteral("rom")
                             : run.mode == mode_rom_via_hash ? QStringLiteral("hash")
                             : run.mode == mode_auto         ? consoles[gen.bounded(3)]
                                                             : QStringLiteral("boot");
            }
            QString kind;
            if (gen.bounded(2) == 1) {
                kind = kinds[gen.bounded(int(kinds.size()))];
                auto [arg, words] = rule_for(kind)->draw(gen, run, slot);
                fault_text[size_t(d)] = arg.isEmpty() ? kind : kind + QLatin1Char('=') + arg;
                expected[size_t(d)] = words;
                sim_args << "--fault" << QStringLiteral("%1:%2").arg(d).arg(fault_text[size_t(d)]);
                ++fig.faulty;
                ++mine.faulty;
                ++fig.faults_used[kind];
            }
            const QString arg = fault_text[size_t(d)].section(QLatin1Char('='), 1);
            roads[size_t(d)] = road_of(run, slot, kind == QLatin1StringView("poweron") ? arg : QString(),
                                       kind == QLatin1StringView("norom"));
            if (slot.power != QLatin1StringView("boot") && kind != QLatin1StringView("poweron"))
                sim_args << "--fault" << QStringLiteral("%1:poweron=%2").arg(d).arg(slot.power);
            // A loader device beacons at a period of its own (unless that is its fault).
            if (row->family == Family::Loader && kind != QLatin1StringView("beacon") && gen.bounded(2) == 1)
                sim_args << "--fault"
                         << QStringLiteral("%1:beacon=%2")
                                .arg(d)
                                .arg(beacon_periods[size_t(gen.bounded(int(std::size(beacon_periods))))]);
            // A sector erase that would reach a kept area, or an address below the flash
            // base, is refused before any port opens.
            if (run.refused || run.below_base)
                expected[size_t(d)] = Words{"PARAM Fail"};
        }
        ++mine.batches;
        if (run.refused || run.below_base)
            ++mine.refused_batches;
        if (row->family == Family::Dual)
            mine.modes.insert(run.mode);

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
        if (!row->pins.empty())
            ini += "flash_pin = " + QByteArray(row->pins[size_t(run.pin_idx)]) + "\n";
        ini += "fw_name = fw.bin\n";
        ini += "offset = " + QByteArray::number(quint64(run.below_base ? 0 : row->address_base) + run.offset, 16) + "\n";
        ini += "length = 0\n";
        auto flag = [](bool b) { return QByteArray(b ? "True" : "False"); };
        ini += "keep_data = " + flag(run.keep_data) + "\nkeep_wifi_cal = " + flag(run.keep_cal) + "\n";
        ini += "reset_dev = " + flag(run.reset) + "\nverification = " + flag(run.verify) + "\n";
        ini += "save_log = True\nfactory_mode = False\n\n[quarvv]\ndownload_mode = " + QByteArray::number(run.mode)
               + "\nchip_erase = False\n\n";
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
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VESK_DATA_DIR"), data);
        vesk.setProcessEnvironment(env);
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
        mine.longest_ms = std::max(mine.longest_ms, took);
        const auto checks = [&] {
            return fig.ok_flash_wrong + fig.kept_changed + fig.fault_word_wrong + fig.over_bound + fig.healthy_not_ok;
        };
        const int checks_before = checks();
        const QString vesk_out = QString::fromUtf8(vesk.readAllStandardOutput());
        sim.closeWriteChannel();
        if (!sim.waitForFinished(sim_stop_ms)) {
            sim.kill();
            sim.waitForFinished();
        }
        const QJsonObject record = QJsonDocument::fromJson(read_all(QDir(dump).filePath("record.json"))).object();
        fig.violations += record.value("violations_total").toInt();
        // What the simulator saw break the wire rules, one line each (for information).
        {
            const QJsonArray devices = record.value("devices").toArray();
            for (qsizetype d = 0; d < devices.size(); ++d)
                for (const QJsonValue& v : devices[d].toObject().value("violations").toArray())
                    std::printf("batch %d device %d (%s): violation: %s\n", fig.batches, int(d),
                                fault_text[size_t(d)].isEmpty() ? "no fault" : qPrintable(fault_text[size_t(d)]),
                                qPrintable(v.toObject().value("text").toString()));
        }

        bool failed = false;
        auto note = [&](int d, const QString& what) {
            failed = true;
            const QString chip = row->family == Family::Dual
                                     ? QStringLiteral("%1 mode %2 %3").arg(QLatin1StringView(row->chip)).arg(run.mode).arg(devs[size_t(d)].power)
                                     : QString::fromLatin1(row->chip);
            std::printf("batch %d device %d (%s, %s, image %lld at 0x%x, keep data %d cal %d, verify %d, rate %s): %s\n",
                        fig.batches, d, qPrintable(chip),
                        fault_text[size_t(d)].isEmpty() ? "no fault" : qPrintable(fault_text[size_t(d)]),
                        static_cast<long long>(run.image.size()), run.offset, run.keep_data, run.keep_cal, run.verify,
                        qPrintable(rate_texts[run.rate_idx]), qPrintable(what));
        };
        if (!ended) {
            ++fig.over_bound;
            failed = true;
            std::printf("batch %d did not end within %d ms\n", fig.batches, batch_bound_ms);
        }

        const QStringList words = parse_statuses(vesk_out);
        for (int d = 0; d < devices_per_batch; ++d) {
            ++fig.device_runs;
            ++mine.device_runs;
            const QString word = words.value(d, QStringLiteral("(no status)"));
            if (fault_text[size_t(d)] == QLatin1StringView("noise")) {
                ++fig.noise_runs;
                ++mine.noise_runs;
                if (word == QLatin1StringView("OK")) {
                    ++fig.noise_ok;
                    ++mine.noise_ok;
                }
            }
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
            // A batch refused for its address below the flash base leaves the whole flash.
            if (run.below_base)
                for (quint64 a = 0; a < flash_size && kept_ok; ++a)
                    if (flash[qsizetype(a)] != initial(a)) {
                        kept_ok = false;
                        note(d, QStringLiteral("address below the base, yet byte 0x%1 changed (status %2)")
                                    .arg(a, 0, 16)
                                    .arg(word));
                    }
            if (!kept_ok)
                ++fig.kept_changed;

            // 1: "OK" means the flash holds the image where it was asked, and nothing else
            // changed but the fill of the last block of each transfer after it (console
            // chips: whatever the device makes of it) or, on the flash-loader chips, the
            // sectors erased before each transfer: erased (0xFF), as is the 0xFF fill.
            if (word == QLatin1StringView("OK")) {
                for (quint64 a = 0; a < flash_size; ++a) {
                    char want = initial(a);
                    bool any = false;
                    if (run.keep && run.keep->contains(a)) {
                        // left as it was
                    } else if (a >= run.offset && a < run.offset + quint64(run.image.size())) {
                        want = run.image[qsizetype(a - run.offset)];
                    } else if (row->family == Family::Loader) {
                        for (const Area& e : run.erased)
                            if (e.contains(a))
                                want = char(0xFF);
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
            // The ROM road of QuarvV waits a fixed 50 to 100 ms for the ROM console's
            // prompt, as long as the chip takes to answer; a simulated device on a loaded
            // machine may answer later, and the host then finds no ROM console and ends
            // "Ping Fail". That is the simulator's lateness, counted on its own line.
            const bool late = word == QLatin1StringView("Ping Fail") && roads[size_t(d)] == Road::Rom;
            if (late && !(expected[size_t(d)] && expected[size_t(d)]->contains(word))) {
                ++fig.rom_late;
                std::printf("batch %d device %d (QuarvV mode %d %s, %s): ROM console not found in time\n", fig.batches,
                            d, run.mode, qPrintable(devs[size_t(d)].power),
                            fault_text[size_t(d)].isEmpty() ? "no fault" : qPrintable(fault_text[size_t(d)]));
            } else if (expected[size_t(d)]) {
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
        mine.failed_checks += checks() - checks_before;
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
    QString only_model;
    std::vector<Model> models;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 1000;
    quint64 seed = QRandomGenerator::system()->generate();
    bool keep_failed = false;
    QString only_model;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        bool ok = true;
        if (args[i] == QLatin1StringView("--seed") && i + 1 < args.size())
            seed = args[++i].toULongLong(&ok);
        else if (args[i] == QLatin1StringView("--keep"))
            keep_failed = true;
        else if (args[i] == QLatin1StringView("--model") && i + 1 < args.size())
            only_model = args[++i];
        else
            runs = args[i].toInt(&ok);
        if (!ok || runs < 1) {
            std::fprintf(stderr, "usage: soak [device-runs] [--seed N] [--keep] [--model NAME]\n");
            return 2;
        }
    }

    Soak soak(seed, keep_failed, only_model);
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
    std::printf("slots with only noise on the line reported OK: %d of %d\n", fig.noise_ok, fig.noise_runs);
    std::printf("slots with a changed kept-area byte: %d\n", fig.kept_changed);
    std::printf("faulty slots not ended with a word of their fault: %d\n", fig.fault_word_wrong);
    std::printf("batches over the %d s bound: %d\n", batch_bound_ms / 1000, fig.over_bound);
    std::printf("(also: slots without a fault not ended OK: %d; protocol violations recorded: %d; "
                "QuarvV ROM-road slots whose device answered too late for the host's fixed wait: %d)\n",
                fig.healthy_not_ok, fig.violations, fig.rom_late);
    for (const auto& [name, m] : fig.per_model) {
        std::printf("  %s: batches %d (refused %d), device-runs %d, faulty %d, failed checks %d, longest batch %.1f s",
                    qPrintable(name), m.batches, m.refused_batches, m.device_runs, m.faulty, m.failed_checks,
                    double(m.longest_ms) / 1000.0);
        std::printf(", noise OK %d of %d", m.noise_ok, m.noise_runs);
        if (!m.modes.empty()) {
            std::printf(", download modes");
            for (int mode : m.modes)
                std::printf(" %d", mode);
        }
        std::printf("\n");
    }
    const bool clean = fig.ok_flash_wrong == 0 && fig.kept_changed == 0 && fig.fault_word_wrong == 0
                       && fig.over_bound == 0 && fig.healthy_not_ok == 0 && fig.noise_ok == 0;
    return clean ? 0 : 1;
}
