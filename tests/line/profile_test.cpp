// Station profiles kept in the line database ("[station] profile = line:NAME"): the real
// vesk binary against vesk-sim and a private PostgreSQL server. `vesk -line profile`
// stores and shows versions; a batch runs on the newest one (pinned keys, the approved
// image); a profile that cannot be read starts nothing; continuous production finds a
// newer version between boards, says so and goes on with it.
#include "line/schema.h"
#include "station_fixture.h"

#include <QCryptographicHash>

#include <csignal>

using namespace e2e;
using namespace vesk;
using namespace vesk::test;

namespace {

QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class LineProfile : public LineStationTest {
protected:
    // vesk.ini with this database (or `database`), the profile line:smt3 and the slots.
    void write_settings(const QStringList& ports, const QString& database = {})
    {
        write_station(quarvk_general("0x10000"), ports, "[station]\nprofile = line:smt3\n", database);
    }

    // Stores `text` as the next version of profile smt3 the way an engineer does.
    RunResult put_profile(const QByteArray& text, const QString& name = QStringLiteral("smt3"))
    {
        write_all(work.filePath("smt3.ini"), text);
        return vesk({"-line", "profile", name, work.filePath("smt3.ini")});
    }
};

TEST_F(LineProfile, versions_are_stored_and_the_newest_is_shown)
{
    write_settings({});
    ASSERT_EQ(vesk({"-line", "init"}).exit_code, 0);
    const RunResult first = put_profile("# line 3\n[general]\noffset = 0x20000\n");
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.out, "profile smt3 version 1 stored\n");
    const RunResult second = put_profile("[general]\noffset = 0x30000\n");
    EXPECT_EQ(second.out, "profile smt3 version 2 stored\n");

    const RunResult show = vesk({"-line", "profile", "smt3"});
    EXPECT_EQ(show.exit_code, 0);
    EXPECT_TRUE(show.out.startsWith("# profile smt3 version 2, stored ")) << show.out.toStdString();
    EXPECT_TRUE(show.out.endsWith("\n[general]\noffset = 0x30000\n")) << show.out.toStdString();
    EXPECT_EQ(scalar("SELECT content FROM profiles WHERE name = 'smt3' AND version = 1"),
              "# line 3\n[general]\noffset = 0x20000\n");

    // What cannot be stored or shown, one line each; nothing is stored.
    struct Case {
        const char* name;
        QStringList args;
        QByteArray file;  // written to smt3.ini first; empty: none written
        const char* said;
    };
    const Case cases[] = {
        {"unknown", {"-line", "profile", "nope"}, {}, "the line database holds no profile nope\n"},
        {"bad_name", {"-line", "profile", "a b"}, {}, "profile name \"a b\" is not 1 to 64 letters"},
        {"missing_file", {"-line", "profile", "smt3", "/nonexistent/p.ini"}, {}, "profile file /nonexistent/p.ini is missing\n"},
        {"unparsable", {"-line", "profile", "smt3", "@FILE@"}, "[general\n", "cannot read profile file "},
        {"names_a_profile", {"-line", "profile", "smt3", "@FILE@"}, "[station]\nprofile = other.ini\n",
         "a profile does not choose another"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.file.isEmpty())
            write_all(work.filePath("smt3.ini"), c.file);
        QStringList args = c.args;
        args.replaceInStrings("@FILE@", work.filePath("smt3.ini"));
        const RunResult r = vesk(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out.count('\n'), 1) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QString::fromLatin1(c.said))) << r.out.toStdString();
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM profiles"), "2");
}

// A database of the schema before profiles is upgraded by -line init.
TEST_F(LineProfile, init_upgrades_a_database_without_profiles)
{
    write_settings({});
    // The schema as it was before profiles (version 3 brought them).
    const int before = 2;
    QSqlDatabase d = db();
    QString error;
    ASSERT_TRUE(line::init_schema(d, &error, nullptr, before)) << error.toStdString();
    ASSERT_EQ(scalar("SELECT to_regclass('profiles') IS NULL"), "true");
    // A station of this schema does not read profiles from it.
    Sim sim(1, {}, dump.path());
    write_settings(sim.paths);
    const RunResult old = vesk({"-download"});
    EXPECT_TRUE(old.out.contains(QStringLiteral("cannot read profile line:smt3: line database schema %1 is older than "
                                                "this vesk needs (%2): run vesk -line init; nothing was started")
                                     .arg(before)
                                     .arg(line::schema_version)))
        << old.out.toStdString();
    const RunResult init = vesk({"-line", "init"});
    EXPECT_EQ(init.out, QStringLiteral("line database schema upgraded from %1 to %2\n").arg(before).arg(line::schema_version));
    EXPECT_EQ(put_profile("[general]\noffset = 0x20000\n").exit_code, 0);
    const RunResult now = vesk({"-download"});
    sim.stop();
    EXPECT_EQ(statuses(now.out).value(0), "OK") << now.out.toStdString();
}

