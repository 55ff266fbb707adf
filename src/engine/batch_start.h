// The start of every batch: the command mode's download and erase, the window's
// Start, and continuous production all go through prepare_batch(). It writes the
// "file name" and "file length" lines, reads the image once, reads the chip's loader,
// opens the per-board record and judges the range against the chip's flash window,
// and returns what the workers share, or the one line that says why nothing starts.
#pragma once

#include "common/start_refusal.h"
#include "engine/options.h"
#include "records/record.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace vesk {

class RecordRetention;

// No image can reach past the 32-bit address space: a larger file is refused from its
// size before a byte of it is read (a 4 GiB file would cost 4 GiB of memory first).
inline constexpr qint64 max_image_bytes = 0xFFFFFFFFll;

// The image file read whole, or the one line that says why it cannot be used:
// "cannot open file NAME" for a name that is missing, with the reason after a colon
// for anything else (a FIFO, a folder, a device, no permission, too large, empty).
struct ImageRead {
    std::optional<QByteArray> bytes;
    StartRefusal refused;  // of general/fw_name: Unreadable for every "cannot open file"
};
ImageRead read_image_file(const QString& fw_name);
// The write range of a download of the file `fw_name` as it stands, judged from its size
// before a byte of it is read (an image that lands past the chip's flash window is
// refused without the memory to hold it): the one line of refusal, empty when the file
// may be read. With a length set, the length decides the range.
QString image_range_refusal(const Options& opts, const QString& fw_name);

// The image file read and hashed ahead of a batch (the window does it off its UI
// thread when the name changes), with the stamp of the file it was read from: a batch
// takes it instead of reading the file again while the file is still the one read.
struct PreparedImage {
    QString name;             // as given
    ImageRead read;           // the bytes, or why not
    QByteArray sha256;        // of the bytes
    QByteArray stamp;         // what tells the file from another one or a changed one
};
// Reads and hashes `name`; any thread.
PreparedImage prepare_image(const QString& name);
// Whether `image` is still what its file holds (same file, same size and time).
bool image_current(const PreparedImage& image);

// Who starts the batch: it decides how the file lines are written and what a range
// no job can carry out does.
enum class BatchKind {
    Command,     // "-download", "-erase": each active slot ends "PARAM Fail" with the reason
    Window,      // the same; the file lines go into the run log without a timestamp
    Production,  // the start is refused: every board would fail on it
};

struct BatchRequest {
    Options opts;
    PortSlots items;
    QString fw_name;
    BatchKind kind = BatchKind::Command;
    // Used instead of reading the file when it is of `fw_name` and still current.
    std::shared_ptr<const PreparedImage> image = nullptr;
};

// What the workers of one batch share, read only.
struct BatchPlan {
    std::shared_ptr<const Options> opts;
    PortSlots items;
    QString fw_name;
    std::optional<QByteArray> image;  // none for an erase
    quint32 offset = 0;               // the option texts, read
    quint32 length = 0;
    std::shared_ptr<const BatchRecord> record;  // none when the record is off
    // Set when no job of the batch could carry out its range: each active slot reports
    // it with "PARAM Fail" and opens nothing.
    QString job_refusal;
    // "[record] keep_days": the station's old files removed beside the batch (a station:
    // once a day as well), until the plan ends.
    std::shared_ptr<RecordRetention> retention;
};

struct BatchStart {
    std::optional<BatchPlan> plan;
    StartRefusal refused;  // why nothing starts; already in the run log
};

// One check of a batch start: why this batch must not start, in one line, or nothing.
// It sees the request and the plan as far as it is built (image read, options read;
// no loader and no record yet). Further refusals of a batch start are added to
// batch_checks() as one such function each, so all three starts make them.
using BatchCheck = QString (*)(const BatchRequest& request, const BatchPlan& plan);
const std::vector<BatchCheck>& batch_checks();

// The one batch start (see the top of this file). The run log, when open, gets the
// file lines and, for a refusal, its line; the caller says it on the console.
BatchStart prepare_batch(const BatchRequest& request);

} // namespace vesk
