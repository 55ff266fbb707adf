#include "station/station_slot.h"

#include "common/thread_top.h"
#include "engine/batch_stop.h"
#include "station/finished_boards.h"
#include "engine/pg_thread.h"
#include "engine/port_claims.h"
#include "records/run_log.h"
#include "soc/catalogue.h"
#include "soc/device_check.h"

#include <algorithm>
#include <thread>

namespace vesk {
namespace {

// A stop reaches a waiting slot within this step of its poll interval.
constexpr std::chrono::milliseconds stop_look{50};

// A job's port that stays on the port node its board was found on. A driver changes the
// line rate by closing the port and opening it again by its name; a board that brings
// its own serial port, swapped meanwhile, puts a new node under that name, and the job
// would go on with the next board (which the slot, seeing the new node after the job,
// would then program again). Once the name leads to another node the job's board is
// gone: the port fails from then on, as a pulled adapter's does.
class NodeBoundPort : public SerialPort {
public:
    // `answer` learns whether the last read after a write ran out of time: the board
    // may then still be working on that command when the job ends.
    NodeBoundPort(std::unique_ptr<SerialPort> port, PortNode node, std::shared_ptr<StationSlotAnswer> answer)
        : port(std::move(port)), node(node), port_name(this->port->name()), left(this->port->line_settings()),
          read_timeout(this->port->timeout()), answer(std::move(answer))
    {
    }

    QByteArray read(qsizetype n) override
    {
        const std::chrono::milliseconds waited = timeout();
        QByteArray got = live(SerialOp::Read).read(n);
        if (answer && n > 0) {
            answer->short_read = got.size() < n;
            answer->waited = waited;
        }
        return got;
    }
    QByteArray read_waiting() override { return live(SerialOp::Read).read_waiting(); }
    qsizetype waiting() override { return live(SerialOp::Read).waiting(); }
    void write(QByteArrayView bytes) override
    {
        live(SerialOp::Write).write(bytes);
        if (answer)
            answer->short_read = false;
    }
    void wait_sent() override { live(SerialOp::WaitSent).wait_sent(); }
    void discard_input() override { live(SerialOp::DiscardInput).discard_input(); }
    void discard_output() override { live(SerialOp::DiscardOutput).discard_output(); }
    std::chrono::milliseconds timeout() const override { return port ? port->timeout() : read_timeout; }
    void set_timeout(std::chrono::milliseconds t) override
    {
        read_timeout = t;
        live(SerialOp::Read).set_timeout(t);
    }
    void reopen(const LineSettings& line) override
    {
        left = line;
        live(SerialOp::Reopen).reopen(line);
        // Looked at once the port is open again: a swap at any moment before is seen.
        if (!(port_node(port_name) == node)) {
            drop();
            throw node_changed(SerialOp::Reopen);
        }
    }
    void pause(std::chrono::milliseconds d) override
    {
        if (port)
            port->pause(d);
        else
            std::this_thread::sleep_for(d);
    }
    void close() override
    {
        if (port)
            port->close();
    }
    QString name() const override { return port_name; }
    LineSettings line_settings() const override { return port ? port->line_settings() : left; }
    LowLatencyReport take_low_latency() override { return port ? port->take_low_latency() : LowLatencyReport{}; }
    AdapterIdentity adapter_identity() const override { return port ? port->adapter_identity() : AdapterIdentity{}; }
    std::chrono::steady_clock::time_point time_now() const override
    {
        return port ? port->time_now() : std::chrono::steady_clock::now();
    }

private:
    SerialPort& live(SerialOp op)
    {
        if (!port)
            throw node_changed(op);
        return *port;
    }
    SerialError node_changed(SerialOp op) const
    {
        const QString why = QStringLiteral("the port node changed: the board went with its serial port");
        return SerialError(port_name, op, why, why);
    }
    // Lets go of the new node without a byte to it.
    void drop()
    {
        try {
            port->close();
        } catch (...) {
            // Nothing was written to it: nothing to drain.
        }
        port.reset();
    }

