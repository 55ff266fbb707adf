// The flash-loader chips (QuarvT, QuarvM, TX6130, TX6120) end to end: the vesk binary
// uploads a generated loader to vesk-sim devices, writes, verifies, erases and resets
// them; what each device holds is read from its dump, and no run may break the wire rules.
#include "harness.h"

#include <QCryptographicHash>

#include <sys/stat.h>

#include <QRegularExpression>

using namespace e2e;

namespace {

struct Chip {
    const char* name;
    const char* loader;
    std::optional<std::pair<quint32, quint32>> data;  // flash offsets of the data area
};

void PrintTo(const Chip* c, std::ostream* os) { *os << c->name; }

const Chip quarvt{"QuarvT", "vorl_flashloader_quarvt.bin", std::pair{0x9000u, 0xA000u}};
const Chip quarvm{"QuarvM", "vorl_flashloader_quarvm.bin", std::pair{0x3000u, 0x4000u}};
const Chip tx6130{"TX6130", "floader_tx6130.bin", std::nullopt};
const Chip tx6120{"TX6120", "floader_tx6120.bin", std::nullopt};

class Loader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The maker's loaders are not ours to ship: each run makes its own small ones.
        for (const Chip* c : {&quarvt, &quarvm, &tx6130, &tx6120})
            write_all(loaders.filePath(c->loader), make_image(2500, 77));
    }

    void start_sim(const Chip& chip, int count, const QStringList& extra = {})
    {
        sim = std::make_unique<Sim>(count, extra, dump.path(), chip.name);
        ASSERT_EQ(sim->paths.size(), count);
    }

    QStringList general(const Chip& chip, const QStringList& extra) const
    {
        QStringList g{"baudrate = 1500000",  "parity = NONE",        "flowcontrol = NONE",
                      "fw_name = fw.bin",    "offset = 0x8000000",   "length = 0",
                      "keep_data = False",   "keep_wifi_cal = False", "reset_dev = True",
                      "verification = True", "save_log = True",       QStringLiteral("chip_select = %1").arg(chip.name),
                      "flash_pin = DualIOS0"};
        for (const QString& kv : extra) {
            const QString key = kv.section(" = ", 0, 0);
            for (QString& line : g)
                if (line.startsWith(key + " = "))
                    line = kv;
        }
        return g;
    }

    RunResult run(const Chip& chip, const QStringList& args, const QStringList& settings = {},
                  QString data_dir = QString())
    {
        write_all(work.filePath("vesk.ini"), settings_file(general(chip, settings), sim->paths));
        const RunResult r = run_vesk(work.path(), args, {"VESK_DATA_DIR=" + (data_dir.isEmpty() ? loaders.path() : data_dir)});
        sim->stop();
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.endsWith("command finish\n")) << r.err.toStdString();
        EXPECT_EQ(sim->violations(), 0) << sim->violation_text().toStdString();
        return r;
    }

    QString log_text() const { return only_run_log(work.path()); }
    void clear_logs() const
    {
        for (const QString& f : QDir(work.path()).entryList({"log_*.txt"}, QDir::Files))
            QFile::remove(work.filePath(f));
    }

    QStringList commands(int dev) const { return sim->commands(dev); }

    void expect_seed(const QByteArray& flash, const Chip& chip, int dev)
    {
        if (!chip.data)
            return;
        for (quint32 a = chip.data->first; a < chip.data->second; ++a)
            if (flash[a] != seed(a)) {
                ADD_FAILURE() << "device " << dev << ": kept byte at 0x" << std::hex << a << " was written";
                return;
            }
    }

    QTemporaryDir work;
    QTemporaryDir dump;
    QTemporaryDir loaders;
    std::unique_ptr<Sim> sim;
};

struct OnePass {
    const Chip* chip;
    QString erase_cmd;     // what the device saw for the erase before the image
    QString checksum_cmd;  // and for the checksum after it
    friend void PrintTo(const OnePass& c, std::ostream* os) { *os << c.chip->name; }
};

class EveryModel : public Loader, public ::testing::WithParamInterface<OnePass> {};

