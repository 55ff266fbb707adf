// Who programmed each board and under what order: --operator, --work-order, --lot and
// --field on the command mode's batches and -produce, section [trace] of the settings
// and of the site profile (its pins and its required values). The real vesk binary
// against vesk-sim.
#include "harness.h"

#include <QRegularExpression>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

// The [general] lines that write_settings() hands to settings_file(). fw_name is relative and
// names the fw.bin that SetUp() writes into the work folder, so the two names must change
// together.
QStringList general()
{
    return {"baudrate = 921600",   "parity = NONE",         "flowcontrol = NONE",   "fw_name = fw.bin",
            "offset = 0x10000",    "length = 0",            "keep_data = False",    "keep_wifi_cal = False",
            "reset_dev = True",    "verification = True",   "save_log = False",     "chip_select = QuarvK",
            "flash_pin = DualIOS0"};
}

// Puts a site profile in place for the runs that follow; the owner may write it, group and others
// may only read it. A failed ASSERT returns from this helper alone, not from the test that called
// it, and it needs the void return type to compile.
void write_profile(const QString& path, const QByteArray& bytes)
{
    write_all(path, bytes);
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
}

// Builds the object a record's "fields" is compared with. Objects compare by key, so the order of
// the pairs does not matter, and of two pairs with the same name the later one stays.
QJsonObject fields_of(const QList<QPair<QString, QString>>& pairs)
{
    QJsonObject o;
    for (const auto& [k, v] : pairs)
        o.insert(k, v);
    return o;
}

// GoogleTest builds a new fixture for each test, so every test has its own settings, records and
// profile path. Within one test they are shared by all its runs: the usual order is
// write_profile() if one is wanted, a Sim, write_settings() with its ports, run(), then records().
class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so no test goes on without
        // a work folder.
        ASSERT_TRUE(work.isValid());
        write_all(work.filePath("fw.bin"), make_image(8 * 1024, 5));
        // Only the path is set here; the file does not exist until a test calls write_profile().
        site = etc.filePath("profile.ini");
    }
    // extra is appended after the generated text as it stands, so it has to open with a section
    // header of its own, as the "[trace]\n" of the callers does.
    void write_settings(const QStringList& ports, const QByteArray& extra = {})
    {
        write_all(work.filePath("vesk.ini"), settings_file(general(), ports) + extra);
    }
    // Each run is pointed at this test's profile path, whether or not a file is there.
    RunResult run(const QStringList& args) { return run_vesk(work.path(), args, {"VESK_SITE_PROFILE=" + site}); }
    // Reads what all runs so far in this work folder have left, not just the last one. A test that
    // wants the records of one run has to remove the file in between or count by index.
    QList<QJsonObject> records() { return read_records(work.filePath("vesk-records.jsonl")); }

    QTemporaryDir work;
    QTemporaryDir etc;
    QString site;  // none unless a test writes it
};

} // namespace

