// The files vesk replaces, under the conditions a production line meets: a full disk
// (a real small tmpfs), a file-size limit, a read-only folder, a settings file that is
// a FIFO or a device, many commands at once, and file names beyond ASCII. The real
// binary in a temporary folder; no simulator is needed.
#include "harness.h"

#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QThread>

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;
using ::testing::HasSubstr;

namespace {

// Runs `script` with sh in `folder`; VESK names the binary.
RunResult run_sh(const QString& folder, const QStringList& argv, const QString& script,
                 const QStringList& env = {})
{
    QProcess p;
    p.setProgram(argv.value(0));
    p.setArguments(argv.mid(1) + QStringList{"sh", "-c", script});
    p.setWorkingDirectory(folder);
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("VESK", VESK_BIN);
    for (const QString& kv : env)
        e.insert(kv.section('=', 0, 0), kv.section('=', 1));
    p.setProcessEnvironment(e);
    p.start();
    RunResult r;
    if (!p.waitForFinished(vesk_run_ms)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "did not finish: " << script.toStdString();
    }
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// A mount namespace of our own, where a small tmpfs can be mounted without touching
// the machine: as an unprivileged user through a user namespace, or as root. Empty
// when this machine allows neither, with the reason in `why`.
QStringList mount_namespace(QString* why)
{
    QTemporaryDir probe;
    const QString script = "mount -t tmpfs -o size=64k tmpfs \"$1\"";
    for (const QStringList& ns : {QStringList{"unshare", "-rm"}, QStringList{"unshare", "-m"}}) {
        QProcess p;
        p.start(ns[0], ns.mid(1) + QStringList{"sh", "-c", script, "sh", probe.path()});
        if (p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
            return ns;
        *why += ns.join(' ') + ": " + QString::fromUtf8(p.readAllStandardError()).trimmed() + p.errorString() + "; ";
    }
    return {};
}

QByteArray large_settings()
{
    // Larger than a page, so a disk with a page or two left cuts it part way.
    QByteArray s = settings_file({"fw_name = before.bin", "save_log = False"}, {"COM3"});
    s += "[notes]\n";
    for (int i = 0; i < 150; ++i)
        s += "note" + QByteArray::number(i) + " = what the operator wrote down\n";
    return s + "\n";
}

QStringList folder_listing(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// ------------------------------------------------------------ a full file system

struct FullDiskCase {
    const char* name;
    int free_kib;  // left on the 64 KiB tmpfs before the command runs
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, settings_and_combined_image_keep_their_old_content_and_the_failure_is_reported)
{
    QString why;
    const QStringList ns = mount_namespace(&why);
    if (ns.isEmpty())
        GTEST_SKIP() << "cannot mount a small tmpfs on this machine: " << why.toStdString();

    QTemporaryDir mnt, out;
    write_all(out.filePath("vesk.ini"), large_settings());
    write_all(out.filePath("a.bin"), make_image(3000, 1));
    write_all(out.filePath("b.bin"), make_image(3000, 2));
    write_all(out.filePath("Image_All.bin"), make_image(5000, 3));
    // Everything runs inside the namespace; results are copied out for the checks.
    const QString script = QStringLiteral(R"(
set -e
mount -t tmpfs -o size=64k tmpfs "$MNT"
cd "$MNT"
cp "$OUT/vesk.ini" "$OUT/a.bin" "$OUT/b.bin" "$OUT/Image_All.bin" .
dd if=/dev/zero of=fill bs=1k count=1024 2>/dev/null || true
sync
rm fill
avail=$(df -k . | awk 'NR==2 {print $4}')
keep=$((avail - %1))
if [ "$keep" -gt 0 ]; then dd if=/dev/zero of=fill bs=1k count="$keep" 2>/dev/null || true; fi
"$VESK" -set image after.bin > "$OUT/set.out" 2> "$OUT/set.err" || true
"$VESK" -add device COM9 > "$OUT/add.out" 2> "$OUT/add.err" || true
"$VESK" -combine a.bin 0 b.bin 0x9000 > "$OUT/combine.out" 2> "$OUT/combine.err" || true
"$VESK" -show > "$OUT/show.out" 2> "$OUT/show.err" || true
"$VESK" -download > "$OUT/download.out" 2> "$OUT/download.err" || true
cp vesk.ini "$OUT/vesk.ini.after"
cp Image_All.bin "$OUT/Image_All.bin.after"
rm -f fill
LC_ALL=C ls -A > "$OUT/listing"
)")
                               .arg(GetParam().free_kib);
    const RunResult r = run_sh(out.path(), ns, script, {"MNT=" + mnt.path(), "OUT=" + out.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();

    EXPECT_EQ(read_all(out.filePath("vesk.ini.after")), large_settings());
    EXPECT_EQ(read_all(out.filePath("Image_All.bin.after")), make_image(5000, 3));
    EXPECT_EQ(QString::fromUtf8(read_all(out.filePath("listing"))),
              "Image_All.bin\na.bin\nb.bin\nvesk.ini\n")
        << "no new file may be left behind";
    for (const char* cmd : {"set", "add"}) {
        const QString err = QString::fromUtf8(read_all(out.filePath(QStringLiteral("%1.err").arg(cmd))));
        EXPECT_THAT(err.toStdString(), testing::MatchesRegex("cannot write vesk\\.ini: [^\n]*No space left on device[^\n]*; "
                                                             "it was left as it was\ncommand finish\n"))
            << cmd;
    }
    EXPECT_THAT(QString::fromUtf8(read_all(out.filePath("combine.out"))).toStdString(),
                HasSubstr("Combine Image Fail: cannot write Image_All.bin: No space left on device"));
    // A command that changes nothing does not need the disk at all.
    EXPECT_EQ(QString::fromUtf8(read_all(out.filePath("show.err"))), "command finish\n");
    EXPECT_THAT(QString::fromUtf8(read_all(out.filePath("download.err"))).toStdString(),
                testing::Not(HasSubstr("cannot write vesk.ini")));
    EXPECT_THAT(QString::fromUtf8(read_all(out.filePath("show.out"))).toStdString(), HasSubstr("FW NAME  : before.bin"));
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, FullDisk,
                         ::testing::Values(FullDiskCase{"no_room_at_all", 0}, FullDiskCase{"room_for_two_pages", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ a file-size limit

TEST(FileSizeLimit, a_write_beyond_the_limit_is_reported_and_the_process_ends_normally)
{
    QTemporaryDir dir;
    write_all(dir.filePath("vesk.ini"), large_settings());
    write_all(dir.filePath("a.bin"), make_image(300, 1));
    write_all(dir.filePath("Image_All.bin"), make_image(5000, 3));
    // "ulimit -f 1" allows 512 bytes per file: the lock file fits, neither output does.
    for (const QString& cmd : {QStringLiteral("-set image after.bin"), QStringLiteral("-combine a.bin 0 a.bin 0x800")}) {
        const RunResult r = run_sh(dir.path(), {"env"}, "ulimit -f 1 && exec \"$VESK\" " + cmd);
        EXPECT_EQ(r.exit_code, 1) << cmd.toStdString() << " ended by a signal?";
        EXPECT_TRUE(r.err.endsWith("command finish\n")) << r.err.toStdString();
        EXPECT_THAT((r.out + r.err).toStdString(), HasSubstr("File too large: the file-size limit (ulimit -f) is "))
            << cmd.toStdString();
    }
    EXPECT_EQ(read_all(dir.filePath("vesk.ini")), large_settings());
    EXPECT_EQ(read_all(dir.filePath("Image_All.bin")), make_image(5000, 3));
    EXPECT_EQ(folder_listing(dir.path()), (QStringList{"Image_All.bin", "a.bin", "vesk.ini"}));
}

// ------------------------------------------------------------ a read-only folder

TEST(ReadOnlyFolder, without_a_settings_file_one_line_names_the_file_and_the_reason)
{
    QTemporaryDir dir;
    QStringList wrapper{"env"};
    QString prefix;
    if (::geteuid() == 0) {
        // Root writes through permission bits: only a read-only mount refuses it.
        QString why;
        const QStringList ns = mount_namespace(&why);
        if (ns.isEmpty())
            GTEST_SKIP() << "running as root and cannot mount a read-only tmpfs: " << why.toStdString();
        wrapper = ns;
        prefix = "mount -t tmpfs -o ro tmpfs \"$PWD\" && cd \"$PWD\" && ";
    } else {
        ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    // A command word that asks for the usage text gets it all the same.
    for (const char* cmd : {"-show", "-set image x.bin", "-help", "-usage", "-downloads"}) {
        const RunResult r = run_sh(dir.path(), wrapper, prefix + "exec \"$VESK\" " + cmd);
        EXPECT_EQ(r.exit_code, 1);
        const bool usage = QByteArray(cmd) == "-help" || QByteArray(cmd) == "-usage" || QByteArray(cmd) == "-downloads";
        if (usage) {
            EXPECT_TRUE(r.out.startsWith("usage:\n")) << cmd << ": " << r.out.toStdString();
            EXPECT_THAT(r.out.toStdString(), HasSubstr("current setting is QuarvK")) << cmd;
        } else {
            EXPECT_EQ(r.out, "") << cmd;
        }
        EXPECT_THAT(r.err.toStdString(),
                    testing::MatchesRegex("cannot create vesk\\.ini: (Permission denied|Read-only file system); "
                                          "the command did not run\ncommand finish\n"))
            << cmd;
    }
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(folder_listing(dir.path()), QStringList{});
}

// ------------------------------------------------------------ --help, -h, --version, --station

TEST(ProgramOptions, help_and_version_answer_on_standard_output_with_status_0_and_touch_nothing)
{
    // No display: a window start would end with "no display found" and status 1.
    const QStringList no_display{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    QTemporaryDir fresh;
    for (const char* option : {"--help", "-h", "--version"}) {
        const RunResult r = run_vesk(fresh.path(), {option}, no_display);
        EXPECT_EQ(r.exit_code, 0) << option;
        EXPECT_EQ(r.err, "") << option;
        if (QByteArray(option) == "--version") {
            EXPECT_EQ(r.out, "vesk 2.1.0_beta\n");
        } else {
            EXPECT_TRUE(r.out.startsWith("usage:\n\t-download <port1> <port2>\n")) << option << ": " << r.out.toStdString();
            EXPECT_THAT(r.out.toStdString(), HasSubstr("current setting is QuarvK")) << option;
            EXPECT_TRUE(r.out.endsWith("\t-help\n\t\tShow this help message\n")) << option;
        }
        EXPECT_EQ(folder_listing(fresh.path()), QStringList{}) << option;
    }

    // The usage text names the chip the settings file selects; the file stays as it was.
    QTemporaryDir set;
    const QByteArray ini = "; station 3\n[general]\nchip_select = QuarvV\n";
    write_all(set.filePath("vesk.ini"), ini);
    const RunResult r = run_vesk(set.path(), {"--help"}, no_display);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.out.toStdString(), HasSubstr("current setting is QuarvV"));
    EXPECT_THAT(r.out.toStdString(), HasSubstr("flash pin index of ['PIN_A7_A12', 'PIN_B6_B12']"));
    EXPECT_EQ(read_all(set.filePath("vesk.ini")), ini);
    EXPECT_EQ(folder_listing(set.path()), QStringList{"vesk.ini"});
}

// "--help" and "--version" write nothing, before "--station" too: no station folder is
// made for them; one that is there names the chip of the usage text.
TEST(ProgramOptions, help_and_version_after_station_make_no_folder)
{
    const QStringList no_display{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    QTemporaryDir home, elsewhere;
    for (const char* option : {"--help", "-h", "--version"}) {
        const RunResult r = run_vesk(elsewhere.path(), {"--station", option}, no_display + QStringList{"HOME=" + home.path()});
        EXPECT_EQ(r.exit_code, 0) << option;
        EXPECT_EQ(r.err, "") << option;
        EXPECT_FALSE(r.out.isEmpty()) << option;
        EXPECT_EQ(folder_listing(home.path()), QStringList{}) << option;
        EXPECT_EQ(folder_listing(elsewhere.path()), QStringList{}) << option;
    }
    ASSERT_TRUE(QDir(home.path()).mkdir("vesk"));
    const QByteArray ini = "[general]\nchip_select = QuarvV\n";
    write_all(home.filePath("vesk/vesk.ini"), ini);
    const RunResult r = run_vesk(elsewhere.path(), {"--station", "--help"}, no_display + QStringList{"HOME=" + home.path()});
    EXPECT_THAT(r.out.toStdString(), HasSubstr("current setting is QuarvV"));
    EXPECT_EQ(read_all(home.filePath("vesk/vesk.ini")), ini);
    EXPECT_EQ(folder_listing(home.filePath("vesk")), QStringList{"vesk.ini"});
}

// Without a home folder the station folder would be /vesk: refused in one line.
TEST(ProgramOptions, station_without_home_is_refused)
{
    QTemporaryDir elsewhere;
    const bool root_folder_there = QFileInfo::exists("/vesk");
    for (const QString& home : {QStringLiteral("HOME="), QStringLiteral("HOME")}) {
        const RunResult r = run_vesk(elsewhere.path(), {"--station", "-show"}, {home});
        EXPECT_EQ(r.exit_code, 1) << home.toStdString();
        EXPECT_EQ(r.out, "") << home.toStdString();
        EXPECT_EQ(r.err, "cannot use the station folder: HOME is empty or not set\n") << home.toStdString();
        EXPECT_EQ(folder_listing(elsewhere.path()), QStringList{});
        if (!root_folder_there) {
            EXPECT_FALSE(QFileInfo::exists("/vesk")) << "made at the root of the file system";
        }
    }
}

TEST(ProgramOptions, station_runs_in_the_station_folder_and_creates_it_first)
{
    QTemporaryDir home, elsewhere;
    const RunResult r = run_vesk(elsewhere.path(), {"--station", "-set", "image", "fw.bin"}, {"HOME=" + home.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "command finish\n");
    EXPECT_THAT(read_all(home.filePath("vesk/vesk.ini")).toStdString(), HasSubstr("fw_name = fw.bin"));
    EXPECT_EQ(folder_listing(elsewhere.path()), QStringList{});

    // A station folder that cannot be made: one line, nothing runs.
    QTemporaryDir other_home;
    write_all(other_home.filePath("vesk"), "not a folder");
    const RunResult bad = run_vesk(elsewhere.path(), {"--station", "-show"}, {"HOME=" + other_home.path()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_THAT(bad.err.toStdString(),
                testing::StartsWith(("cannot use the station folder " + other_home.filePath("vesk") + ": ").toStdString()));
    EXPECT_EQ(folder_listing(elsewhere.path()), QStringList{});
}

// ------------------------------------------------------------ not a regular file

// Each case makes the node and returns a descriptor to close afterwards (or -1). A
// device is a pseudo-terminal of the test's own: should vesk ever follow the link and
// replace what it points to, the terminal folder refuses new files, and no device the
// machine needs is at risk.
struct NodeCase {
    const char* name;
    std::function<int(const QString& path)> make;
    const char* kind;
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class NotARegularFile : public ::testing::TestWithParam<NodeCase> {};

TEST_P(NotARegularFile, is_reported_in_one_line_and_the_command_does_not_run)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath("vesk.ini");
    const int fd = GetParam().make(ini);
    struct stat before {};
    ASSERT_EQ(::lstat(QFile::encodeName(ini).constData(), &before), 0);
    for (const QStringList& cmd : {QStringList{"-show"}, QStringList{"-set", "image", "x.bin"},
                                   QStringList{"-download", "PORT1"}}) {
        const RunResult r = run_vesk(dir.path(), cmd);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "") << cmd.join(' ').toStdString();
        EXPECT_EQ(r.err, QStringLiteral("cannot read settings: vesk.ini: it is %1, not a regular file; the command "
                                        "did not run and vesk.ini was left as it is\ncommand finish\n")
                             .arg(GetParam().kind))
            << cmd.join(' ').toStdString();
    }
    struct stat after {};
    ASSERT_EQ(::lstat(QFile::encodeName(ini).constData(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (fd >= 0)
        ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, NotARegularFile,
    ::testing::Values(
        NodeCase{"fifo",
                 [](const QString& p) {
                     EXPECT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0644), 0);
                     return -1;
                 },
                 "a FIFO"},
        NodeCase{"folder",
                 [](const QString& p) {
                     EXPECT_TRUE(QDir().mkdir(p));
                     return -1;
                 },
                 "a folder"},
        NodeCase{"link_to_a_terminal",
                 [](const QString& p) {
                     const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
                     EXPECT_GE(master, 0);
                     EXPECT_EQ(::grantpt(master), 0);
                     EXPECT_EQ(::unlockpt(master), 0);
                     EXPECT_TRUE(QFile::link(QString::fromLocal8Bit(::ptsname(master)), p));
                     return master;
                 },
                 "a character device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NotARegularFile, a_combined_image_name_that_is_a_fifo_is_refused_without_blocking)
{
    QTemporaryDir dir;
    write_all(dir.filePath("a.bin"), make_image(100, 1));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("Image_All.bin")).constData(), 0644), 0);
    const RunResult r = run_vesk(dir.path(), {"-combine", "a.bin", "0", "a.bin", "0x100"});
    EXPECT_EQ(r.out, "Combine Image Fail: cannot write Image_All.bin: it is a FIFO, not a regular file; any earlier "
                     "Image_All.bin was left as it was\n");
}

// ------------------------------------------------------------ many commands at once

// A settings file under a link whose target is missing is a missing file: the
// defaults are made at the target (the link stays), so a command that stores one key
// never leaves a file without the keep keys.
TEST(DanglingLink, the_default_file_is_made_at_the_link_target)
{
    for (const QStringList& args : {QStringList{"-add", "device", "/dev/ttyS9"}, QStringList{"-set", "verify", "True"},
                                    QStringList{"-show"}}) {
        QTemporaryDir work;
        ASSERT_TRUE(QFile::link(work.filePath("real.ini"), work.filePath("vesk.ini")));
        const RunResult r = run_vesk(work.path(), args);
        EXPECT_TRUE(r.err.endsWith("command finish\n")) << r.err.toStdString();
        EXPECT_TRUE(QFileInfo(work.filePath("vesk.ini")).isSymLink()) << args.join(' ').toStdString();
        const QByteArray made = read_all(work.filePath("real.ini"));
        EXPECT_TRUE(made.contains("keep_data = True")) << args.join(' ').toStdString() << "\n" << made.toStdString();
        EXPECT_TRUE(made.contains("keep_wifi_cal = True")) << made.toStdString();
        EXPECT_TRUE(made.contains("[item10]")) << made.toStdString();
    }
}

// Many commands started together, each setting its own key: every change is in the file
// afterwards, none was refused, and the file is never torn. They queue for the lock; a
// command must not give up because the queue before it was long.
TEST(ConcurrentCommands, many_setters_at_once_never_lose_an_update_nor_tear_the_file)
{
    QTemporaryDir dir;
    write_all(dir.filePath("vesk.ini"), settings_file({"save_log = False"}, {}));
    constexpr int rounds = 8;
    for (int i = 0; i < rounds; ++i) {
        struct Setter {
            QStringList args;
            QString line;  // what the file holds afterwards
        };
        const QString image = QStringLiteral("fw%1.bin").arg(i);
        const QString address = QString::number(0x1000 + i, 16);
        const QString length = QString::number(0x2000 + i, 16);
        const bool on = i % 2 == 0;
        const QString word = on ? "True" : "False";
        const Setter setters[] = {
            {{"-set", "image", image}, "fw_name = " + image},
            {{"-set", "address", address}, "offset = " + address},
            {{"-set", "length", length}, "length = " + length},
            {{"-set", "keepdata", word}, "keep_data = " + word},
            {{"-set", "keepcal", word}, "keep_wifi_cal = " + word},
            {{"-set", "resetdev", word}, "reset_dev = " + word},
            {{"-set", "verify", word}, "verification = " + word},
            {{"-set", "parity", on ? "EVEN" : "ODD"}, QString("parity = ") + (on ? "EVEN" : "ODD")},
        };
        std::vector<std::unique_ptr<QProcess>> procs;
        for (const Setter& s : setters) {
            auto p = std::make_unique<QProcess>();
            p->setProgram(VESK_BIN);
            p->setWorkingDirectory(dir.path());
            p->setArguments(s.args);
            procs.push_back(std::move(p));
        }
        for (auto& p : procs)
            p->start();
        for (size_t k = 0; k < procs.size(); ++k) {
            ASSERT_TRUE(procs[k]->waitForFinished(vesk_run_ms));
            EXPECT_EQ(QString::fromUtf8(procs[k]->readAllStandardOutput()), "")
                << "round " << i << ": " << setters[k].args.join(' ').toStdString();
        }
        const QString text = QString::fromUtf8(read_all(dir.filePath("vesk.ini")));
        for (const Setter& s : setters)
            ASSERT_TRUE(text.contains("\n" + s.line + "\n")) << "round " << i << ": " << s.line.toStdString() << "\n"
                                                             << text.toStdString();
        ASSERT_TRUE(text.endsWith("[item10]\nactive = False\nport = NONE\n\n")) << text.toStdString();
    }
    EXPECT_EQ(folder_listing(dir.path()), QStringList{"vesk.ini"});
}

// Holders of the lock one after the other, each for a moment well inside the wait for
// one holder, together for longer than it: a command waiting behind them all still
// makes its change. The holders are played by this test, which keeps the lock file
// locked all along and names a new holder in it at each turn.
TEST(ConcurrentCommands, a_long_queue_of_short_holders_loses_no_change)
{
    QTemporaryDir dir;
    write_all(dir.filePath("vesk.ini"), settings_file({"save_log = False"}, {}));
    const QByteArray lock = QFile::encodeName(dir.filePath("vesk.ini.lock"));
    const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto holder = [&](int n) {
        const QByteArray text = QByteArray::number(qint64(::getpid())) + "\nholder" + QByteArray::number(n) + "\n" +
                                QSysInfo::machineHostName().toUtf8() + "\n";
        return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.constData(), size_t(text.size()), 0) == text.size();
    };
    ASSERT_TRUE(holder(0));
    QProcess p;
    p.setProgram(VESK_BIN);
    p.setWorkingDirectory(dir.path());
    p.setArguments({"-set", "image", "queued.bin"});
    p.start();
    ASSERT_TRUE(p.waitForStarted(sim_start_ms));
    // Four turns of 4 s: each far inside the 10 s one holder may take, 16 s in all.
    constexpr int turns = 4;
    for (int n = 1; n <= turns; ++n) {
        QThread::msleep(4000);
        ASSERT_TRUE(holder(n));
    }
    ::unlink(lock.constData());
    ::close(fd);
    ASSERT_TRUE(p.waitForFinished(vesk_run_ms));
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()), "");
    EXPECT_THAT(read_all(dir.filePath("vesk.ini")).toStdString(), HasSubstr("\nfw_name = queued.bin\n"));
}

// ------------------------------------------------------------ names beyond ASCII

TEST(FileNames, image_names_beyond_ascii_are_stored_shown_and_opened)
{
    QTemporaryDir dir;
    const QString name = QStringLiteral("Bild_ä€𝄞.bin");
    write_all(dir.filePath(name), make_image(200, 1));
    write_all(dir.filePath("b.bin"), make_image(100, 2));
    EXPECT_EQ(run_vesk(dir.path(), {"-set", "image", name}).exit_code, 1);
    EXPECT_THAT(run_vesk(dir.path(), {"-show", "setting"}).out.toStdString(),
                HasSubstr(("FW NAME  : " + name).toStdString()));
    EXPECT_EQ(run_vesk(dir.path(), {"-combine", name, "0", "b.bin", "0x100"}).out, "Combine Image Success\n");
    EXPECT_EQ(read_all(dir.filePath("Image_All.bin")),
              make_image(200, 1) + QByteArray(0x100 - 200, char(0xFF)) + make_image(100, 2));
}

} // namespace
