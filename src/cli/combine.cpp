// "-combine": joins raw flash images into "Image_All.bin", each at its offset, the
// gaps filled with 0xFF. Offsets are positions in the output: the first image that
// brings any bytes lands at position 0 whatever its own offset says.
#include "cli/command_handler.h"

#include "common/console.h"
#include "engine/batch_stop.h"
#include "settings/safe_file.h"

#include <algorithm>

namespace vesk {
namespace {

const QString combined_file_name = QStringLiteral("Image_All.bin");

struct ImageInfo {
    QString name;
    QString offset;  // as typed
    quint32 position = 0;
    QByteArray bytes;
};

void combine_fail(const QString& why)
{
    console::out_line(QStringLiteral("Combine Image Fail: %1").arg(why));
}

// The output is written in pieces of this size, and a stop request is looked at
// between them: a stop of a combine of gigabytes ends within one piece's write.
constexpr qint64 write_piece = 1024 * 1024;

bool stop_requested() { return BatchStop::instance().requested(); }

// Writes 0xFF from `from` up to `to` in pieces: an offset deep into a large flash must
// not cost a buffer of its own size.
bool fill_to(FileReplacement& out, qint64 from, qint64 to)
{
    static const QByteArray chunk(write_piece, char(0xFF));
    while (from < to && !stop_requested()) {
        const qint64 n = std::min<qint64>(chunk.size(), to - from);
        if (!out.write(QByteArrayView(chunk.constData(), n)))
            return false;
        from += n;
    }
    return !stop_requested();
}

bool write_pieces(FileReplacement& out, const QByteArray& bytes)
{
    for (qint64 at = 0; at < bytes.size() && !stop_requested(); at += write_piece)
        if (!out.write(QByteArrayView(bytes).sliced(at, std::min<qint64>(write_piece, bytes.size() - at))))
            return false;
    return !stop_requested();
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
            combine_fail(QStringLiteral("offset %1 of %2 is not a hexadecimal number").arg(cmd_argv[i + 1], cmd_argv[i]));
            return;
        }
        images.push_back({cmd_argv[i], cmd_argv[i + 1], *position, {}});
    }
    // Equal offsets keep the order of the command line.
    std::stable_sort(images.begin(), images.end(),
                     [](const ImageInfo& a, const ImageInfo& b) { return a.position < b.position; });

    // Every input is read before the output is touched: an input may be the previous
    // output itself, and a failed combine must leave that file as it was.
    for (ImageInfo& image : images) {
        const FileRead in = read_regular_file(image.name);
        if (in.status != FileRead::Status::Ok) {
            combine_fail(QStringLiteral("cannot read %1: %2").arg(image.name, in.error));
            return;
        }
        image.bytes = in.bytes;
    }
    // The layout is checked whole before anything is written.
    qint64 end = 0;
    const ImageInfo* last = nullptr;
    for (const ImageInfo& image : images) {
        if (end > 0) {
            // Appending an image below the end of what is there would move it away
            // from the address it was given, and the device would boot garbage.
            if (image.position < end) {
                combine_fail(QStringLiteral("image %1 at %2 overlaps %3, which ends at %4")
                                 .arg(image.name, hex0x(image.position), last->name, hex0x(quint64(end))));
                return;
            }
            end = image.position;
        }
        end += image.bytes.size();
        last = &image;
    }

    // A stop signal ends the combine in order: the new file is removed and any earlier
    // one stays as it was.
    StopSignals stop_signals;
    FileReplacement out(combined_file_name, file_writer);
    bool ok = out.open();
    qint64 written = 0;
    for (const ImageInfo& image : images) {
        if (!ok)
            break;
        if (written > 0) {
            ok = fill_to(out, written, image.position);
            written = image.position;
        }
        ok = ok && write_pieces(out, image.bytes);
        written += image.bytes.size();
    }
    if (stop_requested()) {
        combine_fail(QStringLiteral("stopped; any earlier %1 was left as it was").arg(combined_file_name));
        return;
    }
    if (!ok || !out.commit()) {
        combine_fail(QStringLiteral("cannot write %1: %2; any earlier %1 was left as it was")
                         .arg(combined_file_name, out.error()));
        return;
    }
    console::out_line(QStringLiteral("Combine Image Success"));
}

} // namespace vesk
