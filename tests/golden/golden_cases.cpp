// The golden cases: every chip model, batch download, erase and verify, continuous
// production, every failure word a slot can end with that the simulator can cause, the
// settings commands and a few refusals. Each case starts its simulator once and runs
// all its commands against it; images are small.
#include "golden_run.h"

#include <QCryptographicHash>
#include <QElapsedTimer>

#include <sys/resource.h>

#include <csignal>

namespace golden {
namespace {

using e2e::make_image;
using e2e::settings_file;

// [general] of `chip` with verification, reset, both kept areas and the run log on;
// `changes` replace keys ("offset = 0x1000").
QStringList general(const QString& chip, const QString& rate, const QString& offset, const QStringList& changes = {})
{
    QStringList g{"baudrate = " + rate,   "parity = NONE",          "flowcontrol = NONE", "fw_name = fw.bin",
                  "offset = " + offset,   "length = 0",             "keep_data = True",   "keep_wifi_cal = True",
                  "reset_dev = True",     "factory_mode = False",   "save_log = True",    "verification = True",
                  "chip_select = " + chip, "flash_pin = DualIOS0"};
    for (const QString& kv : changes)
        for (QString& line : g)
            if (line.startsWith(kv.section(QStringLiteral(" = "), 0, 0) + QStringLiteral(" = ")))
                line = kv;
    return g;
}

QStringList ports(GoldenRun& r, int count)
{
    QStringList p;
    for (int i = 0; i < count; ++i)
        p << r.port(i);
    return p;
}

// The fake loaders the flash-loader chips upload (the simulator takes any bytes).
void write_loaders(GoldenRun& r)
{
    for (const char* f : {"vorl_flashloader_quarvv.bin", "vorl_flashloader_quarvt.bin", "vorl_flashloader_quarvm.bin",
                          "floader_tx6130.bin", "floader_tx6120.bin"})
        r.write(QStringLiteral("data/") + QLatin1String(f), make_image(2500, 77));
}

// QuarvK, two passes around both kept areas: a board that passes (one after NAKs and
// leading zeros), one silent, a wrong digest, a transfer that fails in each pass, a
// port that does not exist and an active slot without one.
void quarvk_batch(GoldenRun& r)
{
    r.sim("QuarvK", 6, {"--flash-size", "65536", "--fault", "1:silent", "--fault", "2:wronghash", "--fault", "3:nak=2,10",
                        "--fault", "4:nak=6,10", "--fault", "5:nak=3,2", "--fault", "5:pingzeros=3"});
    r.write("fw.bin", make_image(0x7000, 1));
    QStringList p = ports(r, 6);
    p << r.path("links/missing") << "NONE";
    r.write("vesk.ini", settings_file(general("QuarvK", "1000000", "0"), p,
                                      {true, true, true, true, true, true, true, true, false, false}));
    r.vesk("download", {"-download"});
}

// QuarvK with the offset inside the kept range: the first pass is empty and only the
// second is written and verified; a wrong digest fails that pass.
void quarvk_second_pass(GoldenRun& r)
{
    r.sim("QuarvK", 2, {"--flash-size", "65536", "--fault", "1:wronghash"});
    r.write("fw.bin", make_image(0x6000, 16));
    r.write("vesk.ini", settings_file(general("QuarvK", "1000000", "0"), ports(r, 2)));
    r.vesk("set-address", {"-set", "address", "1000"});
    r.vesk("download", {"-download"});
}

// QuarvK erases: two passes around the kept areas, a second pass past the device's
// flash, a one-pass erase past it, a length that is no number and too few words. A board
// that failed is not reset and keeps its rate, so each failure has a board of its own.
void quarvk_erase(GoldenRun& r)
{
    r.sim("QuarvK", 3, {"--flash-size", "65536", "--fault", "1:silent"});
    r.write("fw.bin", make_image(0x1000, 2));
    r.write("vesk.ini", settings_file(general("QuarvK", "1000000", "0"), ports(r, 3)));
    r.vesk("erase", {"-erase", "0x0", "32", "PORT1", "PORT2"});
    r.vesk("erase-fail-2", {"-erase", "0x0", "128", "PORT1"});
    r.vesk("erase-fail", {"-erase", "0x10000", "4", "PORT3"});
    r.vesk("erase-bad-length", {"-erase", "0x0", "zz", "PORT1"});
    r.vesk("erase-usage", {"-erase", "0x0"});
}

// QuarvV through its ROM console (download mode 2): with a chip erase first (one board
// whose chip erase is refused still passes), then two passes around both kept areas; a
// board without a ROM console is not found.
void quarvv_batch(GoldenRun& r)
{
    r.sim("QuarvV", 3, {"--flash-size", "65536", "--fault", "0:poweron=rom", "--fault", "1:poweron=rom", "--fault",
                        "1:cerasfail", "--fault", "2:poweron=rom", "--fault", "2:norom"});
    write_loaders(r);
    r.write("fw.bin", make_image(0x4000 + 100, 3));
    const auto ini = [&](const QStringList& changes, bool chip_erase) {
        QByteArray text = settings_file(general("QuarvV", "921600", "0", QStringList{"flash_pin = PIN_B6_B12"} + changes),
                                        ports(r, 3));
        text.replace("download_mode = 1\nchip_erase = False",
                     chip_erase ? "download_mode = 2\nchip_erase = True" : "download_mode = 2\nchip_erase = False");
        r.write("vesk.ini", text);
    };
    // A chip erase would erase what the kept areas keep: refused.
    ini({}, true);
    r.vesk("download-chip-erase-refused", {"-download"});
    ini({"keep_data = False", "keep_wifi_cal = False"}, true);
    r.vesk("download-chip-erase", {"-download"});
    ini({}, false);
    r.vesk("download-kept", {"-download"});
}

// A flash-loader chip's boards on one simulator, `faults` by device ("1:wrongsum"), with
// its loader beside: the image written at the flash base, around the data area where the
// chip has one. Device 0 is always a healthy board.
void loader_boards(GoldenRun& r, const QString& model, int count, const QStringList& faults, qsizetype image_size,
                   int salt)
{
    QStringList args{"--flash-size", "65536"};
    for (const QString& f : faults)
        args << "--fault" << f;
    r.sim(model, count, args);
    write_loaders(r);
    r.write("fw.bin", make_image(image_size, salt));
    r.write("vesk.ini", settings_file(general(model, "1500000", "0x8000000"), ports(r, count)));
}

// QuarvV through its boot console (download mode 1), then through the flash loader it
// takes into RAM (mode 4), one of whose boards chatters after the loader boots.
void quarvv_console(GoldenRun& r)
{
    r.sim("QuarvV", 2, {"--flash-size", "65536", "--fault", "1:loaderchatter"});
    write_loaders(r);
    r.write("fw.bin", make_image(0x4000 + 100, 18));
    QByteArray ini = settings_file(general("QuarvV", "921600", "0", {"flash_pin = PIN_A7_A12"}), ports(r, 2));
    r.write("vesk.ini", ini);
    r.vesk("download-console", {"-download"});
    ini.replace("download_mode = 1", "download_mode = 4");
    r.write("vesk.ini", ini);
    r.vesk("download-loader", {"-download"});
}

// QuarvT, two passes around its data area: a board that passes, a wrong checksum, an
// erase before the write that is never confirmed, a status write never acknowledged, a
// board that starts in its application.
void quarvt_batch(GoldenRun& r)
{
    loader_boards(r, "QuarvT", 5, {"1:wrongsum", "2:slowerase=12", "3:nostatusack", "4:needreboot"}, 0xC000, 4);
    r.vesk("download", {"-download"});
}

// QuarvM: a board that passes, a chip that beacons fast, a cable pulled in the first
// pass.
void quarvm_batch(GoldenRun& r)
{
    loader_boards(r, "QuarvM", 3, {"1:beacon=0.005", "2:pull=2"}, 0x6000, 5);
    r.vesk("download", {"-download"});
}

// TX6130 (no kept areas, one pass): a board that passes, a wrong checksum, a cable
// pulled mid-transfer.
void tx6130_batch(GoldenRun& r)
{
    loader_boards(r, "TX6130", 3, {"1:wrongsum", "2:pull=3"}, 0x4000, 6);
    r.vesk("download", {"-download"});
}

// TX6120: a download (one board with bytes before its checksum), one without
// verification, an erase, and an erase below the chip's flash.
void tx6120_batch(GoldenRun& r)
{
    loader_boards(r, "TX6120", 2, {"1:sumgarbage=5"}, 0x3000, 7);
    r.vesk("download", {"-download"});
    r.vesk("set-verify", {"-set", "verify", "False"});
    r.vesk("download-unverified", {"-download", "PORT1"});
    r.vesk("erase", {"-erase", "0x8000000", "8"});
    r.vesk("erase-outside", {"-erase", "0x7000000", "8"});
}

// A stop while every slot waits for its erase to be confirmed: "Stopped".
void stop_batch(GoldenRun& r)
{
    r.sim("QuarvT", 2, {"--flash-size", "65536", "--fault", "0:slowerase=30", "--fault", "1:slowerase=30"});
    write_loaders(r);
    r.write("fw.bin", make_image(0x1000, 8));
    r.write("vesk.ini", settings_file(general("QuarvT", "1500000", "0x8000000", {"keep_data = False"}), ports(r, 2)));
    auto run = r.start({"-erase", "0x8000000", "4"});
    // Both slots are past their last check of the stop once they said this: each then
    // waits for its erase, which the signal ends.
    QElapsedTimer clock;
    clock.start();
    bool both = false;
    while (!both && clock.elapsed() < 60000) {
        const QStringList logs = QDir(r.folder()).entryList({"log_*.txt"}, QDir::Files);
        both = !logs.isEmpty();
        for (const QString& log : logs) {
            const QString text = QString::fromUtf8(e2e::read_all(r.path(log)));
            both = text.contains("Port0:one pass erase") && text.contains("Port1:one pass erase");
        }
        if (!both)
            run->proc.waitForReadyRead(20);
    }
    EXPECT_TRUE(both) << "the slots never reached their erase";
    run->stop(SIGINT);
    r.done("erase-stopped", *run);
}

// A board programmed whose record does not fit the disk does not pass.
void record_fail(GoldenRun& r)
{
    r.sim("QuarvK", 1, {"--flash-size", "65536"});
    r.write("fw.bin", make_image(0x1000, 9));
    r.write("vesk.ini", settings_file(general("QuarvK", "1000000", "0", {"keep_data = False", "keep_wifi_cal = False"}),
                                      ports(r, 1)));
    r.write("vesk-records.jsonl", QByteArray(4095, 'x') + "\n");
    r.vesk("download-disk-full", {"-download"}, {}, [] {
        // The record file is full at 4096 bytes; a write past it fails instead of ending
        // the process.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
}

// QuarvK boards whose image has a blank hole at 0x1800 for an identity of the range
// 100 to 100: one number for all.
void identity_station(GoldenRun& r, int count, int salt)
{
    QByteArray image = make_image(0x2000, salt);
    image.replace(0x1800, 0x40, QByteArray(0x40, char(0xFF)));
    r.write("fw.bin", image);
    QByteArray ini = settings_file(general("QuarvK", "1000000", "0", {"keep_data = False", "keep_wifi_cal = False"}),
                                   ports(r, count));
    ini += "[identity]\naddress = 0x1800\nformat = text:VK24-%08u\nfirst = 100\nlast = 100\n";
    r.write("vesk.ini", ini);
}

// Identities: the one number of the range goes to the first board; the next finds none.
void identity_batch(GoldenRun& r)
{
    r.sim("QuarvK", 1, {"--flash-size", "65536"});
    identity_station(r, 1, 10);
    r.vesk("download-identity", {"-download"});
    r.vesk("download-no-number", {"-download"});
}

// The settings commands that write the settings file, the lists they print, and refusals.
void settings_commands(GoldenRun& r)
{
    r.vesk("show", {"-show"});
    r.vesk("set-chip", {"-set", "chip", "QuarvT"});
    r.vesk("set-baudrate", {"-set", "baudrate", "1500000"});
    r.vesk("set-verify", {"-set", "verify", "False"});
    r.vesk("set-keepdata", {"-set", "keepdata", "False"});
    r.vesk("set-address", {"-set", "address", "8001000"});
    r.vesk("set-length", {"-set", "length", "4000"});
    r.vesk("set-image", {"-set", "image", "fw.bin"});
    r.vesk("set-chip-quarvk", {"-set", "chip", "QuarvK"});
    r.vesk("set-flashpin", {"-set", "flashpin", "2"});
    r.vesk("add", {"-add", "device", "/dev/ttyGOLDEN0", "/dev/ttyGOLDEN1", "/dev/ttyGOLDEN2"});
    r.vesk("remove", {"-remove", "device", "/dev/ttyGOLDEN1"});
    r.vesk("show-device", {"-show", "device"});
    r.vesk("show-setting", {"-show", "setting"});
    // Refusals: each names what it refuses and leaves the file as it was.
    r.vesk("set-baudrate-bad", {"-set", "baudrate", "12345"});
    r.vesk("set-chip-bad", {"-set", "chip", "QuarvX"});
    r.vesk("set-address-bad", {"-set", "address", "zz"});
    r.vesk("set-unknown", {"-set", "colour", "blue"});
    r.vesk("download-bad-slot", {"-download", "PORT11"});
    r.vesk("download-no-image", {"-download"});
    r.vesk("unknown-word", {"-frobnicate"});
    r.write("a.bin", make_image(0x100, 11));
    r.write("b.bin", make_image(0x80, 12));
    r.vesk("combine", {"-combine", "a.bin", "0x0", "b.bin", "0x200"});
    r.add_output("Image_All.bin.sha256",
                 QString::fromLatin1(QCryptographicHash::hash(e2e::read_all(r.path("Image_All.bin")), QCryptographicHash::Sha256)
                                         .toHex()) + '\n');
    r.vesk("combine-overlap", {"-combine", "a.bin", "0x0", "b.bin", "0x80"});
    // A settings file that cannot be read is never written over.
    QDir(r.folder()).mkpath("unreadable");
    r.write("unreadable/vesk.ini", "[general\nbaudrate = 115200\n");
    r.vesk("set-unreadable", {"-set", "chip", "QuarvK"}, {}, {}, "unreadable");
    r.add_output("unreadable-vesk.ini", QString::fromUtf8(e2e::read_all(r.path("unreadable/vesk.ini"))));
}

// A batch whose settings are refused before any port opens: every active slot
// "PARAM Fail", nothing sent.
void refused_batch(GoldenRun& r)
{
    r.sim("QuarvK", 2, {"--flash-size", "65536"});
    r.write("fw.bin", make_image(0x1000, 13));
    r.write("vesk.ini", settings_file(general("QuarvK", "1000000", "zz"), ports(r, 2)));
    r.vesk("download-bad-offset", {"-download"});
    r.write("vesk.ini", settings_file(general("QuarvK", "1000000", "0", {"length = 20000000"}), ports(r, 2)));
    r.vesk("download-past-window", {"-download"});
    r.write("vesk.ini", settings_file(general("QuarvK", "1000000", "0xff0"), ports(r, 2)));
    r.vesk("download-fill-in-kept", {"-download"});
}

// Continuous production: two slots, each with two boards in turn (the first board of
// slot 2 fails its digest): each board is taken off, the slot sees it gone, the next
// is put on; then the stop.
void produce(GoldenRun& r)
{
    e2e::Sim& sim = r.sim("QuarvK", 2, {"--flash-size", "65536", "--control", "--fault", "1:wronghash"});
    r.write("fw.bin", make_image(0x1000, 14));
    r.write("vesk.ini", settings_file(general("QuarvK", "1000000", "0", {"keep_data = False", "keep_wifi_cal = False"}),
                                      ports(r, 2)));
    auto run = r.start({"-produce"});
    const QRegularExpression board(R"(^\d\d:\d\d:\d\d PORT\d+ )");
    EXPECT_TRUE(run->wait_out(board, 2));
    EXPECT_TRUE(sim.act("remove 0"));
    EXPECT_TRUE(sim.act("remove 1"));
    // A board put on before its slot saw the last one go would pass for it.
    EXPECT_TRUE(run->wait_log(r.folder(), "Port0:board gone"));
    EXPECT_TRUE(run->wait_log(r.folder(), "Port1:board gone"));
    EXPECT_TRUE(sim.act("insert 0"));
    EXPECT_TRUE(sim.act("insert 1"));
    EXPECT_TRUE(run->wait_out(board, 4));
    run->stop(SIGTERM);
    r.done("produce", *run);
}

// Identities in continuous production: the range's one number goes to the board on
// slot 1; the board put on slot 2 afterwards finds none left.
void produce_identity(GoldenRun& r)
{
    e2e::Sim& sim = r.sim("QuarvK", 2, {"--flash-size", "65536", "--control"});
    EXPECT_TRUE(sim.act("remove 1"));
    identity_station(r, 2, 17);
    auto run = r.start({"-produce"});
    EXPECT_TRUE(run->wait_out(QRegularExpression(R"(^\d\d:\d\d:\d\d PORT1 )")));
    EXPECT_TRUE(sim.act("insert 1"));
    EXPECT_TRUE(run->wait_out(QRegularExpression(R"(^\d\d:\d\d:\d\d PORT2 )")));
    run->stop(SIGTERM);
    r.done("produce", *run);
}

} // namespace

void line_batch(GoldenRun& r);  // golden_line.cpp

const std::vector<Case>& cases()
{
    static const std::vector<Case> all{
        {"quarvk_batch", quarvk_batch},   {"quarvk_second_pass", quarvk_second_pass}, {"quarvk_erase", quarvk_erase},   {"quarvv_batch", quarvv_batch},   {"quarvv_console", quarvv_console},
        {"quarvt_batch", quarvt_batch},   {"quarvm_batch", quarvm_batch},   {"tx6130_batch", tx6130_batch},
        {"tx6120_batch", tx6120_batch},   {"stop_batch", stop_batch},       {"record_fail", record_fail},
        {"identity_batch", identity_batch}, {"settings_commands", settings_commands}, {"refused_batch", refused_batch},
        {"produce", produce},             {"produce_identity", produce_identity},             {"line_batch", line_batch},
    };
    return all;
}

} // namespace golden
