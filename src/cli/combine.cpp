// "-combine": joins raw flash images into "Image_All.bin", each at its offset, the
// gaps filled with 0xFF. Offsets are positions in the output: the first image that
// brings any bytes lands at position 0 whatever its own offset says.
#include "cli/command_handler.h"

#include "common/console.h"

#include <QFile>

#include <algorithm>

namespace vesk {
namespace {

const QString combined_file_name = QStringLiteral("Image_All.bin");
const QString combine_fail = QStringLiteral("Combine Image Fail");

struct ImageInfo {
    QString name;
    QString offset;  // as typed
    quint32 position = 0;
};

// Writes 0xFF from `from` up to `to` in pieces: an offset deep into a large flash must
// not cost a buffer of its own size.
bool fill_to(QFile& out, qint64 from, qint64 to)
{
    static const QByteArray chunk(64 * 1024, char(0xFF));
    while (from < to) {
        const qint64 n = std::min<qint64>(chunk.size(), to - from);
        if (out.write(chunk.constData(), n) != n)
            return false;
        from += n;
    }
    return true;
}

} // namespace

void CommandHandler::cmd_combine()
{
    const qsizetype argc = cmd_argv.size();
    if (argc <= 4 || argc % 2 != 0) {
        console::out_line(
            QStringLiteral("error : too few arguments to combine command, please check the usage by -help"));
        cmd_usage();
        return;
    }

    std::vector<ImageInfo> images;
    for (qsizetype i = 2; i + 1 < argc; i += 2) {
        const std::optional<quint32> position = parse_hex(cmd_argv[i + 1]);
        if (!position) {
            console::out_line(combine_fail);
            return;  // before the output exists: nothing is written
        }
        images.push_back({cmd_argv[i], cmd_argv[i + 1], *position});
    }
    // Equal offsets keep the order of the command line.
    std::stable_sort(images.begin(), images.end(),
                     [](const ImageInfo& a, const ImageInfo& b) { return a.position < b.position; });

    QFile out(combined_file_name);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        console::out_line(combine_fail);
        return;
    }
    qint64 written = 0;
    const ImageInfo* last = nullptr;
    for (const ImageInfo& image : images) {
        if (written > 0) {
            // Appending an image below the end of what is there would move it away
            // from the address it was given, and the device would boot garbage.
            if (image.position < written) {
                console::out_line(combine_fail);
                console::out_line(QStringLiteral("image %1 at %2 overlaps %3, which ends at %4")
                                      .arg(image.name, hex0x(image.position), last->name, hex0x(quint64(written))));
                return;
            }
            if (!fill_to(out, written, image.position)) {
                console::out_line(combine_fail);
                return;
            }
            written = image.position;
        }
        QFile in(image.name);
        if (!in.open(QIODevice::ReadOnly)) {
            console::out_line(combine_fail);
            return;
        }
        const QByteArray bytes = in.readAll();
        if (in.error() != QFileDevice::NoError || out.write(bytes) != bytes.size()) {
            console::out_line(combine_fail);
            return;
        }
        written += bytes.size();
        last = &image;
    }
    if (!out.flush()) {
        console::out_line(combine_fail);
        return;
    }
    out.close();
    console::out_line(QStringLiteral("Combine Image Success"));
}

} // namespace vesk
