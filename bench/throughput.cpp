// Throughput of a command-mode download: a 1 MiB image flashed into one and into ten
// paced simulated QuarvK devices at 3000000 bit/s.
//
// 1. vesk against the reference host (bench_reference_host: the same download on raw
//    POSIX calls), run turn about against fresh paced simulators, so that both see
//    the same machine load. For each run: the payload efficiency (image bytes over
//    what the line could carry during the transfer, timed by the simulator from the
//    first block to EOT); for vesk also the host CPU seconds per MiB and the host
//    turnaround per block (from the device's ACK to the first byte of the next
//    block). Then the ratio of the medians, vesk over reference.
// 2. The same download through simulated USB adapters whose latency timer is 16 ms,
//    with vesk's low-latency mode off and on, turn about, and the ratio of the
//    median efficiencies.
// 3. The host CPU per MiB of ten devices at 64 KiB, 1 MiB and 8 MiB images.
// 4. The flash-loader family's frames per second over what the wire allows.
//
//   bench_throughput [ROUNDS]   ROUNDS of each turn-about comparison (default 3)
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <optional>
#include <vector>

namespace {

constexpr int line_rate = 3000000;
constexpr qsizetype image_size = 1024 * 1024;
constexpr int start_ms = 10000;
constexpr int run_ms = 300000;
constexpr int adapter_ms = 16;
constexpr qsizetype flash_default = 4 * 1024 * 1024;  // the simulator's own
// The host's CPU per MiB a download may cost at any image size: the job's fixed steps
// (opening the port, the adapter, the record) must not outweigh a small image's bytes.
constexpr double cpu_goal_s = 0.1;

double children_cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct Outcome {
    std::vector<double> eff;  // one per device that finished its transfer
    double cpu = 0;
    QJsonObject record;
    QString vesk_status;
    bool ok = false;
    double mean() const { return eff.empty() ? 0.0 : std::accumulate(eff.begin(), eff.end(), 0.0) / double(eff.size()); }
    double min() const { return eff.empty() ? 0.0 : *std::min_element(eff.begin(), eff.end()); }
};

enum class Host { Vesk, Reference };

// One download by `host` into `devices` fresh simulated devices.
Outcome run_once(Host host, int devices, const QStringList& sim_extra = {}, const QByteArray& ini_extra = {},
                 const QString& sysfs = {}, qsizetype bytes = image_size)
{
    Outcome o;
    QTemporaryDir work;
    QTemporaryDir dump;
    QProcess sim;
    sim.setProgram(VESK_SIM_BIN);
    sim.setArguments(QStringList{"--model", "QuarvK", "--count", QString::number(devices), "--pace", "--dump",
                                 dump.path(), "--flash-size", QString::number(std::max<qsizetype>(bytes, flash_default))} +
                     sim_extra);
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start();
    QByteArray out;
    while (!out.contains("ready\n") && sim.waitForReadyRead(start_ms))
        out += sim.readAllStandardOutput();
    QStringList ports;
    for (const QByteArray& line : out.split('\n'))
        if (line.startsWith("dev"))
            ports << QString::fromLocal8Bit(line.split(' ').value(1));
    if (ports.size() != devices) {
        std::fprintf(stderr, "vesk-sim did not start\n");
        return o;
    }

    QByteArray image(bytes, Qt::Uninitialized);
    QRandomGenerator gen(42);
    gen.fillRange(reinterpret_cast<quint32*>(image.data()), bytes / 4);
    QFile fw(work.filePath("fw.bin"));
    fw.open(QIODevice::WriteOnly);
    fw.write(image);
    fw.close();
    QByteArray ini = "[general]\nbaudrate = 3000000\nparity = NONE\nflowcontrol = NONE\nfw_name = fw.bin\n"
                     "offset = 0\nlength = 0\nkeep_data = False\nkeep_wifi_cal = False\nreset_dev = True\n"
                     "verification = True\nsave_log = False\nchip_select = QuarvK\nflash_pin = DualIOS0\n\n";
    for (int i = 0; i < 10; ++i)
        ini += QStringLiteral("[item%1]\nactive = %2\nport = %3\n\n")
                   .arg(i + 1)
                   .arg(i < devices ? "True" : "False", ports.value(i, "NONE"))
                   .toUtf8();
    ini += ini_extra;
    QFile f(work.filePath("vesk.ini"));
    f.open(QIODevice::WriteOnly);
    f.write(ini);
    f.close();

    const double cpu_before = children_cpu_seconds();
    QProcess proc;
    if (host == Host::Vesk) {
        proc.setProgram(VESK_BIN);
        proc.setArguments({"-download"});
    } else {
        proc.setProgram(REFERENCE_HOST_BIN);
        proc.setArguments(QStringList{QString::number(line_rate), work.filePath("fw.bin")} + ports);
    }
    if (!sysfs.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VESK_SYSFS_ROOT", sysfs);
        proc.setProcessEnvironment(env);
    }
    proc.setWorkingDirectory(work.path());
    proc.start();
    proc.waitForFinished(run_ms);
    o.cpu = children_cpu_seconds() - cpu_before;
    const QString proc_out = QString::fromUtf8(proc.readAllStandardOutput());
    const qsizetype at = proc_out.lastIndexOf("status:");
    if (at >= 0)
        o.vesk_status = proc_out.mid(at, proc_out.indexOf('\n', at) - at);

    sim.closeWriteChannel();
    sim.waitForFinished(start_ms);
    QFile rec(QDir(dump.path()).filePath("record.json"));
    rec.open(QIODevice::ReadOnly);
    o.record = QJsonDocument::fromJson(rec.readAll()).object();
    for (const QJsonValue& d : o.record.value("devices").toArray()) {
        const QJsonArray transfers = d.toObject().value("transfers").toArray();
        if (transfers.isEmpty() || transfers.first().toObject().value("result").toString() != "ok")
            continue;
        const double seconds = transfers.first().toObject().value("seconds").toDouble();
        o.eff.push_back(double(bytes) / (seconds * line_rate / 10.0));
    }
    o.ok = int(o.eff.size()) == devices && o.record.value("violations_total").toInt(-1) == 0;
    return o;
}

void print_vesk_run(int devices, const Outcome& o)
{
    const QJsonObject ta = o.record.value("turnaround_us").toObject();
    std::printf("   vesk      %2d device%s: efficiency min %.3f mean %.3f | host CPU %.3f s per MiB | turnaround "
                "median %.0f us p99 %.0f us | violations %d\n",
                devices, devices == 1 ? " " : "s", o.min(), o.mean(), o.cpu / devices, ta.value("median").toDouble(),
                ta.value("p99").toDouble(), o.record.value("violations_total").toInt(-1));
}

void print_reference_run(int devices, const Outcome& o)
{
    std::printf("   reference %2d device%s: efficiency min %.3f mean %.3f | violations %d\n", devices,
                devices == 1 ? " " : "s", o.min(), o.mean(), o.record.value("violations_total").toInt(-1));
}

bool against_reference(int devices, int rounds)
{
    std::vector<double> vesk_eff, ref_eff;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        const Outcome v = run_once(Host::Vesk, devices);
        print_vesk_run(devices, v);
        const Outcome ref = run_once(Host::Reference, devices);
        print_reference_run(devices, ref);
        ok = ok && v.ok && ref.ok;
        vesk_eff.push_back(v.mean());
        ref_eff.push_back(ref.mean());
    }
    const double mv = median(vesk_eff), mr = median(ref_eff);
    std::printf("%2d device%s: median efficiency vesk %.3f, reference %.3f, ratio %.3f (target at least 0.98)\n\n",
                devices, devices == 1 ? " " : "s", mv, mr, mr > 0 ? mv / mr : 0.0);
    return ok;
}

