// What the station benchmarks share: ten simulated slots behind links, an image from a
// seed, and the settings of a ten-slot station (bench/station, bench/station_soak).
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>

namespace bench {

constexpr int slot_count = 10;
// How long vesk-sim may take to start and to answer a control line.
constexpr int start_ms = 10000;

// `size` bytes from a seed, the same for the same seed.
inline QByteArray pattern(qsizetype size, quint32 seed)
{
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = seed;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = char(x >> 24);
    }
    return b;
}

inline bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// vesk.ini of a station on the simulator's links dev0 to dev9, image "fw.bin" at 460800 bit/s.
struct StationIni {
    QString links;
    QByteArray chip = "QuarvK";
    QByteArray offset = "0";
    QByteArray pin = "DualIOS0";  // flash_pin; empty: none
    bool reset = true;
    bool save_log = false;
    QByteArray extra;  // further sections
    QByteArray text() const
    {
        QByteArray s = "[general]\nbaudrate = 460800\nparity = NONE\nflowcontrol = NONE\nfw_name = fw.bin\n";
        s += "offset = " + offset + "\nlength = 0\nkeep_data = False\nkeep_wifi_cal = False\n";
        s += QByteArray("reset_dev = ") + (reset ? "True" : "False") + "\nverification = True\n";
        s += QByteArray("save_log = ") + (save_log ? "True" : "False") + "\nchip_select = " + chip + "\n";
        if (!pin.isEmpty())
            s += "flash_pin = " + pin + "\n";
        s += "\n[quarvv]\ndownload_mode = 1\nchip_erase = False\n\n" + extra;
        for (int i = 0; i < slot_count; ++i)
            s += QStringLiteral("[item%1]\nactive = True\nport = %2\n\n")
                     .arg(i + 1)
                     .arg(QDir(links).filePath(QStringLiteral("dev%1").arg(i)))
                     .toUtf8();
        return s;
    }
};

// A board line of vesk -produce: "18:02:03 PORT1 /dev/ttyUSB0 OK 3.2s"; captures the
// slot and the result.
inline const QRegularExpression& board_line_re()
{
    static const QRegularExpression re(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d PORT(\\d+) \\S+ (.+) \\d+\\.\\ds$"),
                                       QRegularExpression::MultilineOption);
    return re;
}

} // namespace bench
