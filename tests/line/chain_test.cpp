// Each station's chain of records against a real server: rows synced from record lines
// hold; every kind of edit the owner can make afterwards (a line, a column, the record,
// a removed, forged or reordered row, the last row) is found by the check of
// `vesk -line verify`, naming the record; an edited journal line is found; rows that
// arrive out of chain are kept and noted as they come; the roles cannot write the notes;
// rows of before the chain stay and are named as such.
#include "records/record.h"
#include "records/record_chain.h"
#include "line/chain_verify.h"
#include "line/schema.h"
#include "line/sync.h"
#include "line/web_metrics.h"
#include "line/web_queries.h"
#include "chain_lines.h"
#include "line_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlError>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <mutex>

using namespace vesk;
using namespace vesk::test;

namespace {

// The same name serves as the station in the records and as the database role it logs in with, so
// a test can write rows under the very identity the records claim.
const QString station = QStringLiteral("chain_st");
using linetest::chained_lines;
using linetest::id_of;

// Shared ground of the chain tests. Lines from chained_lines reach the database in two ways:
// through the journal file and a real sync logged in as the station, or directly as the owner with
// add_rows. verify_db then reads back the state of the chain at that moment, while breaks lists
// what was noted when the rows arrived.
class ChainTest : public LineRolesTest {
protected:
    void SetUp() override
    {
        // A failed ASSERT in the base SetUp returns from that function alone, so the check after
        // it is needed to keep this one from going on without a database.
        LineRolesTest::SetUp();
        if (HasFatalFailure())
            return;
        QSqlDatabase d = db();
        QString error;
        ASSERT_TRUE(line::init_schema(d, &error)) << error.toStdString();
        ASSERT_TRUE(make_login_role(station, QStringLiteral("vesk_station"), &error)) << error.toStdString();
        ASSERT_TRUE(make_login_role(QStringLiteral("vesk_page"), {}, &error)) << error.toStdString();
        // Just the path is set here; the file comes into being with the first append_journal,
        // whose append mode creates it.
        journal = folder.filePath("vesk-records.jsonl");
    }

    // Adds to what the file already holds, so a test that wants a different journal has to remove
    // the file first. The lines must come without a line end: it is added here and is not part of
    // the digest the next line names.
    void append_journal(const QList<QByteArray>& lines)
    {
        QFile f(journal);
        ASSERT_TRUE(f.open(QIODevice::Append));
        // write gives the number of bytes taken, so a short write fails as well as an error; the
        // one extra byte is the line end.
        for (const QByteArray& l : lines)
            ASSERT_EQ(f.write(l + '\n'), l.size() + 1);
    }

    // The journal's lines sent by the station's own sync (as its own role) until none waits.
    QStringList sync_journal()
    {
        line::LineSync::Config c;
        QString error;
        // The address is that of the test database with the station's role put in, so the rows
        // pass under the station's rights and not the owner's.
        c.uri = *line::parse_line_uri(uri_as(uri_text, station), &error);
        c.station = station;
        c.journal = journal;
        c.mode = "batch";
        // The callback holds shared pointers to the list and its lock, so both live as long as any
        // copy of it inside the sync, whatever the order in which the locals here go away.
        auto said = std::make_shared<QStringList>();
        auto said_lock = std::make_shared<std::mutex>();
        c.say = [said, said_lock](const QString& l) {
            // The list is guarded because the sync may speak from a thread other than the test's.
            std::lock_guard g(*said_lock);
            *said << l;
        };
        line::LineSync sync(c);
        sync.record_appended(journal);
        // A sync that still has lines waiting after a minute fails the test here, before any count
        // of rows is compared.
        EXPECT_TRUE(sync.finish(std::chrono::seconds(60)));
        // The sync object is still alive at this point and could speak while the list is copied;
        // the lock is held until the copy for the caller is made.
        std::lock_guard g(*said_lock);
        return *said;
    }

