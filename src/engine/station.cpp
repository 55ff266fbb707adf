#include "engine/station.h"

#include "engine/batch_stop.h"
#include "engine/loader_file.h"
#include "engine/pg_process.h"
#include "engine/pg_thread.h"
#include "engine/port_claims.h"
#include "engine/run_log.h"
#include "serial/adapter_identity.h"
#include "serial/qt_serial_port.h"
#include "soc/catalogue.h"
#include "settings/profile.h"
#include "settings/settings.h"
#include "soc/device_check.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {
namespace {

// A stop reaches a waiting slot within this step of its poll interval.
constexpr std::chrono::milliseconds stop_look{50};
// The system may still set a fresh node's owner and mode (a change of its change time)
// this long after the node was made: a board on a younger node is looked at once the
// node has settled, so the node the job starts on is the node it is compared with.
constexpr std::chrono::milliseconds node_settle{1000};
// How long a finished board has to answer the watch's question. A board answers a
// ping within milliseconds; a USB adapter may hold the answer for its latency timer
// (255 ms at most), twice over to be safe.
constexpr std::chrono::milliseconds watch_answer{500};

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
    // Whether the system may still be setting the node up.
    bool settling() const
    {
        const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
        const qint64 made_ms = made_s * 1000 + made_ns / 1000000;
        // A clock set back makes every node look new: take it as settled.
        return present && now_ms >= made_ms && now_ms - made_ms < node_settle.count();
    }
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

// What a slot's port is when it can never hold a board, for a refusal; empty when it
// may (a missing node included: a board that brings its own port may come later).
QString odd_port(const QString& port)
{
    if (port == QLatin1StringView("NONE"))
        return QStringLiteral("no port");
#ifdef Q_OS_UNIX
    struct stat st {};
    const QByteArray path = QFile::encodeName(port);
    if (::stat(path.constData(), &st) != 0)
        return {};
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("a FIFO, not a serial port");
    if (S_ISREG(st.st_mode))
        return QStringLiteral("a regular file, not a serial port");
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("a folder, not a serial port");
    if (!S_ISCHR(st.st_mode))
        return QStringLiteral("not a serial port");
    // A device that is no terminal (/dev/null, /dev/zero) takes every byte and never
    // answers. A port another process holds in exclusive mode cannot be opened to
    // ask: it is in use, which the slot says while it runs.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES ? QStringLiteral("not open to this user (%1)").arg(QString::fromLocal8Bit(strerror(errno)))
                               : QString();
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    if (!terminal)
        return QStringLiteral("a device that is no serial port");
#endif
    return {};
}

// The device a port name leads to, for telling two names of one device apart: the
// node at the end of its links, and where both are devices, the device number (two
// nodes made for one device).
struct DeviceKey {
    QString path;
    // Means something only with is_device set; otherwise its 0 is just the default.
    quint64 rdev = 0;
    bool is_device = false;
};

DeviceKey device_key(const QString& port)
{
    // The path is the name the slots claim their ports by, so two slots refused here would also
    // have met on one claim.
    DeviceKey k{PortClaims::device_of(port), 0, false};
#ifdef Q_OS_UNIX
    struct stat st {};
    // A missing node fails stat() and keeps a key of its path alone, which still catches two slots
    // given the same absent name.
    if (::stat(QFile::encodeName(port).constData(), &st) == 0 && S_ISCHR(st.st_mode)) {
        k.rdev = quint64(st.st_rdev);
        k.is_device = true;
    }
#endif
    return k;
}

} // namespace