bool through_adapters(int devices, int rounds)
{
    QTemporaryDir sysfs;
    const QStringList sim_extra{"--adapter-latency", QString::number(adapter_ms), "--sysfs-root", sysfs.path()};
    std::vector<double> off_eff, on_eff;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        const Outcome off = run_once(Host::Vesk, devices, sim_extra, "[adapter]\nlow_latency = False\n", sysfs.path());
        const Outcome on = run_once(Host::Vesk, devices, sim_extra, {}, sysfs.path());
        std::printf("   %2d device%s: efficiency low latency off %.3f (min %.3f), on %.3f (min %.3f) | violations %d, %d\n",
                    devices, devices == 1 ? " " : "s", off.mean(), off.min(), on.mean(), on.min(),
                    off.record.value("violations_total").toInt(-1), on.record.value("violations_total").toInt(-1));
        ok = ok && off.ok && on.ok;
        off_eff.push_back(off.mean());
        on_eff.push_back(on.mean());
    }
    const double moff = median(off_eff), mon = median(on_eff);
    std::printf("%2d device%s through %d ms adapters: median efficiency off %.3f, on %.3f, ratio %.2f (expected at "
                "least 3)\n\n",
                devices, devices == 1 ? " " : "s", adapter_ms, moff, mon, moff > 0 ? mon / moff : 0.0);
    return ok;
}

