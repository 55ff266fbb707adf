// The line's pieces that need no server: the database URI, a journal line made into a
// row, the journal reader and cursor, the retry pauses, --since, and the banner text.
#include "records/line_sink.h"
#include "line/commands.h"
#include "line/connection.h"
#include "line/sql_state.h"
#include "line/sync.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vesk;
using namespace vesk::line;

namespace {

TEST(LineUri, each_text_is_taken_or_refused_with_its_reason)
{
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
        const char* db;
        const char* why;  // a piece of the refusal
    };
    const Case cases[] = {
        {"postgresql://vesk@db.line2:5433/line", "db.line2", 5433, "line", ""},
        {"postgres://vesk@10.0.0.5/line", "10.0.0.5", 5432, "line", ""},
        {"postgresql://vesk@db/line?sslmode=require", "db", 5432, "line", ""},
        {"postgresql://vesk:secret@db/line", nullptr, 0, "", "carries a password"},
        {"postgresql://vesk@db/line?password=secret", nullptr, 0, "", "carries a password"},
        {"postgresql://vesk@db/line?PASSWORD=secret", nullptr, 0, "", "carries a password"},
        {"postgresql://vesk@db/line?sslmode=require&Password=secret", nullptr, 0, "", "carries a password"},
        {"postgresql://vesk@db/line?pass%77ord=secret", nullptr, 0, "", "carries a password"},
        {"postgresql://vesk@db/line?sslpassword=secret", nullptr, 0, "", "carries a password"},
        {"postgresql://vesk:secret@db:5432/line?sslmode=require", nullptr, 0, "", "carries a password"},
        {"host=db user=vesk password=secret dbname=line", nullptr, 0, "", "carries a password"},
        {"host=db PASSWORD = secret dbname=line", nullptr, 0, "", "carries a password"},
        {"password=secret host=db", nullptr, 0, "", "carries a password"},
        {"postgresql://vesk@db/line?application_name=x%26password%3Dsecret", nullptr, 0, "", "carries a password"},
        {"postgresql://vesk@db/line?passfile=/etc/vesk/pgpass", "db", 5432, "line", ""},
        {"postgresql://vesk@db/passwords", "db", 5432, "passwords", ""},
        {"mysql://vesk@db/line", nullptr, 0, "", "must start with postgresql://"},
        {"postgresql://vesk@db", nullptr, 0, "", "no database name"},
        {"postgresql://vesk@db:99999/line", nullptr, 0, "", "malformed"},
        {"db.line2", nullptr, 0, "", "malformed"},
        {"postgresql://vesk@db/line?sslmode=a;b", nullptr, 0, "", "';'"},
    };
    for (const Case& c : cases) {
        QString error;
        const auto u = parse_line_uri(QString::fromUtf8(c.text), &error);
        if (c.host) {
            ASSERT_TRUE(u) << c.text << ": " << error.toStdString();
            EXPECT_EQ(u->host.toStdString(), c.host) << c.text;
            EXPECT_EQ(u->port, c.port) << c.text;
            EXPECT_EQ(u->dbname.toStdString(), c.db) << c.text;
        } else {
            EXPECT_FALSE(u) << c.text;
            EXPECT_TRUE(error.contains(QString::fromUtf8(c.why))) << c.text << ": " << error.toStdString();
            EXPECT_FALSE(error.contains("secret")) << "a refusal never repeats the password";
        }
    }
}

TEST(LineError, only_the_first_line_of_the_servers_message_is_given)
{
    const QSqlError e(QStringLiteral("QPSQL: Unable to create query"),
                      QStringLiteral("ERROR:  new row violates check constraint \"x\"\nDETAIL:  Failing row contains "
                                     "(1, 2).\nCONTEXT:  SQL statement \"INSERT ...\"\nPL/pgSQL function f() line 3\n"),
                      QSqlError::StatementError, QStringLiteral("23514"));
    EXPECT_EQ(first_error_line(e).toStdString(), "ERROR:  new row violates check constraint \"x\"");
    const QSqlError lost(QStringLiteral("QPSQL: Unable to connect"),
                         QStringLiteral("\nconnection to server at \"127.0.0.1\", port 1 failed: Connection refused\n"
                                        "\tIs the server running on that host and accepting TCP/IP connections?\n"),
                         QSqlError::ConnectionError);
    EXPECT_EQ(first_error_line(lost).toStdString(),
              "connection to server at \"127.0.0.1\", port 1 failed: Connection refused");
    const QSqlError driver_only(QStringLiteral("QPSQL: Unable to begin transaction"), QString(),
                                QSqlError::TransactionError);
    EXPECT_EQ(first_error_line(driver_only).toStdString(), "QPSQL: Unable to begin transaction");
}