// A batch and an erase given operator, work order, lot and a field of the site's own,
// beside a field the settings hold: every record carries them, and the console says
// nothing it did not say before.
TEST_F(Trace, operator_work_order_and_lot_reach_every_record_of_a_batch_and_an_erase)
{
    // Declared before the simulator that uses it: locals are destroyed in reverse order, so the
    // folder outlives the Sim.
    QTemporaryDir d;
    Sim sim(3, {}, d.path());
    ASSERT_EQ(sim.paths.size(), 3);
    write_settings(sim.paths, "[trace]\nfields = line=smt3\n");
    // The run without options comes first on purpose: it is the baseline for the console text, and
    // its three records are expected at indexes 0 to 2 below.
    const RunResult plain = run({"-download"});
    // One option is written with "=" and the others with a space, so both spellings are covered by
    // the same batch.
    const RunResult r = run({"-download", "--operator", "jdoe", "--work-order=WO-4711", "--lot", "L-2027-01",
                             "--field", "shift=B"});
    // Leaves out --work-order to show that nothing carries over from the run before. PORT2 stands
    // after the options, so it must still be read as the slot and not as a part of them; its
    // status is the one at index 1.
    const RunResult erase = run({"-erase", "0x10000", "4", "--operator", "jdoe", "--lot", "L-2027-01", "PORT2"});
    sim.stop();
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
    EXPECT_EQ(statuses(r.out).mid(0, 3), (QStringList{"OK", "OK", "OK"})) << r.out.toStdString();
    EXPECT_EQ(statuses(erase.out).value(1), "OK") << erase.out.toStdString();
    // The same lines with the options as without (the progress lines and the times of
    // "OK" aside).
    auto shape = [](const QString& out) {
        // Lines starting with "[" are dropped whole and each time is replaced, so "OK 3.4s" and
        // "OK 3.7s" both become "OK Ts". The loop variable is a copy because replace() changes the
        // string in place.
        QStringList lines;
        for (QString line : out.split('\n'))
            if (!line.startsWith('['))
                lines << line.replace(QRegularExpression("\\d+\\.\\d+s"), "Ts");
        return lines;
    };
    EXPECT_EQ(shape(r.out), shape(plain.out)) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("jdoe") || r.out.contains("WO-4711")) << r.out.toStdString();

    const QList<QJsonObject> recs = records();
    // Three boards in the plain batch, three in the batch with options and one erased board make
    // 7, in the order of the runs.
    ASSERT_EQ(recs.size(), 7);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // isNull() holds only for a key that is present with the value null; a missing key reads
        // as undefined and would fail here. A value that was not given must therefore still be
        // written to the record.
        EXPECT_TRUE(recs[i].value("operator").isNull());
        EXPECT_TRUE(recs[i].value("work_order").isNull());
        EXPECT_TRUE(recs[i].value("lot").isNull());
        EXPECT_EQ(recs[i].value("fields").toObject(), fields_of({{"line", "smt3"}}));
    }
    for (int i = 3; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].value("command").toString(), "download");
        EXPECT_EQ(recs[i].value("operator").toString(), "jdoe");
        EXPECT_EQ(recs[i].value("work_order").toString(), "WO-4711");
        EXPECT_EQ(recs[i].value("lot").toString(), "L-2027-01");
        // The field of the settings and the one of the command line are merged; --field adds to
        // the settings' fields and does not replace the set.
        EXPECT_EQ(recs[i].value("fields").toObject(), fields_of({{"line", "smt3"}, {"shift", "B"}}));
    }
    EXPECT_EQ(recs[6].value("command").toString(), "erase");
    EXPECT_EQ(recs[6].value("operator").toString(), "jdoe");
    EXPECT_TRUE(recs[6].value("work_order").isNull()) << "not given to this run";
    EXPECT_EQ(recs[6].value("lot").toString(), "L-2027-01");
    // The options are this run's alone: the settings file keeps no trace of them.
    EXPECT_FALSE(read_all(work.filePath("vesk.ini")).contains("jdoe"));
}

TEST_F(Trace, a_shift_of_continuous_production_reaches_every_board_record)
{
    QTemporaryDir d;
    QTemporaryDir links;
    // 65536 is 0x10000, the offset general() uses, so an image written there would start just past
    // this flash. That is why the settings below are spelled out with offset 0, where the 8 KiB
    // image fits.
    Sim sim(2, {"--control", "--links", links.path(), "--flash-size", "65536"}, d.path());
    ASSERT_EQ(sim.paths.size(), 2);
    auto link = [&](int dev) { return QDir(links.path()).filePath(QStringLiteral("dev%1").arg(dev)); };
    write_all(work.filePath("vesk.ini"),
              settings_file({"baudrate = 115200", "parity = NONE", "flowcontrol = NONE", "fw_name = fw.bin",
                             "offset = 0", "length = 0", "keep_data = False", "keep_wifi_cal = False",
                             "reset_dev = True", "verification = True", "save_log = False", "chip_select = QuarvK",
                             "flash_pin = DualIOS0"},
                            {link(0), link(1)})
                  + "[trace]\nwork_order = WO-9\n");
    // The process is driven by hand, since production goes on until it is told to stop and the
    // test has to act on the simulator while it runs. The environment therefore has to be given
    // the profile path here, as run() does elsewhere.
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("VESK_SITE_PROFILE", site);
    p.setProcessEnvironment(e);
    p.setWorkingDirectory(work.path());
    p.start(VESK_BIN, {"-produce", "--operator", "a.smith", "--lot", "L7"});
    ASSERT_TRUE(p.waitForStarted(sim_start_ms));
    QString out;
    // Counts passed boards in all the text gathered so far, since a read may end in the middle of
    // a line. The closing newline in the pattern keeps a half-received line from being counted.
    auto boards = [&] { return out.count(QRegularExpression("PORT\\d \\S+ OK \\d+\\.\\ds\\n")); };
    // waitForReadyRead() returns false on a timeout or when the process has ended, so the loop
    // cannot hang on a board that never passes; the exact count checked further down then reports
    // it.
    while (boards() < 2 && p.waitForReadyRead(vesk_run_ms))
        out += QString::fromUtf8(p.readAllStandardOutput());
    // The swap waits until both first boards have passed, so the third result can only come after
    // it.
    ASSERT_TRUE(sim.act("swap 0"));
    while (boards() < 3 && p.waitForReadyRead(vesk_run_ms))
        out += QString::fromUtf8(p.readAllStandardOutput());
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(vesk_run_ms));
    // Picks up what was written between the last read and the exit; without it the count below
    // could miss output.
    out += QString::fromUtf8(p.readAllStandardOutput());
    sim.stop();
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
    ASSERT_EQ(boards(), 3) << out.toStdString();

    const QList<QJsonObject> recs = records();
    ASSERT_EQ(recs.size(), 3);
    // The operator and the lot come from the command line and the work order from vesk.ini, so
    // each record shows both sources joined.
    for (const QJsonObject& rec : recs) {
        EXPECT_EQ(rec.value("mode").toString(), "continuous");
        EXPECT_EQ(rec.value("operator").toString(), "a.smith");
        EXPECT_EQ(rec.value("work_order").toString(), "WO-9");
        EXPECT_EQ(rec.value("lot").toString(), "L7");
        EXPECT_EQ(rec.value("fields").toObject(), QJsonObject());
    }
}

