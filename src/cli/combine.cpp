// "-combine": joins raw flash images into "Image_All.bin", each at its offset, the
// gaps filled with 0xFF. Offsets are positions in the output: the first image that
// brings any bytes lands at position 0 whatever its own offset says.
#include "cli/command_handler.h"

#include "common/console.h"
#include "engine/batch_stop.h"
#include "settings/safe_file.h"

#include <QFileInfo>

#include <algorithm>
#include <new>

namespace vesk {
namespace {

const QString combined_file_name = QStringLiteral("Image_All.bin");

struct ImageInfo {
    QString name;
    QString offset;  // as typed
    quint32 position = 0;
    qint64 size = 0;  // from the file system, then of what was read
    QByteArray bytes;
};

// Where each image lands and whether the result fits: the first image that brings any
// bytes lands at position 0, the others at their offsets, never below the end of the
// one before, and the result ends within the 32-bit address space. Empty when it does.
QString combine_layout_problem(const std::vector<ImageInfo>& images)
{
    constexpr qint64 address_space = qint64(1) << 32;
    qint64 end = 0;
    const ImageInfo* last = nullptr;
    for (const ImageInfo& image : images) {
        if (end > 0) {
            // Appending an image below the end of what is there would move it away
            // from the address it was given, and the device would boot garbage.
            if (image.position < end)
                return QStringLiteral("image %1 at %2 overlaps %3, which ends at %4")
                    .arg(image.name, hex0x(image.position), last->name, hex0x(quint64(end)));
            end = image.position;
        }
        end += image.size;
        last = &image;
        if (end > address_space)
            return QStringLiteral("image %1 of %2 bytes at %3 would end the result at %4, past the 32-bit address space")
                .arg(image.name)
                .arg(image.size)
                .arg(hex0x(image.position))
                .arg(hex0x(quint64(end)));
    }
    return {};
}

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
        images.push_back({cmd_argv[i], cmd_argv[i + 1], *position, 0, {}});
    }
    // Equal offsets keep the order of the command line.
    std::stable_sort(images.begin(), images.end(),
                     [](const ImageInfo& a, const ImageInfo& b) { return a.position < b.position; });

    // The layout is judged whole from the files' sizes before a byte is read: an input
    // of gigabytes, or a result past the 32-bit address space, is refused without the
    // memory to hold it.
    for (ImageInfo& image : images) {
        const QFileInfo info(image.name);
        image.size = info.isFile() ? info.size() : 0;  // anything else: the read below says why
    }
    if (const QString why = combine_layout_problem(images); !why.isEmpty()) {
        combine_fail(why);
        return;
    }
    // Every input is read before the output is touched: an input may be the previous
    // output itself, and a failed combine must leave that file as it was.
    for (ImageInfo& image : images) {
        FileRead in;
        try {
            in = read_regular_file(image.name, image.size);
        } catch (const std::bad_alloc&) {
            combine_fail(QStringLiteral("cannot read %1: not enough memory for its %2 bytes").arg(image.name).arg(image.size));
            return;
        }
        if (in.status == FileRead::Status::TooLarge) {
            combine_fail(QStringLiteral("cannot read %1: it grew while the combine read it").arg(image.name));
            return;
        }
        if (in.status != FileRead::Status::Ok) {
            combine_fail(QStringLiteral("cannot read %1: %2").arg(image.name, in.error));
            return;
        }
        image.bytes = std::move(in.bytes);
        image.size = image.bytes.size();
    }
    // Checked again on what was read: a file may have shrunk meanwhile.
    if (const QString why = combine_layout_problem(images); !why.isEmpty()) {
        combine_fail(why);
        return;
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
