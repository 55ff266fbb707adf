/*
 * Continuous production runs here as one loop per active slot, all sharing a plan that start()
 * builds once: the image, the options read and the record. refusal() judges the settings
 * beforehand. The loops call back through SlotHost to ask whether a new board may be taken and to
 * hand in results, which finished() counts under one lock and summary() turns into rates.
 * Conditions that several slots can meet at once are latched, so the operator reads each line
 * once. stop() merely raises the request; wait() joins the loops, then the profile watcher, and
 * fixes the end time.
 */
#include "station/station.h"

#include "common/thread_top.h"
#include "engine/batch_stop.h"
#include "station/finished_boards.h"
#include "identity/identity_run.h"
#include "engine/loader_file.h"
#include "engine/port_claims.h"
#include "records/record_retention.h"
#include "records/run_log.h"
#include "station/station_slot.h"
#include "serial/adapter_identity.h"
#include "settings/profile.h"
#include "settings/settings.h"
#include "soc/catalogue.h"

#include <QDir>
#include <QFileInfo>

namespace vesk {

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
    case SlotPhase::NoAnswer:
        return QStringLiteral("no answer from the board on this port");
    }
    // The switch has no default label, so a compiler can warn when a new phase is left out of it.
    // A value outside the list gives an empty string.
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

Station::Station(const Options& opts, const PortSlots& items, const std::array<SlotView*, max_slots>& views,
                 StationView* station_view, PortOpener opener, StationTimes times)
    : opts(std::make_shared<const Options>(opts)), items(items), views(views), station_view(station_view),
      opener(std::move(opener)), times(times)
{
}

Station::~Station()
{
    // The stop request goes to a shared instance, so it is raised only while a loop of this
    // station runs. wait() is needed in either case: the threads use this object's members, and
    // destroying a std::thread that is still joinable ends the process.
    if (running())
        stop();
    wait();
}

// The checks run in order and the first that fails gives the reason, so the operator is told one
// thing at a time.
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