// Each active slot is checked against the active ones before it, so each pair is compared once.
// With slots 0 and 2 active, only i = 2 finds a partner, j = 0, and a clash is reported as PORT1
// and PORT3.
QString port_refusal(const PortSlots& items)
{
    std::array<DeviceKey, max_slots> keys;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].active)
            continue;
        if (const QString odd = odd_port(items[i].port); !odd.isEmpty())
            return QStringLiteral("continuous production cannot use PORT%1 %2: it is %3").arg(i + 1).arg(items[i].port, odd);
        keys[i] = device_key(items[i].port);
        // Two loops on one device would both find every board there, and one's check
        // would write into the other's transfer.
        for (size_t j = 0; j < i; ++j) {
            if (!items[j].active)
                continue;
            // The device numbers count only when both keys are devices. Two different ports that
            // are both unplugged have rdev 0 each, and without the flags they would pass for one
            // device.
            const bool same = keys[j].path == keys[i].path
                              || (keys[j].is_device && keys[i].is_device && keys[j].rdev == keys[i].rdev);
            if (same)
                return QStringLiteral("continuous production needs one slot per port: PORT%1 %2 and PORT%3 %4 lead to "
                                      "the same device %5")
                    .arg(j + 1)
                    .arg(items[j].port)
                    .arg(i + 1)
                    .arg(items[i].port, keys[i].path);
        }
    }
    return {};
}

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
    case SlotPhase::InUse:
        return QStringLiteral("port in use");
    }
    // The switch has no default, so a compiler that warns about unhandled enum values points at a
    // new phase; this return serves a value outside the enum.
    return {};
}

// The slot index is shown from 1 and the seconds with one decimal: num 2, status "hash mismatch"
// and 1.52 seconds give "PORT3 <port> hash mismatch 1.5s" after the time.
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

// The port a slot watches its finished board on, held open from the board's result
// until the board is gone: one driver copy asks, at the line settings the board was
// left at, whether it still answers.
class BoardWatch {
public:
    BoardWatch(const QString& port, int idx_ic, const PortOpener& opener)
        : port(port), soc(Catalogue::instance().copy(idx_ic)), opener(opener)
    {
        soc->set_msg({});
    }
    ~BoardWatch() { close(); }
    BoardWatch(const BoardWatch&) = delete;
    BoardWatch& operator=(const BoardWatch&) = delete;

    qint32 power_on_rate() const { return soc->init_baud; }

    // False when nothing answers or the port cannot be used.
    bool answers(const LineSettings& line)
    {
        try {
            if (!ser) {
                ser = opener(port, line.baud, watch_answer);
                if (!ser)
                    return false;
                at = ser->line_settings();
                soc->set_ser(ser.get());
            }
            if (at != line) {
                ser->reopen(line);  // drains what is on its way out first
                at = line;
            }
            return soc->still_answers();
        } catch (...) {
            // A port that failed (the node went, the cable was pulled) is no answer; the
            // next question opens it anew.
            close();
            return false;
        }
    }

    void close()
    {
        soc->set_ser(nullptr);
        if (!ser)
            return;
        try {
            ser->close();
        } catch (...) {
            // The port went away: there is nothing left to drain.
        }
        ser.reset();
    }

private:
    QString port;
    std::unique_ptr<SocQuarv> soc;
    const PortOpener& opener;
    std::unique_ptr<SerialPort> ser;
    LineSettings at;
};

// The loop of one active slot, on its own thread.
class StationSlot : public QThread {
public:
    StationSlot(Station& station, int num)
        : station(station), num(num), item(station.items[size_t(num)]), device(PortClaims::device_of(item.port))
    {
    }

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
        let_go();
        phase(SlotPhase::Stopped);
        ended.store(true, std::memory_order_release);
    }

