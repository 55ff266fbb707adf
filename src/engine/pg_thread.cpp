#include "engine/pg_thread.h"

#include "engine/batch_stop.h"
#include "engine/pg_process.h"
#include "records/run_log.h"
#include "common/console.h"
#include "soc/catalogue.h"


namespace vesk {

PGThread::PGThread(int num, std::shared_ptr<const BatchPlan> plan, SlotView* view, PortOpener opener,
                   std::shared_ptr<const BatchRecord> record)
    : num(num), plan(std::move(plan)), item(this->plan->items.at(size_t(num))), view(view), status_view(view),
      opener(std::move(opener)), record(std::move(record))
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
    if (job) {
        left_line = job->board_line();
        heard = job->board_heard();
    }
    ended.store(true, std::memory_order_release);
}

void PGThread::contain(std::unique_ptr<PGProcess>& job, const char* what) noexcept
{
    try {
        QString word = job ? job->failure_word() : QString::fromLatin1(PGProcess::status_check_port);
        end = JobOutcome::Failed;
        if (BatchStop::instance().requested()) {
            word = QString::fromLatin1(BatchStop::status_stopped);
            end = JobOutcome::Stopped;
        }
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

bool PGThread::write_record(bool ok)
{
    if (!rec)
        return true;
    rec->ok = ok;
    rec->status = ok ? QStringLiteral("OK") : status_view.last;
    QString failure;
    const bool written = unit_record_write(*record, *rec, &failure);
    rec.reset();  // one line per job, whatever path ends it
    if (!written) {
        end = JobOutcome::Failed;
        RunLog::instance().log_job(num, failure);
        show_failure(QString::fromLatin1(status_record_fail), failure);
    }
    return written;
}

void PGThread::run_slot(std::unique_ptr<PGProcess>& job)
{
    const Options& o = *plan->opts;
    if (!item.active) {
        end = JobOutcome::Off;
        show_status(QStringLiteral("Off"));
        return;
    }
    // Nothing is opened for a run the batch start refused as a whole (o.refusal: said
    // once for the batch, on the console and in the run log) or whose address or length
    // it found it cannot read or use (said by each slot). No board was touched: the slot
    // says "PARAM Fail" and the run log keeps the line, but there is no board to record.
    const bool said_for_batch = !o.refusal.isEmpty();
    if (const QString& bad = said_for_batch ? o.refusal : plan->job_refusal; !bad.isEmpty()) {
        if (!said_for_batch) {
            RunLog::instance().log_job(num, bad);
            console::out_line(QStringLiteral("Port%1:%2").arg(num).arg(bad));
        }
        show_failure(QString::fromLatin1(PGProcess::status_param_fail), bad);
        return;
    }
    // Every slot that goes on to its board leaves one record, written when its job is over.
    if (record)
        rec = unit_record_begin(*record, num, item, o);
    if (BatchStop::instance().requested()) {
        end = JobOutcome::Stopped;
        show_status(QString::fromLatin1(BatchStop::status_stopped));
        write_record(false);
        return;
    }

    job = std::make_unique<PGProcess>(num, item, &status_view, o.idx_br, o.idx_pr, o.idx_fc, o.idx_ic, plan->image,
                                      Catalogue::instance().prototype(o.idx_ic), opener);
    job->set_keep_data(o.keep_data, o.keep_wifi_cal);
    job->set_verification(o.verification);
    job->set_reset_dev(o.reset_dev);
    job->set_flash_pin(o.idx_fp);
    job->set_fw_offset(plan->offset);
    job->set_fw_length(plan->length);
    job->set_low_latency(o.low_latency);
    if (!o.erase)
        job->set_identity(o.identity);
    job->progress_reset();

    bool ok;
    if (o.erase) {
        show_status(QStringLiteral("Erasing"));
        ok = job->erase(plan->offset, plan->length);
    } else {
        show_status(QStringLiteral("Programming"));
        ok = job->start();
    }
    if (rec)
        rec->job = job->facts;
    end = ok ? JobOutcome::Passed : job->ended_by_stop() ? JobOutcome::Stopped : JobOutcome::Failed;
    // The board passes only once its record is on disk.
    if (write_record(ok) && ok)
        show_status(QStringLiteral("OK %1s").arg(double(job->time_elapsed.count()) / 1000.0, 3, 'f', 1));
}

std::vector<std::unique_ptr<PGThread>> make_batch(const BatchPlan& plan, const std::array<SlotView*, max_slots>& views,
                                                  const PortOpener& opener)
{
    auto shared = std::make_shared<const BatchPlan>(plan);
    std::vector<std::unique_ptr<PGThread>> workers;
    for (int i = 0; i < max_slots; ++i)
        workers.push_back(std::make_unique<PGThread>(i, shared, views[size_t(i)], opener, plan.record));
    return workers;
}

std::vector<std::unique_ptr<PGThread>> start_batch(const BatchPlan& plan, const std::array<SlotView*, max_slots>& views,
                                                   const PortOpener& opener)
{
    auto workers = make_batch(plan, views, opener);
    for (auto& w : workers)
        w->start();
    return workers;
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
                         const std::function<void(PGThread&)>& before_start, StartRefusal* refused,
                         std::shared_ptr<const PreparedImage> image, QString* refused_whole)
{
    BatchRequest request{opts, items, fw_name, BatchKind::Window, std::move(image)};
    request.opts.erase = false;  // the window only ever downloads
    const BatchStart start = prepare_batch(request);
    if (!start.plan) {
        console::out_line(start.refused.reason);
        if (refused)
            *refused = start.refused;
        return false;
    }
    if (refused_whole)
        *refused_whole = !start.plan->opts->refusal.isEmpty() ? start.plan->opts->refusal : start.plan->job_refusal;
    for (auto& worker : make_batch(*start.plan, views, opener)) {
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