// Short forms carry the low 24 bits of the address; the long forms carry it whole,
// and the checksum's address is counted from the flash's own offset 0.
TEST_P(EveryModel, one_pass_verified_and_reset)
{
    const OnePass& c = GetParam();
    start_sim(*c.chip, 2);
    const QByteArray image = make_image(9000, 5);
    write_all(work.filePath("fw.bin"), image);
    const RunResult r = run(*c.chip, {"-download"});
    EXPECT_EQ(statuses(r.out), QStringList({"OK", "OK"}) + QStringList(8, "Off")) << r.out.toStdString();
    const QString log = log_text();
    for (int dev = 0; dev < 2; ++dev) {
        const QByteArray flash = sim->flash(dev);
        EXPECT_EQ(flash.left(image.size()), image) << dev;
        EXPECT_EQ(flash.mid(image.size(), 0x3000 - image.size()), QByteArray(0x3000 - image.size(), char(0xFF)));
        expect_seed(flash, *c.chip, dev);
        EXPECT_EQ(sim->device(dev).value("resets").toInt(), 1);
        EXPECT_TRUE(commands(dev).contains(c.erase_cmd)) << commands(dev).join(", ").toStdString();
        EXPECT_TRUE(commands(dev).contains(c.checksum_cmd)) << commands(dev).join(", ").toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral(" Port%1:checksum match\n").arg(dev)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chips, EveryModel,
    ::testing::Values(OnePass{&quarvt, "XMERASE 0x0 3", "CHECKSUM 0x0 9000"},
                      OnePass{&quarvm, "XMERASE 0x0 3", "CHECKSUM 0x0 9000"},
                      OnePass{&tx6130, "XMERASE 0x8000000 3", "CHECKSUM 0x0 9000"},
                      OnePass{&tx6120, "XMERASE 0x8000000 3", "CHECKSUM 0x0 9000"}),
    [](const auto& info) { return std::string(info.param.chip->name); });

class TwoPass : public Loader, public ::testing::WithParamInterface<const Chip*> {};

TEST_P(TwoPass, the_data_area_keeps_its_seed)
{
    const Chip& chip = *GetParam();
    start_sim(chip, 2);
    const qsizetype size = chip.data->second + 0x1000 + 100;
    const QByteArray image = make_image(size, 6);
    write_all(work.filePath("fw.bin"), image);
    const RunResult r = run(chip, {"-download"}, {"keep_data = True"});
    EXPECT_EQ(statuses(r.out), QStringList({"OK", "OK"}) + QStringList(8, "Off")) << r.out.toStdString();
    for (int dev = 0; dev < 2; ++dev) {
        const QByteArray flash = sim->flash(dev);
        EXPECT_EQ(flash.left(chip.data->first), image.left(chip.data->first)) << dev;
        expect_seed(flash, chip, dev);
        EXPECT_EQ(flash.mid(chip.data->second, size - chip.data->second), image.mid(chip.data->second)) << dev;
    }
    EXPECT_TRUE(log_text().contains(QStringLiteral(" Port0:range [0x0,0x%1]\n").arg(chip.data->first, 0, 16)));
}

INSTANTIATE_TEST_SUITE_P(Chips, TwoPass, ::testing::Values(&quarvt, &quarvm),
                         [](const auto& info) { return std::string(info.param->name); });

TEST_F(Loader, verification_off_asks_for_no_checksum)
{
    start_sim(quarvm, 1);
    write_all(work.filePath("fw.bin"), make_image(3000, 7));
    const RunResult r = run(quarvm, {"-download"}, {"verification = False"});
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    EXPECT_TRUE(log_text().contains(" Port0:pass verification\n"));
    EXPECT_FALSE(commands(0).join(' ').contains("CHECKSUM"));
    EXPECT_EQ(sim->flash(0).left(3000), make_image(3000, 7));
}

TEST_F(Loader, sector_erase_in_one_and_two_passes)
{
    // One pass on device 0; two passes around the kept data area on device 1.
    start_sim(quarvm, 2);
    write_all(work.filePath("fw.bin"), QByteArray());
    RunResult r = run(quarvm, {"-erase", "0x8004000", "8", "PORT1"});
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    const QJsonArray one = sim->device(0).value("erases").toArray();
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0].toObject().value("offset").toInt(), 0x4000);
    EXPECT_EQ(one[0].toObject().value("len").toInt(), 0x2000);

    QTemporaryDir dump2;
    sim = std::make_unique<Sim>(2, QStringList{}, dump2.path(), "QuarvM");
    r = run(quarvm, {"-erase", "0x8000000", "32", "PORT2"}, {"keep_data = True"});
    EXPECT_EQ(statuses(r.out).value(1), "OK") << r.out.toStdString();
    const QJsonArray two = sim->device(1).value("erases").toArray();
    ASSERT_EQ(two.size(), 2);
    EXPECT_EQ(two[0].toObject().value("len").toInt(), 0x3000);
    EXPECT_EQ(two[1].toObject().value("offset").toInt(), 0x4000);
    expect_seed(sim->flash(1), quarvm, 1);
}

