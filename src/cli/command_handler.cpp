/*
 * Turns the settings file and the command line into one command run and stores what the run
 * changed. The constructor loads the file, lays the station profile over it and derives the fields
 * and opts; run() then picks a member function by the first argument, calls it and ends with
 * write_back(). Download and erase share one path: slot arguments mark entries of items active,
 * batch_refusal() puts a reason into opts, prepare_batch() makes the plan and run_batch() drives
 * it to the end. Settings travel in config, with config_as_read as the baseline for the
 * write-back, so a change that is to last must go into config or slot_edit, not just into a field.
 */
#include "cli/command_handler.h"

#include "common/console.h"
#include "engine/batch_stop.h"
#include "engine/pg_thread.h"
#include "records/run_log.h"
#include "settings/safe_file.h"
#include "settings/settings.h"
#include "settings/settings_check.h"
#include "soc/catalogue.h"


namespace vesk {
namespace {

const QString general = QStringLiteral("general");

} // namespace

bool cmd_gen_default_ini()
{
    QString error;
    if (create_ini_file(settings_file_name, default_settings_file(), false, &error))
        return true;
    console::err_line(QStringLiteral("cannot write %1: %2").arg(settings_file_name, error));
    return false;
}

bool ensure_settings_file(const WriteSeam& seam)
{
    // Under the lock and only when the name is free: a file another command created
    // meanwhile, with its first change in it, is never replaced by the defaults.
    if (path_exists(resolve_links(settings_file_name)))
        return true;
    QString error;
    // The true asks for creation only under a free name; cmd_gen_default_ini passes false and
    // replaces what is there. The check above is a shortcut that spares the usual start this call,
    // and it cannot replace the flag, because the file may appear between the two.
    if (create_ini_file(settings_file_name, default_settings_file(), true, &error, seam))
        return true;
    console::err_line(QStringLiteral("cannot create %1: %2; the command did not run").arg(settings_file_name, error));
    return false;
}

CommandHandler::CommandHandler(QStringList argv, Catalogue& catalogue, PortOpener opener)
    : cmd_argv(std::move(argv)), catalogue(catalogue), opener(std::move(opener))
{
    load_config();
}

// Works in a fixed order: read the file, lay the profile over it, take the baseline, derive the
// fields. A missing file goes through all of it with an empty store, while an unreadable or
// unparsable one returns early, so config_ok must be checked before the fields are relied on.
void CommandHandler::load_config()
{
    config = IniStore{};
    config_from_file = false;
    const IniFileResult file = load_ini_file(settings_file_name);
    switch (file.status) {
    case IniFileResult::Status::Ok:
        config = file.store;
        config_from_file = true;
        break;
    case IniFileResult::Status::Missing:
        break;  // an empty store: every field takes its fallback
    case IniFileResult::Status::Unreadable:
    case IniFileResult::Status::Unparsable:
        config_ok = false;
        config_error = file.error;
        return;
    }
    profile = load_profile(config);
    apply_profile(config, profile);
    // Taken after apply_profile on purpose: a pinned value is then in both stores and gives no
    // difference. Taken before it, each key the profile altered would count as a change and
    // write_back() would put it into the settings file.
    config_as_read = config;
    read_settings();
}

void CommandHandler::read_settings()
{
    // The fallback stands in for a missing key only; a key that is present wins, whatever its
    // text.
    auto text = [&](const char* key, const QString& fallback) {
        return config.value(general, QLatin1StringView(key)).value_or(fallback);
    };
    // Each boolean on its own: a missing or malformed value takes false, silently.
    auto boolean = [&](const QString& section, const char* key) {
        const auto v = config.value(section, QLatin1StringView(key));
        return v ? Utility::ini_bool(*v).value_or(false) : false;
    };

    idx_br = Utility::get_baudrate_idx(text("baudrate", {}));
    idx_pr = Utility::get_parity_idx(text("parity", {}));
    idx_fc = Utility::get_flowcontrol_idx(text("flowcontrol", {}));
    idx_ic = catalogue.get_chip_idx(text("chip_select", {}));
    // Needs idx_ic from the line above, since the pin is looked up in the list of the chosen chip.
    idx_fp = catalogue.prototype(idx_ic).get_flash_pin_idx(text("flash_pin", {}));
    fw_name = text("fw_name", {});
    offset = text("offset", QStringLiteral("0"));
    length = text("length", QStringLiteral("0"));
    // A chip without a user-data area (TX6130, TX6120) never keeps it, whatever the key says.
    const auto chip = config.value(general, QStringLiteral("chip_select"));
    // Three conditions must hold: chip_select is present, that chip's flash map can keep data, and
    // the key reads as true. With no chip_select, "keep_data = true" still gives false.
    keep_data = chip && catalogue.prototype(idx_ic).flash_map().can_keep_data() && boolean(general, "keep_data");
    reset_dev = boolean(general, "reset_dev");
    save_log = boolean(general, "save_log");
    factory_mode = boolean(general, "factory_mode");
    keep_wifi_cal = boolean(general, "keep_wifi_cal");
    verification = boolean(general, "verification");
    download_mode = config.value(QStringLiteral("quarvv"), QStringLiteral("download_mode")).value_or(QStringLiteral("1"));
    chip_erase = boolean(QStringLiteral("quarvv"), "chip_erase");

    // Filled by position, so the order here must follow the member order of Options. The last
    // false is the erase flag's place in a normal start; cmd_erase sets opts.erase itself.
    opts = Options{idx_br, idx_pr, idx_fc, idx_ic, idx_fp, keep_data, reset_dev, verification, keep_wifi_cal,
                   offset, length, false};
    // Low-latency mode is on unless the operator turned it off; the key is not in the
    // default file, and a value that is not a boolean leaves it on.
    const auto low_latency = config.value(QStringLiteral("adapter"), QStringLiteral("low_latency"));
    opts.low_latency = low_latency ? Utility::ini_bool(*low_latency).value_or(true) : true;
    opts.approved_sha256 = profile.approved_sha256();
    opts.release_keys = profile.release_keys();

    if (catalogue.chip_name().value(idx_ic) == QLatin1StringView("QuarvV")) {
        bool ok = false;
        // Blanks around the number are dropped, so " 2 " gives 2. Text such as "two" leaves ok
        // false, and the prototype keeps the mode it had. The mode and the erase flag are set on
        // the catalogue's own prototype, where batch_refusal() later looks at them.
        const int mode = download_mode.trimmed().toInt(&ok);
        if (ok) {
            // The road such a value takes stays as it is; the operator hears of it once.
            if (mode < 0 || mode > 4)
                console::err_line(
                    QStringLiteral("quarvv download_mode %1 is not one of 0 to 4; it is used as it is").arg(mode));
            catalogue.prototype(idx_ic).set_download_mode(mode);
        } else
            console::err_line(QStringLiteral("quarvv download_mode %1 is not a whole number").arg(download_mode));
        catalogue.prototype(idx_ic).set_chip_erase(chip_erase);
    }

    items = slots_of(config);
}

PortSlots slots_of(const IniStore& store)
{
    PortSlots found;
    for (int i = 0; i < max_item; ++i) {
        const auto active = store.value(item_section(i), QStringLiteral("active"));
        const auto port = store.value(item_section(i), QStringLiteral("port"));
        const auto flag = active ? Utility::ini_bool(*active) : std::nullopt;
        // Both keys must be usable. "active = true" without a port, or a port beside an unreadable
        // flag, gives the default slot and not half of the stored one.
        found[size_t(i)] = flag && port ? PortSlot{*flag, *port} : PortSlot{};
    }
    return found;
}

void store_slot(IniStore& store, int slot, const PortSlot& s)
{
    store.set(item_section(slot), QStringLiteral("active"), Utility::bool_text(s.active));
    store.set(item_section(slot), QStringLiteral("port"), s.port);
}

void CommandHandler::run()
{
    if (!config_ok) {
        console::err_line(QStringLiteral("cannot read settings: %1; the command did not run and %2 was left as it is")
                              .arg(config_error, settings_file_name));
        return;
    }
    // What a killed write-back left beside the settings file goes before anything else.
    remove_stale_temps(settings_file_name);
    // With no argument value(1) is an empty string, which matches no table entry and so ends in
    // the usage text.
    const Op op = get_cmd_handler(cmd_argv.value(1));
    (this->*op)();
    write_back();
}

// Compares config with the baseline and hands over just the differing keys. A pending slot_edit is
// tested separately, because it is applied to the re-read file and leaves no trace in config. It
// is dropped after the attempt, whether that worked or not, so a second call cannot apply it
// twice.
bool CommandHandler::write_back()
{
    if (!config_ok)
        return false;  // never write over a file that could not be read
    const QList<IniChange> changes = changes_between(config_as_read, config);
    if (changes.isEmpty() && !slot_edit)
        return true;
    QString error;
    const bool ok = update_ini_file(settings_file_name, config, changes, &error, file_writer, slot_edit);
    slot_edit = nullptr;
    config_as_read = config;  // tried once, said once
    if (!ok)
        console::err_line(
            QStringLiteral("cannot write %1: %2; it was left as it was").arg(settings_file_name, error));
    return ok;
}

namespace {

using Op = CommandHandler::Op;

// Maps each exact word to its member function. The table is built on first use; its order is the
// order command_words() returns, and "-usage" and "-help" share one function.
const QList<QPair<QString, Op>>& dispatch_table()
{
    static const QList<QPair<QString, Op>> table{
        {QStringLiteral("-download"), &CommandHandler::cmd_download},
        {QStringLiteral("-scan"), &CommandHandler::cmd_scan_device},
        {QStringLiteral("-add"), &CommandHandler::cmd_add_device},
        {QStringLiteral("-remove"), &CommandHandler::cmd_remove_device},
        {QStringLiteral("-show"), &CommandHandler::cmd_show},
        {QStringLiteral("-set"), &CommandHandler::cmd_set},
        {QStringLiteral("-erase"), &CommandHandler::cmd_erase},
        {QStringLiteral("-produce"), &CommandHandler::cmd_produce},
        {QStringLiteral("-combine"), &CommandHandler::cmd_combine},
        {QStringLiteral("-usage"), &CommandHandler::cmd_usage},
        {QStringLiteral("-help"), &CommandHandler::cmd_usage},
    };
    return table;
}

} // namespace

QStringList CommandHandler::command_words()
{
    QStringList words;
    for (const auto& entry : dispatch_table())
        words << entry.first;
    return words;
}

// Command mode is selected by prefix but matched here by the whole word, so "-downloadx" shows the
// usage text and starts nothing.
CommandHandler::Op CommandHandler::get_cmd_handler(const QString& word) const
{
    for (const auto& [w, op] : dispatch_table())
        if (w == word)
            return op;
    return &CommandHandler::cmd_usage;
}

void CommandHandler::cmd_usage()
{
    const SocQuarv& chip = catalogue.prototype(idx_ic);
    console::out_raw(usage_text(chip.name, catalogue.chip_name(), chip.flash_pins));
}

// Works in two passes: resolve every argument into chosen, then clear all active flags and set the
// chosen ones. With no slot arguments it returns true at once and the flags from the settings
// stand. Only items changes, not config, so the choice holds for this run and is not written back.
// Naming a slot twice merely sets its flag twice.
bool CommandHandler::_overwrite_item_active(int arg_idx, int dev_num)
{
    if (dev_num <= 0)
        return true;
    // Every argument must name a slot before any slot changes: a typo never
    // programs or erases a slot that was not named.
    std::vector<int> chosen;
    for (int a = arg_idx; a < arg_idx + dev_num; ++a) {
        const QString arg = cmd_argv.value(a);
        int slot = -1;
        if (arg.startsWith(QLatin1StringView("PORT"))) {
            bool ok = false;
            const int number = arg.mid(4).toInt(&ok, 10);
            // "PORT3" gives number 3 and slot 2. toInt also takes a sign, so the digit test is
            // what refuses "PORT+3". When ok is true there is text after "PORT", so front() has a
            // character to read.
            if (ok && arg.mid(4).front().isDigit() && number >= 1 && number <= max_item)
                slot = number - 1;
        } else if (arg != QLatin1StringView("NONE")) {
            // "NONE" is kept out of this search because unused slots hold it as their port, and it
            // would pick the first of them. If two slots hold the same port name, the lower one is
            // taken.
            for (int i = 0; i < max_item && slot < 0; ++i)
                if (items[size_t(i)].port == arg)
                    slot = i;
        }
        if (slot < 0) {
            console::out_line(QStringLiteral("invalid slot argument %1: give PORT1 to PORT%2 or a port name that a "
                                             "slot holds (see -show device)")
                                  .arg(arg)
                                  .arg(max_item));
            return false;
        }
        chosen.push_back(slot);
    }
    for (PortSlot& s : items)
        s.active = false;
    for (int slot : chosen)
        items[size_t(slot)].active = true;
    return true;
}

bool CommandHandler::profile_usable() const
{
    if (profile.error.isEmpty())
        return true;
    console::out_line(QStringLiteral("%1; nothing was started").arg(profile.error));
    return false;
}

// All slots share the one view, which lives on this stack frame together with the array of
// pointers to it. The workers must therefore be joined before the function returns, and also
// before the status and identity lists are read, as these are final only then.
void CommandHandler::run_batch(const BatchPlan& plan)
{
    CmdTables& tables = CmdTables::instance();
    CmdSlotView view(tables);
    std::array<SlotView*, max_slots> views;
    views.fill(&view);
    auto workers = start_batch(plan, views, opener);
    join_batch(workers);

    const QString status = QStringLiteral("status: ") + console::quoted_list(tables.status_list());
    view.finish_line();
    console::out_line(status);
    RunLog::instance().log_print(status);
    // Each board's identity in its slot's place, " void" after one that failed.
    if (const QStringList ids = tables.identity_list(); !ids.isEmpty()) {
        const QString line = QStringLiteral("identity: ") + console::quoted_list(ids);
        console::out_line(line);
        RunLog::instance().log_print(line);
    }
}

QString CommandHandler::batch_refusal()
{
    const SettingsCheck check = check_settings(config, BoolReading::Command, config_from_file);
    for (const QString& w : check.warnings) {
        console::err_line(w);
        RunLog::instance().log_print(w);
    }
    // The first reason found wins: settings, then chip erase, then the trace values. Each call
    // overwrites opts.refusal, so an old reason does not linger. opts must already hold the
    // command's own values at this point.
    opts.refusal = !check.refusal.isEmpty() ? check.refusal : chip_erase_refusal(catalogue.prototype(idx_ic), opts);
    if (opts.refusal.isEmpty())
        opts.refusal = trace_refusal();
    if (!opts.refusal.isEmpty()) {
        console::out_line(opts.refusal);
        RunLog::instance().log_print(opts.refusal);
    }
    return opts.refusal;
}

void CommandHandler::cmd_download()
{
    take_trace_options();
    // Counts arguments after the trace options have been taken out, or "--lot" and its value would
    // be read as slots. For "vesk -download PORT1 PORT2" the size is 4, so two slots are read from
    // position 2.
    if (!_overwrite_item_active(2, int(cmd_argv.size()) - 2) || !profile_usable())
        return;
    RunLog& log = RunLog::instance();
    log.log_open();
    // Settings refused as a whole end every active slot "PARAM Fail" (prepare_batch).
    batch_refusal();
    const BatchStart start = prepare_batch({opts, items, fw_name, BatchKind::Command});
    if (!start.plan) {
        console::out_line(start.refused.reason);
        log.log_close();
        console::out_line(QStringLiteral("download fail"));
        return;
    }
    StopSignals stop_signals;
    run_batch(*start.plan);
    log.log_close();
}

void CommandHandler::cmd_erase()
{
    take_trace_options();
    // Position 0 is the program, 1 the word, 2 the offset and 3 the length, so four entries are
    // the minimum. "vesk -erase 0x1000 0x2000 PORT1" has five, which leaves one slot argument at
    // position 4.
    if (cmd_argv.size() < 4) {
        cmd_usage();
        return;
    }
    if (!_overwrite_item_active(4, int(cmd_argv.size()) - 4) || !profile_usable())
        return;
    RunLog& log = RunLog::instance();
    log.log_open();
    // Set before batch_refusal(), which passes opts to the chip erase check, and before
    // prepare_batch() receives opts. The typed range replaces the one from the settings in opts
    // alone; config keeps its own and nothing of it is written back.
    opts.offset = cmd_argv[2];
    opts.length = cmd_argv[3];
    opts.erase = true;
    batch_refusal();
    const BatchStart start = prepare_batch({opts, items, fw_name, BatchKind::Command});
    if (!start.plan) {
        console::out_line(start.refused.reason);
        log.log_close();
        console::out_line(QStringLiteral("erase fail"));
        return;
    }
    StopSignals stop_signals;
    run_batch(*start.plan);
    log.log_close();
}

} // namespace vesk
