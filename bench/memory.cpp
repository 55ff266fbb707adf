// Peak resident memory of "vesk -download" for ten devices: a 1 MiB and a 16 MiB image,
// each padded to a configured length of 32 MiB, against unpaced simulated devices.
// The image is read once per batch and every job reads its padded view of it block by
// block, so the peak should stay within the image size plus 40 MiB.
//   bench_memory
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int devices = 10;
constexpr qint64 mib = 1024 * 1024;
constexpr qint64 configured_length = 32 * mib;
constexpr qint64 allowance = 40 * mib;  // what the process may hold beyond the image
constexpr int start_ms = 10000;
constexpr int stop_ms = 120000;

bool run(qint64 image_size)
{
    QTemporaryDir work;
    QProcess sim;
    sim.setProgram(VESK_SIM_BIN);
    sim.setArguments({"--model", "QuarvK", "--count", QString::number(devices), "--flash-size",
                      QString::number(configured_length)});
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
    QRandomGenerator gen(7);
    gen.fillRange(reinterpret_cast<quint32*>(image.data()), image_size / 4);
    QFile fw(work.filePath("fw.bin"));
    fw.open(QIODevice::WriteOnly);
    fw.write(image);
    fw.close();
    image.clear();
    QByteArray ini = "[general]\nbaudrate = 3000000\nparity = NONE\nflowcontrol = NONE\nfw_name = fw.bin\n"
                     "offset = 0\nlength = " + QByteArray::number(configured_length, 16) +
                     "\nkeep_data = False\nkeep_wifi_cal = False\nreset_dev = True\n"
                     "verification = True\nsave_log = False\nchip_select = QuarvK\nflash_pin = DualIOS0\n\n";
    for (int i = 0; i < 10; ++i)
        ini += QStringLiteral("[item%1]\nactive = True\nport = %2\n\n").arg(i + 1).arg(ports.value(i)).toUtf8();
    QFile f(work.filePath("vesk.ini"));
    f.open(QIODevice::WriteOnly);
    f.write(ini);
    f.close();

    // Our own child, so that wait4 gives its peak alone and not the simulator's.
    const QByteArray dir = QFile::encodeName(work.path());
    const QByteArray console = QFile::encodeName(work.filePath("console.txt"));
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(console.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(dir.constData()) != 0)
            _exit(127);
        dup2(fd, STDOUT_FILENO);
        execl(VESK_BIN, "vesk", "-download", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    const qint64 peak = qint64(ru.ru_maxrss) * 1024;

    QFile c(work.filePath("console.txt"));
    c.open(QIODevice::ReadOnly);
    const QString text = QString::fromUtf8(c.readAll());
    const qsizetype at = text.lastIndexOf("status:");
    const QString statuses = at < 0 ? QStringLiteral("no status list") : text.mid(at, text.indexOf('\n', at) - at);
    sim.closeWriteChannel();
    sim.waitForFinished(stop_ms);

    const bool within = peak <= image_size + allowance;
    std::printf("%2d devices, image %5.1f MiB, configured length %.0f MiB: peak RSS %6.1f MiB, limit %.1f MiB "
                "(image + 40 MiB): %s\n   %s\n",
                devices, double(image_size) / mib, double(configured_length) / mib, double(peak) / mib,
                double(image_size + allowance) / mib, within ? "within" : "OVER", qPrintable(statuses));
    return within && statuses.count("'OK ") == devices;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool small = run(1 * mib);
    const bool large = run(16 * mib);
    return small && large ? 0 : 1;
}
