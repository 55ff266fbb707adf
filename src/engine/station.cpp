#include "engine/station.h"

#include "engine/batch_stop.h"
#include "engine/loader_file.h"
#include "engine/pg_process.h"
#include "engine/pg_thread.h"
#include "engine/run_log.h"
#include "serial/adapter_identity.h"
#include "serial/qt_serial_port.h"
#include "soc/catalogue.h"
#include "soc/device_check.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <thread>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace vesk {
namespace {

// A stop reaches a waiting slot within this step of its poll interval.
constexpr std::chrono::milliseconds stop_look{50};

bool stop_requested() { return BatchStop::instance().requested(); }

// The port node as the OS shows it now: whether it is there, and which node it is, so
// a node that vanished and came back between two looks (a board that brings its own
// serial port, swapped quickly) is not taken for the board that was there. A device
// node made anew gets a new change time even when it takes the old name and number.
struct PortNode {
    bool present = false;
    quint64 device = 0;
    qint64 made_s = 0;
    qint64 made_ns = 0;
    bool operator==(const PortNode&) const = default;
};

PortNode port_node(const QString& port)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(port).constData(), &st) != 0)
        return {};
#ifdef Q_OS_MACOS
    const struct timespec made = st.st_ctimespec;
#else
    const struct timespec made = st.st_ctim;
#endif
    return {true, quint64(st.st_rdev) ^ (quint64(st.st_ino) << 20), qint64(made.tv_sec), qint64(made.tv_nsec)};
#else
    // Ports such as "COM3" have no node in the file system: the enumeration tells.
    for (const PortInfo& p : list_ports())
        if (p.name == port)
            return {true, 0, 0, 0};
    return {};
#endif
}

} // namespace

QString phase_text(SlotPhase phase)
{
    switch (phase) {
    case SlotPhase::Off:
        return QStringLiteral("off");
    case SlotPhase::WaitingBoard:
        return QStringLiteral("waiting for board");
    case SlotPhase::Programming:
        return QStringLiteral("programming");
    case SlotPhase::Result:
        return QStringLiteral("result");
    case SlotPhase::RemoveBoard:
        return QStringLiteral("remove board");
    case SlotPhase::Stopped:
        return QStringLiteral("stopped");
    }
    return {};
}

QString board_line(const BoardResult& r)
{
    // "OK 3.2s" carries the job's own seconds; the line gives the board's seconds once.
    const QString result = r.ok ? QStringLiteral("OK") : r.status;
    QString line = QStringLiteral("%1 PORT%2 %3 %4 %5s")
                       .arg(r.end.toString(QStringLiteral("HH:mm:ss")))
                       .arg(r.num + 1)
                       .arg(r.port, result)
                       .arg(r.seconds, 0, 'f', 1);
    if (!r.identity.isEmpty())
        line += QLatin1Char(' ') + r.identity;
    return line;
}

// The loop of one active slot, on its own thread.
class StationSlot : public QThread {
public:
    StationSlot(Station& station, int num) : station(station), num(num), item(station.items[size_t(num)]) {}

    void join()
    {
        wait();
        (void)ended.load(std::memory_order_acquire);  // as PGThread::join
    }

protected:
    void run() override
    {
        try {
            loop();
        } catch (...) {
            // Nothing leaves the thread: the slot ends alone, the others go on.
            RunLog::instance().log_job(num, QStringLiteral("production loop ended by an exception"));
        }
        phase(SlotPhase::Stopped);
        ended.store(true, std::memory_order_release);
    }

private:
    void phase(SlotPhase p)
    {
        if (station.station_view)
            station.station_view->show_phase(num, p);
    }

