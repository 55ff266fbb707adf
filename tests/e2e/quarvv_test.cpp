// QuarvV devices on pseudo-terminals, programmed by the real vesk binary along every
// road of the download mode: what each device holds, the rate its transfers really ran
// at and the commands it saw come from the simulator's dump and record.
#include "harness.h"

#include <QCryptographicHash>
#include <QRegularExpression>

using namespace e2e;

namespace {

// The two areas meet at 0x2000, so with both keep settings on they form one gap and an image
// crossing it is written in two passes.
constexpr quint32 kept_start = 0x1000;  // data [0x1000, 0x2000) and calibration [0x2000, 0x3000)
constexpr quint32 kept_end = 0x3000;

// A test calls start_sim(), writes the files the run needs, then calls run(), which stops the
// simulator before it returns. The helpers that read flash, commands, transfers or the log belong
// after run().
class QuarvV : public ::testing::Test {
protected:
    // `devices`: one power-on state or fault list per device, as "--fault" kinds.
    void start_sim(const QList<QStringList>& devices)
    {
        // The position in `devices` is the device number in the simulator, in sim->paths and in
        // the log's "PortN". An empty inner list is a device with no fault entry, so `{{}}` starts
        // one plain device.
        QStringList extra{"--model", "QuarvV"};
        // For {{"poweron=rom"}, {"poweron=rom", "norom"}} this yields --fault 0:poweron=rom
        // --fault 1:poweron=rom --fault 1:norom.
        for (int dev = 0; dev < devices.size(); ++dev)
            for (const QString& kind : devices[dev])
                extra << "--fault" << QStringLiteral("%1:%2").arg(dev).arg(kind);
        // On a second call the new Sim is built before the assignment destroys the old one, and
        // both use the same dump directory. The run() in between has already stopped the first.
        sim = std::make_unique<Sim>(int(devices.size()), extra, dump.path());
        ASSERT_EQ(sim->paths.size(), devices.size());
    }

    RunResult run(const QStringList& args, int download_mode, const QStringList& settings = {},
                  bool chip_erase = false, const QStringList& env = {})
    {
        // Defaults for every test. An image at 0x10000 lies above the kept areas, so a test about
        // those areas has to set the offset to 0.
        QStringList g{"baudrate = 3000000", "parity = NONE", "flowcontrol = NONE", "fw_name = fw.bin",
                      "offset = 0x10000", "length = 0", "keep_data = False", "keep_wifi_cal = False",
                      "reset_dev = True", "verification = True", "save_log = True", "chip_select = QuarvV",
                      "flash_pin = PIN_B6_B12"};
        // Each override replaces the line with the same key: "offset = 0" has the key "offset" and
        // takes the place of "offset = 0x10000". A key that is not in the list above is dropped
        // without a message, so a new setting needs a default line first.
        for (const QString& kv : settings)
            for (QString& line : g)
                if (line.startsWith(kv.section(" = ", 0, 0) + " = "))
                    line = kv;
        QByteArray ini = settings_file(g, sim->paths);
        // These two keys are not in `g`, so they are replaced in the finished text. The match
        // needs both lines next to each other, in this order and with these values, as
        // settings_file() writes them; otherwise replace() changes nothing and the requested mode
        // is lost.
        ini.replace("download_mode = 1\nchip_erase = False",
                    QStringLiteral("download_mode = %1\nchip_erase = %2")
                        .arg(download_mode)
                        .arg(chip_erase ? "True" : "False")
                        .toUtf8());
        write_all(work.filePath("vesk.ini"), ini);
        RunResult r = run_vesk(work.path(), args, env);
        // The simulator is stopped before its violations are counted, and before any test reads
        // the device state.
        sim->stop();
        // Exit code 1 is expected here for good and failed runs alike, so it says nothing about
        // the outcome. Tests judge that by statuses() on the output.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.endsWith("command finish\n")) << r.err.toStdString();
        EXPECT_EQ(sim->violations(), 0) << sim->violation_text().toStdString();
        return r;
    }

    // Works on a single run's log: a test that reads it after several runs removes the earlier log
    // files first.
    QString log_text() const { return only_run_log(work.path()); }

    QStringList commands(int dev) const { return sim->commands(dev); }

    QJsonArray transfers(int dev) const { return sim->device(dev).value("transfers").toArray(); }

