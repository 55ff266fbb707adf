// The settings and device-list commands: "-show", "-set" with its setters, "-scan",
// "-add" and "-remove". They change only `config` and the fields; run() saves the
// store afterwards, whatever happened here.
#include "cli/command_handler.h"

#include "common/console.h"
#include "identity/identity_run.h"
#include "serial/qt_serial_port.h"
#include "settings/settings.h"
#include "soc/catalogue.h"
#include "soc/device_check.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace vesk {
namespace {

const QString general = QStringLiteral("general");
const QString none_port = QStringLiteral("NONE");

// The line-format letter an operator knows from "8N1".
QString parity_text(Parity p)
{
    switch (p) {
    case Parity::Odd: return QStringLiteral("O");
    case Parity::Even: return QStringLiteral("E");
    case Parity::None: break;
    }
    return QStringLiteral("N");
}

void refuse_value(const QString& value, const QStringList& valid)
{
    console::out_line(QStringLiteral("invalid value %1").arg(value));
    console::out_line(QStringLiteral("valid values are %1").arg(console::quoted_list(valid)));
}

// A pin index must be a plain decimal number: no sign, no blanks, no hex.
std::optional<int> whole_number(const QString& text)
{
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        }))
        return std::nullopt;
    bool ok = false;
    const int n = text.toInt(&ok, 10);
    return ok ? std::optional<int>(n) : std::nullopt;
}

} // namespace

// ---- -show

void CommandHandler::cmd_show()
{
    const qsizetype argc = cmd_argv.size();
    const QString what = cmd_argv.value(2);
    const bool settings = argc == 2 || (argc == 3 && what == QLatin1StringView("setting"));
    const bool ports = argc == 2 || (argc == 3 && what == QLatin1StringView("device"));
    const bool identity = argc == 2 || (argc == 3 && what == QLatin1StringView("identity"));
    using Utility::bool_text;

    if (settings) {
        const SocQuarv& chip = catalogue.prototype(idx_ic);
        console::out_line(QStringLiteral("Current Settings"));
        console::out_line(QStringLiteral("\tCPU      : %1").arg(catalogue.chip_name().value(idx_ic)));
        console::out_line(QStringLiteral("\tUART     : %1 bps parity:%2 flow control:%3")
                              .arg(table_baudrate.at(size_t(idx_br)))
                              .arg(parity_text(table_parity.at(size_t(idx_pr))),
                                   bool_text(table_flowcontrol.at(size_t(idx_fc)) == FlowControl::RtsCts)));
        console::out_line(QStringLiteral("\tFW NAME  : %1").arg(fw_name));
        console::out_line(QStringLiteral("\tFW ADDR  : %1").arg(offset));
        console::out_line(QStringLiteral("\tFW LEN   : %1").arg(length));
        console::out_line(QStringLiteral("\tOPTS     : keep data    :\t%1 \n\t\t   keep wifi cal:\t%2 \n\t\t   "
                                         "verification :\t%3")
                              .arg(bool_text(keep_data), bool_text(keep_wifi_cal), bool_text(verification)));
        console::out_line(QStringLiteral("\t\t   reset device :\t%1 \n\t\t   factory mode :\t%2 \n\t\t   "
                                         "save log     :\t%3")
                              .arg(bool_text(reset_dev), bool_text(factory_mode), bool_text(save_log)));
        if (!chip.flash_pins.isEmpty())
            console::out_line(QStringLiteral("\tFLASHPIN : %1").arg(chip.flash_pins.value(idx_fp)));
    }
    if (ports) {
        console::out_line(QStringLiteral("Port Settings"));
        for (int i = 0; i < max_item; ++i)
            console::out_line(QStringLiteral("\tPORT%1: active:%2 device:%3")
                                  .arg(i, 2)
                                  .arg(bool_text(items[size_t(i)].active), items[size_t(i)].port));
    }
    if (identity) {
        // The state lies beside "vesk.ini", in the working folder.
        const QString line = identity_outlook_line(config, QDir::currentPath());
        if (!line.isEmpty())
            console::out_line(line);
        else if (argc == 3)
            console::out_line(QStringLiteral("identity: none (no section identity in %1)").arg(settings_file_name));
    }
}

// ---- -set