TEST_F(Loader, scan_finds_a_device_in_rom_mode_and_one_that_needs_the_reboot)
{
    start_sim(quarvm, 2, {"--fault", "1:needreboot"});
    write_all(work.filePath("vesk.ini"), settings_file(general(quarvm, {}), {}));
    const RunResult r = run_vesk(work.path(), {"-scan", "device"},
                                 {"VESK_EXTRA_PORTS=" + sim->paths.join(':'), "VESK_DATA_DIR=" + loaders.path()});
    sim->stop();
    EXPECT_EQ(sim->violations(), 0) << sim->violation_text().toStdString();
    EXPECT_TRUE(r.out.contains("ping reboot uartburn")) << r.out.toStdString();
    const QString ini = QString::fromUtf8(read_all(work.filePath("vesk.ini")));
    for (const QString& path : sim->paths)
        EXPECT_TRUE(ini.contains("port = " + path + "\n")) << ini.toStdString();
    EXPECT_TRUE(commands(1).contains("reboot uartburn"));
}

TEST_F(Loader, a_missing_loader_is_named_and_fails_setup)
{
    start_sim(tx6130, 1);
    write_all(work.filePath("fw.bin"), make_image(100));
    QTemporaryDir empty;
    const RunResult r = run(tx6130, {"-download"}, {}, empty.path());
    EXPECT_EQ(statuses(r.out).value(0), "UCFG Fail") << r.out.toStdString();
    EXPECT_TRUE(log_text().contains("floader_tx6130.bin")) << log_text().toStdString();
    EXPECT_TRUE(sim->device(0).value("transfers").toArray().isEmpty()) << "nothing was sent";
}

// A VESK_DATA_DIR that is not there is most likely a typo: said once, on the console
// and in the run log, before the other folders are searched.
TEST_F(Loader, a_data_folder_that_does_not_exist_is_said_once)
{
    start_sim(tx6130, 2);
    write_all(work.filePath("fw.bin"), make_image(100));
    const QString gone = work.filePath("no-such-folder");
    const RunResult r = run(tx6130, {"-download"}, {}, gone);
    const QString line = QStringLiteral("VESK_DATA_DIR %1 is not a folder; loaders are looked for in the others\n").arg(gone);
    EXPECT_EQ(r.out.count(line), 1) << r.out.toStdString();
    EXPECT_EQ(log_text().count(line), 1) << log_text().toStdString();
}

// The loader used is named with its digest in the run log; one that is empty in the
// first folder is an error for the jobs, never a reason to take another folder's.
TEST_F(Loader, the_loader_used_is_named_with_its_digest_and_an_empty_one_is_no_reason_to_look_further)
{
    start_sim(tx6130, 1);
    write_all(work.filePath("fw.bin"), make_image(100));
    const QString used = QFileInfo(loaders.filePath(tx6130.loader)).absoluteFilePath();
    const RunResult ok = run(tx6130, {"-download"});
    EXPECT_EQ(statuses(ok.out).value(0), "OK") << ok.out.toStdString();
    const QByteArray digest = QCryptographicHash::hash(read_all(used), QCryptographicHash::Sha256).toHex();
    EXPECT_TRUE(log_text().contains(QStringLiteral(" loader file %1 sha256 %2\n").arg(used, QString::fromLatin1(digest))))
        << log_text().toStdString();

    for (const QString& f : QDir(work.path()).entryList({"log_*.txt"}, QDir::Files))
        QFile::remove(work.filePath(f));
    start_sim(tx6130, 1);
    QTemporaryDir first;
    write_all(first.filePath(tx6130.loader), QByteArray());
    // The empty loader is the one of the first folder searched: the batch names it.
    write_all(work.filePath("vesk.ini"), settings_file(general(tx6130, {}), sim->paths));
    const RunResult r = run_vesk(work.path(), {"-download"},
                                 {"VESK_DATA_DIR=" + first.path()});
    sim->stop();
    EXPECT_EQ(statuses(r.out).value(0), "UCFG Fail") << r.out.toStdString();
    const QString line = QStringLiteral("loader file %1 is empty\n").arg(first.filePath(tx6130.loader));
    EXPECT_EQ(r.out.count(line), 1) << "on the console once: " << r.out.toStdString();
    EXPECT_TRUE(sim->device(0).value("transfers").toArray().isEmpty()) << "nothing was sent";
}

