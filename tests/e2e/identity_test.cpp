// Per-board identity end to end: the vesk binary gives every board of a batch its own
// number, patched into the image's blank bytes, verified with the image; vesk-sim shows
// the bytes each board holds at the identity's address, which must be the record's.
#include "harness.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <set>

using namespace e2e;

namespace {

struct Chip {
    const char* name;
    quint32 base;        // the flash's bus address; the simulator's flash starts there
    const char* loader;  // nullptr: none
    const char* rate;
    const char* bad_fault;  // a fault that fails the board after its bytes went out
};

const Chip quarvk{"QuarvK", 0, nullptr, "115200", "wronghash"};
const Chip quarvv{"QuarvV", 0, nullptr, "115200", "wronghash"};
const Chip quarvt{"QuarvT", 0x8000000, "vorl_flashloader_quarvt.bin", "1500000", "wrongsum"};
const Chip tx6130{"TX6130", 0x8000000, "floader_tx6130.bin", "1500000", "wrongsum"};

constexpr qint64 image_size = 0x2000;
constexpr quint32 id_offset = 0x1800;  // inside the image, in a blank hole
constexpr int id_size = 14;            // "VK24-%08u" and its NUL

// Image data everywhere but a blank hole where the identity goes.
QByteArray holed_image()
{
    QByteArray image = make_image(image_size, 26);
    image.replace(id_offset, 0x40, QByteArray(0x40, char(0xFF)));
    return image;
}

QByteArray identity_bytes(quint64 n)
{
    return QStringLiteral("VK24-%1").arg(n, 8, 10, QLatin1Char('0')).toLatin1() + QByteArray(1, '\0');
}

class Identity : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const Chip* c : {&quarvt, &tx6130})
            write_all(loaders.filePath(c->loader), make_image(2500, 77));
        write_all(work.filePath("fw.bin"), holed_image());
    }

    static QStringList sim_args(const QStringList& extra = {})
    {
        return QStringList{"--identity-at", QStringLiteral("0x%1:%2").arg(id_offset, 0, 16).arg(id_size)} + extra;
    }

    QByteArray ini(const Chip& chip, const QStringList& ports, const QString& identity_extra = {},
                   const QStringList& general_extra = {}) const
    {
        QStringList g{QStringLiteral("baudrate = %1").arg(chip.rate),
                      "parity = NONE",
                      "flowcontrol = NONE",
                      "fw_name = fw.bin",
                      QStringLiteral("offset = 0x%1").arg(chip.base, 0, 16),
                      "length = 0",
                      "keep_data = False",
                      "keep_wifi_cal = False",
                      "reset_dev = True",
                      "verification = True",
                      "save_log = True",
                      QStringLiteral("chip_select = %1").arg(chip.name),
                      "flash_pin = DualIOS0"};
        for (const QString& kv : general_extra)
            for (QString& line : g)
                if (line.startsWith(kv.section(" = ", 0, 0) + " = "))
                    line = kv;
        QByteArray s = settings_file(g, ports);
        s += QStringLiteral("[identity]\naddress = 0x%1\nformat = text:VK24-%08u\nfirst = 100\nlast = 999\n%2")
                 .arg(chip.base + id_offset, 0, 16)
                 .arg(identity_extra)
                 .toUtf8();
        return s;
    }

    RunResult vesk(const QStringList& args) const
    {
        return run_vesk(work.path(), args, {"VESK_DATA_DIR=" + loaders.path()});
    }

    QList<QJsonObject> records() const { return read_records(work.filePath("vesk-records.jsonl")); }

    QTemporaryDir work;
    QTemporaryDir dump;
    QTemporaryDir loaders;
    QTemporaryDir links;
};

class EveryChip : public Identity, public ::testing::WithParamInterface<const Chip*> {};

