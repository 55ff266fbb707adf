#include "engine/batch_start.h"

#include "common/console.h"
#include "identity/identity_run.h"
#include "engine/loader_file.h"
#include "records/record_retention.h"
#include "engine/release_signature.h"
#include "engine/port_check.h"
#include "records/run_log.h"
#include "settings/safe_file.h"
#include "soc/catalogue.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace vesk {
namespace {

// Why the options' address and length cannot be carried out on the chip, or nothing:
// texts that are not numbers, a range past the 32-bit space, below the chip's flash
// base or past its flash window.
QString range_refusal(const Options& o, const std::optional<QByteArray>& image)
{
    const auto offset = parse_hex(o.offset);
    const auto length = parse_hex(o.length);
    if (!offset)
        return QStringLiteral("offset %1 is not a hexadecimal number").arg(o.offset);
    if (!length)
        return QStringLiteral("length %1 is not a hexadecimal number").arg(o.length);
    // An erase of nothing would end "OK" with nothing done.
    if (o.erase && *length == 0)
        return QStringLiteral("erase length 0 erases nothing");
    const SocQuarv& chip = Catalogue::instance().prototype(o.idx_ic);
    // An erase length is typed in KiB; a download length of 0 means the image's own.
    const quint64 size = o.erase        ? quint64(*length) * 1024
                         : *length != 0 ? quint64(*length)
                                        : quint64(image ? image->size() : 0);
    return chip.flash_map().range_problem(*offset, size, QString::fromLatin1(o.erase ? "erase" : "write"));
}

} // namespace

QString image_range_refusal(const Options& opts, const QString& fw_name)
{
    const auto offset = parse_hex(opts.offset);
    const auto length = parse_hex(opts.length);
    const QFileInfo info(fw_name);
    // A field that cannot be read is range_refusal's to name; a file that is not regular,
    // empty or past 4 GiB, the image reader's.
    if (!offset || !length || *length != 0 || fw_name.isEmpty() || !info.isFile() || info.size() == 0
        || info.size() > max_image_bytes)
        return {};
    const FlashMap map = Catalogue::instance().prototype(opts.idx_ic).flash_map();
    const QString what = QStringLiteral("write");
    // Only what the size decides: an address the chip refuses on its own is range_refusal's.
    if (!map.range_problem(*offset, 0, what).isEmpty())
        return {};
    return map.range_problem(*offset, quint64(info.size()), what);
}

ImageRead read_image_file(const QString& fw_name)
{
    // Only a regular file: a FIFO or a device named as the image would hold the batch
    // in open or read without end.
    ImageRead r;
    const QString cannot = QStringLiteral("cannot open file %1").arg(fw_name);
    const auto unreadable = [](const QString& line) {
        return StartRefusal{line, QString::fromLatin1(image_file_setting), StartRefusal::Cause::Unreadable};
    };
    if (fw_name.isEmpty()) {
        r.refused = unreadable(cannot);
        return r;
    }
    FileRead read = read_regular_file(fw_name, max_image_bytes);
    switch (read.status) {
    case FileRead::Status::Ok:
        break;
    case FileRead::Status::Missing:
        r.refused = unreadable(cannot);
        return r;
    case FileRead::Status::TooLarge:
        r.refused = unreadable(QStringLiteral("%1: it holds %2 bytes, more than a 32-bit flash address space")
                                   .arg(cannot)
                                   .arg(read.size));
        return r;
    case FileRead::Status::NotRegular:
    case FileRead::Status::Failed:
        r.refused = unreadable(QStringLiteral("%1: %2").arg(cannot, read.error));
        return r;
    }
    // An empty image would "succeed" on every device with nothing written.
    if (read.bytes.isEmpty()) {
        r.refused = {QStringLiteral("image file %1 is empty").arg(fw_name), QString::fromLatin1(image_file_setting)};
        return r;
    }
    r.bytes = std::move(read.bytes);
    return r;
}

namespace {

QByteArray file_stamp(const QString& name)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(name).constData(), &st) != 0)
        return {};