void CommandHandler::cmd_set()
{
    using Setter = void (CommandHandler::*)(const QString&);
    struct SetWord {
        const char* word;
        const char* key;  // the key of section "general" it changes
        Setter setter;
    };
    static const SetWord setters[] = {
        {"keepdata", "keep_data", &CommandHandler::set_keepdata},
        {"keepcal", "keep_wifi_cal", &CommandHandler::set_keepcal},
        {"resetdev", "reset_dev", &CommandHandler::set_resetdev},
        {"factory", "factory_mode", &CommandHandler::set_factory},
        {"verify", "verification", &CommandHandler::set_verify},
        {"savelog", "save_log", &CommandHandler::set_savelog},
        {"address", "offset", &CommandHandler::set_address},
        {"length", "length", &CommandHandler::set_length},
        {"baudrate", "baudrate", &CommandHandler::set_baudrate},
        {"parity", "parity", &CommandHandler::set_parity},
        {"flowcontrol", "flowcontrol", &CommandHandler::set_flowcontrol},
        {"image", "fw_name", &CommandHandler::set_image},
        {"chip", "chip_select", &CommandHandler::set_chip},
        {"flashpin", "flash_pin", &CommandHandler::set_flashpin},
    };
    if (cmd_argv.size() == 4) {
        for (const SetWord& s : setters) {
            if (QLatin1StringView(s.word) == cmd_argv[2]) {
                // A line break in a value would end its line in the file and turn the
                // rest into other keys or sections: no setter stores one.
                if (has_control_chars(cmd_argv[3])) {
                    console::out_line(QStringLiteral("invalid value %1 for %2: control characters are not allowed")
                                          .arg(printable(cmd_argv[3]), QLatin1StringView(s.word)));
                    return;
                }
                // The line engineer's choice stands: the file would take the value, but
                // the profile would win over it on every run.
                if (profile.pinned(general, QLatin1StringView(s.key))) {
                    console::out_line(pinned_refusal(QLatin1StringView(s.key), profile, general, QLatin1StringView(s.key)));
                    return;
                }
                (this->*s.setter)(cmd_argv[3]);
                return;
            }
        }
    }
    cmd_usage();
}

void CommandHandler::set_bool_key(const QString& key, const QString& value, bool& field)
{
    field = Utility::configbool(value);
    config.set(general, key, Utility::bool_text(field));
}

void CommandHandler::set_keepdata(const QString& v) { set_bool_key(QStringLiteral("keep_data"), v, keep_data); }
void CommandHandler::set_keepcal(const QString& v) { set_bool_key(QStringLiteral("keep_wifi_cal"), v, keep_wifi_cal); }
void CommandHandler::set_resetdev(const QString& v) { set_bool_key(QStringLiteral("reset_dev"), v, reset_dev); }
void CommandHandler::set_factory(const QString& v) { set_bool_key(QStringLiteral("factory_mode"), v, factory_mode); }

// These two keep the text as typed; the next reading decides what it means.
void CommandHandler::set_verify(const QString& v) { config.set(general, QStringLiteral("verification"), v); }
void CommandHandler::set_savelog(const QString& v) { config.set(general, QStringLiteral("save_log"), v); }

void CommandHandler::set_hex_key(const QString& key, const QString& what, const QString& value, QString& field)
{
    if (!parse_hex(value)) {
        console::out_line(QStringLiteral("invalid hex value %1 for %2").arg(value, what));
        return;
    }
    field = value;
    config.set(general, key, value);
}

// An address or a length is refused here only for what is wrong with it alone (not
// hexadecimal, past the 32-bit space): the two are set one after the other, and a
// step between two good pairs may be no good pair. The range they make is judged on
// the chip when a batch starts.
void CommandHandler::set_address(const QString& v)
{
    // Below the flash base every download and erase of this chip is refused: an address
    // no board can take is not stored.
    const SocQuarv& chip = catalogue.prototype(idx_ic);
    if (const auto a = parse_hex(v); a && chip.flash_map().below_base(*a)) {
        console::out_line(QStringLiteral("invalid address %1: it lies below the flash base %2 of %3, where a download "
                                         "or erase is refused")
                              .arg(v, hex0x(chip.flash_base), chip.name));
        return;
    }
    set_hex_key(QStringLiteral("offset"), QStringLiteral("address"), v, offset);
}

