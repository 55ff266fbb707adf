// The command mode: one handler per run, built from "vesk.ini" in the working
// directory. It dispatches on the exact command word, runs the command and writes the
// settings store back whole, whatever the command did.
#pragma once

#include "engine/batch_start.h"
#include "engine/options.h"
#include "serial/serial_port.h"
#include "settings/ini_store.h"
#include "settings/profile.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace vesk {

class Catalogue;

// First arguments that select command mode (case-sensitive prefixes).
const QStringList& cmd_list();
bool is_command_mode(const QStringList& args);

// The usage text with its four fillers.
QString usage_text(const QString& chip, const QStringList& chips, const QStringList& pins);

// The ten slots a settings store holds; a damaged slot section reads as an inactive
// slot with port "NONE".
PortSlots slots_of(const IniStore& store);
// Sets the two keys of slot `slot` in `store`.
void store_slot(IniStore& store, int slot, const PortSlot& s);

// Creates "vesk.ini" with the default content, replacing any file of that name.
// False, with one line on standard error naming the file and the reason, on failure.
bool cmd_gen_default_ini();
// The entry's first step in command mode: the default file, only when nothing exists
// under the name yet. False, with one line on standard error, when it cannot be made.
bool ensure_settings_file(const WriteSeam& seam = {});

class CommandHandler {
public:
    // `argv` is the whole argument list, the program's own name first.
    CommandHandler(QStringList argv, Catalogue& catalogue, PortOpener opener);

    // Runs the command and writes the settings back. A settings file that cannot be
    // parsed is reported instead; the command does not run and the file is kept.
    void run();
    // Stores what the command changed in the settings: nothing happens when it changed
    // nothing; otherwise the file is re-read under the settings lock, the changed keys
    // are set on what it holds by then, and it is replaced whole. A change made
    // meanwhile by another program is kept. False, with one line on standard error,
    // when the file could not be written; it then stays as it was.
    bool write_back();

    using Op = void (CommandHandler::*)();
    Op get_cmd_handler(const QString& word) const;
    // The command words of the dispatch, in its order.
    static QStringList command_words();

    void cmd_usage();
    void cmd_download();
    void cmd_erase();
    void cmd_produce();  // produce.cpp
    void cmd_show();
    void cmd_set();
    void cmd_scan_device();
    void cmd_add_device();
    void cmd_remove_device();
    void cmd_combine();

    // The parsed settings and what the command mode reads from them.
    IniStore config;
    IniStore config_as_read;  // what the file held; write_back() stores the difference
    // The station profile: its keys are set on both stores above, so they win over the
    // file and are never written into it.
    Profile profile;
    bool config_ok = true;
    bool config_from_file = false;  // the store was read from an existing file
    QString config_error;

    int idx_br = 0, idx_pr = 0, idx_fc = 0, idx_ic = 0, idx_fp = 0;
    QString fw_name;
    QString offset = QStringLiteral("0");
    QString length = QStringLiteral("0");
    bool keep_data = false, reset_dev = false, save_log = false, factory_mode = false;
    bool keep_wifi_cal = false, verification = false;
    QString download_mode = QStringLiteral("1");
    bool chip_erase = false;
    Options opts;
    PortSlots items;
    QStringList cmd_argv;
    // How the files this handler replaces ("vesk.ini", "Image_All.bin") are written.
    WriteSeam file_writer;

private:
    // Reads "vesk.ini" and the profile it names into the stores and the fields.
    void load_config();
    void read_settings();
    // One run of continuous production; true when it ended because its line profile
    // has a newer version, to be run again on it.
    bool produce_once();
    // Applies the slot arguments from position `arg_idx` on; false (with one line
    // naming the argument) when one of them names no slot.
    bool _overwrite_item_active(int arg_idx, int dev_num);
    void run_batch(const BatchPlan& plan);
    // Says the settings file's warnings once and returns the one line that refuses the
    // batch as a whole (a keep flag that is not a boolean, a near-miss section or key
    // name, a chip erase with a kept area), empty when it may run. Also in opts.refusal.
    QString batch_refusal();
    // False, with one line, when the profile vesk.ini names cannot be used: no batch or
    // station runs without the settings pinned for it.
    bool profile_usable() const;
    void write_slot(int slot);
    // Takes --operator, --work-order, --lot and --field (each "--name VALUE" or
    // "--name=VALUE") out of the arguments after the command word, once; what they gave
    // is kept for every start of the command, a value that cannot be kept refuses it.
    void take_trace_options();
    // Who and what order for this start: the settings' [trace] with the pins, the
    // options over it; opts.trace is set. The one line that refuses the start, empty
    // when it may run.
    QString trace_refusal();
    TraceValues trace_given;
    QString trace_option_problem;
    bool trace_taken = false;
    // The slot change of "-add" or "-remove", made by write_back() under the settings
    // lock on the file as it is then: two commands at once never take the same free
    // slot or undo each other's change.
    std::function<void(IniStore&)> slot_edit;

    // "-set" setters (settings_commands.cpp)
    void set_bool_key(const QString& key, const QString& value, bool& field);
    void set_hex_key(const QString& key, const QString& what, const QString& value, QString& field);
    void set_keepdata(const QString& v);
    void set_keepcal(const QString& v);
    void set_resetdev(const QString& v);
    void set_factory(const QString& v);
    void set_verify(const QString& v);
    void set_savelog(const QString& v);
    void set_address(const QString& v);
    void set_length(const QString& v);
    void set_baudrate(const QString& v);
    void set_parity(const QString& v);
    void set_flowcontrol(const QString& v);
    void set_image(const QString& v);
    void set_chip(const QString& v);
    void set_flashpin(const QString& v);

    Catalogue& catalogue;
    PortOpener opener;
};

} // namespace vesk