// Ten boards, one of them failing after its bytes went out: nine distinct numbers used,
// each at the right address, verified with the image; the failing board's number void.
TEST_P(EveryChip, ten_boards_get_distinct_verified_identities_and_a_failing_one_is_void)
{
    const Chip& chip = *GetParam();
    Sim sim(10, sim_args({"--fault", QStringLiteral("3:%1").arg(chip.bad_fault)}), dump.path(), chip.name);
    ASSERT_EQ(sim.paths.size(), 10);
    write_all(work.filePath("vesk.ini"), ini(chip, sim.paths));
    const RunResult r = vesk({"-download"});
    sim.stop();
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
    QStringList want(10, "OK");
    want[3] = "VERIFY Fail";
    EXPECT_EQ(statuses(r.out), want) << r.out.toStdString();

    const QList<QJsonObject> recs = records();
    ASSERT_EQ(recs.size(), 10);
    std::set<quint64> numbers;
    const QByteArray image = holed_image();
    for (const QJsonObject& rec : recs) {
        const int dev = rec.value("slot").toInt() - 1;
        const QJsonObject id = rec.value("identity").toObject();
        const quint64 n = id.value("number").toString().toULongLong();
        EXPECT_TRUE(numbers.insert(n).second) << "number " << n << " twice";
        EXPECT_GE(n, 100u);
        EXPECT_LE(n, 109u);
        EXPECT_EQ(id.value("bytes").toString().toLatin1(), identity_bytes(n).toHex());
        EXPECT_EQ(id.value("address").toString(), QStringLiteral("0x%1").arg(chip.base + id_offset, 0, 16));
        EXPECT_EQ(id.value("state").toString(), dev == 3 ? "void" : "used") << dev;
        // What the board holds there is what the record says it got.
        EXPECT_EQ(sim.device(dev).value("identity").toString(), id.value("bytes").toString()) << dev;
        // The rest of the image is whole.
        QByteArray want_flash = image;
        want_flash.replace(id_offset, id_size, identity_bytes(n));
        EXPECT_EQ(sim.flash(dev).left(image_size), want_flash) << dev;
        if (dev != 3) {
            // The device's answer matched a digest over the image with this identity (the
            // loader chips' drivers compare the checksum themselves: "OK" says it matched).
            const QJsonObject pass = rec.value("passes").toArray().at(0).toObject();
            EXPECT_FALSE(pass.value("expected").isNull()) << dev;
            if (!pass.value("answered").isNull()) {
                EXPECT_EQ(pass.value("expected"), pass.value("answered")) << dev;
            }
            if (chip.name == QLatin1StringView("QuarvK")) {
                EXPECT_EQ(pass.value("expected").toString().toLatin1(),
                          QCryptographicHash::hash(want_flash, QCryptographicHash::Sha256).toHex());
            }
        }
    }
    // Each board's identity in its slot's place on the console, the void one marked.
    EXPECT_TRUE(r.out.contains(QRegularExpression("identity: \\['VK24-0000010\\d', .* void', "))) << r.out.toStdString();

    const RunResult show = vesk({"-show", "identity"});
    EXPECT_TRUE(show.out.contains("identity: next 110, 890 left of 100 to 999\n")) << show.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Chips, EveryChip, ::testing::Values(&quarvk, &quarvv, &quarvt, &tx6130),
                         [](const auto& info) { return std::string(info.param->name); });