#ifdef Q_OS_MACOS
    const struct timespec changed = st.st_ctimespec, modified = st.st_mtimespec;
#else
    const struct timespec changed = st.st_ctim, modified = st.st_mtim;
#endif
    return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino)) + ':' +
           QByteArray::number(qint64(st.st_size)) + ':' + QByteArray::number(qint64(modified.tv_sec)) + '.' +
           QByteArray::number(qint64(modified.tv_nsec)) + ':' + QByteArray::number(qint64(changed.tv_sec)) + '.' +
           QByteArray::number(qint64(changed.tv_nsec));
#else
    const QFileInfo info(name);
    if (!info.exists())
        return {};
    return QByteArray::number(info.size()) + ':' +
           QByteArray::number(info.lastModified().toMSecsSinceEpoch()) + ':' +
           QByteArray::number(info.metadataChangeTime().toMSecsSinceEpoch());
#endif
}

} // namespace

PreparedImage prepare_image(const QString& name)
{
    PreparedImage p;
    p.name = name;
    // The stamp is taken before the read: a change while it reads makes it stale.
    p.stamp = file_stamp(name);
    p.read = read_image_file(name);
    if (p.read.bytes)
        p.sha256 = QCryptographicHash::hash(*p.read.bytes, QCryptographicHash::Sha256);
    return p;
}

bool image_current(const PreparedImage& image)
{
    return !image.stamp.isEmpty() && file_stamp(image.name) == image.stamp;
}

const std::vector<BatchCheck>& batch_checks()
{
    // Each entry refuses one thing, in one line; the first that speaks ends the start.
    static const std::vector<BatchCheck> checks{
        // A station slot whose port can never hold a board, or two on one device.
        [](const BatchRequest& request, const BatchPlan&) {
            return request.kind == BatchKind::Production ? port_refusal(request.items) : QString();
        },
    };
    return checks;
}