    std::unique_ptr<SerialPort> port;
    PortNode node;
    QString port_name;
    LineSettings left;
    std::chrono::milliseconds read_timeout{0};
    std::shared_ptr<StationSlotAnswer> answer;
};

// A board left working on a command its job no longer waited for takes at most as
// long again as the job waited for it (the job's wait already allowed for the largest
// answer a healthy board gives), and never more than this: a board that has not
// answered by then never will.
constexpr std::chrono::seconds late_answer_most{60};

} // namespace

StationSlot::StationSlot(SlotHost& station, int num)
    : station(station), num(num), item(station.item(num)), device(PortClaims::device_of(item.port))
{
}

void StationSlot::join()
{
    wait();
    (void)ended.load(std::memory_order_acquire);  // as PGThread::join
}

void StationSlot::run()
{
    // Nothing leaves the thread: the slot ends alone, the others go on. Its claim goes
    // back whatever happens; a view that cannot take the last phase leaves it unshown.
    thread_top([this] { loop(); },
               [this](const char*) {
                   RunLog::instance().log_job(num, QStringLiteral("production loop ended by an exception"));
               });
    let_go();
    thread_top([this] { phase(SlotPhase::Stopped); }, [](const char*) {});
    ended.store(true, std::memory_order_release);
}

bool StationSlot::stopping() { return BatchStop::instance().requested(); }

void StationSlot::phase(SlotPhase p)
{
    shown = p;
    if (station.front_end())
        station.front_end()->show_phase(num, p);
}

bool StationSlot::nap(std::chrono::milliseconds step)
{
    const auto until = std::chrono::steady_clock::now() + step;
    while (!stopping()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, stop_look));
    }
    return false;
}

bool StationSlot::hold()
{
    if (held)
        return true;
    bool other_process = false;
    const QString refused = PortClaims::instance().claim(device, &other_process);
    if (refused.isEmpty()) {
        held = true;
        return true;
    }
    if (shown != SlotPhase::InUse) {
        phase(SlotPhase::InUse);
        const QString line = QStringLiteral("PORT%1 %2: %3").arg(num + 1).arg(item.port, refused);
        RunLog::instance().log_print(line);
        if (station.front_end())
            station.front_end()->slot_line(num, line);
    }
    return false;
}

void StationSlot::let_go()
{
    if (!held)
        return;
    PortClaims::instance().release(device);
    held = false;
}

bool StationSlot::wait_board(PortNode& found, std::optional<FinishedBoard>& kept)
{
    phase(SlotPhase::WaitingBoard);
    // Since when the node `quiet` has been there with nothing answering on it (none
    // while it is not present).
    std::chrono::steady_clock::time_point quiet_since{};
    PortNode quiet;
    for (;;) {
        const PortNode node = port_node(item.port);
        // The claim goes by the device the name leads to now.
        device = PortClaims::device_of(item.port);
        if (first_look && !node.present) {
            // The node a board was finished on before this start is gone, and its board
            // with it.
            first_look = false;
            noted = true;
            let_go_of_kept();
        }
        if (node.present && hold()) {
            if (shown == SlotPhase::InUse)
                phase(SlotPhase::WaitingBoard);
            if (first_look) {
                // Looked up once the port is held: no other process finishes a board on
                // it meanwhile.
                first_look = false;
                QString error;
                kept = station.finished_state()->on_node(num, node, &error);
                if (!error.isEmpty()) {
                    let_go();
                    station.say(QStringLiteral("PORT%1 %2: %3; this slot takes no board").arg(num + 1).arg(item.port, error));
                    return false;
                }
                noted = true;
                if (kept) {
                    found = node;
                    return true;
                }
            }
            // The quiet device check at the chip's power-on settings.
            if (check_device(std::nullopt, item.port, station.options().idx_ic, Catalogue::instance(),
                             station.port_opener(), CheckWords::Quiet)
                && port_node(item.port) == node) {
                found = node;
                return true;
            }
            let_go();
            // The node the last board was finished on is an adapter that stays: its
            // silence is an empty slot. Any other node came with a board.
            if (!(node == last_node)) {
                const auto now = std::chrono::steady_clock::now();
                if (!(quiet == node)) {
                    if (shown == SlotPhase::NoAnswer)
                        phase(SlotPhase::WaitingBoard);
                    quiet_since = now;
                    quiet = node;
                } else if (shown != SlotPhase::NoAnswer && now - quiet_since >= station.slot_times().silent) {
                    phase(SlotPhase::NoAnswer);
                    RunLog::instance().log_job(num, phase_text(SlotPhase::NoAnswer));
                }
            }
        } else if (!node.present) {
            quiet = {};
            if (shown == SlotPhase::NoAnswer)
                phase(SlotPhase::WaitingBoard);
        }
        if (!nap(station.slot_times().poll) || station.newer_profile())
            return false;
    }
}

void StationSlot::keep(const Finished& done, const PortNode& node, const QString& status)
{
    FinishedBoard b{item.port, node, done.ok, status, done.line, 0};
    if (done.busy_until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*done.busy_until - std::chrono::steady_clock::now());
        b.busy_until_ms = QDateTime::currentMSecsSinceEpoch() + std::max<qint64>(left.count(), 0);
    }
    noted = true;
    if (const QString why = station.finished_state()->note(num, b); !why.isEmpty())
        station.state_failed(QStringLiteral("PORT%1 %2: %3: a board left in its slot is programmed again when the "
                                            "station starts again")
                                 .arg(num + 1)
                                 .arg(item.port, why));
}