// The site profile requires values: a start without them sends nothing to any board,
// counts no board as failed and writes no record; given on the command line or in
// vesk.ini they let it run.
TEST_F(Trace, a_required_value_missing_sends_nothing_to_any_board)
{
    // "line" is not a key of [trace] but the name of a field, so it is met by --field line=... or
    // by an entry in fields, and another field such as x=1 does not meet it.
    write_profile(site, "[trace]\nrequire = operator, work_order, lot, line\n");
    struct Case {
        const char* name;
        QStringList args;
        QByteArray ini;  // vesk.ini's own [trace]
        QString line;    // empty: the batch runs
    };
    // The message names only what is missing, and its hints follow: with the operator, the work
    // order and line=3 given, just "lot" and "--lot L" remain. Some cases hold only the start of
    // the message, as the check looks for the text anywhere in the output.
    const Case cases[] = {
        {"nothing_given",
         {"-download"},
         {},
         "not started: operator, work_order, lot, line required by [trace] require and not given (--operator ID "
         "--work-order W --lot L --field line=VALUE, or [trace] in the settings; the window asks at the start of a "
         "shift)"},
        {"lot_missing",
         {"-download", "--operator", "jdoe", "--work-order", "W1"},
         "[trace]\nfields = line=3\n",
         "not started: lot required by [trace] require and not given (--lot L, or [trace] in the settings; the "
         "window asks at the start of a shift)"},
        {"erase_too", {"-erase", "0x10000", "4", "--operator", "jdoe"}, "[trace]\nlot = L1\nwork_order = W\nfields = x=1\n",
         "not started: line required by [trace] require and not given (--field line=VALUE, or [trace] in the "
         "settings; the window asks at the start of a shift)"},
        {"empty_in_the_settings_is_not_given",
         {"-download", "--work-order", "W", "--lot", "L", "--field", "line=3"},
         "[trace]\noperator =\n",
         "not started: operator required by [trace] require"},
        // The site's requirement is pinned: vesk.ini cannot take it back.
        {"vesk_ini_cannot_drop_it", {"-download"}, "[trace]\nrequire =\n",
         "not started: operator, work_order, lot, line required by [trace] require"},
        {"all_given", {"-download", "--operator", "jdoe", "--lot", "L1"}, "[trace]\nwork_order = W\nfields = line=3\n", {}},
    };
    // The profile stays the same for all cases, while the simulator and vesk.ini are new for each.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir d;
        Sim sim(2, {}, d.path());
        write_settings(sim.paths, c.ini);
        const RunResult r = run(c.args);
        sim.stop();
        EXPECT_EQ(sim.violations(), 0);
        const QList<QJsonObject> recs = records();
        if (c.line.isEmpty()) {
            EXPECT_EQ(statuses(r.out).mid(0, 2), (QStringList{"OK", "OK"})) << r.out.toStdString();
            ASSERT_EQ(recs.size(), 2);
            EXPECT_EQ(recs[0].value("lot").toString(), "L1");
            EXPECT_EQ(recs[1].value("fields").toObject(), fields_of({{"line", "3"}}));
        } else {
            // The reason is printed once for the whole batch, while each slot still gets its own
            // "PARAM Fail" below.
            EXPECT_EQ(r.out.count(c.line), 1) << r.out.toStdString();
            for (int dev = 0; dev < 2; ++dev) {
                EXPECT_TRUE(sim.commands(dev).isEmpty()) << dev << sim.commands(dev).join(' ').toStdString();
                EXPECT_EQ(statuses(r.out).value(dev), "PARAM Fail") << r.out.toStdString();
            }
            EXPECT_TRUE(recs.isEmpty()) << "a start refused before any byte records no board";
        }
        // The records file would otherwise carry over into the next case and upset its count.
        // Removing a file that was never written merely returns false.
        QFile::remove(work.filePath("vesk-records.jsonl"));
    }

    // Continuous production does not start.
    QTemporaryDir d;
    Sim sim(2, {}, d.path());
    write_settings(sim.paths);
    // run() serves for -produce here because a refused start ends by itself, with no signal
    // needed.
    const RunResult r = run({"-produce", "--operator", "jdoe"});
    sim.stop();
    EXPECT_TRUE(r.out.contains("not started: work_order, lot, line required by [trace] require")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("producing on")) << r.out.toStdString();
    for (int dev = 0; dev < 2; ++dev)
        EXPECT_TRUE(sim.commands(dev).isEmpty()) << dev;
    EXPECT_TRUE(records().isEmpty());
}

