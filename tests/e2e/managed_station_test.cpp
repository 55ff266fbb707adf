// A station managed from outside: a profile that pins settings and the approved image,
// the rule that no board passes without its record, and where the station's files go.
// The real vesk binary against vesk-sim.
#include "harness.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

// The digest comes back as 64 lower-case hex digits, the form the refusal message is compared
// with. The approved case below upper-cases it on purpose, so a profile's digest has to match in
// either case.
QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Builds the lines of the [general] section from fixed defaults and lets each change replace the
// line with the same key. With "offset = 0x7777" the key is "offset", so "offset = 0x10000" is the
// line that goes. Changes must be written with one space on each side of the equals sign, or the
// key is not found.
QStringList general(const QStringList& changes = {})
{
    QStringList g{"baudrate = 921600",  "parity = NONE",      "flowcontrol = NONE", "fw_name = fw.bin",
                  "offset = 0x10000",   "length = 0",         "keep_data = False",  "keep_wifi_cal = False",
                  "reset_dev = True",   "verification = True", "save_log = False",  "chip_select = QuarvK",
                  "flash_pin = DualIOS0"};
    for (const QString& kv : changes) {
        bool found = false;
        // Matching on the key together with " = " keeps a key from hitting a longer one that
        // merely begins with the same letters.
        for (QString& line : g)
            if (line.startsWith(kv.section(" = ", 0, 0) + " = ")) {
                line = kv;
                found = true;
            }
        // A key that has no default is added at the end instead of being dropped.
        if (!found)
            g << kv;
    }
    return g;
}

// How a process is started: as another account (root runs the permission cases as
// nobody, or they would not fail), with a file-size limit, with a umask.
struct Child {
    // Empty keeps the account the tests run under. The same number is also used as the group id.
    std::optional<uid_t> uid;
    // In bytes. The full_disk case sets 4096 on a record file that already holds 4095 + 1 = 4096
    // bytes: opening it still works, but not one byte more can be added.
    std::optional<rlim_t> file_size_limit;
    // Set in the child alone, so the umask of the test process, and of the files the tests write
    // themselves, stays as it was.
    std::optional<mode_t> umask;
};

constexpr uid_t nobody = 65534;

// Starts the vesk binary in the given folder with the child's limits in force and collects its
// exit code and both outputs. It passes no extra environment, unlike run_vesk, and serves the
// cases that need another account, a size limit or a umask.
RunResult run_as(const QString& folder, const QStringList& args, const Child& child)
{
    QProcess p;
    p.setProgram(VESK_BIN);
    p.setArguments(args);
    p.setWorkingDirectory(folder);
    // The modifier runs in the forked child just before the program is executed, so it makes plain
    // system calls only. The settings are captured by value and do not depend on the caller's
    // object.
    p.setChildProcessModifier([child] {
        if (child.umask)
            ::umask(*child.umask);
        if (child.file_size_limit) {
            // Soft and hard limit are the same, so an unprivileged child cannot raise the limit
            // again.
            const rlimit l{*child.file_size_limit, *child.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &l);
        }
        // The group has to change first: once the user id is given up, the process may no longer
        // change its group. If either call fails, the child leaves with 99 at once, so vesk never
        // runs under the wrong account and lets a permission case pass for the wrong reason.
        if (child.uid && (::setgid(*child.uid) != 0 || ::setuid(*child.uid) != 0))
            ::_exit(99);
    });
    p.start();
    RunResult r;
    // A run that hangs is killed and reaped and counts as a failure, yet the function still
    // returns, so the caller's checks can print the output gathered so far.
    if (!p.waitForFinished(vesk_run_ms)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "vesk did not finish";
    }
    // A process ended by a signal, the kill above included, has no exit code of its own and is
    // reported as -1.
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Gives each test its own station folder with a 12 KiB image in it. Tests that loop over cases
// share that one folder between the cases, so they remove the records and state a case leaves
// behind before the next one starts.
class ManagedStation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        image = make_image(12 * 1024, 3);
        write_all(work.filePath("fw.bin"), image);
    }

    // Writes vesk.ini with the simulator's ports as its slots. The extra text is appended as it
    // stands, so it must open with its own section header, and it lands after everything
    // settings_file wrote.
    void write_settings(const Sim& sim, const QStringList& changes, const QByteArray& extra = {})
    {
        write_all(work.filePath("vesk.ini"), settings_file(general(changes), sim.paths) + extra);
    }

    QTemporaryDir work;
    QTemporaryDir dump;
    QByteArray image;
};