void CommandHandler::set_length(const QString& v)
{
    set_hex_key(QStringLiteral("length"), QStringLiteral("length"), v, length);
}

void CommandHandler::set_baudrate(const QString& v)
{
    // Only the rates the selected chip can run count as valid: a rate above its
    // highest would fail every download at the rate change.
    const qint32 max_baud = catalogue.prototype(idx_ic).max_baud;
    QStringList valid;
    for (size_t i = 0; i < table_baudrate.size(); ++i)
        if (table_baudrate[i] <= max_baud)
            valid << Utility::baudrate_texts().value(qsizetype(i));
    if (!valid.contains(v)) {
        refuse_value(v, valid);
        return;
    }
    config.set(general, QStringLiteral("baudrate"), v);
}

void CommandHandler::set_parity(const QString& v)
{
    if (!Utility::parity_texts().contains(v)) {
        refuse_value(v, Utility::parity_texts());
        return;
    }
    config.set(general, QStringLiteral("parity"), v);
}

void CommandHandler::set_flowcontrol(const QString& v)
{
    static const QStringList words{QStringLiteral("NONE"), QStringLiteral("HW")};
    if (!words.contains(v)) {
        refuse_value(v, words);
        return;
    }
    config.set(general, QStringLiteral("flowcontrol"), v + QStringLiteral("(RTS/CTS)"));
}

void CommandHandler::set_image(const QString& v)
{
    // A name whose bytes are not UTF-8 reached us with replacement characters: stored,
    // it would name a file that does not exist.
    if (v.contains(QChar::ReplacementCharacter)) {
        console::out_line(QStringLiteral("invalid image name %1: its bytes are not UTF-8 text; rename the file")
                              .arg(printable(v)));
        return;
    }
    fw_name = v;
    config.set(general, QStringLiteral("fw_name"), v);
}

void CommandHandler::set_chip(const QString& v)
{
    if (!catalogue.chip_name().contains(v)) {
        console::out_line(QStringLiteral("valid chip name %1").arg(console::quoted_list(catalogue.chip_name())));
        return;
    }
    config.set(general, QStringLiteral("chip_select"), v);
    // The address stays as it is; a batch refuses it on this chip, so say so now.
    const SocQuarv& chip = catalogue.prototype(int(catalogue.chip_name().indexOf(v)));
    if (const auto a = parse_hex(offset); a && chip.flash_map().below_base(*a))
        console::out_line(QStringLiteral("address %1 lies below the flash base %2 of %3: a download or erase there "
                                         "is refused")
                              .arg(offset, hex0x(chip.flash_base), chip.name));
}

void CommandHandler::set_flashpin(const QString& v)
{
    // The pin table is the one of the chip read from the file, not one set on the
    // same command line.
    const SocQuarv& chip = catalogue.prototype(idx_ic);
    const std::optional<int> idx = whole_number(v);
    if (!idx || *idx >= chip.flash_pins.size()) {
        console::out_line(QStringLiteral("invalid index"));
        return;
    }
    const QString pin = chip.flash_pins[*idx];
    console::out_line(QStringLiteral("set flash pin to idx %1 in %2 is %3").arg(v, chip.name, pin));
    config.set(general, QStringLiteral("flash_pin"), pin);
}

// ---- slots

void CommandHandler::write_slot(int slot) { store_slot(config, slot, items[size_t(slot)]); }