// What the site profile pins holds against the command line, as "-set" of a pinned key
// is refused: the run goes on with the pinned value, and each option it overrules is
// said once; a field the profile does not pin may still be added.
TEST_F(Trace, pinned_values_beat_the_command_line_and_the_settings)
{
    // The profile pins the work order and the one field; the operator stays open, so the command
    // line may still set it.
    write_profile(site, "[trace]\nwork_order = WO-PINNED\nfields = line=smt3\n");
    QTemporaryDir d;
    Sim sim(1, {}, d.path());
    write_settings(sim.paths, "[trace]\nwork_order = WO-OWN\nfields = line=own, bench=2\n");
    const RunResult r = run({"-download", "--operator", "jdoe", "--work-order", "WO-CLI", "--field", "line=cli",
                             "--field", "shift=A"});
    // Gives exactly the pinned value, which must pass without a message. Its record follows the
    // first run's in the same file, at index 1.
    const RunResult same = run({"-download", "--work-order", "WO-PINNED"});
    sim.stop();
    EXPECT_EQ(sim.violations(), 0);
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    EXPECT_EQ(r.out.count("--work-order is pinned by the profile " + site + "; it was not changed\n"), 1)
        << r.out.toStdString();
    EXPECT_EQ(r.out.count("field line is pinned by the profile " + site + "; it was not changed\n"), 1)
        << r.out.toStdString();
    // contains() is case-sensitive, so the value WO-PINNED itself would not trip this check.
    EXPECT_FALSE(same.out.contains("pinned")) << "the pinned value itself is no conflict: " << same.out.toStdString();
    const QList<QJsonObject> recs = records();
    ASSERT_EQ(recs.size(), 2);
    EXPECT_EQ(recs[0].value("operator").toString(), "jdoe");
    EXPECT_EQ(recs[0].value("work_order").toString(), "WO-PINNED");
    // vesk.ini's fields give way to the pinned set as a whole (its bench with them);
    // the command line adds what the pins leave open.
    EXPECT_EQ(recs[0].value("fields").toObject(), fields_of({{"line", "smt3"}, {"shift", "A"}}));
    EXPECT_EQ(recs[1].value("work_order").toString(), "WO-PINNED");
}