// Commands that run no job read no loader: a FIFO under a loader's name holds none of
// them, and a link to a device is never read whole.
TEST_F(Loader, commands_without_a_job_never_open_a_loader_file)
{
    QTemporaryDir data;
    ASSERT_EQ(::mkfifo(QFile::encodeName(data.filePath(tx6130.loader)).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link("/dev/zero", data.filePath(quarvt.loader)));
    write_all(work.filePath("vesk.ini"), settings_file(general(tx6130, {}), {}));
    for (const QStringList& args : {QStringList{"-help"}, QStringList{"-show"}}) {
        const RunResult r = run_vesk(work.path(), args, {"VESK_DATA_DIR=" + data.path()});
        EXPECT_EQ(r.exit_code, 1) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.endsWith("command finish\n")) << r.err.toStdString();
    }
}

// Each fault fails its own slot only, with its own status word.
TEST_F(Loader, each_fault_fails_its_own_slot)
{
    struct Case {
        const char* fault;
        const char* word;
        const char* log_line;
    };
    const Case cases[] = {
        {nullptr, "OK", "checksum match"},
        {"needreboot", "OK", "ping reboot uartburn"},
        {"loadersilent", "UCFG Fail", nullptr},
        {"nak=2,3", "OK", "checksum match"},
        {"nak=2,5", "XMODEM Fail", nullptr},
        {"wrongsum", "VERIFY Fail", "checksum mismatch"},
        {"pull=2", "XMODEM Fail", "except download content"},
        {"nostatusack", "UCFG Fail", nullptr},
        {"naknever", "UCFG Fail", nullptr},
        {"sumgarbage=8", "OK", "checksum match"},
    };
    // The loader that never answers beacons as fast as a chip may: it still ends, with its word.
    QStringList extra{"--fault", "8:beacon=0.005"};
    QStringList words;
    for (int i = 0; i < 10; ++i) {
        if (cases[i].fault)
            extra << "--fault" << QStringLiteral("%1:%2").arg(i).arg(cases[i].fault);
        words << cases[i].word;
    }
    start_sim(quarvm, 10, extra);
    write_all(work.filePath("fw.bin"), make_image(6 * 1024 + 10, 4));
    const RunResult r = run(quarvm, {"-download"});
    EXPECT_EQ(statuses(r.out), words) << r.out.toStdString();
    const QString log = log_text();
    for (int i = 0; i < 10; ++i)
        if (cases[i].log_line) {
            EXPECT_TRUE(log.contains(QStringLiteral(" Port%1:%2\n").arg(i).arg(cases[i].log_line)))
                << cases[i].word << " " << (cases[i].fault ? cases[i].fault : "") << "\n" << log.toStdString();
        }
}

// How fast a chip beacons NAK is its own affair: from every 5 ms to every 100 ms a
// board is discovered, takes its loader, erases, is written, checksummed (after the
// large-capacity chips' 2 s pause, with hundreds of NAKs queued) and reset; a thousand
// bytes of noise before the checksum marker do not fail it either. (A loader that
// beacons fast for ever and answers nothing: each_fault_fails_its_own_slot.)
TEST_F(Loader, every_beacon_period_and_noise_before_the_marker_end_ok)
{
    for (const Chip* chip : {&tx6130, &quarvt}) {
        SCOPED_TRACE(chip->name);
        clear_logs();
        QTemporaryDir dump_here;
        sim = std::make_unique<Sim>(5,
                                    QStringList{"--fault", "0:beacon=0.005", "--fault", "1:beacon=0.02", "--fault",
                                                "2:beacon=0.05", "--fault", "3:beacon=0.1", "--fault", "4:sumgarbage=1000",
                                                "--fault", "4:beacon=0.005"},
                                    dump_here.path(), chip->name);
        ASSERT_EQ(sim->paths.size(), 5);
        const QByteArray image = make_image(5000, 21);
        write_all(work.filePath("fw.bin"), image);
        const RunResult r = run(*chip, {"-download"});
        EXPECT_EQ(statuses(r.out), QStringList(5, "OK") + QStringList(5, "Off")) << r.out.toStdString();
        for (int dev = 0; dev < 5; ++dev) {
            EXPECT_EQ(sim->flash(dev).left(image.size()), image) << dev;
            EXPECT_EQ(sim->device(dev).value("resets").toInt(), 1) << dev;
        }
        EXPECT_FALSE(log_text().contains("DST checksum: 0xffffffff")) << log_text().toStdString();
    }
    // The erase alone, at the fastest beacon.
    QTemporaryDir dump_erase;
    sim = std::make_unique<Sim>(1, QStringList{"--fault", "0:beacon=0.005"}, dump_erase.path(), "TX6130");
    clear_logs();
    const RunResult r = run(tx6130, {"-erase", "0x8010000", "40"});
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    EXPECT_EQ(sim->device(0).value("erases").toArray().size(), 1);
}