// Only what the server refused for its data is a record it will never take: a
// connection lost, a privilege or a server shutting down are sent again later.
TEST(SqlState, a_record_is_refused_for_good_only_by_a_data_or_constraint_state)
{
    struct Case {
        const char* state;
        SqlStateClass cls;
        bool refused;
    };
    const Case cases[] = {
        {"22P02", SqlStateClass::DataException, true},  // invalid text representation
        {"22003", SqlStateClass::DataException, true},  // numeric value out of range
        {"23505", SqlStateClass::IntegrityConstraintViolation, true},
        {"23514", SqlStateClass::IntegrityConstraintViolation, true},
        {"42501", SqlStateClass::Other, false},  // insufficient privilege
        {"08006", SqlStateClass::Other, false},  // connection failure
        {"57P01", SqlStateClass::Other, false},  // the server shuts down
        {"40001", SqlStateClass::Other, false},  // serialization failure: try again
        {"", SqlStateClass::Other, false},       // no answer from a server at all
        {"22", SqlStateClass::Other, false},     // not a state
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const QSqlError e(QStringLiteral("QPSQL"), QStringLiteral("ERROR: x"), QSqlError::StatementError,
                          QString::fromLatin1(c.state));
        EXPECT_EQ(sql_state_class(e), c.cls);
        EXPECT_EQ(refused_data(e), c.refused);
    }
}

TEST(BoardRow, records_become_rows_and_other_lines_are_refused)
{
    // The names change on the way from record to row: board becomes board_count, and image.size
    // becomes image_size. The adapter object is flattened to "vendor:product serial", here without
    // its null location. The whole record is kept as well, under "record".
    const QByteArray good = R"({"record_id":"0b6f4c1e-2f7a-4a35-9d0e-5f4f9d1b7c20","start":"2026-03-05T14:07:09.120Z",)"
                            R"("end":"2026-03-05T14:07:19.500Z","slot":3,"chip":"QuarvK","status":"OK","ok":true,)"
                            R"("image":{"file":"fw.bin","size":4096,"sha256":"ab"},"elapsed_s":10.38,"board":7,)"
                            R"("adapter":{"vendor_id":"0403","product_id":"6001","serial_number":"A1","location":null}})";
    QString why;
    const auto row = board_row(good, &why);
    ASSERT_TRUE(row) << why.toStdString();
    EXPECT_EQ(row->value("record_id").toString(), "0b6f4c1e-2f7a-4a35-9d0e-5f4f9d1b7c20");
    EXPECT_EQ(row->value("slot").toInt(), 3);
    EXPECT_EQ(row->value("board_count").toInt(), 7);
    EXPECT_EQ(row->value("image_size").toInteger(), 4096);
    EXPECT_EQ(row->value("adapter").toString(), "0403:6001 A1");
    EXPECT_EQ(row->value("end").toString(), "2026-03-05T14:07:19.500Z");
    EXPECT_EQ(row->value("record").toObject().value("chip").toString(), "QuarvK");

    // A record from before record ids: the same id from the same bytes, every time.
    const QByteArray old = R"({"end":"2026-03-05T14:07:19.500Z","status":"OK","ok":true})";
    // The line carries no record_id, so the id has to come from the bytes alone. Were it random,
    // reading the same line twice would give two different records.
    const auto a = board_row(old, &why), b = board_row(old, &why);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->value("record_id"), b->value("record_id"));
    EXPECT_FALSE(QUuid::fromString(a->value("record_id").toString()).isNull());

    // The first line is cut off in the middle of "true". Its reason is left empty because the
    // wording is not pinned, and the check below that why is not empty is what counts for it. The
    // last line has an end time but no status, and is refused with the same words as one without a
    // usable end.
    const std::pair<QByteArray, const char*> refused[] = {
        {"{\"end\":\"2026-03-05T14:07:19Z\",\"status\":\"OK\",\"ok\":tru", ""},
        {"[1,2]", "not a JSON object"},
        {R"({"record_id":"nope","end":"2026-03-05T14:07:19Z","status":"OK","ok":true})", "not a UUID"},
        {R"({"end":"yesterday","status":"OK","ok":true})", "no end time"},
        {R"({"end":"2026-03-05T14:07:19Z","ok":true})", "no end time"},
    };
    for (const auto& [line, reason] : refused) {
        // Cleared for each line, so the reason found afterwards belongs to this refusal.
        why.clear();
        EXPECT_FALSE(board_row(line, &why)) << line.toStdString();
        EXPECT_TRUE(why.contains(QString::fromUtf8(reason))) << why.toStdString();
        EXPECT_FALSE(why.isEmpty());
    }
    // The board's identity, searchable as the text the operator sees, else its number.
    const std::pair<QByteArray, const char*> identities[] = {
        {R"("identity":{"number":"1002","text":"SN-001002","state":"used"})", "SN-001002"},
        {R"("identity":{"number":"1002","text":"","state":"void"})", "1002"},
        {R"("identity":"AB12")", "AB12"},
        {R"("identity":null)", ""},
    };
    // The field is spliced into an otherwise complete record. The text wins over the number, an
    // empty text falls back to the number, a plain string is taken as it is, and null gives an
    // empty identity.
    for (const auto& [field, text] : identities) {
        const auto r = board_row(R"({"end":"2026-03-05T14:07:19Z","status":"OK","ok":true,)" + field + "}", &why);
        ASSERT_TRUE(r) << field.toStdString() << why.toStdString();
        EXPECT_EQ(r->value("identity").toString().toStdString(), text) << field.toStdString();
    }
    // Numbers out of a column's range become nothing rather than failing the batch.
    const auto wide = board_row(R"({"end":"2026-03-05T14:07:19Z","status":"OK","ok":true,"slot":1e9})", &why);
    // A slot of 1e9 costs the record only that one value; the row is still made.
    ASSERT_TRUE(wide);
    EXPECT_TRUE(wide->value("slot").isNull());
}