// A value a record cannot keep or show as it is refuses the start with one line, before
// any byte reaches a board.
TEST_F(Trace, values_a_record_cannot_keep_are_refused_with_one_line)
{
    struct Case {
        const char* name;
        QStringList args;  // after -download
        QByteArray ini;
        QString line;
    };
    // One character over the limit of 64.
    const QString long_id(65, 'x');
    // Becomes "f0=v, f1=v" and so on up to "f8=v": nine valid fields, one more than a record
    // keeps, so only their number can be the reason for the refusal.
    QByteArray nine;
    for (int i = 0; i < 9; ++i)
        nine += (i ? ", f" : "f") + QByteArray::number(i) + "=v";
    // Offending characters are quoted as escapes, so a value with a line break cannot split the
    // message in two. Faults in the settings file are prefixed with "vesk.ini:", those of options
    // name the option or the field. The literal with \xe2\x80\xae, the UTF-8 form of U+202E, is
    // cut before the "1" because a hex escape takes in every hex digit that follows.
    const Case cases[] = {
        {"line_break", {"--operator", "jdoe\nOK"}, {},
         "--operator \"jdoe\\u000aOK\" holds the character U+000a, which a record cannot show as it is; nothing was "
         "started"},
        {"tab", {"--lot", "L\t1"}, {}, "--lot \"L\\u00091\" holds the character U+0009"},
        {"direction_override", {"--work-order", QString("WO") + QChar(0x202E) + "1"}, {},
         "--work-order \"WO\\u202e1\" holds the character U+202e"},
        {"too_long", {"--operator", long_id},
         {},
         "--operator is 65 characters long, more than the 64 a record keeps; nothing was started"},
        {"no_value", {"--operator"}, {}, "--operator needs a value; nothing was started"},
        {"blank_value", {"--lot", "  "}, {}, "--lot needs a value; nothing was started"},
        {"field_without_value", {"--field", "shift"}, {}, "--field \"shift\" is not NAME=VALUE; nothing was started"},
        {"field_name_upper_case", {"--field", "Shift=B"}, {},
         "field name \"Shift\" is not a lower-case name of up to 32 letters, digits and _ starting with a letter; "
         "nothing was started"},
        {"field_name_is_a_key", {"--field", "lot=B"}, {}, "field name lot is [trace] lot itself; nothing was started"},
        {"field_with_comma", {"--field", "shift=A,B"}, {},
         "--field shift holds a comma, which separates the fields of [trace] fields; nothing was started"},
        // (A control character in vesk.ini is refused by the settings reader itself.)
        {"settings_direction_override", {}, "[trace]\nlot = L\xe2\x80\xae" "1\n",
         "vesk.ini: [trace] lot \"L\\u202e1\" holds the character U+202e, which a record cannot show as it is; "
         "nothing was started"},
        {"settings_nine_fields", {}, "[trace]\nfields = " + nine + "\n",
         "vesk.ini: [trace] fields holds 9 fields, more than the 8 a record keeps; nothing was started"},
        {"settings_field_not_a_pair", {}, "[trace]\nfields = line\n",
         "vesk.ini: [trace] fields: \"line\" is not NAME=VALUE; nothing was started"},
        {"settings_require_unknown", {}, "[trace]\nrequire = operator, Lot Number\n",
         "vesk.ini: [trace] require: \"Lot Number\" is not operator, work_order, lot or a field name; nothing was "
         "started"},
        {"near_name_of_a_key", {}, "[trace]\noperater = jdoe\n", "vesk.ini: [trace] key \"operater\" is not operator: nothing is run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir d;
        Sim sim(2, {}, d.path());
        write_settings(sim.paths, c.ini);
        // The cases about the settings leave args empty, so they run a plain -download and the
        // refusal must come from vesk.ini alone.
        const RunResult r = run(QStringList{"-download"} + c.args);
        sim.stop();
        // Exactly one: the message must neither be missing nor be repeated for each of the two
        // slots.
        EXPECT_EQ(r.out.count(c.line), 1) << r.out.toStdString();
        EXPECT_EQ(statuses(r.out).mid(0, 2), (QStringList{"PARAM Fail", "PARAM Fail"})) << r.out.toStdString();
        for (int dev = 0; dev < 2; ++dev)
            EXPECT_TRUE(sim.commands(dev).isEmpty()) << dev;
        EXPECT_TRUE(records().isEmpty());
        // Nothing should be there to remove; this keeps a case that did write records from failing
        // the ones after it.
        QFile::remove(work.filePath("vesk-records.jsonl"));
    }
}