void StationSlot::let_go_of_kept()
{
    if (!noted)
        return;
    noted = false;
    if (const QString why = station.finished_state()->forget(num); !why.isEmpty())
        station.state_failed(QStringLiteral("PORT%1 %2: %3: a board put on before the station starts again may be "
                                            "taken for the finished one that went")
                                 .arg(num + 1)
                                 .arg(item.port, why));
}

void StationSlot::resume(const FinishedBoard& kept, const PortNode& found)
{
    if (SlotView* view = station.view(num))
        view->show_status(num, kept.status);
    station.say(QStringLiteral("PORT%1 %2: the board finished before this start (%3) is still in its slot and is not "
                               "programmed again")
                    .arg(num + 1)
                    .arg(item.port, kept.status));
    Finished done{kept.ok, kept.line, true, std::nullopt};
    // A board its job left working on a command is still asked nothing until its time.
    const qint64 left_ms = kept.busy_until_ms - QDateTime::currentMSecsSinceEpoch();
    if (kept.busy_until_ms > 0 && left_ms > 0)
        done.busy_until = std::chrono::steady_clock::now()
                          + std::min<std::chrono::milliseconds>(std::chrono::milliseconds(left_ms), late_answer_most);
    last_node = found;
    if (watch(done, found))
        let_go_of_kept();
    let_go();
}

void StationSlot::loop()
{
    int board = 0;
    while (!stopping()) {
        PortNode found;
        std::optional<FinishedBoard> kept;
        if (!wait_board(found, kept))
            return;
        if (kept) {
            resume(*kept, found);
            continue;
        }
        // No record, no board: once the record file refused a line, no new board
        // is taken; the operator hears why once.
        if (station.record_broken() || station.newer_profile())
            return;
        // A board that could get no number is not taken: it waits on its slot.
        if (!station.identity_ready()) {
            let_go();
            if (!nap(station.slot_times().poll))
                return;
            continue;
        }
        ++board;
        phase(SlotPhase::Programming);
        (void)station.take_acknowledgement(num);  // an acknowledgement is for a result on show
        station.check_image();
        const Finished done = program(board, found);
        if (stopping())
            return;
        // The job ran on the node the slot found (its port is bound to it). A node that
        // went or was made anew since took its board with it: the result's line is out,
        // and the slot looks for the next board at once.
        last_node = found;
        if (!(port_node(item.port) == found) || watch(done, found))
            let_go_of_kept();
        let_go();
    }
}

StationSlot::Finished StationSlot::program(int board, const PortNode& found)
{
    const auto begun = std::chrono::steady_clock::now();
    LastStatusView view(station.view(num));
    // The same worker as in a batch, run on this thread: the same job, status words
    // and record, the record marked as this slot's board.
    const PortOpener& open = station.port_opener();
    const auto answer = std::make_shared<StationSlotAnswer>();
    const PortOpener bound = [&](const QString& name, qint32 baud,
                                 std::chrono::milliseconds timeout) -> std::unique_ptr<SerialPort> {
        auto port = open(name, baud, timeout);
        if (!port)
            return port;
        // The job works on the board the slot found. A node made anew since (a board with
        // its own serial port swapped in between) carries a board no check has seen: the
        // job does not start ("Check PORT", nothing sent), and the slot looks at the port
        // again.
        if (!(port_node(name) == found)) {
            try {
                port->close();
            } catch (...) {
                // Nothing was written: nothing to drain.
            }
            const QString why = QStringLiteral("the port node changed since the board was found");
            throw SerialError(name, SerialOp::Open, why, why);
        }
        return std::make_unique<NodeBoundPort>(std::move(port), found, answer);
    };
    PGThread job(num, station.batch_plan(), &view, bound, station.board_record(num, board));
    job.run_here();

    BoardResult r;
    r.end = QDateTime::currentDateTime();
    r.num = num;
    r.port = item.port;
    r.board = board;
    r.status = view.last;
    r.identity = view.identity;  // each board took its own number in its job
    r.ok = job.outcome() == JobOutcome::Passed;
    r.stopped = job.outcome() == JobOutcome::Stopped;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    Finished done{r.ok, job.board_line(), job.board_heard(), std::nullopt};
    if (!r.ok && answer->short_read) {
        const auto late = std::clamp<std::chrono::milliseconds>(answer->waited, std::chrono::seconds(1),
                                                                 late_answer_most);
        done.busy_until = std::chrono::steady_clock::now() + late;
    }
    // Noted before its line is out: a station killed from then on finds the board
    // finished when it starts again. A board stopped mid-job is not finished, and a job
    // that heard no board touched none.
    if (!r.stopped && done.heard && port_node(item.port) == found)
        keep(done, found, r.status);
    station.finished(r);
    return done;
}

} // namespace vesk