private:
    void phase(SlotPhase p)
    {
        shown = p;
        if (station.station_view)
            station.station_view->show_phase(num, p);
    }

    // One wait of `step`; false when the station stops meanwhile.
    static bool nap(std::chrono::milliseconds step)
    {
        const auto until = std::chrono::steady_clock::now() + step;
        while (!stop_requested()) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return true;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, stop_look));
        }
        return false;
    }

    // The port is held from a board's finding until it is gone: no other slot or
    // process (a second station, a download) talks to the board meanwhile. False when
    // another process holds it: the port is in use, which is neither a board nor a
    // removal.
    bool hold()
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
            if (station.station_view)
                station.station_view->station_line(line);
        }
        return false;
    }

    void let_go()
    {
        if (!held)
            return;
        PortClaims::instance().release(device);
        held = false;
    }

    // Until a board answers on a settled node; false when the station stops. The port
    // stays held when a board was found.
    bool wait_board(PortNode& found)
    {
        phase(SlotPhase::WaitingBoard);
        for (;;) {
            const PortNode node = port_node(item.port);
            // The claim goes by the device the name leads to now.
            device = PortClaims::device_of(item.port);
            if (node.present && !node.settling() && hold()) {
                if (shown == SlotPhase::InUse)
                    phase(SlotPhase::WaitingBoard);
                // The quiet device check at the chip's power-on settings.
                if (check_device(std::nullopt, item.port, station.opts->idx_ic, Catalogue::instance(),
                                 station.opener, CheckWords::Quiet)
                    && port_node(item.port) == node) {
                    found = node;
                    return true;
                }
                let_go();
            }
            if (!nap(station.times.poll) || station.profile_outdated())
                return false;
        }
    }

    struct Finished {
        bool ok = false;
        std::optional<LineSettings> line;  // where the job left the board
        std::optional<PortNode> opened;    // the node as the job's port opened
    };

    void loop()
    {
        int board = 0;
        while (!stop_requested()) {
            PortNode found;
            if (!wait_board(found))
                return;
            // No record, no board: once the record file refused a line, no new board
            // is taken; the operator hears why once.
            if (station.record_broken() || station.profile_outdated())
                return;
            ++board;
            phase(SlotPhase::Programming);
            station.acks[size_t(num)].store(false);  // an acknowledgement is for a result on show
            station.check_image();
            const Finished done = program(board);
            if (stop_requested())
                return;
            // The board the job programmed is the one on the node its port opened: a
            // swap between the finding and the opening put the next board under the job.
            // The node taken after the job then (the system is long done setting it up).
            const PortNode now = port_node(item.port);
            const PortNode programmed = !done.opened || *done.opened == found ? found : now;
            // A node that went or was made anew during the job took its board with it:
            // the result's line is out, and the slot looks for the next board at once.
            if (now == programmed)
                watch(done, programmed);
            let_go();
        }
    }

    // Keeps the finished board's result until the board is gone. A board is gone when
    // its port node vanished or was made anew, or, once its result is released, when it
    // no longer answers at the line settings it was left at, or another board answers
    // at the power-on settings in its place. A pass is released at once; a failure when
    // the operator acknowledges it, or at once where no one acknowledges (the console
    // keeps its line). A board that stays is never programmed again.
    void watch(const Finished& done, const PortNode& found)
    {
        BoardWatch asking(item.port, station.opts->idx_ic, station.opener);
        const LineSettings power_on{asking.power_on_rate(), Parity::None, FlowControl::None};
        const LineSettings left = done.line.value_or(power_on);
        bool released = done.ok || !station.acknowledging;
        bool said_remove = false;
        phase(SlotPhase::Result);
        for (;;) {
            if (!nap(station.times.watch))
                return;
            if (station.acks[size_t(num)].exchange(false) && !released) {
                released = true;
                RunLog::instance().log_job(num, QStringLiteral("result acknowledged"));
            }
            if (!(port_node(item.port) == found)) {
                RunLog::instance().log_job(num, QStringLiteral("board gone: port node changed"));
                return;
            }
            // An unreleased failure is not asked anything: its board may be in any state,
            // and its silence would prove nothing.
            if (!released)
                continue;
            // One missed answer of a board in place (a busy host, a noisy line) must not
            // make it a new board: silence is a question unanswered twice.
            bool there = asking.answers(left);
            if (!there && left != power_on && asking.answers(power_on)) {
                RunLog::instance().log_job(num, QStringLiteral("board gone: another board answers at %1").arg(power_on.baud));
                return;
            }
            there = there || asking.answers(left);
            if (!there) {
                RunLog::instance().log_job(num, QStringLiteral("board gone: no answer at %1").arg(left.baud));
                return;
            }
            if (!said_remove)
                phase(SlotPhase::RemoveBoard);
            said_remove = true;
        }
    }

    Finished program(int board)
    {
        const auto begun = std::chrono::steady_clock::now();
        LastStatusView view(station.views[size_t(num)]);
        // The same worker as in a batch, run on this thread: the same job, status words
        // and record, the record marked as this slot's board.
        std::optional<PortNode> opened;
        const PortOpener& open = station.opener;
        const PortOpener noting = [&](const QString& name, qint32 baud, std::chrono::milliseconds timeout) {
            auto port = open(name, baud, timeout);
            opened = port_node(name);
            return port;
        };
        PGThread job(num, station.plan, &view, noting, station.board_record(num, board));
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
        return {r.ok, job.board_line(), opened};
    }

    Station& station;
    int num;
    PortSlot item;
    QString device;  // what the port name leads to
    bool held = false;
    SlotPhase shown = SlotPhase::Off;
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
    // The request goes to the shared BatchStop instance, not to this station alone, so it is
    // raised only while a loop still runs.
    if (running())
        stop();
    // Needed even when no loop runs: the profile watcher may still be waiting, and destroying a
    // joinable std::thread ends the program.
    wait();
}

