// "-produce": continuous production from the command line. Each active slot programs
// every board plugged into it until SIGINT or SIGTERM; one line per finished board,
// the counts and boards per hour on stop.
#include "cli/command_handler.h"

#include "common/console.h"
#include "engine/batch_stop.h"
#include "records/run_log.h"
#include "station/station.h"
#include "settings/settings.h"
#include "soc/catalogue.h"

namespace vesk {
namespace {

// The console's side of the station: a line per finished board and the station's own
// lines; the rows' phases have no place on a console.
class ProduceConsole final : public StationView {
public:
    void show_phase(int, SlotPhase) override {}
    void board_finished(const BoardResult& result, const SlotCounts&) override
    {
        console::out_line(board_line(result));
    }
    void station_line(const QString& line) override { console::out_line(line); }
};

} // namespace

void CommandHandler::cmd_produce()
{
    while (produce_once()) {
        // The settings again, with the profile's version the station found on top.
        load_config();
        if (!config_ok) {
            console::out_line(QStringLiteral("cannot read settings: %1; continuous production ends").arg(config_error));
            return;
        }
        console::out_line(QStringLiteral("continuous production starts again with profile %1").arg(profile.name()));
    }
}

bool CommandHandler::produce_once()
{
    take_trace_options();
    if (!_overwrite_item_active(2, int(cmd_argv.size()) - 2) || !profile_usable())
        return false;
    // The settings file's own refusal is said by batch_refusal(); the station's others here.
    if (!batch_refusal().isEmpty())
        return false;
    const QString refused = Station::refusal(opts, items, catalogue.prototype(idx_ic));
    if (!refused.isEmpty()) {
        console::out_line(refused);
        return false;
    }
    RunLog& log = RunLog::instance();
    log.log_open();
    // Before the start: a stop that comes while the image is read is not lost.
    StopSignals stop_signals;
    CmdTables& tables = CmdTables::instance();
    // No progress line: it would break up the board lines.
    CmdSlotView view(tables, false);
    std::array<SlotView*, max_slots> views;
    views.fill(&view);
    ProduceConsole station_view;
    Station station(opts, items, views, &station_view, opener);
    StartRefusal error;
    if (!station.start(fw_name, &error)) {
        console::out_line(error.reason);
        console::out_line(QStringLiteral("produce fail"));
        log.log_close();
        return false;
    }
    QStringList chosen;
    for (int i = 0; i < max_item; ++i)
        if (items[size_t(i)].active)
            chosen << QStringLiteral("PORT%1 %2").arg(i + 1).arg(items[size_t(i)].port);
    console::out_line(QStringLiteral("producing on %1; stop with SIGINT (Ctrl+C) or SIGTERM").arg(chosen.join(QStringLiteral(", "))));
    station.wait();
    for (const QString& line : station.summary_lines()) {
        console::out_line(line);
        log.log_print(line);
    }
    log.log_close();
    // A stop signal ends the command, whatever the profile did meanwhile.
    return station.profile_outdated() && !BatchStop::instance().requested();
}

} // namespace vesk
