// Profiles: which files are trusted, and how the site profile and a station profile
// named in vesk.ini come together (the site profile's pins always win; vesk.ini
// cannot switch it off or put another profile in its place).
#include "test_support.h"

#include "settings/profile.h"
#include "settings/safe_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace vesk;
using vesk::test::InTempDir;

namespace {

// Returns void because the ASSERT macros need it; a failed one leaves only this helper, not the
// calling test. The mode is set after the write, since the mode a file is created with depends on
// the process umask.
void write_file(const QString& path, const QByteArray& bytes, QFile::Permissions mode)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
    f.close();
    ASSERT_TRUE(QFile::setPermissions(path, mode));
}

// This is mode 0644. Adding WriteGroup gives 0664 and WriteOther gives 0646, the modes quoted in
// the expected messages.
constexpr QFile::Permissions safe_mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;

class TrustedFile : public InTempDir {};

// A profile is read only when no other account can have written it.
TEST_F(TrustedFile, only_a_file_no_other_account_can_write_is_read)
{
    write_file("safe.ini", "[general]\nbaudrate = 460800\n", safe_mode);
    write_file("group.ini", "x", safe_mode | QFile::WriteGroup);
    write_file("world.ini", "x", safe_mode | QFile::WriteOther);
    // The first argument is the target and the second the link. A relative target is resolved from
    // the link's own folder, and it need not exist when the link is made, which allows the
    // dangling link and the loop below.
    ASSERT_TRUE(QFile::link("safe.ini", "to_safe.ini"));
    ASSERT_TRUE(QFile::link("to_safe.ini", "to_to_safe.ini"));
    ASSERT_TRUE(QFile::link(QDir::current().filePath("world.ini"), "to_world.ini"));
    ASSERT_TRUE(QFile::link("gone.ini", "dangling.ini"));
    ASSERT_TRUE(QFile::link("loop_b.ini", "loop_a.ini"));
    ASSERT_TRUE(QFile::link("loop_a.ini", "loop_b.ini"));
    ASSERT_TRUE(QDir().mkdir("folder.ini"));
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
    // reader that opened it that way before looking at its kind would hang the test.
    ASSERT_EQ(::mkfifo("fifo.ini", 0644), 0);

    const uint me = own_account();
    struct Case {
        const char* path;
        // The account that the reader takes as its own. Passing me + 1 makes the test's files
        // foreign without changing user.
        uint own;
        FileRead::Status status;
        QString error;  // empty: read
    };
    const Case cases[] = {
        {"safe.ini", me, FileRead::Status::Ok, {}},
        {"to_safe.ini", me, FileRead::Status::Ok, {}},
        {"to_to_safe.ini", me, FileRead::Status::Ok, {}},
        {"absent.ini", me, FileRead::Status::Missing, {}},
        {"group.ini", me, FileRead::Status::Failed, "it is writable by its group (mode 0664)"},
        {"world.ini", me, FileRead::Status::Failed, "it is writable by every account (mode 0646)"},
        {"to_world.ini", me, FileRead::Status::Failed, "it is writable by every account (mode 0646)"},
        {"dangling.ini", me, FileRead::Status::Failed, "its link leads to ./gone.ini: No such file or directory"},
        {"loop_a.ini", me, FileRead::Status::Failed, "it is a loop of links"},
        {"folder.ini", me, FileRead::Status::Failed, "it is a folder, not a regular file"},
        {"fifo.ini", me, FileRead::Status::Failed, "it is a FIFO, not a regular file"},
        // Read as another account would: our files are then someone else's.
        {"safe.ini", me + 1, FileRead::Status::Failed,
         QStringLiteral("it is owned by account %1, not by root or this station's account").arg(me)},
        {"to_safe.ini", me + 1, FileRead::Status::Failed,
         QStringLiteral("the link to_safe.ini is owned by account %1, not by root or this station's account").arg(me)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (me == 0 && c.own != me)
            continue;  // root's files are trusted whoever reads them
        const FileRead r = read_trusted_file(QString::fromLatin1(c.path), c.own);
        EXPECT_EQ(r.status, c.status) << r.error.toStdString();
        // The rows that succeed all lead to safe.ini, so one content serves them. The Missing row
        // carries no error text, and its message is therefore left unchecked below.
        if (c.status == FileRead::Status::Ok) {
            EXPECT_EQ(r.bytes, QByteArray("[general]\nbaudrate = 460800\n"));
        } else if (!c.error.isEmpty()) {
            EXPECT_EQ(r.error, c.error);
        }
    }
}

// A root-owned file is trusted whoever reads it.
TEST_F(TrustedFile, a_file_of_root_is_trusted)
{
    struct stat st {};
    ASSERT_EQ(::stat("/etc/passwd", &st), 0);
    // The mask 022 picks the write bits of group and others: 0644 gives 0 and passes, 0664 gives
    // 020 and skips. On a system where the file is set up otherwise the test would prove nothing,
    // so it is skipped rather than failed.
    if (st.st_uid != 0 || (st.st_mode & 022) != 0)
        GTEST_SKIP() << "/etc/passwd is not root's alone here";
    // The account passed in is not the owner, so the file can be accepted only because root owns
    // it.
    const FileRead r = read_trusted_file(QStringLiteral("/etc/passwd"), own_account() + 1);
    EXPECT_EQ(r.status, FileRead::Status::Ok) << r.error.toStdString();
    EXPECT_FALSE(r.bytes.isEmpty());
}

// Sets up a site profile that accepts line3.ini by relative name and line4.ini by absolute path,
// beside two files it does not accept, other.ini and comments.ini.
class SiteProfile : public InTempDir {
protected:
    void SetUp() override
    {
        // Goes first, because the relative names below have to land in the folder that the base
        // class provides.
        InTempDir::SetUp();
        write_file("site.ini",
                   "[general]\nbaudrate = 460800\noffset = 0x20000\nimage_sha256 = AB12\n"
                   "[station]\naccept_profiles = line3.ini, " +
                       QDir::current().filePath("line4.ini").toUtf8() + "\n",
                   safe_mode);
        // Its offset clashes with the site's 0x20000, its reset_dev is a pin the site lacks, and
        // its own [station] profile names a further file that must not be followed.
        write_file("line3.ini", "[general]\noffset = 0x7777\nreset_dev = True\n[station]\nprofile = other.ini\n", safe_mode);
        write_file("line4.ini", "[general]\nlength = 0x400\n", safe_mode);
        write_file("other.ini", "[general]\noffset = 0x1000\n", safe_mode);
        // It would pin nothing, yet choosing it still needs the site's acceptance.
        write_file("comments.ini", "# nothing pinned\n", safe_mode);
    }

    // Text that does not parse is recorded as a failure and replaced by an empty store, so a
    // Profile comes back either way. Tests pass another site name to swap the site profile, or the
    // name of an absent file to have none.
    static Profile load(const QString& vesk_ini, const QString& site = QStringLiteral("site.ini"))
    {
        const auto store = IniStore::parse(vesk_ini);
        EXPECT_TRUE(store.has_value());
        return load_profile(store.value_or(IniStore{}), site, own_account());
    }
};

// Every road from vesk.ini to a looser profile: the site profile's pins stay.
TEST_F(SiteProfile, vesk_ini_cannot_switch_the_site_profile_off_or_replace_it)
{
    struct Case {
        const char* name;
        QString vesk_ini;
        QString error;   // empty: it applies
        QString path;    // the profile named for it
        QString offset;  // what [general] offset is pinned to
    };
    const QString here = QDir::currentPath();
    // The path column repeats the spelling used in vesk.ini, while acceptance does not hang on it:
    // ./line4.ini passes although the site lists that file by its absolute path. With no station
    // profile chosen, the path is the site's own.
    const Case cases[] = {
        {"no_station_profile", "[general]\noffset = 0x5\n", {}, "site.ini", "0x20000"},
        {"empty_profile_key", "[station]\nprofile =\n", {}, "site.ini", "0x20000"},
        {"accepted_adds_pins_the_site_wins", "[station]\nprofile = line3.ini\n", {}, "line3.ini", "0x20000"},
        {"accepted_by_absolute_path", "[station]\nprofile = " + here + "/line3.ini\n", {}, here + "/line3.ini",
         "0x20000"},
        {"accepted_by_relative_path", "[station]\nprofile = ./line4.ini\n", {}, "./line4.ini", "0x20000"},
        {"not_accepted", "[station]\nprofile = other.ini\n",
         "profile other.ini is not used: the site profile site.ini does not accept it ([station] accept_profiles)",
         "other.ini", {}},
        {"comments_only_not_accepted", "[station]\nprofile = comments.ini\n",
         "profile comments.ini is not used: the site profile site.ini does not accept it ([station] accept_profiles)",
         "comments.ini", {}},
        {"null_device_not_accepted", "[station]\nprofile = /dev/null\n",
         "profile /dev/null is not used: the site profile site.ini does not accept it ([station] accept_profiles)",
         "/dev/null", {}},
        {"line_profile_not_accepted", "[station]\nprofile = line:smt3\n",
         "profile line:smt3 is not used: the site profile site.ini does not accept it ([station] accept_profiles)",
         "line:smt3", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Profile p = load(c.vesk_ini);
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.path, c.path);
        // A refused station profile makes the whole Profile inactive; it does not fall back to the
        // site's pins alone. The offset column is empty for these rows and is not looked at.
        if (!c.error.isEmpty()) {
            EXPECT_FALSE(p.active());
            continue;
        }
        EXPECT_TRUE(p.active());
        EXPECT_EQ(p.site_path, "site.ini");
        EXPECT_EQ(p.keys.value("general", "offset"), c.offset);
        EXPECT_EQ(p.keys.value("general", "baudrate"), "460800");
        // The site file has AB12; the digest is handed out in lower case.
        EXPECT_EQ(p.approved_sha256(), "ab12");
        // This holds for line3.ini too, which also sets offset: the file credited is the one whose
        // value won.
        EXPECT_EQ(p.pinned_by("general", "offset"), "site.ini");
    }
}

TEST_F(SiteProfile, an_accepted_station_profile_adds_its_own_pins_and_names_them)
{
    const Profile p = load("[station]\nprofile = line3.ini\n");
    ASSERT_TRUE(p.active()) << p.error.toStdString();
    EXPECT_EQ(p.keys.value("general", "reset_dev"), "True");
    EXPECT_EQ(p.pinned_by("general", "reset_dev"), "line3.ini");
    // Both files and the query name the same key, written baudrate in site.ini, so the lookup must
    // ignore case.
    EXPECT_EQ(p.pinned_by("general", "Baudrate"), "site.ini");
    EXPECT_EQ(p.name(), "site.ini and line3.ini");
    EXPECT_EQ(pinned_refusal("baudrate", p, "general", "baudrate"),
              "baudrate is pinned by the profile site.ini; it was not changed");

    // The station profile's own [station] profile chooses nothing: other.ini's pin is
    // nowhere, and applying the profile leaves vesk.ini's choice as it was.
    IniStore settings = *IniStore::parse("[station]\nprofile = line3.ini\n");
    apply_profile(settings, p);
    EXPECT_EQ(settings.value("station", "profile"), "line3.ini");
    // line3.ini asks for 0x7777 and other.ini for 0x1000; seeing the site's value rules out both.
    EXPECT_EQ(settings.value("general", "offset"), "0x20000");
    // accept_profiles only steers the choice of profile. It must not be copied into the settings
    // along with the pins.
    EXPECT_FALSE(settings.value("station", "accept_profiles").has_value());
}

// The site profile may name the station profile itself; vesk.ini then names that one
// or none.
TEST_F(SiteProfile, a_station_profile_the_site_names_takes_the_place_of_vesk_ini_s)
{
    // Replaces the fixture's site.ini. line3.ini stays in the accepted list here, so its refusal
    // below can come only from the site having named a station profile itself.
    write_file("site.ini", "[general]\nbaudrate = 460800\n[station]\nprofile = line4.ini\naccept_profiles = line3.ini\n",
               safe_mode);
    const Profile none = load({});
    EXPECT_EQ(none.path, "line4.ini");
    EXPECT_EQ(none.keys.value("general", "length"), "0x400");
    // An empty profile key does not opt out of the profile the site names.
    EXPECT_EQ(load("[station]\nprofile =\n").path, "line4.ini");
    // Naming the same file in another spelling counts as agreement, not as a conflict.
    EXPECT_EQ(load("[station]\nprofile = ./line4.ini\n").error, QString());
    EXPECT_EQ(load("[station]\nprofile = line3.ini\n").error,
              "profile line3.ini is not used: the site profile site.ini names line4.ini ([station] profile) in its "
              "place");
}

TEST_F(SiteProfile, a_site_profile_that_cannot_be_used_starts_nothing)
{
    write_file("world.ini", "[general]\nbaudrate = 460800\n", safe_mode | QFile::WriteOther);
    // The refusal names the link that was asked for, while the mode it quotes is that of the file
    // behind it.
    ASSERT_TRUE(QFile::link("world.ini", "link.ini"));
    write_file("broken.ini", "[general\n", safe_mode);
    struct Case {
        const char* site;
        QString error;
    };
    const Case cases[] = {
        {"world.ini", "profile world.ini is not used: it is writable by every account (mode 0646)"},
        {"link.ini", "profile link.ini is not used: it is writable by every account (mode 0646)"},
        {"broken.ini", "cannot read profile broken.ini: broken.ini:1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        // Whatever vesk.ini says, even that it wants no profile.
        for (const QString& ini : {QString(), QStringLiteral("[station]\nprofile =\n")}) {
            const Profile p = load(ini, QString::fromLatin1(c.site));
            // Only the start is compared, because the row for broken.ini stops after the file and
            // line number and leaves the parser's own wording open.
            EXPECT_TRUE(p.error.startsWith(c.error)) << p.error.toStdString();
            EXPECT_FALSE(p.active());
        }
    }
    // A line profile the site profile accepts is asked for (here, with no line module,
    // it cannot be read), and its name is the one the refusal gives.
    write_file("accepting.ini", "[general]\nbaudrate = 460800\n[station]\naccept_profiles = line:smt3\n", safe_mode);
    // The blanks at the ends are trimmed and the inner one stays in the name, yet it matches the
    // accepted line:smt3. The message says "cannot read" rather than "is not used", which shows
    // that acceptance was passed.
    EXPECT_EQ(load("[station]\nprofile = line: smt3 \n", "accepting.ini").error,
              "cannot read profile line: smt3: this vesk cannot reach the line database");
    // No site profile at all: vesk.ini's own choice, as before.
    EXPECT_EQ(load("[station]\nprofile = other.ini\n", "absent.ini").keys.value("general", "offset"), "0x1000");
    EXPECT_FALSE(load({}, "absent.ini").active());
    // A station profile named by vesk.ini is trusted the same way.
    write_file("line3.ini", "[general]\noffset = 0x7777\n", safe_mode | QFile::WriteGroup);
    // line3.ini is on the accepted list, but being accepted does not waive the check of who can
    // write the file.
    EXPECT_EQ(load("[station]\nprofile = line3.ini\n").error,
              "profile line3.ini is not used: it is writable by its group (mode 0664)");
}

} // namespace