// Settings the boards cannot take are refused with one line before any port opens.
TEST_F(Identity, batch_start_refusals_open_no_port)
{
    const struct {
        const char* identity_extra;
        const char* state;  // what the state file holds; nullptr: none
        QStringList general_extra;
        const char* line;
    } cases[] = {
        {"source = line\n", nullptr, {}, "identity source line needs the line database"},
        {"", "next = 1000\n", {}, "identity numbers 100 to 999 are used up: no board starts"},
        {"", nullptr, {"keep_data = True"}, "would touch the kept data area"},
        {"", nullptr, {"offset = 0x2000"}, "lies outside the image's range"},
        {"mac_base = 01:00:00:00:00:00\n", nullptr, {}, "is a group address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Sim sim(2, sim_args(), dump.path(), quarvk.name);
        ASSERT_EQ(sim.paths.size(), 2);
        write_all(work.filePath("vesk.ini"), ini(quarvk, sim.paths, QString::fromLatin1(c.identity_extra), c.general_extra));
        QFile::remove(work.filePath("vesk-identity.state"));
        if (c.state)
            write_all(work.filePath("vesk-identity.state"), c.state);
        const RunResult r = vesk({"-download"});
        sim.stop();
        EXPECT_EQ(statuses(r.out), QStringList(2, "PARAM Fail") + QStringList(8, "Off")) << r.out.toStdString();
        EXPECT_EQ(r.out.count(QString::fromLatin1(c.line)), 1) << r.out.toStdString();
        for (int dev = 0; dev < 2; ++dev)
            EXPECT_TRUE(sim.commands(dev).isEmpty()) << "no port was opened";
        EXPECT_EQ(read_all(work.filePath("vesk-identity.state")), c.state ? QByteArray(c.state) : QByteArray());
    }
}

// A board that never answers takes no number: numbers go only to boards about to be
// written.
TEST_F(Identity, a_missing_board_takes_no_number)
{
    Sim sim(2, sim_args({"--fault", "1:silent"}), dump.path(), quarvk.name);
    ASSERT_EQ(sim.paths.size(), 2);
    write_all(work.filePath("vesk.ini"), ini(quarvk, sim.paths));
    const RunResult r = vesk({"-download"});
    sim.stop();
    EXPECT_EQ(statuses(r.out), QStringList({"OK", "Ping Fail"}) + QStringList(8, "Off")) << r.out.toStdString();
    const QList<QJsonObject> recs = records();
    ASSERT_EQ(recs.size(), 2);
    for (const QJsonObject& rec : recs)
        EXPECT_EQ(rec.contains("identity"), rec.value("ok").toBool()) << rec.value("slot").toInt();
    EXPECT_TRUE(r.out.contains("identity: ['VK24-00000100', '', '',")) << r.out.toStdString();
    const RunResult show = vesk({"-show", "identity"});
    EXPECT_TRUE(show.out.contains("identity: next 101, 899 left of 100 to 999\n")) << show.out.toStdString();
}

// A stop mid-batch: boards that took a number end void; the next batch never hands one
// of them out again.
TEST_F(Identity, stop_mid_batch_voids_the_numbers_taken)
{
    // Paced at 115200 bit/s, 160 KiB take about 15 s: the signal lands mid-transfer.
    QByteArray image = make_image(160 * 1024, 5);
    image.replace(id_offset, 0x40, QByteArray(0x40, char(0xFF)));
    write_all(work.filePath("fw.bin"), image);
    Sim sim(2, sim_args({"--pace"}), dump.path(), quarvk.name);
    ASSERT_EQ(sim.paths.size(), 2);
    write_all(work.filePath("vesk.ini"), ini(quarvk, sim.paths));
    QProcess p;
    p.setProgram(VESK_BIN);
    p.setArguments({"-download"});
    p.setWorkingDirectory(work.path());
    p.start();
    QString out;
    QElapsedTimer waited;
    waited.start();
    while (out.count("chage rate to") < 2 && waited.elapsed() < vesk_run_ms && p.waitForReadyRead(vesk_run_ms))
        out += QString::fromUtf8(p.readAllStandardOutput());
    QThread::msleep(1500);  // both transfers are under way
    ::kill(pid_t(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(60000));
    out += QString::fromUtf8(p.readAllStandardOutput());
    sim.stop();
    EXPECT_EQ(statuses(out), QStringList(2, "Stopped") + QStringList(8, "Off")) << out.toStdString();
    const QList<QJsonObject> recs = records();
    ASSERT_EQ(recs.size(), 2);
    std::set<quint64> taken;
    for (const QJsonObject& rec : recs) {
        EXPECT_EQ(rec.value("identity").toObject().value("state").toString(), "void");
        taken.insert(rec.value("identity").toObject().value("number").toString().toULongLong());
    }
    EXPECT_EQ(taken, (std::set<quint64>{100, 101}));
    const RunResult show = vesk({"-show", "identity"});
    EXPECT_TRUE(show.out.contains("identity: next 102, 898 left of 100 to 999\n")) << show.out.toStdString();
}

// Continuous production: every board put on a slot takes a new number; the simulator's
// past boards hold the numbers the records name.
TEST_F(Identity, produce_gives_each_swapped_board_its_own_number)
{
    Sim sim(2, sim_args({"--control", "--links", links.path()}), dump.path(), quarvk.name);
    ASSERT_EQ(sim.paths.size(), 2);
    const auto link = [&](int dev) { return QDir(links.path()).filePath(QStringLiteral("dev%1").arg(dev)); };
    write_all(work.filePath("vesk.ini"), ini(quarvk, {link(0), link(1)}));
    QProcess p;
    p.setProgram(VESK_BIN);
    p.setArguments({"-produce"});
    p.setWorkingDirectory(work.path());
    p.start();
    QString out;
    const QRegularExpression board(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d PORT(\\d) \\S+ OK \\d+\\.\\ds (VK24-\\d{8})$"),
                                   QRegularExpression::MultilineOption);
    const auto wait_boards = [&](int count) {
        while (out.count(board) < count)
            if (!p.waitForReadyRead(vesk_run_ms))
                return false;
            else
                out += QString::fromUtf8(p.readAllStandardOutput());
        return true;
    };
    ASSERT_TRUE(wait_boards(2)) << out.toStdString();
    ASSERT_TRUE(sim.act("swap 0"));
    ASSERT_TRUE(wait_boards(3)) << out.toStdString();
    ASSERT_TRUE(sim.act("swap 1"));
    ASSERT_TRUE(wait_boards(4)) << out.toStdString();
    ASSERT_TRUE(sim.act("swap 0"));
    ASSERT_TRUE(wait_boards(5)) << out.toStdString();
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(vesk_run_ms));
    out += QString::fromUtf8(p.readAllStandardOutput());
    sim.stop();
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();

    const QList<QJsonObject> recs = records();
    ASSERT_EQ(recs.size(), 5);
    std::set<QString> shown;
    auto it = board.globalMatch(out);
    while (it.hasNext())
        shown.insert(it.next().captured(2));
    EXPECT_EQ(shown.size(), 5u) << out.toStdString();
    // Board by board, in the order each slot had them: the record's bytes are what the
    // simulator's board held.
    QMap<int, QStringList> recorded;
    for (const QJsonObject& rec : recs) {
        EXPECT_TRUE(rec.value("ok").toBool());
        EXPECT_EQ(rec.value("identity").toObject().value("state").toString(), "used");
        recorded[rec.value("slot").toInt() - 1].append(rec.value("identity").toObject().value("bytes").toString());
    }
    for (int dev = 0; dev < 2; ++dev) {
        QStringList held;
        for (const QJsonObject& b : sim.boards(dev))
            held << b.value("identity").toString();
        EXPECT_EQ(held, recorded[dev]) << dev;
    }
}

} // namespace
