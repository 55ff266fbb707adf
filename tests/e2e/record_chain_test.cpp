// The record chain as the real vesk binary writes it against vesk-sim: batches one after
// another (each a process of its own), the record file rotated between runs and between
// boards of a running station: every record names its station's line before it, the
// first one "start", across every file.
#include "harness.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <csignal>

using namespace e2e;

namespace {

// The station's lines of `files`, oldest file first, each as written.
QList<QByteArray> lines_of(const QStringList& files)
{
    QList<QByteArray> out;
    for (const QString& f : files) {
        const QByteArray text = read_all(f);
        EXPECT_TRUE(text.endsWith('\n')) << f.toStdString();
        for (const QByteArray& line : text.split('\n'))
            if (!line.isEmpty())
                out << line;
    }
    return out;
}

// Checked here from the definition alone: "prev_sha256" is the lowercase hex SHA-256 of
// the line before as written (without its line end), "start" for the first.
void expect_chain(const QList<QByteArray>& lines)
{
    QString prev = QStringLiteral("start");
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QJsonObject r = QJsonDocument::fromJson(lines[i]).object();
        EXPECT_EQ(r.value("prev_sha256").toString(), prev) << "line " << i << ": " << lines[i].toStdString();
        prev = QString::fromLatin1(QCryptographicHash::hash(lines[i], QCryptographicHash::Sha256).toHex());
    }
}

QStringList general()
{
    return {"baudrate = 115200",   "parity = NONE",      "flowcontrol = NONE", "fw_name = fw.bin",
            "offset = 0",          "length = 0",         "keep_data = False",  "keep_wifi_cal = False",
            "reset_dev = True",    "verification = True", "save_log = False",  "chip_select = QuarvK",
            "flash_pin = DualIOS0"};
}

class ChainedRecords : public ::testing::Test {
protected:
    QString at(const QString& name) const { return work.filePath(name); }
    QTemporaryDir work;
    QTemporaryDir dump;
    QTemporaryDir links;
};

TEST_F(ChainedRecords, batches_a_rotation_and_continuous_production_keep_one_chain)
{
    write_all(at("fw.bin"), make_image(4096, 42));
    Sim sim(2, {"--control", "--links", links.path(), "--flash-size", "65536"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 2);
    const QString dev0 = QDir(links.path()).filePath("dev0");
    const QString dev1 = QDir(links.path()).filePath("dev1");
    write_all(at("vesk.ini"), settings_file(general(), {dev0, dev1}) + "[line]\nstation = chain-e2e\n");

    // Two batches, two processes: the second goes on from the first one's last line.
    for (int run = 0; run < 2; ++run) {
        const RunResult r = run_vesk(work.path(), {"-download"});
        ASSERT_EQ(statuses(r.out).mid(0, 2), (QStringList{"OK", "OK"})) << r.out.toStdString();
    }
    // Rotated between runs, as logrotate does.
    ASSERT_TRUE(QFile::rename(at("vesk-records.jsonl"), at("vesk-records.jsonl.1")));

    // A station: its two boards, the file rotated, then a new board on slot 1.
    QProcess produce;
    produce.setProgram(VESK_BIN);
    produce.setArguments({"-produce"});
    produce.setWorkingDirectory(work.path());
    produce.start();
    ASSERT_TRUE(produce.waitForStarted(sim_start_ms));
    QString out;
    auto boards_done = [&](int n) {
        const QRegularExpression board("^\\d\\d:\\d\\d:\\d\\d PORT\\d+ ", QRegularExpression::MultilineOption);
        while (out.count(board) < n) {
            if (!produce.waitForReadyRead(vesk_run_ms))
                return false;
            out += QString::fromUtf8(produce.readAllStandardOutput());
        }
        return true;
    };
    ASSERT_TRUE(boards_done(2)) << out.toStdString();
    ASSERT_TRUE(QFile::rename(at("vesk-records.jsonl"), at("vesk-records.jsonl.2")));
    ASSERT_TRUE(sim.act("swap 0"));
    ASSERT_TRUE(boards_done(3)) << out.toStdString();
    ::kill(pid_t(produce.processId()), SIGTERM);
    ASSERT_TRUE(produce.waitForFinished(vesk_run_ms));
    out += QString::fromUtf8(produce.readAllStandardOutput());
    sim.stop();
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
    EXPECT_TRUE(out.contains("was moved or replaced; the records go on")) << out.toStdString();

    const QList<QByteArray> lines = lines_of({at("vesk-records.jsonl.1"), at("vesk-records.jsonl.2"), at("vesk-records.jsonl")});
    ASSERT_EQ(lines.size(), 7);
    expect_chain(lines);
    EXPECT_EQ(read_records(at("vesk-records.jsonl")).size(), 1) << "the board after the rotation is in the new file";
    EXPECT_TRUE(QFile::exists(at("vesk-records.jsonl.chain.chain-e2e")));
}

TEST_F(ChainedRecords, verify_finds_an_edit_of_the_stations_last_record_by_its_chain_head)
{
    // No later line names the last one: only the head kept beside the file shows its edit.
    write_all(at("fw.bin"), make_image(4096, 43));
    Sim sim(2, {}, dump.path());
    ASSERT_EQ(sim.paths.size(), 2);
    write_all(at("vesk.ini"), settings_file(general(), sim.paths) + "[line]\nstation = chain-e2e\n");
    const RunResult r = run_vesk(work.path(), {"-download"});
    ASSERT_EQ(statuses(r.out).mid(0, 2), (QStringList{"OK", "OK"})) << r.out.toStdString();
    sim.stop();

    // Without a line database only the record file is checked: it holds (exit 2: the
    // database's chains could not be checked).
    const RunResult holds = run_vesk(work.path(), {"-line", "verify"});
    EXPECT_EQ(holds.exit_code, 2) << holds.out.toStdString();
    EXPECT_TRUE(holds.out.contains("chain of station chain-e2e holds: 2 records")) << holds.out.toStdString();

    QByteArray text = read_all(at("vesk-records.jsonl"));
    const qsizetype last = text.lastIndexOf("\"status\":\"OK\"");
    ASSERT_GT(last, text.indexOf('\n'));
    text.replace(last, 13, "\"status\":\"NO\"");
    write_all(at("vesk-records.jsonl"), text);
    const RunResult edited = run_vesk(work.path(), {"-line", "verify"});
    EXPECT_EQ(edited.exit_code, 1) << edited.out.toStdString();
    EXPECT_TRUE(edited.out.contains("is not as it was written: it was edited")) << edited.out.toStdString();
}

} // namespace
