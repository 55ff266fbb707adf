// The per-board record written by the real vesk binary against vesk-sim: one JSON line
// per active slot of a batch, with the digests the device answered and the flash
// ranges of every pass.
#include "harness.h"

#include <QCryptographicHash>
#include <QDateTime>

using namespace e2e;

namespace {

// Gives lowercase hex, two digits per byte, the form in which the records are expected to hold
// digests; the string comparisons below are case-sensitive.
QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Searches by slot number because the records are not assumed to come in slot order. If two
// records name the same slot, the first one wins.
QJsonObject by_slot(const QList<QJsonObject>& records, int slot)
{
    for (const QJsonObject& r : records)
        if (r.value("slot").toInt() == slot)
            return r;
    // ADD_FAILURE marks the test failed without ending it, so the caller goes on with an empty
    // object and its own checks fail too.
    ADD_FAILURE() << "no record for slot " << slot;
    return {};
}

// Builds one expected element of "passes". The end address is exclusive: 0x1000 to 0x5000 covers
// 0x4000 bytes. A default QJsonValue is null, so passing one demands a key that is present and
// holds null.
QJsonObject pass(const QString& start, const QString& end, const QJsonValue& expected, const QJsonValue& answered)
{
    return {{"start", start}, {"end", end}, {"expected", expected}, {"answered", answered}};
}

class Record : public ::testing::Test {
protected:
    // Returns the full set of defaults with the given "key = value" lines swapped in. A change
    // whose key is not in the list is dropped silently, so a new key needs a default here first.
    QStringList general(const QStringList& changes) const
    {
        QStringList g{"baudrate = 3000000", "parity = NONE", "flowcontrol = NONE", "fw_name = fw.bin",
                      "offset = 0x10000",   "length = 0",    "keep_data = False",  "keep_wifi_cal = False",
                      "reset_dev = True",   "verification = True", "save_log = False", "chip_select = QuarvK",
                      "flash_pin = DualIOS0"};
        for (const QString& kv : changes)
            for (QString& line : g)
                if (line.startsWith(kv.section(" = ", 0, 0) + " = "))
                    line = kv;
        return g;
    }

    // Rewrites vesk.ini on each call, while other files in the work folder stay, so a second run
    // in the same test finds the records of the first. The simulator is stopped here and cannot
    // serve another run.
    RunResult run(Sim& sim, const QStringList& args, const QStringList& changes, const QList<bool>& active = {})
    {
        write_all(work.filePath("vesk.ini"), settings_file(general(changes), sim.paths, active));
        RunResult r = run_vesk(work.path(), args);
        sim.stop();
        EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
        return r;
    }

    // What every record of this tool and settings carries, whatever the slot did.
    void expect_common(const QJsonObject& r, const QString& port, const QString& command)
    {
        EXPECT_EQ(r.value("app_version").toString(), "2.1.0_beta");
        EXPECT_EQ(r.value("command").toString(), command);
        EXPECT_EQ(r.value("chip").toString(), "QuarvK");
        EXPECT_EQ(r.value("port").toString(), port);
        EXPECT_FALSE(r.value("host").toString().isEmpty());
        // A missing key reads as undefined, for which isNull() is false, so the key must be
        // present with the value null.
        EXPECT_TRUE(r.value("adapter").isNull()) << "a pseudo-terminal is no USB adapter";
        const QDateTime start = QDateTime::fromString(r.value("start").toString(), Qt::ISODateWithMs);
        const QDateTime end = QDateTime::fromString(r.value("end").toString(), Qt::ISODateWithMs);
        // ASSERT leaves only this helper on failure; the calling test continues.
        ASSERT_TRUE(start.isValid() && end.isValid());
        EXPECT_EQ(start.timeSpec(), Qt::UTC);
        EXPECT_LE(start, end);
        // The default of -1 makes a missing or non-numeric value fail, where a default of 0 would
        // let it pass.
        EXPECT_GE(r.value("elapsed_s").toDouble(-1), 0.0);
    }