// The newest version pins settings and the approved image; `-set` of a pinned key
// names the profile.
TEST_F(LineProfile, a_batch_runs_on_the_newest_version)
{
    struct Case {
        const char* name;
        QString approved;
        const char* word;
        bool sent;
    };
    const Case cases[] = {
        {"approved", sha256_hex(make_image(4096, 27)), "OK", true},
        {"not_approved", sha256_hex("another image"), "PARAM Fail", false},
    };
    write_settings({});
    ASSERT_EQ(vesk({"-line", "init"}).exit_code, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir d;
        Sim sim(1, {}, d.path());
        ASSERT_EQ(sim.paths.size(), 1);
        write_settings(sim.paths);
        // An older version asks for another address: the newest wins.
        ASSERT_EQ(put_profile("[general]\noffset = 0x30000\n").exit_code, 0);
        ASSERT_EQ(put_profile("[general]\noffset = 0x20000\nimage_sha256 = " + c.approved.toUtf8() + "\n").exit_code, 0);
        const RunResult r = vesk({"-download"});
        sim.stop();
        EXPECT_EQ(statuses(r.out).value(0), c.word) << r.out.toStdString();
        EXPECT_EQ(!sim.commands(0).isEmpty(), c.sent);
        if (c.sent) {
            EXPECT_EQ(sim.flash(0).mid(0x20000, image.size()), image) << "written at the profile's address";
        } else {
            EXPECT_TRUE(r.out.contains("not the approved image: sha256 " + sha256_hex(image))) << r.out.toStdString();
        }
    }
    const RunResult set = vesk({"-set", "address", "0x40000"});
    EXPECT_EQ(set.out, "offset is pinned by the profile line:smt3; it was not changed\n");
    EXPECT_TRUE(QString::fromUtf8(read_all(work.filePath("vesk.ini"))).contains("offset = 0x10000"));
}

