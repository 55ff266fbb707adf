// Per-board identity end to end: the vesk binary gives every board of a batch its own
// number, patched into the image's blank bytes, verified with the image; vesk-sim shows
// the bytes each board holds at the identity's address, which must be the record's.
#include "harness.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <array>
#include <csignal>
#include <memory>
#include <set>
#include <vector>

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
        // Edited by hand: the second next would hand 103 and 104 out again.
        {"", "next = 105\nopen =\nnext = 103\n", {}, "is damaged at line 3 (key next: it repeats line 1)"},
        {"", "next = 105\nopen = 104, 106\n", {}, "(key open: 106 lies at or above next 105)"},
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

namespace {

// The identity each device of a stopped simulator holds, as the simulator read it.
std::vector<QString> held_identities(const Sim& sim, int count)
{
    std::vector<QString> held;
    for (int dev = 0; dev < count; ++dev)
        held.push_back(sim.device(dev).value("identity").toString());
    return held;
}

} // namespace

// Two station folders whose state files are links to one file, three vesk processes in
// each at once, two rounds: every board holds its own number, by the simulators' flash.
TEST_F(Identity, folders_linked_to_one_state_give_every_board_its_own_number)
{
    constexpr int folders = 2, processes = 3, per_process = 3, rounds = 2;
    constexpr int devices = folders * processes * per_process;
    QTemporaryDir shared;
    std::array<QTemporaryDir, folders> station;
    for (QTemporaryDir& d : station) {
        write_all(d.filePath("fw.bin"), holed_image());
        ASSERT_TRUE(QFile::link(shared.filePath("vesk-identity.state"), d.filePath("vesk-identity.state")));
    }
    std::set<QString> held;
    int boards = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        QTemporaryDir round_dump;
        Sim sim(devices, sim_args(), round_dump.path(), quarvk.name);
        ASSERT_EQ(sim.paths.size(), devices);
        for (int f = 0; f < folders; ++f)
            write_all(station[size_t(f)].filePath("vesk.ini"),
                      ini(quarvk, sim.paths.mid(f * processes * per_process, processes * per_process), {}, {"save_log = False"}));
        std::vector<std::unique_ptr<QProcess>> running;
        for (int f = 0; f < folders; ++f)
            for (int p = 0; p < processes; ++p) {
                QStringList args{"-download"};
                for (int s = 0; s < per_process; ++s)
                    args << QStringLiteral("PORT%1").arg(p * per_process + s + 1);
                auto proc = std::make_unique<QProcess>();
                proc->setProgram(VESK_BIN);
                proc->setArguments(args);
                proc->setWorkingDirectory(station[size_t(f)].path());
                proc->start();
                running.push_back(std::move(proc));
            }
        for (auto& proc : running) {
            ASSERT_TRUE(proc->waitForFinished(vesk_run_ms));
            const QString out = QString::fromUtf8(proc->readAllStandardOutput());
            EXPECT_EQ(statuses(out).count("OK"), per_process) << out.toStdString();
        }
        sim.stop();
        EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
        for (const QString& id : held_identities(sim, devices)) {
            EXPECT_FALSE(id.isEmpty());
            EXPECT_TRUE(held.insert(id).second) << "two boards hold " << id.toStdString();
            ++boards;
        }
    }
    EXPECT_EQ(boards, rounds * devices);
    EXPECT_EQ(int(held.size()), rounds * devices);
    // Each number once in the records of both folders, as the boards hold them.
    std::set<QString> recorded;
    for (const QTemporaryDir& d : station)
        for (const QJsonObject& rec : read_records(d.filePath("vesk-records.jsonl")))
            EXPECT_TRUE(recorded.insert(rec.value("identity").toObject().value("bytes").toString()).second);
    EXPECT_EQ(recorded, held);
    EXPECT_TRUE(QFileInfo(station[0].filePath("vesk-identity.state")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(shared.filePath("vesk-identity.state.lock")));
}

