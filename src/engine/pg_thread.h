// The worker of one slot: a QThread that runs one port job for an active slot, or only
// reports "Off". A batch always starts ten of them, one per slot.
#pragma once

#include "engine/batch_start.h"
#include "engine/options.h"
#include "records/record.h"
#include "engine/slot_view.h"

#include <QByteArray>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

class PGProcess;

// Hands every update on to the slot's view and keeps the last status word, which is
// the word the per-board record ends with.
class LastStatusView final : public SlotView {
public:
    explicit LastStatusView(SlotView* inner) : inner(inner) {}
    void show_progress(int num, double percent) override
    {
        if (inner)
            inner->show_progress(num, percent);
    }
    void reset_progress(int num) override
    {
        if (inner)
            inner->reset_progress(num);
    }
    void show_status(int num, const QString& word) override
    {
        last = word;
        if (inner)
            inner->show_status(num, word);
    }
    void show_failure(int num, const QString& word, const QString& reason) override
    {
        last = word;
        if (inner)
            inner->show_failure(num, word, reason);
    }
    void show_identity(int num, const QString& shown) override
    {
        identity = shown;
        if (inner)
            inner->show_identity(num, shown);
    }
    QString last;
    QString identity;

private:
    SlotView* inner;
};

// How a slot's job ended, as the front ends and the station count it.
enum class JobOutcome {
    Off,      // the slot is not active
    Passed,   // the board received and verified what was asked, and its record is written
    Failed,   // a failure word (or the batch refused before any port opened)
    Stopped,  // the batch was stopped before the job ended
};

class PGThread : public QThread {
public:
    // Slot `num` of the batch `plan`. `record`: where the job's per-board record goes;
    // none when the record is off.
    PGThread(int num, std::shared_ptr<const BatchPlan> plan, SlotView* view, PortOpener opener,
             std::shared_ptr<const BatchRecord> record);

    void show_status(const QString& msg);
    void show_failure(const QString& word, const QString& reason);
    // The slot's whole job on the calling thread, for a caller that runs its own thread
    // (a production station's slot loop); the thread of this object is never started.
    void run_here() { run(); }
    // After the job: the line settings its board was left listening at (none when the
    // port never opened).
    const std::optional<LineSettings>& board_line() const { return left_line; }
    // Whether a board answered the job's discovery (PGProcess::board_heard).
    bool board_heard() const { return heard; }
    // After the job: how it ended (the status word shows the same to a person).
    JobOutcome outcome() const { return end; }
    // Waits for the thread's end; after it, the object may go. Use it rather than wait().
    void join()
    {
        wait();
        // Pairs with the store at the end of run(), so the order of everything the job
        // did before the object's end is one a thread checker sees too: Qt orders wait()
        // through a lock of its own that such checkers cannot follow.
        (void)ended.load(std::memory_order_acquire);
    }

protected:
    void run() override;

private:
    void run_slot(std::unique_ptr<PGProcess>& job);
    void contain(std::unique_ptr<PGProcess>& job, const char* what) noexcept;
    // Writes the job's record; false when it could not be written (the board then
    // shows "RECORD Fail": a board without its record never passes).
    bool write_record(bool ok);

    int num;
    std::shared_ptr<const BatchPlan> plan;
    PortSlot item;
    SlotView* view;
    LastStatusView status_view;
    PortOpener opener;
    std::shared_ptr<const BatchRecord> record;
    std::optional<UnitRecord> rec;  // this job's record while it runs
    std::optional<LineSettings> left_line;
    // Only a job that ran to its end says it heard no board; one ended by an exception
    // may have written to its board.
    bool heard = true;
    JobOutcome end = JobOutcome::Failed;
    std::atomic<bool> ended{false};  // run()'s last write
};

// The ten workers of the batch `plan` in slot order, not started; `views` gives each
// slot's view. Each writes its per-board record when the plan has one.
std::vector<std::unique_ptr<PGThread>> make_batch(const BatchPlan& plan, const std::array<SlotView*, max_slots>& views,
                                                  const PortOpener& opener);
// The same, started.
std::vector<std::unique_ptr<PGThread>> start_batch(const BatchPlan& plan, const std::array<SlotView*, max_slots>& views,
                                                   const PortOpener& opener);
// Waits for each worker in slot order.
void join_batch(std::vector<std::unique_ptr<PGThread>>& workers);

} // namespace vesk

namespace vesk {

// The window's start: prepare_batch() for the window (the file lines without a
// timestamp, the image read once) and the ten workers started, each with its row's
// view; returns at once. The workers delete themselves when they end. False, with the
// reason on the console (and in `refused`, when given), when the batch cannot start.
// `before_start`, when given, sees each worker on the launching thread just before it
// starts, so the window can follow the workers' ends without racing them. `image`: one
// read ahead, taken when it is of `fw_name` and still current. `refused_whole`, when
// given, gets the line of a batch started only to say it is refused as a whole (every
// active slot "PARAM Fail", no port opened); empty for a batch that goes to its boards.
bool launch_window_batch(const Options& opts, const PortSlots& items, const std::array<SlotView*, max_slots>& views,
                         const QString& fw_name, const PortOpener& opener,
                         const std::function<void(PGThread&)>& before_start = {}, StartRefusal* refused = nullptr,
                         std::shared_ptr<const PreparedImage> image = nullptr, QString* refused_whole = nullptr);

} // namespace vesk