    // Checks the half-open range [from, to) against the byte seed() gives for each address. It
    // returns at the first difference, so an overwritten area gives one failure instead of
    // thousands.
    void expect_seed(const QByteArray& flash, quint32 from, quint32 to, int dev)
    {
        for (quint32 a = from; a < to; ++a)
            if (flash[a] != seed(a)) {
                ADD_FAILURE() << "device " << dev << ": kept byte at 0x" << std::hex << a << " was written";
                return;
            }
    }

    // What every programmed device must show: the image in place, verified, reset
    // (mode 4 adds the reboot into the loader).
    void expect_programmed(int dev, const QByteArray& image, quint32 offset, const QString& log, int resets = 1)
    {
        EXPECT_EQ(sim->flash(dev).mid(offset, image.size()), image) << "device " << dev;
        // The message is logged once per verified pass, so this needs "verification = True" from
        // the defaults.
        EXPECT_TRUE(log.contains(QStringLiteral(" Port%1:hash match\n").arg(dev))) << dev;
        // The single default reset goes with "reset_dev = True"; turning that off in a test would
        // call for another count.
        EXPECT_EQ(sim->device(dev).value("resets").toInt(), resets) << dev;
    }

    QTemporaryDir work;
    QTemporaryDir dump;
    QTemporaryDir data;  // loader files for VESK_DATA_DIR
    // Members are destroyed in reverse order, so the simulator goes before the dump directory it
    // was given is removed.
    std::unique_ptr<Sim> sim;
};

TEST_F(QuarvV, mode_1_programs_through_the_console_commands)
{
    start_sim({{}});
    const QByteArray image = make_image(5000, 11);
    write_all(work.filePath("fw.bin"), image);
    const RunResult r = run({"-download"}, 1);
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    const QString log = log_text();
    expect_programmed(0, image, 0x10000, log);
    // The first number is the mode the run took, the second the one in the settings. They differ
    // when the setting is 0, as in "download mode: 2 0".
    EXPECT_TRUE(log.contains(" Port0:download mode: 1 1\n"));
    // The whole list is compared, so an extra, repeated or reordered command fails the test, not
    // just a missing one.
    EXPECT_EQ(commands(0), QStringList({"ping", "EW", "ucfg", "fwd", "hashq", "disc"}));
    EXPECT_EQ(transfers(0).at(0).toObject().value("rate").toInt(), 3000000);
}

TEST_F(QuarvV, mode_2_rom_console_two_passes_around_both_kept_areas_and_a_device_without_rom)
{
    start_sim({{"poweron=rom"}, {"poweron=rom", "norom"}});
    // At offset 0 this image ends at 0x4064. The passes are [0, 0x1000) and [0x3000, 0x4064), and
    // the image bytes from 0x1000 to 0x2FFF are not sent.
    const QByteArray image = make_image(0x4000 + 100, 12);
    write_all(work.filePath("fw.bin"), image);
    const RunResult r =
        run({"-download"}, 2, {"offset = 0", "keep_data = True", "keep_wifi_cal = True", "baudrate = 921600"});
    // statuses() also lists the slots that are off, so the result is cut to the two devices.
    EXPECT_EQ(statuses(r.out).mid(0, 2), QStringList({"OK", "Ping Fail"})) << r.out.toStdString();

    const QByteArray flash = sim->flash(0);
    EXPECT_EQ(flash.left(kept_start), image.left(kept_start));
    expect_seed(flash, kept_start, kept_end, 0);
    // Image bytes keep their own addresses across the gap: the second pass starts with image byte
    // 0x3000, not with byte 0x1000 moved up. It covers 4196 bytes.
    EXPECT_EQ(flash.mid(kept_end, image.size() - kept_end), image.mid(kept_end));
    const QString log = log_text();
    EXPECT_TRUE(log.contains(" Port0:download mode: 2 2\n"));
    // One match for each pass. A single hash over the whole image could not match, since the kept
    // areas hold other bytes.
    EXPECT_EQ(log.count(QRegularExpression(" Port0:hash match\n")), 2);
    EXPECT_EQ(commands(0), QStringList({"rom access", "rom fwd", "hashq", "rom fwd", "hashq", "rom WDTRST"}));
    // Each pass ran at the chosen rate on the device's side of the line.
    const QJsonArray t = transfers(0);
    // Fatal, because the loop below would pass without checking anything on an empty list.
    ASSERT_EQ(t.size(), 2);
    for (const auto& x : t) {
        EXPECT_EQ(x.toObject().value("rate").toInt(), 921600);
        EXPECT_EQ(x.toObject().value("result").toString(), "ok");
    }

    // The device without a ROM console stays silent on the access word: no ping follows.
    EXPECT_EQ(commands(1), QStringList({"access"}));
    EXPECT_FALSE(log.contains(" Port1:ping"));
}

// The device starts in its hash console, and "# ATXX" has to come before the ROM access word. From
// there on the commands are those of a one-pass mode 2 run.
TEST_F(QuarvV, mode_3_reaches_the_rom_through_the_hash_console)
{
    start_sim({{"poweron=hash"}});
    const QByteArray image = make_image(3000, 13);
    write_all(work.filePath("fw.bin"), image);
    const RunResult r = run({"-download"}, 3, {"baudrate = 1500000"});
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    const QString log = log_text();
    expect_programmed(0, image, 0x10000, log);
    EXPECT_TRUE(log.contains(" Port0:download mode: 3 3\n"));
    EXPECT_EQ(commands(0), QStringList({"# ATXX", "rom access", "rom fwd", "hashq", "rom WDTRST"}));
    EXPECT_EQ(transfers(0).at(0).toObject().value("rate").toInt(), 1500000);
    EXPECT_EQ(transfers(0).at(0).toObject().value("pin").toInt(), 1);
}

// Two devices in one batch take different roads from the same setting: the first answers the
// access word, the second does not and gets the mode 1 sequence.
TEST_F(QuarvV, mode_0_finds_the_rom_console_or_falls_back_to_the_console_commands)
{
    start_sim({{"poweron=rom"}, {"poweron=boot"}});
    const QByteArray image = make_image(2048, 14);
    write_all(work.filePath("fw.bin"), image);
    const RunResult r = run({"-download"}, 0);
    EXPECT_EQ(statuses(r.out).mid(0, 2), QStringList({"OK", "OK"})) << r.out.toStdString();
    const QString log = log_text();
    for (int dev = 0; dev < 2; ++dev)
        expect_programmed(dev, image, 0x10000, log);
    EXPECT_TRUE(log.contains(" Port0:download mode: 2 0\n"));
    EXPECT_TRUE(log.contains(" Port1:download mode: 1 0\n"));
    // value(1) gives an empty string when the list is too short, so a missing command is a failed
    // comparison and not an index out of range.
    EXPECT_EQ(commands(0).value(1), "rom fwd");
    // The unanswered ROM attempt shows up as a plain "access" ahead of the mode 1 commands.
    EXPECT_EQ(commands(1), QStringList({"access", "ping", "EW", "ucfg", "fwd", "hashq", "disc"}));
}

TEST_F(QuarvV, chip_erase_on_erases_before_the_download_and_a_refused_erase_does_not_stop_it)
{
    start_sim({{"poweron=rom"}, {"poweron=rom", "cerasfail"}});
    const QByteArray image = make_image(3000, 15);
    write_all(work.filePath("fw.bin"), image);
    const RunResult r = run({"-download"}, 2, {}, true);
    EXPECT_EQ(statuses(r.out).mid(0, 2), QStringList({"OK", "OK"})) << r.out.toStdString();
    const QString log = log_text();
    EXPECT_TRUE(log.contains(" Port0:Do chip erase\n"));
    EXPECT_TRUE(log.contains(" Port0:chip erase success\n"));
    // Port 1 logs both the failure and the closing "Done chip erase" line, then goes on to be
    // programmed and verified like port 0.
    EXPECT_TRUE(log.contains(" Port1:chip erase fail\n"));
    EXPECT_TRUE(log.contains(" Port1:Done chip erase\n"));
    const QJsonArray erases = sim->device(0).value("erases").toArray();
    ASSERT_EQ(erases.size(), 1);
    EXPECT_TRUE(erases.at(0).toObject().value("chip").toBool());
    // The whole flash went, kept areas included, and then took the image.
    EXPECT_EQ(sim->flash(0).mid(kept_start, 16), QByteArray(16, char(0xFF)));
    for (int dev = 0; dev < 2; ++dev)
        expect_programmed(dev, image, 0x10000, log);
}

// A chip erase clears the kept areas too: with keep_data or keep_wifi_cal on, the two
// settings cannot both be honoured. Every active slot ends "PARAM Fail", one line names
// both settings, no device hears a word and the kept areas keep their seed; the settings
// file keeps what it stores.
TEST_F(QuarvV, chip_erase_with_a_kept_area_is_refused_before_any_port_opens)
{
    // `kept` is the piece of the refusal line that names the settings in conflict, and it has to
    // agree with the two flags.
    struct Case {
        int mode;
        bool keep_data, keep_cal;
        const char* kept;
    };
    const Case cases[] = {
        {0, true, true, "keep_data = True and keep_wifi_cal = True"},
        {1, true, false, "keep_data = True"},
        {2, false, true, "keep_wifi_cal = True"},
        {2, true, true, "keep_data = True and keep_wifi_cal = True"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // run() stops the simulator, so each case starts a new one, whose command list and flash
        // show what this case alone did.
        start_sim({{"poweron=rom"}, {}});
        write_all(work.filePath("fw.bin"), make_image(3000, 16));
        // The log of the previous case has to go, or log_text() would find more than one.
        for (const QString& f : QDir(work.path()).entryList({"log_*.txt"}, QDir::Files))
            QFile::remove(work.filePath(f));
        const RunResult r = run({"-download"}, c.mode,
                                {QStringLiteral("keep_data = %1").arg(c.keep_data ? "True" : "False"),
                                 QStringLiteral("keep_wifi_cal = %1").arg(c.keep_cal ? "True" : "False")},
                                true);
        // The list has ten slots: the two active ones are refused and the other eight stay "Off".
        EXPECT_EQ(statuses(r.out), QStringList(2, "PARAM Fail") + QStringList(8, "Off")) << r.out.toStdString();
        const QString line =
            QStringLiteral("chip_erase = True erases the whole flash of QuarvV, which %1 asks to keep: nothing is run\n")
                .arg(c.kept);
        // The count is 1 although two slots are refused: the line belongs to the batch, not to a
        // port.
        EXPECT_EQ(r.out.count(line), 1) << r.out.toStdString();
        EXPECT_EQ(log_text().count(line), 1) << log_text().toStdString();
        for (int dev = 0; dev < 2; ++dev) {
            EXPECT_TRUE(commands(dev).isEmpty()) << commands(dev).join(", ").toStdString();
            expect_seed(sim->flash(dev), kept_start, kept_end, dev);
        }
        EXPECT_TRUE(read_all(work.filePath("vesk.ini")).contains("chip_erase = True"));
    }
}

TEST_F(QuarvV, sector_erase_in_the_rom_console)
{
    start_sim({{"poweron=rom"}});
    write_all(work.filePath("fw.bin"), QByteArray());
    // The erase length is given in KiB, so 8 becomes the 0x2000 bytes checked below. The simulator
    // records the range as one erase.
    const RunResult r = run({"-erase", "0x8000", "8"}, 2);
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    const QJsonArray erases = sim->device(0).value("erases").toArray();
    ASSERT_EQ(erases.size(), 1);
    EXPECT_EQ(erases.at(0).toObject().value("offset").toInt(), 0x8000);
    EXPECT_EQ(erases.at(0).toObject().value("len").toInt(), 0x2000);
    EXPECT_EQ(commands(0), QStringList({"rom access", "seras", "rom WDTRST"}));
}

TEST_F(QuarvV, mode_4_uploads_the_loader_reboots_reconnects_and_programs)
{
    start_sim({{}, {"loaderchatter"}});
    const QByteArray loader = make_image(2500, 16);
    // The loader is looked up by this exact name in the directory that VESK_DATA_DIR points to.
    write_all(data.filePath("vorl_flashloader_quarvv.bin"), loader);
    const QByteArray image = make_image(5000, 17);
    write_all(work.filePath("fw.bin"), image);
    const RunResult r = run({"-download"}, 4, {"baudrate = 2000000"}, false, {"VESK_DATA_DIR=" + data.path()});
    EXPECT_EQ(statuses(r.out).mid(0, 2), QStringList({"OK", "OK"})) << r.out.toStdString();

    const QString log = log_text();
    // The loader goes out filled up with 0x1A to a multiple of 1024 bytes: 2500 bytes become 3072,
    // with 572 of fill. The device's digest covers the fill too.
    const QByteArray sent_loader = loader + QByteArray(3 * 1024 - loader.size(), 0x1A);
    for (int dev = 0; dev < 2; ++dev) {
        // Two resets: the reboot into the loader and the one that ends the download.
        expect_programmed(dev, image, 0x10000, log, 2);
        EXPECT_TRUE(log.contains(QStringLiteral(" Port%1:download flash loader success, reboot device\n").arg(dev)));
        EXPECT_TRUE(log.contains(QStringLiteral(" Port%1:reconnect success\n").arg(dev)));
        const QJsonArray t = transfers(dev);
        ASSERT_EQ(t.size(), 2) << dev;
        EXPECT_EQ(t.at(0).toObject().value("into").toString(), "ram");
        EXPECT_EQ(t.at(0).toObject().value("sha256").toString(),
                  QString::fromLatin1(QCryptographicHash::hash(sent_loader, QCryptographicHash::Sha256).toHex()));
        EXPECT_EQ(t.at(1).toObject().value("into").toString(), "flash");
        EXPECT_EQ(t.at(1).toObject().value("rate").toInt(), 2000000);
        // The opening "EW" and "ucfg" are sent again after the reboot. The loader transfer uses
        // "uboot" where the image uses "fwd", and no "hashq" follows it.
        EXPECT_EQ(commands(dev), QStringList({"EW", "ucfg", "uboot", "disc", "EW", "ucfg", "fwd", "hashq", "disc"}));
    }
    // A quiet loader never makes the drain give up. Whether the host meets the
    // chattering one still talking depends on how soon it gets there, so only the
    // outcome above is asserted for it.
    EXPECT_FALSE(log.contains(" Port0:device still talking after reboot, drain stopped\n"));
}

TEST_F(QuarvV, mode_4_without_its_loader_file_says_so_and_sends_nothing)
{
    start_sim({{}});
    write_all(work.filePath("fw.bin"), make_image(1000, 18));
    // `data` is left empty here, so the lookup fails. The slot ends with "UCFG Fail" even though
    // no command went out.
    const RunResult r = run({"-download"}, 4, {}, false, {"VESK_DATA_DIR=" + data.path()});
    EXPECT_EQ(statuses(r.out).value(0), "UCFG Fail") << r.out.toStdString();
    const QString log = log_text();
    // The directory is escaped because a path may hold characters with a meaning in a pattern. The
    // pattern ends after this path, so more searched places may follow in the message.
    EXPECT_TRUE(QRegularExpression(" Port0:cannot read loader file vorl_flashloader_quarvv.bin \\(searched: "
                                   + QRegularExpression::escape(QDir::cleanPath(data.path())))
                    .match(log)
                    .hasMatch())
        << log.toStdString();
    EXPECT_TRUE(commands(0).isEmpty());
}

TEST_F(QuarvV, scan_in_mode_4_warns_that_every_port_is_taken_and_mode_2_takes_only_rom_devices)
{
    // Slots follow the sorted port names, so only which ports hold a slot is checked.
    auto holds_slot = [this](const QString& path) {
        // The port line must directly follow "active = True". The closing newline keeps a path
        // ending in 1 from matching one ending in 12.
        return QString::fromUtf8(read_all(work.filePath("vesk.ini"))).contains("active = True\nport = " + path + "\n");
    };
    start_sim({{"poweron=rom"}, {}});
    RunResult r = run({"-scan", "device"}, 4, {}, false, {"VESK_EXTRA_PORTS=" + sim->paths.join(':')});
    EXPECT_TRUE(r.out.contains(
        "download mode 4 sends nothing to find a device: every port that opens is taken as one\n"))
        << r.out.toStdString();
    EXPECT_TRUE(holds_slot(sim->paths[0]));
    EXPECT_TRUE(holds_slot(sim->paths[1]));

    start_sim({{"poweron=rom"}, {}});
    r = run({"-scan", "device"}, 2, {}, false, {"VESK_EXTRA_PORTS=" + sim->paths.join(':')});
    EXPECT_FALSE(r.out.contains("download mode 4")) << r.out.toStdString();
    EXPECT_TRUE(holds_slot(sim->paths[0]));
    // run() put both paths into vesk.ini before the scan, so a missing slot here means that the
    // scan took the port out.
    EXPECT_FALSE(holds_slot(sim->paths[1]));
}

} // namespace