    // GoogleTest builds a new fixture for each test, so both folders start empty and no records
    // carry over between tests.
    QTemporaryDir work;
    QTemporaryDir dump;
};

TEST_F(Record, mixed_batch_writes_one_line_per_active_slot_with_the_answered_digests)
{
    // Slot 1 good, 2 silent, 3 answers a wrong digest, 4 off, 5 NAKs block 2 twice.
    Sim sim(5, {"--fault", "1:silent", "--fault", "2:wronghash", "--fault", "4:nak=2,2"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 5);
    const QByteArray image = make_image(5000);
    write_all(work.filePath("fw.bin"), image);
    const RunResult r = run(sim, {"-download"}, {}, {true, true, true, false, true});
    ASSERT_EQ(statuses(r.out).mid(0, 5), (QStringList{"OK", "Ping Fail", "VERIFY Fail", "Off", "OK"})) << r.out.toStdString();

    const QList<QJsonObject> records = read_records(work.filePath("vesk-records.jsonl"));
    ASSERT_EQ(records.size(), 4) << "the off slot writes none";
    const QString digest = sha256_hex(image);
    // The flip is done on raw bytes, not on hex text: a first byte of 3a would become c5. This
    // must match the way the simulator's wronghash fault alters its answer.
    QByteArray flipped = QByteArray::fromHex(digest.toLatin1());
    flipped[0] = char(flipped[0] ^ 0xFF);
    const QJsonObject line_used{{"baud", 3000000}, {"parity", "NONE"}, {"flow_control", "NONE"}};
    const QJsonObject image_used{{"file", "fw.bin"}, {"size", 5000}, {"sha256", digest}};

    // These fields are the same even for the silent slot, as they describe what was asked for and
    // not what was transferred.
    for (int slot : {1, 2, 3, 5}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const QJsonObject rec = by_slot(records, slot);
        expect_common(rec, sim.paths[slot - 1], "download");
        EXPECT_EQ(rec.value("image").toObject(), image_used);
        EXPECT_EQ(rec.value("offset").toString(), "0x10000");
        // The record keeps the configured 0, while the real size of 5000 stands under "image".
        EXPECT_EQ(rec.value("length").toInt(-1), 0);
        EXPECT_TRUE(rec.value("kept").isNull());
        EXPECT_TRUE(rec.value("verify").toBool());
    }

    const QJsonObject ok = by_slot(records, 1);
    EXPECT_EQ(ok.value("status").toString(), "OK");
    EXPECT_TRUE(ok.value("ok").toBool());
    EXPECT_EQ(ok.value("line").toObject(), line_used);
    // 5000 bytes are 0x1388, so the range starting at 0x10000 ends at 0x11388.
    EXPECT_EQ(ok.value("passes").toArray(), QJsonArray{pass("0x10000", "0x11388", digest, digest)});
    EXPECT_EQ(ok.value("blocks_resent").toInt(-1), 0);

    const QJsonObject silent = by_slot(records, 2);
    EXPECT_EQ(silent.value("status").toString(), "Ping Fail");
    // The default is the opposite of the expected value, so a missing "ok" fails instead of
    // passing as false.
    EXPECT_FALSE(silent.value("ok").toBool(true));
    EXPECT_TRUE(silent.value("line").isNull()) << "no rate change, no transfer";
    EXPECT_EQ(silent.value("passes").toArray(), QJsonArray{});

    const QJsonObject wrong = by_slot(records, 3);
    EXPECT_EQ(wrong.value("status").toString(), "VERIFY Fail");
    EXPECT_FALSE(wrong.value("ok").toBool(true));
    EXPECT_EQ(wrong.value("line").toObject(), line_used);
    // A failed verification still records its pass, with the expected and answered digests side by
    // side.
    EXPECT_EQ(wrong.value("passes").toArray(),
              QJsonArray{pass("0x10000", "0x11388", digest, QString::fromLatin1(flipped.toHex()))});

    const QJsonObject resent = by_slot(records, 5);
    EXPECT_EQ(resent.value("status").toString(), "OK");
    // Block 2 is refused twice, so it counts as two resends although only one block was affected.
    EXPECT_EQ(resent.value("blocks_resent").toInt(-1), 2);
    EXPECT_EQ(resent.value("passes").toArray(), QJsonArray{pass("0x10000", "0x11388", digest, digest)});
}

// With the range 0x1000 to 0x5000 kept, both commands must work around it in two passes, each with
// its own start, end and digests.
TEST_F(Record, two_pass_download_and_erase_name_the_kept_range_and_each_pass)
{
    const QByteArray image = make_image(0x8000, 3);
    write_all(work.filePath("fw.bin"), image);
    const QStringList keep{"offset = 0", "keep_data = True", "keep_wifi_cal = True"};
    {
        Sim sim(1, {}, dump.path());
        ASSERT_EQ(sim.paths.size(), 1);
        const RunResult r = run(sim, {"-download"}, keep);
        ASSERT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    }
    {
        // A new simulator serves the erase, but the work folder is the same, which is what lets
        // the second record land behind the first.
        Sim sim(1, {}, dump.path());
        ASSERT_EQ(sim.paths.size(), 1);
        const RunResult r = run(sim, {"-erase", "0", "1c"}, keep);  // 0x1c KiB: [0x0, 0x7000)
        ASSERT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    }

    const QList<QJsonObject> records = read_records(work.filePath("vesk-records.jsonl"));
    ASSERT_EQ(records.size(), 2) << "the second batch appends to the first one's file";
    const QJsonObject kept{{"start", "0x1000"}, {"end", "0x5000"}};

    const QJsonObject download = records[0];
    expect_common(download, download.value("port").toString(), "download");
    EXPECT_EQ(download.value("status").toString(), "OK");
    EXPECT_EQ(download.value("kept").toObject(), kept);
    // Each pass is hashed over its own part of the image: the first 0x1000 bytes, then the 0x3000
    // bytes from 0x5000 to the end at 0x8000. The bytes between them enter neither digest.
    const QString part1 = sha256_hex(image.left(0x1000));
    const QString part2 = sha256_hex(image.mid(0x5000));
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // between the two passes; braces do not protect it.
    EXPECT_EQ(download.value("passes").toArray(),
              (QJsonArray{pass("0x0", "0x1000", part1, part1), pass("0x5000", "0x8000", part2, part2)}));

    const QJsonObject erase = records[1];
    expect_common(erase, erase.value("port").toString(), "erase");
    EXPECT_EQ(erase.value("status").toString(), "OK");
    EXPECT_TRUE(erase.value("image").isNull()) << "an erase sends no image";
    EXPECT_EQ(erase.value("offset").toString(), "0x0");
    EXPECT_EQ(erase.value("length").toInt(-1), 28 * 1024);
    // False is expected here although the settings switch verification on, and the digests of both
    // erase passes are null accordingly.
    EXPECT_FALSE(erase.value("verify").toBool(true));
    EXPECT_EQ(erase.value("kept").toObject(), kept);
    // The erase ends at 0x7000, inside the area behind the kept range, so its second pass is
    // 0x2000 bytes long.
    EXPECT_EQ(erase.value("passes").toArray(),
              (QJsonArray{pass("0x0", "0x1000", QJsonValue(), QJsonValue()),
                          pass("0x5000", "0x7000", QJsonValue(), QJsonValue())}));
}

} // namespace