BatchStart prepare_batch(const BatchRequest& request)
{
    RunLog& log = RunLog::instance();
    // The window's file lines carry no timestamp.
    auto file_line = [&](const QString& line) {
        if (request.kind == BatchKind::Window)
            log.log_raw(line);
        else
            log.log_print(line);
    };
    BatchStart start;
    auto refuse = [&](const StartRefusal& why) {
        log.log_print(why.reason);
        start.refused = why;
        return start;
    };

    BatchPlan plan;
    plan.opts = std::make_shared<const Options>(request.opts);
    plan.items = request.items;
    plan.fw_name = request.fw_name;
    // `o` stays the request's options to the end, whatever plan.opts becomes (a refused
    // image or identity gives the plan options of its own).
    const std::shared_ptr<const Options> request_opts = plan.opts;
    const Options& o = *request_opts;

    file_line(QStringLiteral("file name %1").arg(request.fw_name));
    // Settings refused as a whole (said once by the front end), or an image whose size
    // alone puts it past the chip's flash window: every active slot ends "PARAM Fail"
    // and nothing is read; continuous production does not start.
    QString before_read = o.refusal;
    if (before_read.isEmpty() && !o.erase)
        before_read = image_range_refusal(o, request.fw_name);
    if (!before_read.isEmpty()) {
        if (request.kind == BatchKind::Production)
            return refuse(before_read);
        plan.job_refusal = before_read;
        // No record, no board: a record file that cannot be written refuses the start,
        // although a refused batch touches no board and records none.
        QString no_record;
        plan.record = open_batch_record(plan.items, plan.fw_name, std::nullopt, std::nullopt, &no_record, std::nullopt,
                                        o.trace);
        if (!no_record.isEmpty())
            return refuse(no_record);
        start.plan = std::move(plan);
        return start;
    }
    // An erase writes no image: it is not read.
    std::optional<QByteArray> sha256;
    if (!o.erase) {
        // An image read ahead is the file as it is now when its stamp still holds.
        const bool ahead = request.image && request.image->name == request.fw_name && image_current(*request.image);
        ImageRead read = ahead ? request.image->read : read_image_file(request.fw_name);
        if (!read.bytes)
            return refuse(read.refused);
        plan.image = std::move(read.bytes);
        if (ahead)
            sha256 = request.image->sha256;
    }

    // The range is judged here, once for the batch; each job judges its own again
    // against the driver it runs.
    plan.job_refusal = range_refusal(o, plan.image);
    // An image that is not the one the station's profile approves: refused once for the
    // whole batch, every active slot "PARAM Fail" without opening its port.
    if (plan.job_refusal.isEmpty() && plan.image) {
        if (const QString digest = image_digest_refusal(o.approved_sha256, *plan.image); !digest.isEmpty()) {
            if (request.kind == BatchKind::Production)
                return refuse(digest);
            Options refused_opts = o;
            refused_opts.refusal = digest;  // said here once, not again by each slot
            plan.opts = std::make_shared<const Options>(std::move(refused_opts));
            plan.job_refusal = digest;
            console::out_line(digest);
            log.log_print(digest);
        }
    }
    // A station pinned to release keys takes only an image signed by one of them, checked
    // over the bytes just read (the ones the jobs send): refused like an unapproved image.
    std::optional<ReleaseSigner> signer;
    if (plan.job_refusal.isEmpty() && plan.image) {
        SignatureCheck signature = check_release_signature(o.release_keys, request.fw_name, *plan.image);
        if (!signature.refused.isEmpty()) {
            if (request.kind == BatchKind::Production)
                return refuse(signature.refused);
            Options refused_opts = *plan.opts;
            refused_opts.refusal = signature.refused;  // said here once, not again by each slot
            plan.opts = std::make_shared<const Options>(std::move(refused_opts));
            plan.job_refusal = signature.refused;
            console::out_line(signature.refused);
            log.log_print(signature.refused);
        }
        signer = signature.signer;
    }
    if (!plan.job_refusal.isEmpty() && request.kind == BatchKind::Production)
        return refuse(plan.job_refusal);
    if (plan.job_refusal.isEmpty()) {
        plan.offset = *parse_hex(o.offset);
        plan.length = *parse_hex(o.length);
    }

    for (const BatchCheck check : batch_checks())
        if (const QString line = check(request, plan); !line.isEmpty())
            return refuse(line);

    // Each board's identity: its source, and the range checks against the image, the
    // kept areas and the flash window. Refused settings fail every active slot with
    // "PARAM Fail" and this one line; a station does not start.
    if (plan.job_refusal.isEmpty() && plan.image) {
        const IdentityStart id = identity_start(o, Catalogue::instance().prototype(o.idx_ic), *plan.image);
        if (!id.refused.isEmpty() && request.kind == BatchKind::Production)
            return refuse(id.refused);
        if (!id.refused.isEmpty() || id.run) {
            auto with = std::make_shared<Options>(*plan.opts);
            with->identity = id.run;
            with->refusal = id.refused;  // said here once, not again by each slot
            plan.opts = std::move(with);
        }
        if (!id.refused.isEmpty()) {
            plan.job_refusal = id.refused;
            log.log_print(id.refused);
            console::out_line(id.refused);
        }
    }

    if (plan.image)
        file_line(QStringLiteral("file length %1").arg(plan.image->size()));
    // The loader is read once for the batch: every job uploads the same. A station
    // without it would fail every board: it does not start.
    if (request.kind == BatchKind::Production) {
        if (const QString problem = prepare_run_loader(Catalogue::instance(), o.idx_ic); !problem.isEmpty())
            return refuse(QStringLiteral("continuous production needs the chip's loader: %1").arg(problem));
    } else {
        prepare_batch_loader(Catalogue::instance(), o.idx_ic);
    }
    QString no_record;
    plan.record = open_batch_record(plan.items, plan.fw_name, plan.image, sha256, &no_record, signer, o.trace);
    if (!no_record.isEmpty())
        return refuse(no_record);
    plan.retention = start_record_retention(request.kind == BatchKind::Production);
    start.plan = std::move(plan);
    return start;
}

} // namespace vesk