// The host CPU (user and system, vesk's process) per MiB the ten devices took, at a small,
// the usual and a large image.
bool cpu_per_mib()
{
    bool ok = true;
    for (const qsizetype size : {qsizetype(64 * 1024), qsizetype(1024 * 1024), qsizetype(8 * 1024 * 1024)}) {
        const Outcome o = run_once(Host::Vesk, 10, {}, {}, {}, size);
        const double mib = 10.0 * double(size) / (1024.0 * 1024.0);
        const double per_mib = o.cpu / mib;
        std::printf("   %5lld KiB x 10 devices: host CPU %.3f s, %.3f s per MiB (goal at most %.1f) | violations %d\n",
                    static_cast<long long>(size / 1024), o.cpu, per_mib, cpu_goal_s,
                    o.record.value("violations_total").toInt(-1));
        ok = ok && o.ok;
    }
    std::printf("\n");
    return ok;
}

// The flash-loader family: a 1 MiB image to paced QuarvM devices at 1500000 bit/s.
// The host writes a frame and pauses 0.02 s from the write on (the pause the device may
// rely on), then reads the answer: the frame's line time runs inside that pause. So a
// frame costs the longer of the pause and its own line time with the one-byte answer,
// and the ceiling is one frame per max(0.02 s, (1032 + 1) bytes x 10 / rate); the figure
// is the achieved frames per second of the image transfer over that ceiling.
constexpr int loader_rate = 1500000;
constexpr double frame_bytes = 3 + 4 + 1024 + 1;
constexpr double answer_bytes = 1;
constexpr double frame_pause_s = 0.02;
constexpr quint32 flash_bus = 0x8000000;