    // One poll interval; false when the station stops meanwhile.
    bool nap()
    {
        const auto until = std::chrono::steady_clock::now() + station.times.poll;
        while (!stop_requested()) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return true;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, stop_look));
        }
        return false;
    }

    bool answers()
    {
        return check_device(std::nullopt, item.port, station.opts->idx_ic, Catalogue::instance(), station.opener,
                            CheckWords::Quiet);
    }

    void loop()
    {
        int board = 0;
        while (!stop_requested()) {
            phase(SlotPhase::WaitingBoard);
            for (;;) {
                if (port_node(item.port).present && answers())
                    break;
                if (!nap())
                    return;
            }
            if (stop_requested())
                return;

            ++board;
            phase(SlotPhase::Programming);
            station.check_image();
            program(board);
            if (stop_requested())
                return;

            // The result stays until the board is gone; a board that stays is never
            // programmed again. The node is taken as it is after the job, not as it was
            // found: the system may still set a fresh node's owner and mode just after
            // the board was plugged in, which must not pass for a new node.
            const PortNode node = port_node(item.port);
            phase(SlotPhase::Result);
            bool said_remove = false;
            for (int fails = 0; fails < station.times.removal_fails;) {
                if (!nap())
                    return;
                const PortNode now = port_node(item.port);
                if (!node.present || !(now == node))
                    break;
                if (answers()) {
                    fails = 0;
                    if (!said_remove)
                        phase(SlotPhase::RemoveBoard);
                    said_remove = true;
                } else {
                    ++fails;
                }
            }
        }
    }

    void program(int board)
    {
        const auto begun = std::chrono::steady_clock::now();
        LastStatusView view(station.views[size_t(num)]);
        // The same worker as in a batch, run on this thread: the same job, status words
        // and record, the record marked as this slot's board.
        PGThread job(num, station.plan, &view, station.opener, station.board_record(num, board));
        job.run_here();

        BoardResult r;
        r.end = QDateTime::currentDateTime();
        r.num = num;
        r.port = item.port;
        r.board = board;
        r.status = view.last;
        r.identity = view.identity;  // each board took its own number in its job
        r.ok = view.last.startsWith(QLatin1StringView("OK "));
        r.stopped = view.last == QLatin1StringView(BatchStop::status_stopped);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        station.finished(r);
    }

    Station& station;
    int num;
    PortSlot item;
    std::atomic<bool> ended{false};
};

Station::Station(const Options& opts, const PortSlots& items, const std::array<SlotView*, max_slots>& views,
                 StationView* station_view, PortOpener opener, StationTimes times)
    : opts(std::make_shared<const Options>(opts)), items(items), views(views), station_view(station_view),
      opener(std::move(opener)), times(times)
{
}

Station::~Station()
{
    if (running())
        stop();
    wait();
}

QString Station::refusal(const Options& opts, const PortSlots& items, const SocQuarv& prototype)
{
    if (opts.erase)
        return QStringLiteral("continuous production only downloads");
    if (const QString note = prototype.scan_note(); !note.isEmpty())
        return QStringLiteral("continuous production cannot tell a board from none: %1").arg(note);
    bool any = false;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].active)
            continue;
        any = true;
        // Two loops on one port would both find every board there.
        for (size_t j = 0; j < i; ++j)
            if (items[j].active && items[j].port == items[i].port)
                return QStringLiteral("continuous production needs one slot per port: PORT%1 and PORT%2 both name %3")
                    .arg(j + 1)
                    .arg(i + 1)
                    .arg(items[i].port);
    }
    if (!any)
        return QStringLiteral("continuous production needs an active slot");
    // Settings that would fail every board are refused once, not board by board.
    const auto offset = parse_hex(opts.offset);
    const auto length = parse_hex(opts.length);
    if (!offset)
        return QStringLiteral("offset %1 is not a hexadecimal number").arg(opts.offset);
    if (!length)
        return QStringLiteral("length %1 is not a hexadecimal number").arg(opts.length);
    return {};
}

