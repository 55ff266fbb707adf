// Throughput of a command-mode download: a 1 MiB image flashed into one and into ten
// paced simulated devices at 3000000 bit/s. For each run it prints the payload
// efficiency (image bytes over what the line could carry during the transfer, timed
// by the simulator from the first block to EOT), the host CPU seconds per MiB, and
// the median and 99th-percentile host turnaround per block (from the device's ACK to
// the first byte of the next block).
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
#include <numeric>
#include <cstdio>

namespace {

constexpr int line_rate = 3000000;
constexpr qsizetype image_size = 1024 * 1024;
constexpr int start_ms = 10000;
constexpr int run_ms = 300000;

double children_cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool run_once(int devices)
{
    QTemporaryDir work;
    QTemporaryDir dump;
    QProcess sim;
    sim.setProgram(VESK_SIM_BIN);
    sim.setArguments({"--model", "QuarvK", "--count", QString::number(devices), "--pace", "--dump", dump.path()});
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
    QRandomGenerator gen(42);
    gen.fillRange(reinterpret_cast<quint32*>(image.data()), image_size / 4);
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
    QFile f(work.filePath("vesk.ini"));
    f.open(QIODevice::WriteOnly);
    f.write(ini);
    f.close();

    const double cpu_before = children_cpu_seconds();
    QProcess vesk;
    vesk.setProgram(VESK_BIN);
    vesk.setArguments({"-download"});
    vesk.setWorkingDirectory(work.path());
    vesk.start();
    vesk.waitForFinished(run_ms);
    const double cpu = children_cpu_seconds() - cpu_before;
    const QString vesk_out = QString::fromUtf8(vesk.readAllStandardOutput());

    sim.closeWriteChannel();
    sim.waitForFinished(start_ms);
    QFile rec(QDir(dump.path()).filePath("record.json"));
    rec.open(QIODevice::ReadOnly);
    const QJsonObject record = QJsonDocument::fromJson(rec.readAll()).object();

    std::vector<double> eff;
    for (const QJsonValue& d : record.value("devices").toArray()) {
        const QJsonArray transfers = d.toObject().value("transfers").toArray();
        if (transfers.isEmpty())
            continue;
        const double seconds = transfers.first().toObject().value("seconds").toDouble();
        eff.push_back(double(image_size) / (seconds * line_rate / 10.0));
    }
    const QJsonObject ta = record.value("turnaround_us").toObject();
    const qsizetype at = vesk_out.lastIndexOf("status:");
    std::printf("%2d device%s: efficiency min %.3f mean %.3f | host CPU %.3f s per MiB | turnaround median %.0f us "
                "p99 %.0f us mean %.0f us (%d blocks) | violations %d\n   %s\n",
                devices, devices == 1 ? " " : "s", eff.empty() ? 0.0 : *std::min_element(eff.begin(), eff.end()),
                eff.empty() ? 0.0 : std::accumulate(eff.begin(), eff.end(), 0.0) / double(eff.size()),
                cpu / devices, ta.value("median").toDouble(), ta.value("p99").toDouble(), ta.value("mean").toDouble(),
                ta.value("count").toInt(),
                record.value("violations_total").toInt(-1),
                qPrintable(vesk_out.mid(at, vesk_out.indexOf('\n', at) - at)));
    return int(eff.size()) == devices;
}

// The flash-loader family: a 1 MiB image to paced QuarvM devices at 1500000 bit/s.
// Every frame costs its line time plus the 0.02 s pause after it that the device may
// rely on, so the ceiling is one frame per (1032 bytes x 10 / rate + 0.02 s); the
// figure is the achieved frames per second of the image transfer over that ceiling.
constexpr int loader_rate = 1500000;
constexpr double frame_bytes = 3 + 4 + 1024 + 1;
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

    const double ceiling = 1.0 / (frame_bytes * 10.0 / loader_rate + frame_pause_s);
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
    std::printf("1 MiB image at %d bit/s, paced devices\n", line_rate);
    bool ok = run_once(1) && run_once(10);
    std::printf("1 MiB image at %d bit/s through the flash loader, paced QuarvM devices\n", loader_rate);
    ok = run_loader_family(1) && run_loader_family(10) && ok;
    return ok ? 0 : 1;
}
