#include "engine/pg_thread.h"

#include "engine/batch_stop.h"
#include "engine/identity_run.h"
#include "engine/loader_file.h"
#include "engine/pg_process.h"
#include "engine/run_log.h"
#include "common/console.h"
#include "settings/safe_file.h"
#include "soc/catalogue.h"


namespace vesk {

PGThread::PGThread(int num, std::shared_ptr<const Options> opts, PortSlot item, SlotView* view,
                   std::optional<QByteArray> fw_content, PortOpener opener,
                   std::shared_ptr<const BatchRecord> record)
    : num(num), opts(std::move(opts)), item(std::move(item)), view(view), status_view(view),
      fw_content(std::move(fw_content)), opener(std::move(opener)), record(std::move(record))
{
}

void PGThread::show_status(const QString& msg) { status_view.show_status(num, msg); }

void PGThread::show_failure(const QString& word, const QString& reason) { status_view.show_failure(num, word, reason); }

void PGThread::run()
{
    // Nothing leaves the thread: whatever a job throws, an allocation failure
    // included, ends this slot alone with the failure word of the step it was in,
    // closes its port and leaves a log line; the other slots carry on.
    std::unique_ptr<PGProcess> job;
    try {
        run_slot(job);
    } catch (const std::exception& e) {
        contain(job, e.what());
    } catch (...) {
        contain(job, "an unknown exception");
    }
    ended.store(true, std::memory_order_release);
}

void PGThread::contain(std::unique_ptr<PGProcess>& job, const char* what) noexcept
{
    try {
        QString word = job ? job->failure_word() : QString::fromLatin1(PGProcess::status_check_port);
        if (BatchStop::instance().requested())
            word = QString::fromLatin1(BatchStop::status_stopped);
        if (rec && job)
            rec->job = job->facts;
        job.reset();  // closes the port
        const QString line = QStringLiteral("job ended by %1").arg(QString::fromLocal8Bit(what));
        RunLog::instance().log_job(num, line);
        show_failure(word, line);
        write_record(false);
    } catch (...) {
        // Out of memory even for the report: the slot keeps its last word.
    }
}

void PGThread::write_record(bool ok)
{
    if (!rec)
        return;
    rec->ok = ok;
    rec->status = ok ? QStringLiteral("OK") : status_view.last;
    unit_record_write(*record, *rec);
    rec.reset();  // one line per job, whatever path ends it
}

void PGThread::run_slot(std::unique_ptr<PGProcess>& job)
{
    const Options& o = *opts;
    if (!item.active) {
        show_status(QStringLiteral("Off"));
        return;
    }
    // Every active slot leaves one record, written when its job is over.
    if (record)
        rec = unit_record_begin(*record, num, item, o);

    // Nothing is opened for a run whose address or length cannot be read or used.
    const auto offset = parse_hex(o.offset);
    const auto length = parse_hex(o.length);
    if (!o.refused.isEmpty()) {
        // The batch's start said why, once, on the console.
        RunLog::instance().log_job(num, o.refused);
        show_failure(QString::fromLatin1(PGProcess::status_param_fail), o.refused);
        write_record(false);
        return;
    }
    QString bad;
    if (!offset)
        bad = QStringLiteral("offset %1 is not a hexadecimal number").arg(o.offset);
    else if (!length)
        bad = QStringLiteral("length %1 is not a hexadecimal number").arg(o.length);
    else {
        const SocQuarv& chip = Catalogue::instance().prototype(o.idx_ic);
        const quint64 size = o.erase         ? quint64(*length) * 1024
                             : *length != 0 ? quint64(*length)
                                            : quint64(fw_content ? fw_content->size() : 0);
        bad = chip_range_problem(*offset, size, QString::fromLatin1(o.erase ? "erase" : "write"), chip.name,
                                 chip.flash_base);
    }
    if (!bad.isEmpty()) {
        RunLog::instance().log_job(num, bad);
        console::out_line(QStringLiteral("Port%1:%2").arg(num).arg(bad));
        show_failure(QString::fromLatin1(PGProcess::status_param_fail), bad);
        write_record(false);
        return;
    }
    if (BatchStop::instance().requested()) {
        show_status(QString::fromLatin1(BatchStop::status_stopped));
        write_record(false);
        return;
    }

    job = std::make_unique<PGProcess>(num, item, &status_view, o.idx_br, o.idx_pr, o.idx_fc, o.idx_ic, fw_content,
                                      Catalogue::instance().prototype(o.idx_ic), opener);
    job->set_keep_data(o.keep_data, o.keep_wifi_cal);
    job->set_verification(o.verification);
    job->set_reset_dev(o.reset_dev);
    job->set_flash_pin(o.idx_fp);
    job->set_fw_offset(*offset);
    job->set_fw_length(*length);
    job->set_low_latency(o.low_latency);
    if (!o.erase)
        job->set_identity(o.identity);
    job->progress_reset();

    bool ok;
    if (o.erase) {
        show_status(QStringLiteral("Erasing"));
        ok = job->erase(*offset, *length);
    } else {
        show_status(QStringLiteral("Programming"));
        ok = job->start();
    }
    if (ok)
        show_status(QStringLiteral("OK %1s").arg(double(job->time_elapsed.count()) / 1000.0, 3, 'f', 1));
    if (rec)
        rec->job = job->facts;
    write_record(ok);
}

std::vector<std::unique_ptr<PGThread>> make_batch(const Options& opts, const PortSlots& items,
                                                  const std::array<SlotView*, max_slots>& views,
                                                  const std::optional<QByteArray>& fw, const PortOpener& opener,
                                                  std::shared_ptr<const BatchRecord> record)
{
    auto shared_opts = std::make_shared<const Options>(opts);
    std::vector<std::unique_ptr<PGThread>> workers;
    for (int i = 0; i < max_slots; ++i)
        workers.push_back(
            std::make_unique<PGThread>(i, shared_opts, items[size_t(i)], views[size_t(i)], fw, opener, record));
    return workers;
}

Options batch_identity(const Options& opts, const std::optional<QByteArray>& fw)
{
    Options o = opts;
    if (!o.refused.isEmpty())
        return o;
    const IdentityStart id = identity_start(o, Catalogue::instance().prototype(o.idx_ic),
                                            fw ? QByteArrayView(*fw) : QByteArrayView());
    o.identity = id.run;
    o.refused = id.refused;
    if (!o.refused.isEmpty()) {
        RunLog::instance().log_print(o.refused);
        console::out_line(o.refused);
    }
    return o;
}

std::vector<std::unique_ptr<PGThread>> start_batch(const Options& opts, const PortSlots& items,
                                                   const std::array<SlotView*, max_slots>& views,
                                                   const std::optional<QByteArray>& fw, const PortOpener& opener,
                                                   const QString& fw_name)
{
    prepare_batch_loader(Catalogue::instance(), opts.idx_ic);
    auto workers = make_batch(batch_identity(opts, fw), items, views, fw, opener, open_batch_record(items, fw_name, fw));
    for (auto& w : workers)
        w->start();
    return workers;
}

ImageRead read_image_file(const QString& fw_name)
{
    // Only a regular file: a FIFO or a device named as the image would hold the batch
    // in open or read without end.
    ImageRead r;
    const QString cannot = QStringLiteral("cannot open file %1").arg(fw_name);
    if (fw_name.isEmpty()) {
        r.refused = cannot;
        return r;
    }
    FileRead read = read_regular_file(fw_name, max_image_bytes);
    switch (read.status) {
    case FileRead::Status::Ok:
        break;
    case FileRead::Status::Missing:
        r.refused = cannot;
        return r;
    case FileRead::Status::TooLarge:
        r.refused = QStringLiteral("%1: it holds %2 bytes, more than a 32-bit flash address space")
                        .arg(cannot)
                        .arg(read.size);
        return r;
    case FileRead::Status::NotRegular:
    case FileRead::Status::Failed:
        r.refused = QStringLiteral("%1: %2").arg(cannot, read.error);
        return r;
    }
    // An empty image would "succeed" on every device with nothing written.
    if (read.bytes.isEmpty()) {
        r.refused = QStringLiteral("image file %1 is empty").arg(fw_name);
        return r;
    }
    r.bytes = std::move(read.bytes);
    return r;
}


void join_batch(std::vector<std::unique_ptr<PGThread>>& workers)
{
    for (auto& w : workers)
        w->join();
}

} // namespace vesk