// A profile of the line that cannot be read starts nothing, with one line: never the
// station's own settings in place of the pinned ones.
TEST_F(LineProfile, a_profile_that_cannot_be_read_starts_nothing)
{
    write_settings({});
    ASSERT_EQ(vesk({"-line", "init"}).exit_code, 0);
    struct Case {
        const char* name;
        QString database;  // empty: this test's
        QStringList args;
        const char* said;
    };
    const Case cases[] = {
        {"no_such_profile", {}, {"-download"},
         "cannot read profile line:smt3: the line database holds no profile smt3; nothing was started"},
        {"no_such_profile_produce", {}, {"-produce"},
         "cannot read profile line:smt3: the line database holds no profile smt3; nothing was started"},
        // Port 1 on the loopback: nothing listens there, the connection is refused at once.
        {"unreachable", "postgresql://vesk@127.0.0.1:1/vesk", {"-download"},
         "cannot read profile line:smt3: cannot connect to line database postgresql://vesk@127.0.0.1:1/vesk"},
        {"unreachable_produce", "postgresql://vesk@127.0.0.1:1/vesk", {"-produce"},
         "cannot read profile line:smt3: cannot connect to line database postgresql://vesk@127.0.0.1:1/vesk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir d;
        Sim sim(1, {}, d.path());
        ASSERT_EQ(sim.paths.size(), 1);
        write_settings(sim.paths, c.database);
        const RunResult r = vesk(c.args);
        sim.stop();
        EXPECT_TRUE(r.out.contains(QString::fromLatin1(c.said))) << r.out.toStdString();
        EXPECT_TRUE(sim.commands(0).isEmpty()) << sim.commands(0).join(' ').toStdString();
        EXPECT_FALSE(QFile::exists(work.filePath("vesk-records.jsonl")));
    }
}

// Continuous production looks for a newer version between boards: it says when the
// profile changed, programs no further board on the old version, and goes on with the
// new one once the board on show is gone. A server away meanwhile is said once.
TEST_F(LineProfile, continuous_production_takes_a_new_version_between_boards)
{
    QTemporaryDir links;
    const QString link = QDir(links.path()).filePath("dev0");
    Sim sim(1, {"--control", "--links", links.path(), "--flash-size", "262144"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 1);
    write_settings({link});
    ASSERT_EQ(vesk({"-line", "init"}).exit_code, 0);
    ASSERT_EQ(put_profile("[general]\noffset = 0x10000\n").exit_code, 0);

    QProcess p;
    p.setProgram(VESK_BIN);
    p.setArguments({"-produce"});
    p.setWorkingDirectory(work.path());
    p.start();
    ASSERT_TRUE(p.waitForStarted(sim_start_ms));
    QString out;
    auto said = [&](const QString& text) {
        while (!out.contains(text)) {
            if (!p.waitForReadyRead(vesk_run_ms))
                return false;
            out += QString::fromUtf8(p.readAllStandardOutput());
        }
        return true;
    };
    const QRegularExpression board_ok("^\\d\\d:\\d\\d:\\d\\d PORT1 \\S+ OK", QRegularExpression::MultilineOption);
    auto boards_ok = [&](int n) {
        while (out.count(board_ok) < n) {
            if (!p.waitForReadyRead(vesk_run_ms))
                return false;
            out += QString::fromUtf8(p.readAllStandardOutput());
        }
        return true;
    };
    ASSERT_TRUE(boards_ok(1)) << out.toStdString();
    // The server away for a while: said once, the station goes on with version 1.
    PgServer& pg = line_server();
    line::close_line_db(conn);
    ASSERT_TRUE(pg.down());
    const bool away_said = said("cannot look for a new version of profile line:smt3 (");
    ASSERT_TRUE(pg.up());
    ASSERT_TRUE(away_said) << out.toStdString();
    EXPECT_TRUE(said("; the boards go on with version 1\n")) << out.toStdString();
    EXPECT_TRUE(said("profile line:smt3 can be read again: version 1 is still the newest")) << out.toStdString();
    EXPECT_EQ(out.count("cannot look for a new version"), 1) << out.toStdString();
    ASSERT_EQ(put_profile("[general]\noffset = 0x20000\n").out, "profile smt3 version 2 stored\n");
    ASSERT_TRUE(said("profile line:smt3 changed from version 1 to version 2: no further board starts on version 1"))
        << out.toStdString();
    // The board on show is taken off and the next one put on.
    ASSERT_TRUE(sim.act("swap 0"));
    ASSERT_TRUE(said("continuous production starts again with profile line:smt3 version 2")) << out.toStdString();
    ASSERT_TRUE(boards_ok(2)) << out.toStdString();
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(vesk_run_ms));
    out += QString::fromUtf8(p.readAllStandardOutput());
    sim.stop();
    EXPECT_EQ(sim.violations(), 0);
    // The second board got the image at version 2's address, and only there.
    const QByteArray flash = sim.flash(0);
    EXPECT_EQ(flash.mid(0x20000, image.size()), image);
    EXPECT_EQ(flash.mid(0x10000, image.size()), QByteArray(image.size(), char(0xFF)));
    EXPECT_EQ(out.count(board_ok), 2) << out.toStdString();
}

TEST_F(LineProfile, continuous_production_watches_the_database_the_site_profile_pins)
{
    // vesk.ini names a database nobody answers at; the site profile pins the line's own.
    // The start reads the profile there, and so must the watch for a newer version.
    QTemporaryDir links, etc;
    const QString link = QDir(links.path()).filePath("dev0");
    Sim sim(1, {"--control", "--links", links.path(), "--flash-size", "262144"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 1);
    write_settings({link}, QStringLiteral("postgresql://vesk@127.0.0.1:1/vesk"));
    const QString site = QDir(etc.path()).filePath("profile.ini");
    write_all(site, "[station]\nprofile = line:smt3\n[line]\ndatabase = " + uri_text.toUtf8() + "\n");
    write_all(owner.filePath("vesk.ini"), "[line]\ndatabase = " + uri_text.toUtf8() + "\n");
    ASSERT_EQ(run_vesk(owner.path(), {"-line", "init"}).exit_code, 0);
    write_all(owner.filePath("smt3.ini"), "[general]\noffset = 0x10000\n");
    ASSERT_EQ(run_vesk(owner.path(), {"-line", "profile", "smt3", owner.filePath("smt3.ini")}).exit_code, 0);

    QProcess p;
    p.setProgram(VESK_BIN);
    p.setArguments({"-produce"});
    p.setWorkingDirectory(work.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VESK_SITE_PROFILE"), site);
    p.setProcessEnvironment(env);
    p.start();
    ASSERT_TRUE(p.waitForStarted(sim_start_ms));
    QString out;
    auto said = [&](const QString& text) {
        while (!out.contains(text)) {
            if (!p.waitForReadyRead(vesk_run_ms))
                return false;
            out += QString::fromUtf8(p.readAllStandardOutput());
        }
        return true;
    };
    ASSERT_TRUE(said(" OK")) << out.toStdString();
    write_all(owner.filePath("smt3.ini"), "[general]\noffset = 0x20000\n");
    ASSERT_EQ(run_vesk(owner.path(), {"-line", "profile", "smt3", owner.filePath("smt3.ini")}).out,
              "profile smt3 version 2 stored\n");
    EXPECT_TRUE(said("profile line:smt3 changed from version 1 to version 2: no further board starts on version 1"))
        << out.toStdString();
    EXPECT_FALSE(out.contains("cannot look for a new version")) << out.toStdString();
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(vesk_run_ms));
    sim.stop();
    EXPECT_EQ(sim.violations(), 0);
}

} // namespace

VESK_LINE_TEST_MAIN