// QuarvT, QuarvM, TX6130 and TX6120 take bus addresses from 0x8000000; an address
// below it still reaches the flash (the short forms carry its low bits), so it is
// refused before any port opens, kept range or not. Nothing reaches the device and
// the kept bytes keep their seed.
TEST_F(Loader, a_range_below_the_flash_base_is_refused_before_any_port_opens)
{
    for (const Chip* chip : {&quarvt, &quarvm, &tx6130, &tx6120}) {
        SCOPED_TRACE(chip->name);
        QTemporaryDir dump_here;
        sim = std::make_unique<Sim>(1, QStringList{}, dump_here.path(), chip->name);
        ASSERT_EQ(sim->paths.size(), 1);
        write_all(work.filePath("fw.bin"), make_image(0x2000, 22));
        const quint32 kept = chip->data ? chip->data->first : 0x3000;
        for (const quint32 addr : {0u, kept})  // base - 1 and the accepted rows: Job's table
            for (const bool erase : {false, true})
                for (const bool keep : {false, true}) {
                    const QString hex = QString::number(addr, 16);
                    write_all(work.filePath("vesk.ini"),
                              settings_file(general(*chip, {"offset = 0x" + hex,
                                                            QStringLiteral("keep_data = %1").arg(keep ? "True" : "False")}),
                                            sim->paths));
                    const QStringList args = erase ? QStringList{"-erase", hex, "4"} : QStringList{"-download"};
                    const RunResult r = run_vesk(work.path(), args, {"VESK_DATA_DIR=" + loaders.path()});
                    EXPECT_EQ(statuses(r.out).value(0), "PARAM Fail") << r.out.toStdString();
                    EXPECT_TRUE(r.out.contains(QStringLiteral("Port0:%1 address 0x%2 lies below the flash base "
                                                              "0x8000000 of %3\n")
                                                   .arg(erase ? "erase" : "write", hex, chip->name)))
                        << r.out.toStdString();
                }
        sim->stop();
        EXPECT_EQ(sim->violations(), 0) << sim->violation_text().toStdString();
        EXPECT_TRUE(commands(0).isEmpty()) << commands(0).join(", ").toStdString();
        EXPECT_TRUE(sim->device(0).value("erases").toArray().isEmpty());
        expect_seed(sim->flash(0), *chip, 0);
    }
}

// The reset byte is the last of the job and the port closes right after it, drained
// first; only then do the port's own settings go back. A device that takes its bytes
// late (a busy adapter, a slow line) still gets it, written at the job's rate.
TEST_F(Loader, the_reset_before_the_close_is_taken_at_its_own_rate)
{
    start_sim(quarvm, 1, {"--fault", "0:lateread=0.2"});
    write_all(work.filePath("fw.bin"), QByteArray());
    const RunResult r = run(quarvm, {"-erase", "0x8010000", "4"});  // no violation: checked in run()
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    EXPECT_EQ(sim->device(0).value("resets").toInt(), 1);
}

TEST_F(Loader, a_slow_erase_within_its_window_passes_and_one_beyond_fails)
{
    start_sim(quarvm, 3, {"--fault", "1:slowerase=2", "--fault", "2:slowerase=30"});
    write_all(work.filePath("fw.bin"), QByteArray());
    const RunResult r = run(quarvm, {"-erase", "0x8010000", "4"});
    EXPECT_EQ(statuses(r.out), QStringList({"OK", "OK", "ERASE Fail"}) + QStringList(7, "Off")) << r.out.toStdString();
}

} // namespace