namespace vesk {

bool launch_window_batch(const Options& opts, const PortSlots& items, const std::array<SlotView*, max_slots>& views,
                         const QString& fw_name, const PortOpener& opener,
                         const std::function<void(PGThread&)>& before_start, QString* refused)
{
    RunLog& log = RunLog::instance();
    log.log_raw(QStringLiteral("file name %1").arg(fw_name));
    const ImageRead read = read_image_file(fw_name);
    if (!read.bytes) {
        log.log_print(read.refused);
        console::out_line(read.refused);
        if (refused)
            *refused = read.refused;
        return false;
    }
    const auto& image = read.bytes;
    log.log_raw(QStringLiteral("file length %1").arg(image->size()));
    prepare_batch_loader(Catalogue::instance(), opts.idx_ic);
    Options window_opts = opts;
    window_opts.erase = false;  // the window only ever downloads
    window_opts = batch_identity(window_opts, image);
    const auto record = open_batch_record(items, fw_name, image);
    for (auto& worker : make_batch(window_opts, items, views, image, opener, record)) {
        PGThread* w = worker.release();
        // "finished" is signalled from inside the thread, which still runs its last
        // steps afterwards: the object goes only once the thread has really ended.
        QObject::connect(w, &QThread::finished, w, [w] {
            w->join();
            w->deleteLater();
        });
        if (before_start)
            before_start(*w);
        w->start();
    }
    return true;
}

} // namespace vesk