// ---- profiles

TEST_F(ManagedStation, pinned_keys_win_and_the_image_is_pinned_by_its_digest)
{
    // Each case runs one batch with a profile that sets chip and address. The first shows that the
    // profile wins over vesk.ini, the second that a digest which does not match stops the batch
    // before a byte is sent.
    struct Case {
        const char* name;
        QString approved;            // the profile's image_sha256; empty: none
        QStringList ini_changes;     // vesk.ini's own values
        QStringList expected;        // the two slots' words
        bool sent;                   // anything reached the devices
        QString line;                // on the console
    };
    // Same size and seed as the image SetUp wrote, hence the digest of fw.bin itself. The refusal
    // must print this one, the digest of the file found, not the one the profile approves.
    const QString right = sha256_hex(make_image(12 * 1024, 3));
    const QString wrong = sha256_hex(QByteArray("another image"));
    const Case cases[] = {
        // vesk.ini asks for a rate and an address the profile overrides: the batch runs
        // with the profile's, and passes.
        {"pinned_keys_win", right.toUpper(), {"offset = 0x7777", "chip_select = QuarvV"}, {"OK", "OK"}, true, {}},
        {"wrong_image_refused", wrong, {}, {"PARAM Fail", "PARAM Fail"}, false,
         "not the approved image: sha256 " + right},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dump folder for each case keeps the flash and commands of one simulator from being
        // read as those of the next.
        QTemporaryDir d;
        Sim sim(2, {}, d.path());
        ASSERT_EQ(sim.paths.size(), 2);
        QByteArray profile = "[general]\nchip_select = QuarvK\noffset = 0x20000\n";
        if (!c.approved.isEmpty())
            profile += "image_sha256 = " + c.approved.toUtf8() + "\n";
        write_all(work.filePath("line3.ini"), profile);
        write_settings(sim, c.ini_changes, "[station]\nprofile = line3.ini\n");
        const RunResult r = run_vesk(work.path(), {"-download"});
        sim.stop();
        EXPECT_EQ(sim.violations(), 0);
        EXPECT_EQ(statuses(r.out).mid(0, 2), c.expected) << r.out.toStdString();
        if (!c.line.isEmpty()) {
            EXPECT_TRUE(r.out.contains(c.line)) << r.out.toStdString();
        }
        for (int dev = 0; dev < 2; ++dev) {
            // Checked in both directions: an accepted image must have reached each device, and a
            // refused one must have left both command lists empty.
            EXPECT_EQ(!sim.commands(dev).isEmpty(), c.sent) << sim.commands(dev).join(' ').toStdString();
            if (c.sent) {
                EXPECT_EQ(sim.flash(dev).mid(0x20000, image.size()), image) << "written at the profile's address";
            }
        }
        // vesk.ini keeps its own values: the profile is never written into it.
        const QString ini = QString::fromUtf8(read_all(work.filePath("vesk.ini")));
        for (const QString& kv : c.ini_changes) {
            EXPECT_TRUE(ini.contains(kv)) << ini.toStdString();
        }
        // The next case shares the folder and must not find this case's records.
        QFile::remove(work.filePath("vesk-records.jsonl"));
    }
}