TEST(Journal, only_complete_lines_are_read_and_the_cursor_survives)
{
    QTemporaryDir dir;
    const QString journal = dir.filePath("records.jsonl");
    {
        QFile f(journal);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"a\":1}\n\n{\"b\":2}\r\n{\"c\":3");  // the last line is still being written
    }
    JournalChunk c = read_journal(journal, 0, 10);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[0].text, "{\"a\":1}");
    EXPECT_EQ(c.lines[1].text, "{\"b\":2}");
    EXPECT_EQ(c.lines[1].offset, 9);
    EXPECT_EQ(c.end, 18);
    EXPECT_EQ(count_journal_lines(journal, 0), 3);
    EXPECT_EQ(read_journal(journal, 0, 1).end, 8);

    EXPECT_EQ(read_cursor(journal, "st1"), 0);
    QString error;
    ASSERT_TRUE(write_cursor(journal, "st1", c.end, &error)) << error.toStdString();
    EXPECT_EQ(read_cursor(journal, "st1"), 18);
    // A journal replaced by a shorter one is read from its start again.
    {
        QFile f(journal);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{\"d\":4}\n");
    }
    c = read_journal(journal, read_cursor(journal, "st1"), 10);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].text, "{\"d\":4}");
    // No journal yet: nothing to read, no error.
    EXPECT_TRUE(read_journal(dir.filePath("none.jsonl"), 0, 10).ok);
}

TEST(Journal, a_line_longer_than_any_record_is_passed_over)
{
    QTemporaryDir dir;
    const QString journal = dir.filePath("records.jsonl");
    {
        QFile f(journal);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Three MiB without a newline, then a normal record. The long line must not block the
        // journal: the read gets past it and still delivers the record behind it.
        f.write(QByteArray(3 << 20, 'x') + "\n{\"a\":1}\n");
    }
    const JournalChunk c = read_journal(journal, 0, 10);
    // The long line still takes one entry in the result. What stands in that entry is not a
    // record, and board_row refuses it below.
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[1].text, "{\"a\":1}");
    QString why;
    EXPECT_FALSE(board_row(c.lines[0].text, &why));
}