// A state file restored from a copy taken 20 boards earlier starts nothing: no port
// opens, and the line says which number the records reached and how to go on; the
// same for a deleted one. Going on as it says, no board gets a number twice.
TEST_F(Identity, a_state_restored_from_an_older_copy_starts_nothing)
{
    constexpr int per_batch = 5;
    std::set<QString> held;
    const auto batch = [&](const char* want_status, const QString& want_line = {}) {
        QTemporaryDir batch_dump;
        Sim sim(per_batch, sim_args(), batch_dump.path(), quarvk.name);
        ASSERT_EQ(sim.paths.size(), per_batch);
        write_all(work.filePath("vesk.ini"), ini(quarvk, sim.paths));
        const RunResult r = vesk({"-download"});
        sim.stop();
        EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
        EXPECT_EQ(statuses(r.out), QStringList(per_batch, want_status) + QStringList(10 - per_batch, "Off"))
            << r.out.toStdString();
        if (!want_line.isEmpty()) {
            EXPECT_EQ(r.out.count(want_line), 1) << r.out.toStdString();
        }
        for (int dev = 0; dev < per_batch; ++dev) {
            const QString id = sim.device(dev).value("identity").toString();
            if (QLatin1StringView(want_status) == QLatin1StringView("OK")) {
                EXPECT_TRUE(held.insert(id).second) << "two boards hold " << id.toStdString();
            } else {
                EXPECT_TRUE(sim.commands(dev).isEmpty()) << "no port was opened";
            }
        }
    };
    const QString state = work.filePath("vesk-identity.state");
    batch("OK");
    ASSERT_TRUE(QFile::copy(state, work.filePath("backup.state")));
    for (int i = 0; i < 4; ++i)
        batch("OK");
    ASSERT_EQ(held.size(), 25u);
    const QString records = work.filePath("vesk-records.jsonl");

    // Restored: next 105, while the records reached 124.
    ASSERT_TRUE(QFile::remove(state));
    ASSERT_TRUE(QFile::copy(work.filePath("backup.state"), state));
    const QByteArray restored = read_all(state);
    const QString line = QStringLiteral("identity state %1 gives next 105, but the records in %2 reached number 124: "
                                        "no number is handed out; if no other station uses this state, set next = 125 in it")
                             .arg(state, QDir(work.path()).filePath("vesk-records.jsonl"));
    batch("PARAM Fail", line);
    EXPECT_EQ(read_all(state), restored);
    const RunResult show = vesk({"-show", "identity"});
    EXPECT_TRUE(show.out.contains("identity: " + line + "\n")) << show.out.toStdString();

    // Deleted: the same, from the range's start.
    ASSERT_TRUE(QFile::remove(state));
    batch("PARAM Fail", QStringLiteral("gives next 100, but the records in %1 reached number 124").arg(records));
    EXPECT_FALSE(QFileInfo::exists(state));

    // Gone on as the line says: the next numbers, none twice.
    write_all(state, "next = 125\nopen =\n");
    batch("OK");
    EXPECT_EQ(held.size(), 30u);
    EXPECT_EQ(*held.rbegin(), QString::fromLatin1(identity_bytes(129).toHex()));
}

// The README's own example of section identity is taken as written.
TEST_F(Identity, the_identity_pages_example_is_taken_as_written)
{
    const QString readme = QString::fromUtf8(read_all(QStringLiteral(VESK_SOURCE_DIR "/docs/identity.md")));
    const qsizetype section = readme.indexOf("# Identity\n");
    ASSERT_GE(section, 0);
    const qsizetype from = readme.indexOf("```ini\n", section);
    const qsizetype to = readme.indexOf("```\n", from + 7);
    ASSERT_TRUE(from >= 0 && to > from);
    const QString example = readme.mid(from + 7, to - from - 7);
    ASSERT_TRUE(example.startsWith("[identity]\n")) << example.toStdString();
    ASSERT_TRUE(example.contains("mac_base = ")) << example.toStdString();
    write_all(work.filePath("vesk.ini"), example.toUtf8());
    const RunResult show = vesk({"-show", "identity"});
    EXPECT_TRUE(show.out.startsWith("identity: next 1, ")) << show.out.toStdString();
    EXPECT_FALSE(show.out.contains("has room for")) << show.out.toStdString();
}