// A profile pinned to release keys: an image is taken only with a signature by one of
// them beside it, made with the openssl command line as the README shows; anything else
// sends nothing to any board, in a batch and in continuous production.
TEST_F(ManagedStation, a_profile_pinned_to_release_keys_flashes_only_images_they_signed)
{
    // An ASSERT inside a lambda leaves only the lambda. A failing openssl call is therefore
    // reported as a test failure, but the test goes on with the next statement.
    const auto openssl = [&](const QStringList& args) {
        QProcess p;
        p.setWorkingDirectory(work.path());
        p.start(QStringLiteral("openssl"), args);
        ASSERT_TRUE(p.waitForFinished(30000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    };
    // Makes two key pairs in the station folder. Only release.pem is named in the profile; the
    // second pair signs just as correctly and must still be refused.
    for (const char* k : {"release", "other"}) {
        const QString n = QString::fromLatin1(k);
        openssl({"genpkey", "-algorithm", "ed25519", "-out", n + ".key"});
        openssl({"pkey", "-in", n + ".key", "-pubout", "-out", n + ".pem"});
    }
    struct Case {
        const char* name;
        const char* signing_key;  // nullptr: no signature
        QString expected;         // both slots' word
        QString line;             // on the console; empty: none asked
    };
    const QString sig = "fw.bin.sig";
    const Case cases[] = {
        {"signed_by_the_release_key", "release", "OK", {}},
        {"unsigned", nullptr, "PARAM Fail", "not a signed release: no signature " + sig + " beside the image"},
        {"signed_by_another_key", "other", "PARAM Fail", "not a signed release: the signature " + sig + " is not valid"},
    };
    write_all(work.filePath("line3.ini"), "[general]\nchip_select = QuarvK\nrelease_keys = release.pem\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the unsigned case would find the signature left by the case before it and
        // pass as a signed release.
        QFile::remove(work.filePath(sig));
        // Ed25519 signs the message itself and not a digest made beforehand, which is why openssl
        // is given -rawin and the whole image.
        if (c.signing_key)
            openssl({"pkeyutl", "-sign", "-rawin", "-inkey", QString::fromLatin1(c.signing_key) + ".key", "-in",
                     "fw.bin", "-out", sig});
        QTemporaryDir d;
        Sim sim(2, {}, d.path());
        write_settings(sim, {}, "[station]\nprofile = line3.ini\n");
        const RunResult r = run_vesk(work.path(), {"-download"});
        // Continuous production is tried only for the images that must be refused, while the
        // simulator is still up, so a command sent by either run would show in the lists checked
        // below.
        const RunResult produce = c.line.isEmpty() ? RunResult{} : run_vesk(work.path(), {"-produce"});
        sim.stop();
        EXPECT_EQ(sim.violations(), 0);
        EXPECT_EQ(statuses(r.out).mid(0, 2), QStringList({c.expected, c.expected})) << r.out.toStdString();
        const QList<QJsonObject> records = read_records(work.filePath("vesk-records.jsonl"));
        if (c.line.isEmpty()) {
            for (int dev = 0; dev < 2; ++dev)
                EXPECT_EQ(sim.flash(dev).mid(0x10000, image.size()), image);
            // This has to be an ASSERT, because the next line reads the first record and an empty
            // list has none.
            ASSERT_EQ(records.size(), 2);
            // The record names the key that vouched for the image by its resolved path and by a
            // digest of 64 hex digits.
            const QJsonObject signer = records[0]["image"].toObject()["signed_by"].toObject();
            EXPECT_EQ(signer["key"].toString(), QFileInfo(work.filePath("release.pem")).canonicalFilePath());
            EXPECT_EQ(signer["key_sha256"].toString().size(), 64);
        } else {
            // The message must begin a line of the console, either the very first or one after a
            // line break, so text that only contains it further along does not count.
            EXPECT_TRUE(r.out.startsWith(c.line) || r.out.contains("\n" + c.line)) << r.out.toStdString();
            // A station does not start at all: one line, nothing sent.
            EXPECT_TRUE(produce.out.contains(c.line)) << produce.out.toStdString();
            for (int dev = 0; dev < 2; ++dev)
                EXPECT_TRUE(sim.commands(dev).isEmpty()) << sim.commands(dev).join(' ').toStdString();
            // A refused batch may leave records or none. Those it leaves must not name a signer,
            // even where a signature file was present.
            for (const QJsonObject& rec : records)
                EXPECT_FALSE(rec["image"].toObject().contains("signed_by"));
        }
        QFile::remove(work.filePath("vesk-records.jsonl"));
    }
}

// The profile pins the identity settings like any other: its section wins over
// vesk.ini's, and a station without one of its own takes the profile's.
TEST_F(ManagedStation, a_profile_pins_the_identity_settings)
{
    // Both cases expect the same identity on the board. If vesk.ini's section won in the second
    // one, the board would carry XX99-00000500 at 0x1900 instead.
    struct Case {
        const char* name;
        QByteArray ini_identity;  // vesk.ini's own section; empty: none
    };
    const Case cases[] = {
        {"none_in_vesk_ini", {}},
        {"vesk_ini_loses", "[identity]\naddress = 0x1900\nformat = text:XX99-%08u\nfirst = 500\nlast = 600\n"},
    };
    // The image is 0x2000 bytes and is written at offset 0, so file positions equal flash
    // addresses. The 0x40 bytes from 0x1800 to 0x183F are set to 0xFF, the erased state, to leave
    // room for the identity.
    QByteArray holed = make_image(0x2000, 26);
    holed.replace(0x1800, 0x40, QByteArray(0x40, char(0xFF)));
    write_all(work.filePath("fw.bin"), holed);
    // The format turns the first number, 100, into VK24-00000100: 13 characters and a closing zero
    // byte, the 14 bytes the simulator is told to read back at 0x1800.
    const QByteArray want = QByteArray("VK24-00000100") + QByteArray(1, '\0');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir d;
        Sim sim(1, {"--identity-at", "0x1800:14"}, d.path());
        ASSERT_EQ(sim.paths.size(), 1);
        write_all(work.filePath("line3.ini"), "[general]\noffset = 0\n[identity]\naddress = 0x1800\n"
                                              "format = text:VK24-%08u\nfirst = 100\nlast = 999\n");
        write_settings(sim, {}, "[station]\nprofile = line3.ini\n" + c.ini_identity);
        const RunResult r = run_vesk(work.path(), {"-download"});
        sim.stop();
        EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
        EXPECT_EQ(sim.device(0).value("identity").toString().toLatin1(), want.toHex()) << r.out.toStdString();
        EXPECT_EQ(sim.flash(0).mid(0x1800, want.size()), want);
        // The next board would take the profile's next number.
        const RunResult show = run_vesk(work.path(), {"-show", "identity"});
        // One number, 100, is used up. From 101 to 999 there are 999 - 101 + 1 = 899 left.
        EXPECT_TRUE(show.out.contains("identity: next 101, 899 left of 100 to 999\n")) << show.out.toStdString();
        // Both files go, because the state file would let the second case carry on at 101 while it
        // expects 100 again.
        for (const char* f : {"vesk-records.jsonl", "vesk-identity.state"})
            QFile::remove(work.filePath(f));
    }
}

// The whole settings file is compared before and after, so a refused -set may not even rewrite it
// in another form. The profile is given by its full path, which the message repeats.
TEST_F(ManagedStation, set_of_a_pinned_key_is_refused_naming_the_profile)
{
    const QString profile = work.filePath("line3.ini");
    write_all(profile, "[general]\nbaudrate = 460800\n");
    write_all(work.filePath("vesk.ini"),
              settings_file(general(), {}) + "[station]\nprofile = " + profile.toUtf8() + "\n");
    const QByteArray before = read_all(work.filePath("vesk.ini"));
    const RunResult pinned = run_vesk(work.path(), {"-set", "baudrate", "115200"});
    EXPECT_EQ(pinned.out, QStringLiteral("baudrate is pinned by the profile %1; it was not changed\n").arg(profile));
    EXPECT_EQ(read_all(work.filePath("vesk.ini")), before);
    // A key the profile leaves alone is the operator's.
    const RunResult free = run_vesk(work.path(), {"-set", "address", "0x3000"});
    EXPECT_TRUE(free.out.isEmpty()) << free.out.toStdString();
    // The command calls the setting address, while the key in vesk.ini is offset.
    EXPECT_TRUE(read_all(work.filePath("vesk.ini")).contains("offset = 0x3000"));
}

// One profile is a file that is not there, one needs a line database that is not set, and one
// gives no name after "line:". A batch and continuous production must both stop with the same
// message, and no command may reach the device.
TEST_F(ManagedStation, a_profile_that_cannot_be_used_starts_nothing)
{
    struct Case {
        const char* name;
        QString profile;
        QString line;
    };
    const Case cases[] = {
        {"missing", "gone.ini", "profile gone.ini is missing; nothing was started"},
        {"line_without_database", "line:smt-line-3",
         "cannot read profile line:smt-line-3: no line database is set ([line] database); nothing was started"},
        {"line_without_name", "line:", "profile line: names no profile: give line:NAME; nothing was started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir d;
        Sim sim(1, {}, d.path());
        write_settings(sim, {}, "[station]\nprofile = " + c.profile.toUtf8() + "\n");
        for (const QString& command : {QStringLiteral("-download"), QStringLiteral("-produce")}) {
            const RunResult r = run_vesk(work.path(), {command});
            EXPECT_TRUE(r.out.contains(c.line + "\n")) << r.out.toStdString();
        }
        sim.stop();
        EXPECT_TRUE(sim.commands(0).isEmpty());
    }
}

// ---- no record, no board

TEST_F(ManagedStation, no_board_passes_without_its_record)
{
    // An empty expected word means the batch must stop before it starts because the record file
    // cannot be opened. The full_disk case differs: the file opens, the board is programmed, and
    // only the writing of its line fails.
    struct Case {
        const char* name;
        std::function<void(const QString& folder)> prepare;  // on the record's folder
        Child child;
        QString expected;  // the slot's word; empty: the batch does not start
        QString line;
    };
    // Root may write whatever the permission bits say, so under root the child becomes nobody. Any
    // other account is bound by the read-only bits even on its own files and runs the cases as
    // itself.
    const bool root = ::geteuid() == 0;
    const std::optional<uid_t> other = root ? std::optional<uid_t>(nobody) : std::nullopt;
    const Case cases[] = {
        // Another account's file, not writable for this one.
        {"other_accounts_file",
         [](const QString& f) {
             // The file has to exist before its write permission is taken away, or the run would
             // be free to create one of its own.
             write_all(f + "/vesk-records.jsonl", "");
             QFile::setPermissions(f + "/vesk-records.jsonl", QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
         },
         {other, {}, {}}, {}, "cannot open record file records/vesk-records.jsonl (Permission denied)"},
        // A folder this account cannot write in.
        {"read_only_folder",
         [](const QString& f) {
             QFile::setPermissions(f, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::ExeOther);
         },
         {other, {}, {}}, {}, "cannot open record file records/vesk-records.jsonl (Permission denied)"},
        // A full disk: the file opens, its line does not fit. The board that was
        // programmed does not pass.
        {"full_disk",
         [](const QString& f) { write_all(f + "/vesk-records.jsonl", QByteArray(4095, 'x') + "\n"); },
         {{}, 4096, {}}, "RECORD Fail", "cannot write the record of Port0 to records/vesk-records.jsonl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir d;
        Sim sim(1, {}, d.path());
        ASSERT_EQ(sim.paths.size(), 1);
        QDir(work.path()).mkpath("records");
        const QString folder = work.filePath("records");
        c.prepare(folder);
        write_settings(sim, {}, "[record]\nfile = records/vesk-records.jsonl\n");
        // A temporary folder is open to its owner alone, so the way in is widened here. The
        // records folder is left out, since its permissions are what the case is about.
        if (c.child.uid) {
            // The other account reaches the station folder, the settings, the image and the port.
            ::chmod(QFile::encodeName(work.path()).constData(), 0777);
            for (const QString& f : {work.filePath("vesk.ini"), work.filePath("fw.bin"), sim.paths[0]})
                ::chmod(QFile::encodeName(f).constData(), 0666);
        }
        const RunResult r = run_as(work.path(), {"-download"}, c.child);
        sim.stop();
        EXPECT_TRUE(r.out.contains(c.line)) << r.out.toStdString();
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(r.out.contains("no board is programmed without its record")) << r.out.toStdString();
            EXPECT_TRUE(r.out.contains("download fail\n")) << r.out.toStdString();
            EXPECT_TRUE(sim.commands(0).isEmpty()) << "nothing is sent to a board without a record";
        } else {
            EXPECT_EQ(statuses(r.out).value(0), c.expected) << r.out.toStdString();
        }
        // The owner's write permission must be back before entries can be removed from the folder.
        // It is then deleted whole, so the next case prepares a new one.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir(folder).removeRecursively();
    }
}

// With a umask of 002 the new file must be 0664, with 022 it must be 0644: in both cases 0666 less
// the umask. With records turned off the board still passes and no file may appear.
TEST_F(ManagedStation, records_turned_off_run_without_a_file_and_a_new_file_is_group_writable)
{
    struct Case {
        const char* name;
        QByteArray record_section;
        mode_t umask;
        int mode;  // of the new file; -1: no file
    };
    const Case cases[] = {
        {"off", "[record]\nenabled = False\n", 002, -1},
        {"shared_group", {}, 002, 0664},
        {"umask_022_kept", {}, 022, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir d;
        Sim sim(1, {}, d.path());
        write_settings(sim, {}, c.record_section);
        const RunResult r = run_as(work.path(), {"-download"}, {{}, {}, c.umask});
        sim.stop();
        EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
        const QString file = work.filePath("vesk-records.jsonl");
        struct stat st {};
        const bool exists = ::stat(QFile::encodeName(file).constData(), &st) == 0;
        EXPECT_EQ(exists, c.mode >= 0);
        if (exists) {
            // The mask drops the file type bits that stat returns along with the permissions.
            EXPECT_EQ(int(st.st_mode & 0777), c.mode);
        }
        // A file that already exists keeps its mode, so the umask shows only if each case creates
        // the file anew.
        QFile::remove(file);
    }
}

// ---- where the station's files go

TEST_F(ManagedStation, station_folder_from_the_option_or_the_environment)
{
    // In the environment case --station is followed by another option, which must not be taken for
    // a folder name, so the variable decides. Where both are given, the option's folder wins.
    struct Case {
        const char* name;
        QStringList args;
        QStringList env;
        QString folder;  // relative to the work folder
    };
    const Case cases[] = {
        {"option", {"--station", "line3", "-show"}, {}, "line3"},
        {"environment", {"--station", "-show"}, {"VESK_STATION_DIR=" + work.filePath("from-env")}, "from-env"},
        {"option_before_environment", {"--station", "st2", "-show"}, {"VESK_STATION_DIR=" + work.filePath("no")},
         "st2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_vesk(work.path(), c.args, c.env);
        // The test makes none of these folders: -show has to create the folder and put vesk.ini
        // inside it, with none left in the working folder.
        EXPECT_TRUE(QFileInfo(work.filePath(c.folder + "/vesk.ini")).isFile()) << r.out.toStdString() << r.err.toStdString();
        EXPECT_FALSE(QFileInfo(work.filePath("vesk.ini")).exists());
    }
    // The folder named by the variable that lost must not have been created on the way.
    EXPECT_FALSE(QFileInfo(work.filePath("no")).exists());
}

// Three files of known age are put in the log folder before a batch that keeps logs for 30 days.
// What is left afterwards shows which were removed, and that the batch wrote its own log there.
TEST_F(ManagedStation, run_logs_go_to_their_folder_and_old_ones_are_removed)
{
    QTemporaryDir d;
    Sim sim(1, {}, d.path());
    write_settings(sim, {"save_log = True"}, "[log]\nfolder = logs\nkeep_days = 30\n");
    QDir(work.path()).mkpath("logs");
    const QString old_log = work.filePath("logs/log_2020_01_01_00_00_00.txt");
    const QString recent_log = work.filePath("logs/log_2026_01_01_00_00_00.txt");
    const QString other = work.filePath("logs/notes.txt");
    for (const QString& f : {old_log, recent_log, other})
        write_all(f, "x\n");
    const QDateTime now = QDateTime::currentDateTime();
    // Ages are set through the modification time: 31 days is just past the limit of 30 and 29 just
    // inside it. The notes are 400 days old but are not named like a run log, so they must stay.
    for (const auto& [f, age] : {std::pair{old_log, 31}, std::pair{recent_log, 29}, std::pair{other, 400}}) {
        QFile file(f);
        // Setting a file's time needs an open file, and ReadWrite opens it without cutting off its
        // content.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.setFileTime(now.addDays(-age), QFileDevice::FileModificationTime);
    }
    const RunResult r = run_vesk(work.path(), {"-download"});
    sim.stop();
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    EXPECT_FALSE(QFileInfo(old_log).exists());
    EXPECT_TRUE(QFileInfo(recent_log).exists());
    EXPECT_TRUE(QFileInfo(other).exists()) << "only run logs are removed";
    EXPECT_TRUE(QDir(work.path()).entryList({"log_*.txt"}, QDir::Files).isEmpty()) << "none beside vesk.ini";
    const QStringList logs = QDir(work.filePath("logs")).entryList({"log_*.txt"}, QDir::Files);
    EXPECT_EQ(logs.size(), 2);  // the recent one and this batch's
    EXPECT_TRUE(r.out.contains("log file = logs/log_")) << r.out.toStdString();
}

} // namespace