    // Rows of `who` made from `lines` as the sync makes them, added as the owner.
    void add_rows(const QString& who, const QList<QByteArray>& lines)
    {
        // The rows keep the order of the lines and go in as one array in one call. Leaving out a
        // line, as the metrics test does, is how a test makes a gap.
        QJsonArray rows;
        for (const QByteArray& l : lines) {
            QString why;
            // A line that cannot be made into a row gives an empty result and its reason in why,
            // so a bad test line stops here and not as an unclear database error.
            const auto row = line::board_row(l, &why);
            ASSERT_TRUE(row) << why.toStdString();
            rows.append(*row);
        }
        QSqlQuery q(db());
        q.prepare("SELECT vesk_add_boards(?, ?::jsonb)");
        q.addBindValue(who);
        q.addBindValue(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }

    // Checks the chain of one station and expects exactly one report. With no connection named it
    // reads as the owner. A missing report is recorded as a failure and an empty one is returned,
    // because ASSERT cannot be used in a function that returns a value.
    line::ChainReport verify_db(const QString& who, const QString& connection = {})
    {
        // The false keeps Qt from opening the connection by itself: it has to be open already, as
        // the role it was made for.
        QSqlDatabase d = QSqlDatabase::database(connection.isEmpty() ? conn : connection, false);
        QString error;
        const auto reports = line::verify_database(d, who, &error);
        EXPECT_TRUE(reports) << error.toStdString();
        if (!reports || reports->size() != 1) {
            ADD_FAILURE() << "no report of " << who.toStdString();
            return {};
        }
        return reports->front();
    }

    // What the database noted as the rows came in, oldest first, as the record id, a space and the
    // kind, for example an id followed by "not_previous". It does not check the chain again, so an
    // edit made after arrival is a matter for verify_db.
    QStringList breaks(const QString& who)
    {
        QSqlQuery q(db());
        // The kind settles the order of notes with the same time, so that lists can be compared
        // whole.
        q.prepare("SELECT record_id::text || ' ' || kind FROM chain_breaks WHERE station = ? ORDER BY found, kind");
        q.addBindValue(who);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        QStringList out;
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    // The folder and what is in it go away with the fixture, so no journal is carried from one
    // test to the next.
    QTemporaryDir folder;
    QString journal;
};

TEST_F(ChainTest, synced_record_lines_hold_in_the_database_and_the_journal)
{
    const QList<QByteArray> lines = chained_lines(6, station);
    append_journal(lines);
    const QStringList said = sync_journal();
    // The station's name itself holds "chain", so this also fails on a message that merely names
    // the station.
    EXPECT_TRUE(said.filter("chain").isEmpty()) << said.join('\n').toStdString();
    EXPECT_EQ(scalar("SELECT count(*) FROM boards"), "6");
    // The columns of who and what order, from the record.
    EXPECT_EQ(scalar(QStringLiteral("SELECT operator || ' ' || work_order || ' ' || lot || ' ' || (fields->>'line') "
                                    "FROM boards WHERE record_id = '%1'")
                         .arg(id_of(lines[0]))),
              "op-7 WO-2026-17 L-0305-A 3");
    // The head is the digest of the last line's bytes without the line end. It is what lets the
    // check notice a change to the last row, which no later row names.
    EXPECT_EQ(scalar("SELECT head FROM chain_heads WHERE station = 'chain_st'"), chain_digest(lines.last()));
    EXPECT_TRUE(breaks(station).isEmpty());

    // As the owner and as the read-only page role.
    for (const QString& c : {QString(), connect_as("vesk_page")}) {
        const line::ChainReport r = verify_db(station, c);
        EXPECT_FALSE(r.broken) << line::chain_report_line(r).toStdString();
        EXPECT_EQ(r.records, 6);
        EXPECT_EQ(line::chain_report_line(r), "chain of station chain_st holds: 6 records in the line database");
    }
    QString error;
    // The name given here belongs to none of the lines, yet the report must come out under
    // chain_st: the station is taken from the lines themselves. With no station to filter by, the
    // size of 1 also shows that no report is made for "other".
    const auto in_file = line::verify_journal(journal, "other", std::nullopt, &error);
    ASSERT_TRUE(in_file) << error.toStdString();
    ASSERT_EQ(in_file->size(), 1u);
    EXPECT_FALSE(in_file->front().broken);
    EXPECT_EQ(line::chain_report_line(in_file->front()),
              QStringLiteral("chain of station chain_st holds: 6 records in %1").arg(journal));
}

TEST_F(ChainTest, every_kind_of_edit_of_the_rows_is_found_naming_its_record)
{
    // %1..%6: the record ids of the six rows, in order; %L: a forged line.
    struct Case {
        const char* name;
        // One or more statements parted by a semicolon and a space. That pair must not occur
        // inside a literal, since the text is split on it.
        const char* sql;
        int record;  // the record the break names: its line (from 1) of the six, 7 the forged one
        // A part of the report line, long enough to tell this kind of break from the others.
        const char* reason;
    };
    // Which record is named depends on how far the edit goes. If just the line of row 2 changes,
    // it disagrees with its own record and row 2 is named. If line, record and column change
    // alike, row 2 agrees with itself, but its digest is new and row 3 still names the old one, so
    // row 3 is named. The last row has no follower, so there the kept head shows the edit.
    const Case cases[] = {
        {"line edited", "UPDATE boards SET line = replace(line, '\"status\":\"OK\"', '\"status\":\"Fixed\"') "
                        "WHERE record_id = '%2'",
         2, "disagrees with its line as written (record)"},
        {"line, record and columns edited alike",
         "UPDATE boards SET line = replace(line, '\"status\":\"OK\"', '\"status\":\"Fixed\"'), status = 'Fixed', "
         "record = jsonb_set(record, '{status}', '\"Fixed\"') WHERE record_id = '%2'",
         3, "the record before it was edited"},
        {"status only", "UPDATE boards SET status = 'OK', ok = true WHERE record_id = '%4'", 4,
         "disagrees with its line as written (ok)"},
        {"record jsonb", "UPDATE boards SET record = jsonb_set(record, '{lot}', '\"L-9\"') WHERE record_id = '%2'", 2,
         "(record)"},
        {"lot column", "UPDATE boards SET lot = 'L-9' WHERE record_id = '%3'", 3, "(lot)"},
        {"ended column", "UPDATE boards SET ended = ended + interval '1 hour' WHERE record_id = '%5'", 5, "(end)"},
        {"record column of its id", "UPDATE boards SET record = jsonb_set(record, '{record_id}', "
                                    "'\"00000000-0000-4000-8000-000000000009\"') WHERE record_id = '%3'",
         3, "(record)"},
        {"row removed", "DELETE FROM boards WHERE record_id = '%3'", 4, "records were removed"},
        {"first row removed", "DELETE FROM boards WHERE record_id = '%1'", 2, "records were removed"},
        {"forged row after the last", "INSERT INTO boards (record_id, station, status, ok, ended, record, line, prev_sha256) "
                                      "SELECT 'aaaaaaaa-0000-4000-8000-000000000001', station, status, ok, ended, "
                                      "record || '{\"record_id\":\"aaaaaaaa-0000-4000-8000-000000000001\"}', "
                                      "replace(line, '%6', 'aaaaaaaa-0000-4000-8000-000000000001'), prev_sha256 "
                                      "FROM boards WHERE record_id = '%6'",
         7, "names an earlier record"},
        {"rows reordered", "ALTER TABLE boards ALTER COLUMN arrived SET GENERATED BY DEFAULT; "
                           "UPDATE boards SET arrived = CASE record_id WHEN '%2' THEN (SELECT arrived FROM boards "
                           "WHERE record_id = '%3') ELSE (SELECT arrived FROM boards WHERE record_id = '%2') END "
                           "WHERE record_id IN ('%2', '%3')",
         3, "records were reordered"},
        {"last row edited alike", "UPDATE boards SET line = replace(line, 'op-8', 'op-1'), operator = 'op-1', "
                                  "record = jsonb_set(record, '{operator}', '\"op-1\"') WHERE record_id = '%6'",
         6, "it is not the line the line database took last"},
        {"last row removed", "DELETE FROM boards WHERE record_id = '%6'", 5, "records after it were removed"},
    };
    // Each case gets a station of its own, edit_1, edit_2 and so on, so the damage left by one
    // case lies in another chain than the next case checks.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString who = QStringLiteral("edit_%1").arg(++n);
        const QList<QByteArray> lines = chained_lines(6, who);
        add_rows(who, lines);
        // The chain must hold before the edit; otherwise a break found below would prove nothing
        // about the edit.
        ASSERT_FALSE(verify_db(who).broken) << c.name;
        QString sql = QString::fromUtf8(c.sql);
        // The pattern "%%1" with 1 put in gives "%1", which is then replaced by the id of the
        // first line, and so on up to "%6". The ids are random for each set of lines, so they
        // cannot be written into the table of cases.
        for (int i = 0; i < 6; ++i)
            sql.replace(QStringLiteral("%%1").arg(i + 1), id_of(lines[i]));
        for (const QString& statement : sql.split("; "))
            exec_ok(statement);
        // The reordering case has to loosen this column before it can write to it, as PostgreSQL
        // refuses to set a column generated as always to a chosen value. It is put back after each
        // case so the next one starts from the same table.
        exec_ok("ALTER TABLE boards ALTER COLUMN arrived SET GENERATED ALWAYS");
        const line::ChainReport r = verify_db(who);
        if (!r.broken) {
            ADD_FAILURE() << "not found: " << line::chain_report_line(r).toStdString();
            continue;
        }
        // The number 7 stands for the forged row, whose fixed id is in none of the six lines.
        const QString expected_id =
            c.record <= 6 ? id_of(lines[c.record - 1]) : QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");
        EXPECT_EQ(r.broken->record_id, expected_id) << line::chain_report_line(r).toStdString();
        EXPECT_TRUE(line::chain_report_line(r).contains(QString::fromUtf8(c.reason)))
            << line::chain_report_line(r).toStdString();
        EXPECT_TRUE(line::chain_report_line(r).startsWith(QStringLiteral("chain of station %1 broken at record ").arg(who)));
        EXPECT_TRUE(line::chain_report_line(r).contains("in the line database)"));
    }
}

TEST_F(ChainTest, an_edited_journal_line_is_found_with_its_line_number)
{
    // Two stations that share one file, each with its own chain. Places in a report count the
    // lines of the whole file, those of the neighbour included.
    const QList<QByteArray> lines = chained_lines(5, station);
    const QList<QByteArray> other = chained_lines(2, "neighbour");
    struct Case {
        const char* name;
        // The lines in file order, neighbour's lines and all; the list is written out afresh for
        // each case.
        QList<QByteArray> file;
        // Empty means that the chain must hold.
        std::optional<int> broken_line;  // from 1, in the file
        // Left empty for the restarted case, whose line is made in place so that its random id is
        // not at hand; the id is then not compared.
        QString record;
        const char* reason;
    };
    QByteArray edited = lines[1];
    edited.replace("\"OK\"", "\"Fixed\"");
    // Guards the test itself: if the replace found nothing, for example because that line had the
    // failed status, the edited case would check an unchanged chain.
    ASSERT_NE(edited, lines[1]);
    const Case cases[] = {
        {"whole", {lines[0], other[0], lines[1], other[1], lines[2], lines[3], lines[4]}, std::nullopt, {}, ""},
        // A file whose earlier ones are gone starts on a line it does not hold.
        {"earlier file gone", {lines[2], lines[3], lines[4]}, std::nullopt, {}, ""},
        {"edited", {lines[0], other[0], edited, other[1], lines[2], lines[3]}, 5, id_of(lines[2]),
         "the record before it was edited"},
        {"removed", {lines[0], lines[1], lines[3], lines[4]}, 3, id_of(lines[3]), "records were removed"},
        {"reordered", {lines[0], lines[2], lines[1], lines[3]}, 2, id_of(lines[2]), "reordered"},
        {"restarted", {lines[0], lines[1], chained_lines(1, station).first()}, 3, {}, "starts the chain again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // append_journal adds to the file, so the lines of the case before must go first.
        QFile::remove(journal);
        append_journal(c.file);
        QString error;
        // The third argument limits the result to one station, which is why there is one report
        // even where the neighbour's lines are in the file.
        const auto reports = line::verify_journal(journal, station, station, &error);
        ASSERT_TRUE(reports) << error.toStdString();
        ASSERT_EQ(reports->size(), 1u);
        const line::ChainReport& r = reports->front();
        EXPECT_EQ(r.broken.has_value(), c.broken_line.has_value()) << line::chain_report_line(r).toStdString();
        // Nothing more to compare when the chain holds; if just one side has a break, the line
        // above has already recorded the failure.
        if (!r.broken || !c.broken_line)
            continue;
        EXPECT_EQ(r.broken->place, *c.broken_line);
        if (!c.record.isEmpty()) {
            EXPECT_EQ(r.broken->record_id, c.record);
        }
        EXPECT_TRUE(line::chain_report_line(r).contains(QStringLiteral("(line %1 of %2)").arg(*c.broken_line).arg(journal)))
            << line::chain_report_line(r).toStdString();
        EXPECT_TRUE(line::chain_report_line(r).contains(QString::fromUtf8(c.reason)))
            << line::chain_report_line(r).toStdString();
    }
    // The last line, which no line after it names, against the head the station keeps.
    {
        // The third line has the operator op-7, as lines at an even index do. The edit leaves the
        // record id alone, so the report can still name it by the id of the unedited line.
        QByteArray last_edited = lines[2];
        last_edited.replace("op-7", "op-1");
        ASSERT_NE(last_edited, lines[2]);
        QFile::remove(journal);
        append_journal({lines[0], lines[1], last_edited});
        QStringList asked;
        // Plays the part of the kept head: it gets the station and the last line as read from the
        // file, and answers with nothing when they agree or with the text that becomes the reason
        // of the break.
        const auto head = [&](const QString& who, QByteArrayView last) -> std::optional<QString> {
            asked << who;
            if (last == lines[2])
                return std::nullopt;
            return QStringLiteral("it is not the line the station wrote last");
        };
        QString error;
        auto reports = line::verify_journal(journal, station, std::nullopt, &error, head);
        ASSERT_TRUE(reports && reports->size() == 1) << error.toStdString();
        ASSERT_TRUE(reports->front().broken);
        EXPECT_EQ(reports->front().broken->place, 3);
        EXPECT_EQ(reports->front().broken->record_id, id_of(lines[2]));
        EXPECT_EQ(reports->front().broken->reason, "it is not the line the station wrote last");
        // The question is put once, for the one station in the file.
        EXPECT_EQ(asked, QStringList{station});
        // A chain broken before its last line is not asked about its head.
        QFile::remove(journal);
        append_journal({lines[0], lines[2]});
        asked.clear();
        reports = line::verify_journal(journal, station, std::nullopt, &error, head);
        ASSERT_TRUE(reports && reports->size() == 1);
        EXPECT_EQ(reports->front().broken->place, 2);
        EXPECT_TRUE(asked.isEmpty());
    }
    // The neighbour's own chain in the shared file holds.
    QString error;
    // The same edit again, now without a station to filter by: two reports come back, and the
    // break in one chain must not spill over into the other.
    QFile::remove(journal);
    append_journal({lines[0], other[0], edited, other[1], lines[2]});
    const auto reports = line::verify_journal(journal, station, std::nullopt, &error);
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->size(), 2u);  // by name
    EXPECT_EQ(reports->at(0).station, station);
    EXPECT_TRUE(reports->at(0).broken);
    EXPECT_EQ(reports->at(1).station, "neighbour");
    EXPECT_FALSE(reports->at(1).broken) << line::chain_report_line(reports->at(1)).toStdString();
}

TEST_F(ChainTest, rows_out_of_chain_are_kept_noted_as_they_arrive_and_said_once_by_the_sync)
{
    QList<QByteArray> lines = chained_lines(4, station);
    // The third line never reaches the journal; a restarted chain and an unchained line follow.
    QList<QByteArray> journal_lines{lines[0], lines[1], lines[3]};
    // Two lines that begin a new chain: the first names the chain's start and is noted as
    // restarted, the second names the first and adds no break. The offset of 10 moves their times
    // ten minutes past the first set.
    const QList<QByteArray> restart = chained_lines(2, station, chain_start, 10);
    journal_lines << restart;
    QJsonObject unchained = QJsonDocument::fromJson(chained_lines(1, station, chain_start, 20).first()).object();
    // Without its key the line names nothing before it, as a line written without a chain would.
    unchained.remove(chain_key);
    journal_lines << QJsonDocument(unchained).toJson(QJsonDocument::Compact);
    append_journal(journal_lines);
    const QStringList said = sync_journal();
    EXPECT_EQ(scalar("SELECT count(*) FROM boards"), "6");  // every record kept
    // Six rows but three notes: the fourth line names the missing third, the restart names the
    // start, and the last names nothing. The rows between them follow on properly.
    EXPECT_EQ(breaks(station), (QStringList{id_of(lines[3]) + " not_previous", id_of(restart[0]) + " restarted",
                                            unchained.value("record_id").toString() + " unchained"}));
    const QStringList chain_lines = said.filter("breaks station chain_st's chain of records");
    EXPECT_EQ(chain_lines.size(), 3) << said.join('\n').toStdString();
    EXPECT_EQ(chain_lines.filter(id_of(lines[3])).size(), 1) << said.join('\n').toStdString();
    EXPECT_EQ(chain_lines.filter(id_of(restart[0])).size(), 1);
    // The message must also say that the record was sent, since a break does not hold it back.
    EXPECT_TRUE(chain_lines.value(0).endsWith("sent all the same")) << chain_lines.value(0).toStdString();

    // A sync of a new run goes on from the head the database kept: a line that continues
    // the chain is no break; one that does not is said.
    QJsonObject next = QJsonDocument::fromJson(chained_lines(1, station, chain_start, 30).first()).object();
    // The digest is that of the unchained line, the last one taken. It shows that a line which
    // breaks the chain still becomes the head, and that the chain goes on from there with no
    // further note.
    next.insert(chain_key, QString::fromLatin1(chain_digest(journal_lines.last())));
    const QByteArray continues = QJsonDocument(next).toJson(QJsonDocument::Compact);
    // Has the length of a digest but is that of no line here, so the record is out of chain by
    // what it names and not by its form.
    const QList<QByteArray> stray = chained_lines(1, station, QString(64, 'b'), 40);
    append_journal({continues, stray[0]});
    const QStringList said_again = sync_journal();
    EXPECT_EQ(said_again.filter("chain of records").size(), 1) << said_again.join('\n').toStdString();
    EXPECT_EQ(said_again.filter(id_of(stray[0])).size(), 1) << said_again.join('\n').toStdString();
    EXPECT_EQ(breaks(station).size(), 4);
    EXPECT_EQ(breaks(station).last(), id_of(stray[0]) + " not_previous");

    // A row whose record says other than its line is kept and noted.
    QString why;
    // The line itself properly follows the stray one, so the altered status in its record is the
    // one thing left to be noted.
    QJsonObject row = *line::board_row(chained_lines(1, station, QString::fromLatin1(chain_digest(stray[0])), 50)[0], &why);
    QJsonObject record = row.value("record").toObject();
    record.insert("status", "Fixed");
    row.insert("record", record);
    // Sent on the station's own connection and past the sync, which would build the record from
    // the line and could not give such a row.
    QSqlQuery q(QSqlDatabase::database(connect_as(station), false));
    q.prepare("SELECT vesk_add_boards(?, ?::jsonb)");
    q.addBindValue(station);
    q.addBindValue(QString::fromUtf8(QJsonDocument(QJsonArray{row}).toJson(QJsonDocument::Compact)));
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    EXPECT_EQ(breaks(station).last(), row.value("record_id").toString() + " content");
    // Six rows from the first sync, two from the second and this one: a break of any of the four
    // kinds costs no record.
    EXPECT_EQ(scalar("SELECT count(*) FROM boards"), "9");
}

TEST_F(ChainTest, the_roles_cannot_write_the_breaks_or_the_heads)
{
    add_rows(station, chained_lines(3, station));
    // The three rows hold together and leave no note, so the owner adds one. It is the single row
    // the page's count below expects.
    exec_ok("INSERT INTO chain_breaks (station, record_id, kind) VALUES ('chain_st', gen_random_uuid(), 'content')");
    // One digest over the text of the rows of both tables, sorted so that the order of reading
    // does not matter. Comparing it at the end shows a change that got through even if a statement
    // reported an error.
    const QString before = scalar("SELECT md5(string_agg(t, '|' ORDER BY t)) FROM (SELECT b::text AS t FROM chain_breaks b "
                                  "UNION ALL SELECT h::text FROM chain_heads h) AS x");
    for (const QString& role : {station, QStringLiteral("vesk_page")}) {
        const QString c = connect_as(role);
        for (const char* sql : {
                 "DELETE FROM chain_breaks",
                 "UPDATE chain_breaks SET kind = 'content'",
                 "INSERT INTO chain_breaks (station, record_id, kind) VALUES ('chain_st', gen_random_uuid(), 'content')",
                 "UPDATE chain_heads SET head = 'start'",
                 "DELETE FROM chain_heads",
                 "INSERT INTO chain_heads (station, head) VALUES ('x', 'y')",
                 "TRUNCATE chain_breaks",
             }) {
            QSqlQuery q(QSqlDatabase::database(c, false));
            EXPECT_FALSE(q.exec(QString::fromUtf8(sql))) << role.toStdString() << ": " << sql;
            // The code is compared as well, so that a statement failing for some other cause, such
            // as a wrong column name, is not taken for a refusal.
            EXPECT_EQ(q.lastError().nativeErrorCode().toStdString(), "42501") << role.toStdString() << ": " << sql;
        }
    }
    // The page reads both; a station reads its own head through its function only.
    QSqlQuery page(QSqlDatabase::database(connect_as("vesk_page"), false));
    EXPECT_TRUE(page.exec("SELECT count(*) FROM chain_breaks") && page.next() && page.value(0).toInt() == 1);
    QSqlQuery st(QSqlDatabase::database(connect_as(station), false));
    EXPECT_TRUE(st.exec("SELECT head FROM vesk_chain_head('chain_st')") && st.next());
    // The same call with another station's name has to fail, not return an empty result.
    EXPECT_FALSE(st.exec("SELECT * FROM vesk_chain_head('edit_x')"));
    EXPECT_EQ(scalar("SELECT md5(string_agg(t, '|' ORDER BY t)) FROM (SELECT b::text AS t FROM chain_breaks b "
                     "UNION ALL SELECT h::text FROM chain_heads h) AS x"),
              before);
}

TEST_F(ChainTest, rows_of_before_the_chain_survive_the_upgrade_and_are_named_so)
{
    // A database as schema 5 left it, with a station's rows.
    QSqlDatabase d = db();
    QString error;
    // Dropping the schema with CASCADE reports what it takes along as notices; this keeps them
    // quiet.
    exec_ok("SET client_min_messages = warning");
    // SetUp has already made the newest schema, so it is cleared away before the old one is built.
    // Roles belong to the whole server and not to a schema, so the logins stay.
    exec_ok("DROP SCHEMA public CASCADE");
    exec_ok("CREATE SCHEMA public");
    // The last argument stops the build at version 5, which gives a real older database to
    // upgrade.
    ASSERT_TRUE(line::init_schema(d, &error, nullptr, 5)) << error.toStdString();
    // Rows as that version took them: a record but no line and no digest of one before.
    exec_ok("SELECT vesk_add_boards('chain_st', '[{\"record_id\":\"00000000-0000-4000-8000-00000000000a\","
            "\"status\":\"OK\",\"ok\":true,\"end\":\"2026-01-02T10:15:00Z\",\"record\":{\"status\":\"OK\"}},"
            "{\"record_id\":\"00000000-0000-4000-8000-00000000000b\",\"status\":\"Verify Fail\",\"ok\":false,"
            "\"end\":\"2026-01-02T10:16:00Z\",\"record\":{\"status\":\"Verify Fail\"}}]')");
    std::optional<int> from;
    ASSERT_TRUE(line::init_schema(d, &error, &from)) << error.toStdString();
    // The upgrade reports the version it started from, which shows that it ran on the old tables
    // and did not begin anew.
    EXPECT_EQ(from, 5);
    // The old rows have no line to check, but they do get a place in the order of arrival, so the
    // chained rows can come after them.
    EXPECT_EQ(scalar("SELECT count(*) FROM boards WHERE line IS NULL AND arrived IS NOT NULL"), "2");
    line::ChainReport r = verify_db(station);
    EXPECT_FALSE(r.broken);
    EXPECT_EQ(line::chain_report_line(r),
              "chain of station chain_st holds: 0 records in the line database (and 2 written before records were "
              "chained)");
    // The station's chained records follow them, the first naming the last line of
    // before, which the database never kept.
    add_rows(station, chained_lines(3, station, QString::fromLatin1(chain_digest("{\"status\":\"Verify Fail\"}"))));
    r = verify_db(station);
    EXPECT_FALSE(r.broken) << line::chain_report_line(r).toStdString();
    // The two kinds are counted apart: three chained and two from before, not five records.
    EXPECT_EQ(r.records, 3);
    EXPECT_EQ(r.before, 2);
    EXPECT_TRUE(breaks(station).isEmpty());
}

TEST_F(ChainTest, the_page_answers_and_metrics_name_a_broken_chain)
{
    const QList<QByteArray> lines = chained_lines(3, station);
    // The second line is left out, so the third arrives naming a line the database does not have.
    // That makes one break, at the third record.
    add_rows(station, {lines[0], lines[2]});
    add_rows("edit_ok", chained_lines(2, "edit_ok"));
    exec_ok("SELECT vesk_station_contact('chain_st', 'pc1', 'v', 0, 'batch')");
    exec_ok("SELECT vesk_station_contact('edit_ok', 'pc2', 'v', 0, 'batch')");
    // The answers are built with the page's own rights, so a table or column that role cannot read
    // would show here.
    QSqlDatabase d = QSqlDatabase::database(connect_as("vesk_page"), false);
    line::Statements st(d);
    QString error;
    const auto stations = line::stations_answer(st, line::local_day_start(QDateTime::currentDateTime()), &error);
    ASSERT_TRUE(stations) << error.toStdString();
    for (const QJsonValue& v : stations->value("stations").toArray()) {
        const QJsonObject s = v.toObject();
        if (s.value("name") == station) {
            EXPECT_EQ(s.value("chain_breaks").toInt(), 1);
            EXPECT_EQ(s.value("chain_broken_at").toString(), id_of(lines[2]));
        } else {
            EXPECT_EQ(s.value("chain_breaks").toInt(), 0) << s.value("name").toString().toStdString();
        }
    }
    const auto boards = line::boards_answer(st, std::nullopt, &error);
    ASSERT_TRUE(boards) << error.toStdString();
    // Shows that the record was in the answer; without it the loop could end with none of its
    // checks run.
    bool seen = false;
    for (const QJsonValue& v : boards->value("boards").toArray())
        if (v.toObject().value("record_id") == id_of(lines[0])) {
            seen = true;
            EXPECT_EQ(v.toObject().value("operator"), "op-7");
            EXPECT_EQ(v.toObject().value("work_order"), "WO-2026-17");
            EXPECT_EQ(v.toObject().value("lot"), "L-0305-A");
        }
    EXPECT_TRUE(seen);
    const auto metrics = line::metrics_answer(st, &error);
    ASSERT_TRUE(metrics) << error.toStdString();
    // The line end is part of the match and fixes the whole value: 1 must not be met by 10.
    EXPECT_TRUE(metrics->contains("vesk_station_chain_breaks{station=\"chain_st\"} 1\n")) << metrics->toStdString();
    EXPECT_TRUE(metrics->contains("vesk_station_chain_breaks{station=\"edit_ok\"} 0\n")) << metrics->toStdString();
    const QString promtool = QStandardPaths::findExecutable("promtool");
    // The checks above have run by now; what is skipped is just the test of the text format by the
    // outside tool.
    if (promtool.isEmpty())
        GTEST_SKIP() << "promtool is not installed";
    QProcess p;
    p.start(promtool, {"check", "metrics"});
    p.write(*metrics);
    // promtool reads its input to the end, so the channel has to be closed or it would wait for
    // more.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString() << p.readAllStandardError().toStdString();
}

#ifdef VESK_BIN
// `vesk -line verify` itself, as the page's role from an operator's folder and with the
// station's own record file: its lines and its exit status.
TEST_F(ChainTest, the_verify_command_says_one_line_per_chain_and_exits_by_what_it_found)
{
    QTemporaryDir page;
    // Writes the settings anew, runs the program in that folder and gives back its exit code and
    // standard output. The folder is the working directory, which is why the reports name the
    // journal without a path.
    auto run = [&](const QByteArray& ini, const QStringList& args) {
        QFile f(page.filePath("vesk.ini"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(ini);
        f.close();
        QProcess p;
        p.setWorkingDirectory(page.path());
        p.start(VESK_BIN, QStringList{"-line", "verify"} + args);
        EXPECT_TRUE(p.waitForFinished(120000));
        return std::pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()));
    };
    const QByteArray as_page = "[line]\ndatabase = " + uri_as(uri_text, "vesk_page").toUtf8() + "\nstation = chain_st\n";
    const QList<QByteArray> lines = chained_lines(4, station);
    // Moves the fixture's journal into the program's folder, so that append_journal writes the
    // very file the command finds there.
    journal = page.filePath("vesk-records.jsonl");
    append_journal(lines);
    add_rows(station, lines);
    add_rows("edit_ok", chained_lines(2, "edit_ok"));

    auto [code, out] = run(as_page, {});
    EXPECT_EQ(code, 0) << out.toStdString();
    // The whole output is compared, which also fixes its order: the database's chains by station
    // name first, then the file's.
    EXPECT_EQ(out, QStringLiteral("chain of station chain_st holds: 4 records in the line database\n"
                                  "chain of station edit_ok holds: 2 records in the line database\n"
                                  "chain of station chain_st holds: 4 records in vesk-records.jsonl\n"))
        << out.toStdString();
    std::tie(code, out) = run(as_page, {"--station", "edit_ok"});
    EXPECT_EQ(code, 0) << out.toStdString();
    EXPECT_EQ(out.count('\n'), 2) << out.toStdString();  // the database's, and none in the file
    EXPECT_TRUE(out.contains("no record of station edit_ok in vesk-records.jsonl")) << out.toStdString();

    // The fourth record failed its check when written, so its line says ok is false. Setting the
    // columns to a pass makes the row disagree with its line.
    exec_ok(QStringLiteral("UPDATE boards SET status = 'OK', ok = true WHERE record_id = '%1'").arg(id_of(lines[3])));
    std::tie(code, out) = run(as_page, {"--station", "chain_st"});
    EXPECT_EQ(code, 1) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("chain of station chain_st broken at record %1 (row 4 in the line database): "
                                            "its row disagrees with its line as written (ok)")
                                 .arg(id_of(lines[3]))))
        << out.toStdString();

    // A database that cannot be reached: the file is still checked, and the status says
    // the chains were not all checked.
    std::tie(code, out) = run("[line]\ndatabase = postgresql://vesk@127.0.0.1:1/none\nstation = chain_st\n", {});
    EXPECT_EQ(code, 2) << out.toStdString();
    EXPECT_TRUE(out.contains("the line database's chains are not checked")) << out.toStdString();
    EXPECT_TRUE(out.contains("chain of station chain_st holds: 4 records in vesk-records.jsonl")) << out.toStdString();
    // A journal line edited: found in the file, exit 1.
    QFile f(journal);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray text = f.readAll();
    f.close();
    text.replace("op-8", "op-1");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    std::tie(code, out) = run("[line]\ndatabase = postgresql://vesk@127.0.0.1:1/none\nstation = chain_st\n", {});
    // The database is still out of reach, which gave 2 above; a break that was found takes
    // precedence and gives 1.
    EXPECT_EQ(code, 1) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("chain of station chain_st broken at record %1 (line 3 of "
                                            "vesk-records.jsonl)")
                                 .arg(id_of(lines[2]))))
        << out.toStdString();
}
#endif

} // namespace

VESK_LINE_TEST_MAIN