bool run_loader_family(int devices)
{
    QTemporaryDir work;
    QTemporaryDir dump;
    QTemporaryDir loaders;
    {
        // The maker's loader is not ours to ship: a generated one of a realistic size.
        QFile l(loaders.filePath("vorl_flashloader_quarvm.bin"));
        l.open(QIODevice::WriteOnly);
        l.write(QByteArray(16 * 1024, char(0x5A)));
    }
    QProcess sim;
    sim.setProgram(VESK_SIM_BIN);
    sim.setArguments({"--model", "QuarvM", "--count", QString::number(devices), "--pace", "--dump", dump.path()});
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start();
    QByteArray out;
    while (!out.contains("ready\n") && sim.waitForReadyRead(start_ms))
        out += sim.readAllStandardOutput();
    QStringList ports;
    for (const QByteArray& line : out.split('\n'))
        if (line.startsWith("dev"))
            ports << QString::fromLocal8Bit(line.split(' ').value(1));
    if (ports.size() != devices) {
        std::fprintf(stderr, "vesk-sim did not start\n");
        return false;
    }

    QByteArray image(image_size, Qt::Uninitialized);
    QRandomGenerator gen(43);
    gen.fillRange(reinterpret_cast<quint32*>(image.data()), image_size / 4);
    QFile fw(work.filePath("fw.bin"));
    fw.open(QIODevice::WriteOnly);
    fw.write(image);
    fw.close();
    QByteArray ini = "[general]\nbaudrate = 1500000\nparity = NONE\nflowcontrol = NONE\nfw_name = fw.bin\n"
                     "offset = 0x8000000\nlength = 0\nkeep_data = False\nkeep_wifi_cal = False\nreset_dev = True\n"
                     "verification = True\nsave_log = False\nchip_select = QuarvM\nflash_pin = DualIOS0\n\n";
    for (int i = 0; i < 10; ++i)
        ini += QStringLiteral("[item%1]\nactive = %2\nport = %3\n\n")
                   .arg(i + 1)
                   .arg(i < devices ? "True" : "False", ports.value(i, "NONE"))
                   .toUtf8();
    QFile f(work.filePath("vesk.ini"));
    f.open(QIODevice::WriteOnly);
    f.write(ini);
    f.close();

    QProcess vesk;
    vesk.setProgram(VESK_BIN);
    vesk.setArguments({"-download"});
    vesk.setWorkingDirectory(work.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VESK_DATA_DIR", loaders.path());
    vesk.setProcessEnvironment(env);
    vesk.start();
    vesk.waitForFinished(run_ms);
    const QString vesk_out = QString::fromUtf8(vesk.readAllStandardOutput());

    sim.closeWriteChannel();
    sim.waitForFinished(start_ms);
    QFile rec(QDir(dump.path()).filePath("record.json"));
    rec.open(QIODevice::ReadOnly);
    const QJsonObject record = QJsonDocument::fromJson(rec.readAll()).object();

    const double ceiling = 1.0 / std::max(frame_pause_s, (frame_bytes + answer_bytes) * 10.0 / loader_rate);
    std::vector<double> ratio;
    for (const QJsonValue& d : record.value("devices").toArray()) {
        for (const QJsonValue& t : d.toObject().value("transfers").toArray()) {
            const QJsonObject tr = t.toObject();
            if (quint32(tr.value("offset").toDouble()) != flash_bus || tr.value("result").toString() != "ok")
                continue;  // the loader upload, or a transfer that did not finish
            const double seconds = tr.value("seconds").toDouble();
            if (seconds > 0)
                ratio.push_back(tr.value("blocks").toDouble() / seconds / ceiling);
        }
    }
    const qsizetype at = vesk_out.lastIndexOf("status:");
    std::printf("%2d QuarvM%s: frames/s over the ceiling (%.2f/s) min %.3f mean %.3f | violations %d\n   %s\n",
                devices, devices == 1 ? " " : "s", ceiling,
                ratio.empty() ? 0.0 : *std::min_element(ratio.begin(), ratio.end()),
                ratio.empty() ? 0.0 : std::accumulate(ratio.begin(), ratio.end(), 0.0) / double(ratio.size()),
                record.value("violations_total").toInt(-1), qPrintable(vesk_out.mid(at, vesk_out.indexOf('\n', at) - at)));
    return int(ratio.size()) == devices;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each run's line as it ends
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    std::printf("1 MiB image at %d bit/s, paced devices\n\n", line_rate);
    std::printf("vesk and the reference host, turn about (%d rounds):\n", rounds);
    bool ok = against_reference(1, rounds);
    ok = against_reference(10, rounds) && ok;
    std::printf("USB adapters with a %d ms latency timer (simulated):\n", adapter_ms);
    ok = through_adapters(1, rounds) && ok;
    ok = through_adapters(10, rounds) && ok;
    std::printf("Host CPU per MiB at %d bit/s, ten paced devices:\n", line_rate);
    ok = cpu_per_mib() && ok;
    std::printf("1 MiB image at %d bit/s through the flash loader, paced QuarvM devices\n", loader_rate);
    ok = run_loader_family(1) && run_loader_family(10) && ok;
    return ok ? 0 : 1;
}