// The first reason found is returned. The options and the chip are looked at before
// port_refusal(), which may open the devices.
QString Station::refusal(const Options& opts, const PortSlots& items, const SocQuarv& prototype)
{
    if (opts.erase)
        return QStringLiteral("continuous production only downloads");
    if (!opts.refusal.isEmpty())
        return opts.refusal;
    if (const QString why = chip_erase_refusal(prototype, opts); !why.isEmpty())
        return why;
    if (const QString note = prototype.scan_note(); !note.isEmpty())
        return QStringLiteral("continuous production cannot tell a board from none: %1").arg(note);
    bool any = false;
    for (const PortSlot& s : items)
        any = any || s.active;
    // port_refusal() skips inactive slots and so finds nothing wrong with a list that has no
    // active one; that case has to be caught here.
    if (!any)
        return QStringLiteral("continuous production needs an active slot");
    if (const QString ports = port_refusal(items); !ports.isEmpty())
        return ports;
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
    // The time and size are taken before prepare_batch() reads the image. A file replaced during
    // the read then differs from them, and check_image() reports it.
    const QFileInfo info(fw_name);
    image_modified = info.lastModified();
    image_size = info.size();
    // The image is read once for the run: every board gets it, whatever happens to the
    // file later; so is the loader.
    BatchStart start = prepare_batch({*opts, items, fw_name, BatchKind::Production, std::move(ahead)});
    // No thread exists yet, so a refused start leaves nothing to stop or join.
    if (!start.plan) {
        if (error)
            *error = start.refused;
        return false;
    }
    plan = std::make_shared<const BatchPlan>(std::move(*start.plan));
    // A profile of the line database: a newer version ends the run between boards.
    if (const IniFileResult ini = load_ini_file(settings_file_name); ini.error.isEmpty()) {
        const Profile profile = load_profile(ini.store);
        if (profile.active() && !profile.line_name().isEmpty()) {
            profile_name = profile.line_name();
            profile_version = profile.version;
            // The watcher keeps asking with the settings of this start, even if the settings file
            // is edited during the run.
            profile_settings = ini.store;
            RunLog::instance().log_print(QStringLiteral("profile %1").arg(profile.name()));
            // The thread reads the name, version and settings without a lock, so they must be set
            // before this line and left alone afterwards.
            profile_watcher = std::thread([this] { watch_profile(); });
        }
    }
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
        // The slots are all created before the first is started, so `loops` does not grow while a
        // loop runs.
        loops.push_back(std::make_unique<StationSlot>(*this, i));
    }
    for (auto& l : loops)
        l->start();
    return true;
}

// One request ends every loop, since each tests the same instance. A caller that needs the slots
// to have ended calls wait() next.
void Station::stop() { BatchStop::instance().request(); }

// The flag stays set until the slot's loop deals with it. A click on a slot that is still waiting
// does no harm: the loop clears the flag when it starts programming a board, so the next result is
// not released by an old click.
void Station::acknowledge(int num)
{
    if (num >= 0 && num < max_slots)
        acks[size_t(num)].store(true);
}