// A record's line may become visible in parts while the sync reads (a write that crosses
// a page of the file's cache shows its first page first). A part is left for the next
// read, never taken for a line too long to be a record and passed over.
TEST(Journal, a_line_that_grows_while_it_is_read_is_read_whole_later)
{
    QTemporaryDir dir;
    const QString journal = dir.filePath("records.jsonl");
    QFile out(journal);
    // Unbuffered, so each of the two writes for a line reaches the file on its own and a reader
    // can find the first 300 bytes without the rest.
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    constexpr int count = 20000;
    std::atomic<bool> written{false};
    // Until the join below, nothing may leave the test early: destroying a std::thread that is
    // still joinable ends the process. That is why the reading lambda uses EXPECT and not ASSERT.
    std::thread writer([&] {
        for (int i = 0; i < count; ++i) {
            const QByteArray line = QByteArray::number(i) + ':' + QByteArray(600, 'r');
            out.write(line.left(300));
            out.write(line.mid(300) + '\n');
        }
        // Set after the last write, so once the reader sees it the file is complete. It is atomic
        // because two threads use it.
        written = true;
    });
    std::vector<QByteArray> read;
    qint64 cursor = 0;
    // Reads at most 500 lines from the cursor and tells whether the cursor moved. The comparison
    // has to come before the cursor is overwritten.
    const auto read_on = [&] {
        const JournalChunk c = read_journal(journal, cursor, 500);
        EXPECT_TRUE(c.ok) << c.error.toStdString();
        for (const JournalChunk::Line& l : c.lines)
            read.push_back(l.text);
        const bool moved = c.end != cursor;
        cursor = c.end;
        return moved;
    };
    while (!written)
        read_on();
    writer.join();
    // The first loop may stop with lines still unread, so this one drains the rest, until a read
    // no longer moves the cursor.
    while (read_on()) {
    }
    ASSERT_EQ(read.size(), size_t(count));
    // Each line starts with its own number, so a lost, repeated, split or reordered line shows up
    // at its index.
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(read[size_t(i)].toStdString(), (QByteArray::number(i) + ':' + QByteArray(600, 'r')).toStdString());
}

TEST(LineSync, retry_pause_grows_from_one_second_to_thirty)
{
    // A pause of zero stands for no failure so far and leads to the first pause of one second.
    // After that the pause doubles, and the step from 16 would give 32 but is held at 30.
    std::chrono::milliseconds p{0};
    std::vector<long> seen;
    for (int i = 0; i < 8; ++i) {
        p = next_retry_pause(p);
        seen.push_back(long(p.count()));
    }
    EXPECT_EQ(seen, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST(LineCommands, since_takes_spans_and_dates)
{
    const QDateTime now = QDateTime::fromString("2026-03-05T14:00:00Z", Qt::ISODate);
    EXPECT_EQ(parse_since("24h", now), now.addSecs(-24 * 3600));
    EXPECT_EQ(parse_since("90m", now), now.addSecs(-90 * 60));
    EXPECT_EQ(parse_since("7d", now), now.addDays(-7));
    EXPECT_EQ(parse_since("2026-03-01T08:00:00Z", now), QDateTime::fromString("2026-03-01T08:00:00Z", Qt::ISODate));
    EXPECT_EQ(parse_since("2026-03-01", now), QDateTime(QDate(2026, 3, 1), QTime(0, 0)));
    EXPECT_EQ(parse_since("2026-03-01T08:00", now), QDateTime(QDate(2026, 3, 1), QTime(8, 0)));
    EXPECT_EQ(parse_since("2026-03-01T08:00:00.250+01:00", now),
              QDateTime::fromString("2026-03-01T07:00:00.250Z", Qt::ISODateWithMs));
    for (const char* bad : {"", "yesterday", "-5h", "5w", "2026-13-01", "12345678h", "2026-01-01T00:00junk",
                            "2026-01-01junk", "2026-01-01T00:00:00Zjunk", "2026-01-01 00:00", "2026-01-01T25:00"})
        EXPECT_FALSE(parse_since(bad, now)) << bad;
}

TEST(LineBanner, says_what_waits_and_the_last_contact)
{
    LineState s;
    EXPECT_EQ(line_banner(s), "");
    s.on = true;
    // Being on is not enough: with nothing waiting the banner stays empty.
    EXPECT_EQ(line_banner(s), "");
    s.waiting = 37;
    // Built as local time and stored as UTC. The banner must turn it back to local time to show
    // 14:02, whatever zone the test runs in.
    s.last_contact = QDateTime(QDate(2026, 3, 5), QTime(14, 2)).toUTC();
    EXPECT_EQ(line_banner(s), "line database: 37 records waiting, last contact 14:02");
    s.waiting = 1;
    // An invalid time stands for no contact so far, and a count of one takes the singular.
    s.last_contact = {};
    EXPECT_EQ(line_banner(s), "line database: 1 record waiting, last contact none yet");
}

} // namespace