void CommandHandler::cmd_scan_device()
{
    if (cmd_argv.size() < 3 || cmd_argv[2] != QLatin1StringView("device")) {
        console::out_line(console::quoted_list(cmd_argv));
        console::out_line(QString::number(cmd_argv.size()));
        cmd_usage();
        return;
    }
    console::out_line(QStringLiteral("Automatically add to config"));
    for (int i = 0; i < max_item; ++i) {
        items[size_t(i)] = PortSlot{};
        write_slot(i);
    }
    if (const QString note = catalogue.prototype(idx_ic).scan_note(); !note.isEmpty())
        console::out_line(note);
    int found = 0;
    // One device reachable under two names (a link and its target) gets one slot: two
    // slots would fight over it in every batch.
    QStringList devices;
    for (const PortInfo& port : list_ports()) {
        if (has_control_chars(port.name)) {
            console::out_line(QStringLiteral("port name %1 holds control characters; skipped").arg(printable(port.name)));
            continue;
        }
        const QString resolved = QFileInfo(port.name).canonicalFilePath();
        const QString device = resolved.isEmpty() ? port.name : resolved;
        if (devices.contains(device)) {
            console::out_line(QStringLiteral("%1 is the same device as a port already listed; skipped").arg(port.name));
            continue;
        }
        devices << device;
        if (!check_device(std::nullopt, port.name, idx_ic, catalogue, opener))
            continue;
        // Probing goes on past the tenth answer so that every device left without a
        // slot is named, not silently forgotten.
        if (found >= max_item) {
            console::out_line(QStringLiteral("no free slot for %1").arg(port.name));
            continue;
        }
        items[size_t(found)] = PortSlot{true, port.name};
        write_slot(found);
        ++found;
    }
}

void CommandHandler::cmd_add_device()
{
    if (cmd_argv.size() < 4 || cmd_argv[2] != QLatin1StringView("device")) {
        cmd_usage();
        return;
    }
    const QStringList names = cmd_argv.mid(3);
    // Every name is checked before any slot changes: a refused name stores nothing.
    for (const QString& name : names) {
        if (has_control_chars(name)) {
            console::out_line(
                QStringLiteral("invalid device name %1: control characters are not allowed").arg(printable(name)));
            return;
        }
        // A name whose bytes are not UTF-8 was read with replacement characters: stored
        // so, it would name no port the OS has.
        if (name.contains(QChar::ReplacementCharacter)) {
            console::out_line(QStringLiteral("invalid device name %1: its bytes are not UTF-8 text").arg(printable(name)));
            return;
        }
        // An empty name in an active slot names no port: every batch would end it
        // "Check PORT", and blanks alone are no name either.
        if (name.trimmed().isEmpty()) {
            console::out_line(QStringLiteral("invalid device name %1: a port needs a name").arg(printable(name)));
            return;
        }
    }
    console::out_line(QStringLiteral("total device to add %1").arg(names.size()));
    // The free slot is chosen on the file as it is under the lock, not as it was read.
    slot_edit = [this, names](IniStore& store) {
        PortSlots now = slots_of(store);
        for (const QString& name : names) {
            const auto holds = [&](const PortSlot& s) { return s.port == name; };
            if (std::any_of(now.begin(), now.end(), holds)) {
                console::out_line(QStringLiteral("%1 existed").arg(name));
                continue;
            }
            const auto free = std::find_if(now.begin(), now.end(),
                                           [](const PortSlot& s) { return !s.active && s.port == none_port; });
            if (free == now.end())
                continue;
            const int slot = int(free - now.begin());
            *free = PortSlot{true, name};
            console::out_line(QStringLiteral("add new device %1 to PORT%2").arg(name).arg(slot));
            store_slot(store, slot, *free);
        }
        items = now;
    };
}

void CommandHandler::cmd_remove_device()
{
    if (cmd_argv.size() < 4 || cmd_argv[2] != QLatin1StringView("device")) {
        cmd_usage();
        return;
    }
    const QStringList names = cmd_argv.mid(3);
    console::out_line(QStringLiteral("total device to remove %1").arg(names.size()));
    // Removed from the file as it is under the lock, not as it was read.
    slot_edit = [this, names](IniStore& store) {
        PortSlots now = slots_of(store);
        bool removed = false;
        for (const QString& name : names) {
            const auto it = std::find_if(now.begin(), now.end(), [&](const PortSlot& s) { return s.port == name; });
            if (it == now.end()) {
                console::out_line(QStringLiteral("no device %1 in current config").arg(name));
                continue;
            }
            // The gap closes: later slots move up and a free slot goes to the end.
            std::rotate(it, it + 1, now.end());
            now.back() = PortSlot{};
            removed = true;
        }
        items = now;
        if (!removed)
            return;  // nothing to remove: the file stays as it is
        for (int i = 0; i < max_item; ++i)
            store_slot(store, i, now[size_t(i)]);
        items = now;
    };
}

} // namespace vesk