// May be called again, as the destructor does after a front end's own wait(): the joins then have
// nothing left to wait for.
void Station::wait()
{
    for (auto& l : loops)
        l->join();
    end_profile_watch();
    std::lock_guard g(lock);
    // Set once, so a later call does not stretch the run's seconds and lower its boards per hour.
    // Without loops it stays unset.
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

// Each slot's loop asks this after finding a board and before taking it. Without a plan or a
// record there is nothing to break, and the answer is false.
bool Station::record_broken()
{
    if (!plan || !plan->record || !plan->record->file->broken())
        return false;
    // Several slots can find the file broken at the same moment; exchange() returns false to just
    // one of them, which says the line.
    if (!record_broken_said.exchange(true)) {
        const QString line =
            QStringLiteral("the record file %1 took no line; no further board is taken").arg(plan->record->file->path());
        RunLog::instance().log_print(line);
        if (station_view)
            station_view->station_line(line);
    }
    return true;
}

void Station::watch_profile()
{
    const QString named = QStringLiteral("line:%1").arg(profile_name);
    bool away_said = false;
    for (;;) {
        {
            std::unique_lock g(watch_lock);
            // True means watch_done was set; a timeout gives false and goes on to the read. The
            // first question therefore comes one interval after the start. The lock is dropped
            // before the read, so end_profile_watch() can set the flag while the database is slow
            // to answer.
            if (watch_wake.wait_for(g, times.profile_check, [this] { return watch_done; }))
                return;
        }
        const LineProfileRead read = read_line_profile(profile_name, profile_settings);
        QString line;
        // A failed read never outdates the profile. If two checks fail and the third succeeds, the
        // first says the line, the second is silent and the third says the profile can be read
        // again.
        if (!read.error.isEmpty()) {
            if (!away_said)
                line = QStringLiteral("cannot look for a new version of profile %1 (%2); the boards go on with "
                                      "version %3")
                           .arg(named, read.error)
                           .arg(profile_version);
            away_said = true;
        } else if (read.version != profile_version) {
            // The next start reads what was found here.
            remember_line_profile(profile_name, read);
            // Set after the new version is remembered: a loop that sees the flag may end at once,
            // and the front end may then start again straight away.
            profile_changed.store(true);
            line = QStringLiteral("profile %1 changed from version %2 to version %3: no further board starts "
                                  "on version %2")
                       .arg(named)
                       .arg(profile_version)
                       .arg(read.version);
        } else if (away_said) {
            // Cleared so that a later outage is reported anew.
            away_said = false;
            line = QStringLiteral("profile %1 can be read again: version %2 is still the newest")
                       .arg(named)
                       .arg(profile_version);
        }
        if (!line.isEmpty()) {
            RunLog::instance().log_print(line);
            // This call comes from the watcher's thread, while the slots call the same view from
            // theirs.
            if (station_view)
                station_view->station_line(line);
        }
        if (profile_changed.load())
            return;
    }
}

void Station::end_profile_watch()
{
    {
        std::lock_guard g(watch_lock);
        // Changed under watch_lock, so the watcher cannot test the flag, miss the notify and then
        // sleep a whole interval.
        watch_done = true;
    }
    watch_wake.notify_all();
    // Not joinable when no line profile was in use, or when an earlier wait() has already joined
    // it.
    if (profile_watcher.joinable())
        profile_watcher.join();
}

std::shared_ptr<const BatchRecord> Station::board_record(int num, int board) const
{
    if (!plan->record)
        return nullptr;
    // Each board gets its own copy, because mode, board and adapter are filled in per board while
    // other slots' threads read the shared plan.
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
            // A stopped board adds to `boards` alone: one passed, one failed and one stopped give
            // boards 3, passed 1, failed 1.
            ++c.failed;
            ++counts.failed;
        }
        // Copied under the lock so that the log and the view are called without it; a view that
        // asks for summary() from board_finished() would otherwise block on the same mutex.
        slot = c;
    }
    RunLog::instance().log_print(board_line(r));
    if (station_view)
        station_view->board_finished(r, slot);
}

void Station::check_image()
{
    // Saves looking at the file before every board once the change has been said.
    if (image_change_said.load())
        return;
    const QFileInfo now(fw_name);
    // A file that was deleted counts as changed too.
    if (now.exists() && now.lastModified() == image_modified && now.size() == image_size)
        return;
    // Slots on other threads may have got this far as well; only the first to set the flag says
    // the line.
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
    // Until wait() has set the end time, the seconds run up to now. Without loops `started` was
    // never set, so the time is given as 0.
    s.seconds = loops.empty() ? 0.0 : std::chrono::duration<double>(end - started).count();
    // Stopped boards are left out: 118 passed and 2 failed in 1800 seconds give 120 * 3600 / 1800
    // = 240 per hour. The test keeps a run of no length from dividing by zero.
    s.per_hour = s.seconds > 0 ? double(s.passed + s.failed) * 3600.0 / s.seconds : 0.0;
    return s;
}

QStringList Station::summary_lines() const
{
    // One copy serves all the lines, so the slots' counts add up to the total even while boards
    // are still finishing.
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