// Both refusals return before a thread exists, so a failed start leaves nothing to join. The
// finished boards and the plan must be in place before the loops start, because the slots fetch
// both through SlotHost without a lock.
bool Station::start(const QString& name, StartRefusal* error, std::shared_ptr<const PreparedImage> ahead)
{
    // The boards a run before this one finished and left in their slots, before anything
    // else: a state that cannot be used starts nothing.
    finished_boards = std::make_unique<FinishedBoards>(QDir::currentPath());
    QString said;
    if (const QString why = finished_boards->open(&said); !why.isEmpty()) {
        if (error)
            *error = why;
        return false;
    }
    if (!said.isEmpty())
        say(said);
    fw_name = name;
    const QFileInfo info(fw_name);
    // Time and size are noted before the image is read. A file rewritten during the read then
    // differs from these values and check_image() reports it; noted afterwards, that change would
    // go unseen.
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
    // A profile of the line database: a newer version ends the run between boards.
    if (const IniFileResult ini = load_ini_file(settings_file_name); ini.error.isEmpty()) {
        const Profile profile = load_profile(ini.store);
        if (profile.active() && !profile.line_name().isEmpty()) {
            profile_name = profile.line_name();
            profile_version = profile.version;
            profile_settings = profile.with_site_pins(ini.store);
            RunLog::instance().log_print(QStringLiteral("profile %1").arg(profile.name()));
            // The watcher reads the profile's name, version and settings without a lock, which
            // holds because they are set before its thread starts and not written again. If the
            // settings file cannot be read, the run goes on without a watcher.
            profile_watcher = std::thread([this] { watch_profile_top(); });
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
        // SlotHost is a private base, so the conversion has to be made here, inside a member;
        // make_unique could not make it.
        loops.push_back(std::make_unique<StationSlot>(static_cast<SlotHost&>(*this), i));
    }
    // The loops start in a second pass, when the list is complete, so it does not grow while one
    // of them runs.
    for (auto& l : loops)
        l->start();
    return true;
}

// The profile watcher does not listen to this request; it is woken and joined in wait().
void Station::stop() { BatchStop::instance().request(); }

// The flag stays set until the slot takes it, and taking clears it, so two clicks before the slot
// asks count as one. A number outside the slots is ignored.
void Station::acknowledge(int num)
{
    if (num >= 0 && num < max_slots)
        acks[size_t(num)].store(true);
}

void Station::wait()
{
    for (auto& l : loops)
        l->join();
    end_profile_watch();
    // Its retention runs while it runs, not while the stopped station waits to go.
    if (plan && plan->retention)
        plan->retention->stop();
    std::lock_guard g(lock);
    // The first end time is kept: a second call, such as the destructor's after the front end has
    // waited, does not stretch the run and lower its hourly rate. A station whose loops were never
    // made gets no end time.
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

bool Station::record_broken()
{
    if (!plan || !plan->record || !plan->record->file->broken())
        return false;
    // Of several slots that see the broken file together, one gets false from the exchange and
    // writes the line. All of them still return true, so none takes a board.
    if (!record_broken_said.exchange(true)) {
        const QString line =
            QStringLiteral("the record file %1 took no line; no further board is taken").arg(plan->record->file->path());
        RunLog::instance().log_print(line);
        if (station_view)
            station_view->station_line(line);
    }
    return true;
}

// Lines reach the view from threads other than the front end's, the profile watcher's among them,
// so station_line() must cope with that.
void Station::say(const QString& line)
{
    RunLog::instance().log_print(line);
    if (station_view)
        station_view->station_line(line);
}

void Station::state_failed(const QString& line)
{
    // Once one failure has been said, later ones are dropped even when their text differs.
    if (!state_failed_said.exchange(true))
        say(line);
}

bool Station::identity_ready()
{
    const auto& id = plan && plan->opts ? plan->opts->identity : nullptr;
    // A run without an identity source has nothing to wait for and counts as ready.
    if (!id || !id->source)
        return true;
    const QString why = id->source->available();
    QString line;
    {
        std::lock_guard g(identity_said_lock);
        // Equal sides mean nothing changed since the last line. While numbers are there and no
        // wait was said, true == true returns quietly. When they run out, false == true falls
        // through, says the reason and sets the flag; further asks compare false == false and stay
        // quiet until numbers return. Comparing and setting under one lock keeps two slots from
        // saying the same change.
        if (why.isEmpty() == !identity_wait_said)
            return why.isEmpty();
        identity_wait_said = !why.isEmpty();
        line = why.isEmpty() ? QStringLiteral("identity numbers available again: production goes on") : why;
    }
    RunLog::instance().log_print(line);
    if (station_view)
        station_view->station_line(line);
    return why.isEmpty();
}

void Station::watch_profile_top()
{
    // A throw (an allocation failure in a read of the line's profile) ends the watch
    // alone: the boards go on with the version read at the start, as while the line
    // database cannot be reached, and the operator hears it once.
    thread_top([this] { watch_profile(); },
               [this](const char* what) {
                   const QString line = QStringLiteral("the watch of profile line:%1 ended by %2; the boards go on "
                                                       "with version %3")
                                            .arg(profile_name, QString::fromLocal8Bit(what))
                                            .arg(profile_version);
                   RunLog::instance().log_print(line);
                   if (station_view)
                       station_view->station_line(line);
               });
}

void Station::watch_profile()
{
    const QString named = QStringLiteral("line:%1").arg(profile_name);
    bool away_said = false;
    for (;;) {
        {
            std::unique_lock g(watch_lock);
            // The wait comes first because start() has just read the profile. It returns true only
            // when watch_done is set, so a timeout goes on to the read. The lock is released
            // before that read, so end_profile_watch() can set the flag meanwhile, though its join
            // still waits for the read to finish.
            if (watch_wake.wait_for(g, times.profile_check, [this] { return watch_done; }))
                return;
        }
        const LineProfileRead read = read_line_profile(profile_name, profile_settings);
        QString line;
        // With the database away for three checks and then back, the first check says so, the next
        // two are silent and the fourth says it can be read again. If it comes back with another
        // version, only the change is said.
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
            // Set only after the read is remembered: the slots may end as soon as they see this
            // flag, and the front end's next start should find the new version.
            profile_changed.store(true);
            line = QStringLiteral("profile %1 changed from version %2 to version %3: no further board starts "
                                  "on version %2")
                       .arg(named)
                       .arg(profile_version)
                       .arg(read.version);
        } else if (away_said) {
            away_said = false;
            line = QStringLiteral("profile %1 can be read again: version %2 is still the newest")
                       .arg(named)
                       .arg(profile_version);
        }
        if (!line.isEmpty()) {
            RunLog::instance().log_print(line);
            if (station_view)
                station_view->station_line(line);
        }
        // The flag is never cleared, so there is nothing more to watch for in this run.
        if (profile_changed.load())
            return;
    }
}

void Station::end_profile_watch()
{
    {
        // Setting the flag under the lock keeps it from falling between the watcher's test and its
        // sleep. The wake-up would then be lost, and the join could last a whole profile_check
        // interval.
        std::lock_guard g(watch_lock);
        watch_done = true;
    }
    watch_wake.notify_all();
    // The test covers a run without a line profile and a repeated call from wait().
    if (profile_watcher.joinable())
        profile_watcher.join();
}

std::shared_ptr<const BatchRecord> Station::board_record(int num, int board) const
{
    if (!plan->record)
        return nullptr;
    // The slot gets its own copy to fill in, since the plan's record is shared by all slots. The
    // plan is used unchecked, so this may be called only after a successful start().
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
            // A stopped board is neither a pass nor a failure. After 8 passes, 1 failure and 1
            // stop, the slot shows 10 boards, 8 passed and 1 failed.
            ++c.failed;
            ++counts.failed;
        }
        // The copy lets the view be told after the lock is released; a view that called summary()
        // from board_finished() would otherwise block on the same mutex.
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
    // A file that is gone counts as changed too.
    if (now.exists() && now.lastModified() == image_modified && now.size() == image_size)
        return;
    // Two slots can both get past the first test, so the exchange decides which one speaks. That
    // first test spares the disk access once the line is out.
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
    // Stopped boards do not count towards the rate: 90 passed and 10 failed in 1800 seconds give
    // 200 per hour. The test avoids a division by zero before the loops exist.
    s.per_hour = s.seconds > 0 ? double(s.passed + s.failed) * 3600.0 / s.seconds : 0.0;
    return s;
}

QStringList Station::summary_lines() const
{
    // All lines come from one snapshot, so the slots' counts add up to the totals even while
    // boards finish. summary() takes the lock itself, so it must not be held here.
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