bool Station::start(const QString& name, QString* error, std::shared_ptr<const PreparedImage> ahead)
{
    fw_name = name;
    const QFileInfo info(fw_name);
    image_modified = info.lastModified();
    image_size = info.size();
    // The image is read once for the run: every board gets it, whatever happens to the
    // file later; so is the loader.
    BatchStart start = prepare_batch({*opts, items, fw_name, BatchKind::Production, std::move(ahead)});
    if (!start.plan) {
        if (error)
            *error = start.refused;
        return false;
    }
    plan = std::make_shared<const BatchPlan>(std::move(*start.plan));
    RunLog::instance().log_print(QStringLiteral("continuous production started"));
    started = std::chrono::steady_clock::now();
    for (int i = 0; i < max_slots; ++i) {
        if (!items[size_t(i)].active) {
            if (views[size_t(i)])
                views[size_t(i)]->show_status(i, QStringLiteral("Off"));
            if (station_view)
                station_view->show_phase(i, SlotPhase::Off);
            continue;
        }
        loops.push_back(std::make_unique<StationSlot>(*this, i));
    }
    for (auto& l : loops)
        l->start();
    return true;
}

void Station::stop() { BatchStop::instance().request(); }

void Station::wait()
{
    for (auto& l : loops)
        l->join();
    std::lock_guard g(lock);
    if (!ended && !loops.empty())
        ended = std::chrono::steady_clock::now();
}

bool Station::running() const
{
    for (const auto& l : loops)
        if (l->isRunning())
            return true;
    return false;
}

std::shared_ptr<const BatchRecord> Station::board_record(int num, int board) const
{
    if (!plan->record)
        return nullptr;
    auto r = std::make_shared<BatchRecord>(*plan->record);
    r->mode = QStringLiteral("continuous");
    r->board = board;
    // A board that brings its own serial port brings its own adapter too.
    r->adapters[size_t(num)] = adapter_identity(items[size_t(num)].port);
    return r;
}

void Station::finished(const BoardResult& r)
{
    SlotCounts slot;
    {
        std::lock_guard g(lock);
        SlotCounts& c = counts.per_slot[size_t(r.num)];
        ++c.boards;
        if (r.ok) {
            ++c.passed;
            ++counts.passed;
        } else if (!r.stopped) {
            ++c.failed;
            ++counts.failed;
        }
        slot = c;
    }
    RunLog::instance().log_print(board_line(r));
    if (station_view)
        station_view->board_finished(r, slot);
}

void Station::check_image()
{
    if (image_change_said.load())
        return;
    const QFileInfo now(fw_name);
    if (now.exists() && now.lastModified() == image_modified && now.size() == image_size)
        return;
    if (image_change_said.exchange(true))
        return;
    const QString line = QStringLiteral("image file %1 changed on disk; this run goes on with the image read at "
                                         "its start (%2 bytes)")
                             .arg(fw_name)
                             .arg(plan->image->size());
    RunLog::instance().log_print(line);
    if (station_view)
        station_view->station_line(line);
}

StationSummary Station::summary() const
{
    std::lock_guard g(lock);
    StationSummary s = counts;
    const auto end = ended.value_or(std::chrono::steady_clock::now());
    s.seconds = loops.empty() ? 0.0 : std::chrono::duration<double>(end - started).count();
    s.per_hour = s.seconds > 0 ? double(s.passed + s.failed) * 3600.0 / s.seconds : 0.0;
    return s;
}

QStringList Station::summary_lines() const
{
    const StationSummary s = summary();
    QStringList lines;
    for (int i = 0; i < max_slots; ++i) {
        if (!items[size_t(i)].active)
            continue;
        const SlotCounts& c = s.per_slot[size_t(i)];
        lines << QStringLiteral("PORT%1 %2: passed %3, failed %4").arg(i + 1).arg(items[size_t(i)].port).arg(c.passed).arg(c.failed);
    }
    lines << QStringLiteral("total: passed %1, failed %2, %3 boards per hour over %4s")
                 .arg(s.passed)
                 .arg(s.failed)
                 .arg(s.per_hour, 0, 'f', 1)
                 .arg(s.seconds, 0, 'f', 1);
    return lines;
}

} // namespace vesk
