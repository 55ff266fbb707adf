// bench/identity_floor [records]: what the records floor of the local identity source
// costs a station whose record file holds a million boards (by default). Writes the
// record file (lines as the station writes them, every board with its number), then
// times:
//   - the first look, which reads the whole file and leaves the mark beside it (a
//     station's first start with this check, or a mark that no longer matches the file),
//     with the file out of the page cache and in it;
//   - a look through the mark, with one record appended since (every later start);
//   - a number taken from the local source (state file, lock, floor, replace), the cost a
//     board pays, median of 50;
//   - a look after mark_step of records appended past the mark (the most a look reads
//     before the mark moves on).
// Prints each with the load average beside it.
#include "identity/identity.h"
#include "identity/identity_floor.h"
#include "records/record.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace vesk;

namespace {

QByteArray record_for(quint64 n)
{
    UnitRecord rec;
    rec.record_id = QUuid::createUuid();
    rec.start = rec.end = QDateTime::currentDateTimeUtc();
    rec.host = QStringLiteral("line3-station2");
    rec.command = QStringLiteral("download");
    rec.chip = QStringLiteral("QuarvK");
    rec.num = int(n % 10);
    rec.port = QStringLiteral("/dev/ttyUSB%1").arg(n % 10);
    rec.image = ImageFacts{QStringLiteral("fw.bin"), 1 << 20, QByteArray(32, 'x')};
    rec.offset = 0;
    rec.length = 0;
    rec.verify = true;
    rec.job.passes.push_back({0, 1 << 20, QByteArray(32, 'a'), QByteArray(32, 'a')});
    IdentityFacts id;
    id.number = n;
    id.address = 0x3F000;
    id.shown = QStringLiteral("VK24-%1").arg(n, 8, 10, QLatin1Char('0'));
    id.bytes = id.shown.toLatin1() + QByteArray(1, '\0');
    id.used = true;
    rec.job.identity = id;
    rec.status = QStringLiteral("OK");
    rec.ok = true;
    return record_line(rec);
}

double ms_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double load()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readLine().split(' ').value(0).toDouble() : -1;
}

bool append(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::Append) && f.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const quint64 count = argc > 1 ? QByteArray(argv[1]).toULongLong() : 1000000;
    QTemporaryDir dir;
    const QString records = dir.filePath(QStringLiteral("vesk-records.jsonl"));
    {
        QFile f(records);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QByteArray chunk;
        for (quint64 n = 1; n <= count; ++n) {
            chunk += record_for(n);
            if (chunk.size() > (1 << 22) || n == count) {
                if (f.write(chunk) != chunk.size())
                    return 1;
                chunk.clear();
            }
        }
    }
    const qint64 size = QFileInfo(records).size();
    std::printf("record file: %llu records, %.1f MiB\n", (unsigned long long)count, double(size) / (1 << 20));

    // Out of the page cache first: the first look after a reboot reads from the disk.
    {
        const int fd = ::open(QFile::encodeName(records).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
            std::printf("(the file could not be put out of the page cache)\n");
        if (fd >= 0)
            ::close(fd);
    }
    auto t = std::chrono::steady_clock::now();
    RecordFloor f = record_floor(records, 1, 99999999);
    std::printf("first look, file not in the page cache (whole file, mark written): %.0f ms, highest %llu, load %.2f\n",
                ms_since(t), (unsigned long long)f.highest.value_or(0), load());
    if (f.highest != count)
        return 2;
    QFile::remove(records + record_mark_suffix);
    t = std::chrono::steady_clock::now();
    f = record_floor(records, 1, 99999999);
    std::printf("first look, file in the page cache: %.0f ms, load %.2f\n", ms_since(t), load());
    if (f.highest != count)
        return 2;

    append(records, record_for(count + 1));
    t = std::chrono::steady_clock::now();
    f = record_floor(records, 1, 99999999);
    std::printf("look through the mark, one record appended: %.2f ms, highest %llu, load %.2f\n", ms_since(t),
                (unsigned long long)f.highest.value_or(0), load());
    if (f.highest != count + 1)
        return 2;

    const QString state = dir.filePath(identity_state_name);
    QFile s(state);
    if (!s.open(QIODevice::WriteOnly) || s.write(QStringLiteral("next = %1\nopen =\n").arg(count + 2).toLatin1()) < 0)
        return 1;
    s.close();
    LocalIdentitySource src(state, 1, 99999999, records);
    std::vector<double> takes;
    for (int i = 0; i < 50; ++i) {
        t = std::chrono::steady_clock::now();
        const IdentityTake k = src.take();
        takes.push_back(ms_since(t));
        if (!k.number)
            return std::printf("take refused: %s\n", qPrintable(k.refused)), 3;
        src.mark_used(*k.number);
        append(records, record_for(*k.number));
    }
    std::sort(takes.begin(), takes.end());
    std::printf("a number taken (state, lock, floor, replace): median %.2f ms, max %.2f ms, load %.2f\n", takes[25],
                takes.back(), load());

    QByteArray past;
    quint64 n = count + 100;
    while (past.size() < mark_step - 2048)
        past += record_for(n++);
    append(records, past);
    t = std::chrono::steady_clock::now();
    f = record_floor(records, 1, 99999999);
    std::printf("look with %.0f KiB past the mark: %.2f ms, load %.2f\n", double(past.size()) / 1024, ms_since(t), load());
    return f.highest == n - 1 ? 0 : 2;
}
