// Per-board identity: the formats and their limits, the local number source under
// concurrent processes and kills, the batch-start range checks for every chip, and the
// patch of one board's bytes into the shared image.
#include "identity/identity_run.h"
#include "identity/identity.h"
#include "identity/identity_floor.h"
#include "records/record.h"
#include "soc/image_source.h"
#include "test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QUuid>

#include <csignal>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk {
namespace {

using test::InTempDir;

// Follows a board's identity from its settings to the bytes in the image. IdentityFormat turns a
// number into bytes, identity_settings reads the ini section, and make_identity_source supplies
// the object that hands out numbers. Local sources share nothing but a state file, so the tests
// let new sources and forked processes go on from what earlier ones left there; a number taken
// stays open until it is marked used or void. The last tests check where an identity may lie on
// each chip and how its bytes are laid over a padded image.
struct FormatCase {
    const char* format;
    const char* mac;
    quint64 first, last;
    quint64 n;               // the number whose bytes are checked
    const char* bytes_hex;   // nullptr: refused
    const char* refusal;     // a part of the refusal line
    const char* shown;
};

// A case by its format, address, range and number in test names and messages (a byte
// outside printable ASCII as "?", so a name stays one plain line).
void PrintTo(const FormatCase& c, std::ostream* os)
{
    // The address is named only when the case has one. The u32le case for 0x01020304 prints as
    // "u32le 0..4294967295 n 16909060".
    const QByteArray text = QByteArray(c.format) + (*c.mac ? " mac " : "") + c.mac;
    for (const char ch : text)
        *os << (ch >= 0x20 && ch < 0x7f ? ch : '?');
    *os << " " << c.first << ".." << c.last << " n " << c.n;
}

class IdentityFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(IdentityFormatTest, builds_bytes_or_refuses_at_start)
{
    const FormatCase& c = GetParam();
    QString error;
    // Latin-1 maps each byte to one character, so the \xe9 case reaches parse as a single
    // character outside ASCII.
    const auto f = IdentityFormat::parse(QString::fromLatin1(c.format), QString::fromLatin1(c.mac), c.first, c.last, &error);
    // A null bytes_hex marks a case that parse must refuse. The return is needed because f then
    // holds no value for the checks below.
    if (!c.bytes_hex) {
        ASSERT_FALSE(f.has_value()) << c.format;
        EXPECT_TRUE(error.contains(QString::fromLatin1(c.refusal))) << error.toStdString();
        return;
    }
    ASSERT_TRUE(f.has_value()) << error.toStdString();
    EXPECT_EQ(f->bytes(c.n).toHex(), QByteArray(c.bytes_hex));
    EXPECT_EQ(f->size(), QByteArray::fromHex(c.bytes_hex).size());
    // Every number of the range gives bytes of the same size.
    EXPECT_EQ(f->bytes(c.first).size(), f->size());
    EXPECT_EQ(f->bytes(c.last).size(), f->size());
    EXPECT_EQ(f->shown(c.n).toStdString(), c.shown);
}

// Text is filled with zero bytes to the length of the longest number plus one closing zero: SN%u
// with last 1000 takes 2 + 4 + 1 = 7 bytes, so 12 gives 53 4e 31 32 and three zeros. A start
// address moves on by the distance from first: number 11 in a range from 10 turns the ending FE
// into FF. The upper three address bytes stay fixed, so a start ending in FF:FF:FE has room for
// two boards and refuses the three numbers 10 to 12.
INSTANTIATE_TEST_SUITE_P(
    Formats, IdentityFormatTest,
    ::testing::Values(
        FormatCase{"text:VK24-%08u", "", 1, 99999999, 12, "564b32342d303030303030313200", "", "VK24-00000012"},
        FormatCase{"text:VK24-%08u", "", 1, 100000000, 12, nullptr, "holds 8 digits; last 100000000 needs 9", ""},
        FormatCase{"text:SN%u", "", 1, 1000, 12, "534e3132000000", "", "SN12"},
        FormatCase{"text:A%5uB", "", 0, 10, 7, "41202020203742" "00", "", "A    7B"},
        FormatCase{"text:%%%u", "", 0, 9, 5, "253500", "", "%5"},
        FormatCase{"text:no field", "", 0, 9, 0, nullptr, "no counter field", ""},
        FormatCase{"text:%u-%u", "", 0, 9, 0, nullptr, "one counter field only", ""},
        FormatCase{"text:%x", "", 0, 9, 0, nullptr, "the counter field is", ""},
        FormatCase{"text:\xe9%u", "", 0, 9, 0, nullptr, "printable ASCII", ""},
        FormatCase{"text:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%u", "", 0, 9, 0, nullptr,
                   "at most 64", ""},
        FormatCase{"u32le", "", 0, 0xFFFFFFFFull, 0x01020304, "04030201", "", "16909060"},
        FormatCase{"u32le", "", 0, 0x100000000ull, 0, nullptr, "does not fit 32 bits", ""},
        FormatCase{"u64le", "", 0, 0xFFFFFFFFFFFFFFFEull, 0x0102030405060708ull, "0807060504030201", "",
                   "72623859790382856"},
        FormatCase{"u32le", "02:00:00:00:00:FE", 10, 11, 11, "0b000000" "0200000000ff", "", "11 02:00:00:00:00:FF"},
        FormatCase{"u32le", "02:00:00:FF:FF:FE", 10, 12, 11, nullptr, "room for 2 boards", ""},
        FormatCase{"u32le", "FF:FF:FF:FF:FF:FF", 0, 0, 0, nullptr, "group address", ""},
        FormatCase{"u32le", "02:00:00:00:00", 0, 9, 0, nullptr, "is not XX:XX", ""},
        FormatCase{"hex", "", 0, 9, 0, nullptr, "none of text:PATTERN", ""}));

IniStore identity_store(const QString& body)
{
    // The result of parse is dereferenced unchecked, so body must be well-formed ini lines. Bad
    // values may stand in it, since identity_settings judges those.
    return *IniStore::parse(QStringLiteral("[identity]\n") + body);
}

TEST(IdentitySettingsTest, absent_section_writes_no_identity)
{
    const IdentityRead r = identity_settings(*IniStore::parse(QStringLiteral("[general]\nchip = QuarvK\n")));
    // No settings and no refusal means that no identity was asked for. A section with a bad value
    // also yields no settings, but gives a reason.
    EXPECT_FALSE(r.settings);
    EXPECT_TRUE(r.refused.isEmpty());
}

TEST(IdentitySettingsTest, each_key_is_checked)
{
    // An empty refusal marks a body that must be accepted. The block values sit on both sides of
    // the limits 1 and 1000000. 18446744073709551615 is the largest 64-bit number and is refused
    // as last, while the u64le format case above ends one below it.
    const struct {
        const char* body;
        const char* refusal;
    } cases[] = {
        {"address = 0x3000\nformat = u32le\nfirst = 1\nlast = 9\n", ""},
        {"address = zz\nformat = u32le\nfirst = 1\nlast = 9\n", "not a hexadecimal flash address"},
        {"address = 0x123456789\nformat = u32le\nfirst = 1\nlast = 9\n", "not a hexadecimal flash address"},
        {"address = 0x3000\nformat = u32le\nfirst = -1\nlast = 9\n", "must be decimal numbers"},
        {"address = 0x3000\nformat = u32le\nfirst = 9\nlast = 1\n", "lies above last"},
        {"address = 0x3000\nformat = u64le\nfirst = 1\nlast = 18446744073709551615\n", "must lie below"},
        {"address = 0x3000\nformat = text:X\nfirst = 1\nlast = 9\n", "no counter field"},
        {"address = 0x3000\nformat = u32le\nfirst = 1\nlast = 9\nblock = 0\n", "identity block 0 must be a number of 1 to 1000000"},
        {"address = 0x3000\nformat = u32le\nfirst = 1\nlast = 9\nblock = 1000001\n", "must be a number of 1 to"},
        {"address = 0x3000\nformat = u32le\nfirst = 1\nlast = 9\nblock = 5x\n", "must be a number of 1 to"},
        {"address = 0x3000\nformat = u32le\nfirst = 1\nlast = 9\nblock = 1000000\n", ""},
    };
    for (const auto& c : cases) {
        const IdentityRead r = identity_settings(identity_store(QString::fromLatin1(c.body)));
        if (*c.refusal == 0) {
            ASSERT_TRUE(r.settings) << r.refused.toStdString();
            EXPECT_EQ(r.settings->address, 0x3000u);
            // None of these bodies names a source, so this checks the default.
            EXPECT_EQ(r.settings->source, QStringLiteral("local"));
        } else {
            EXPECT_FALSE(r.settings) << c.body;
            EXPECT_TRUE(r.refused.contains(QString::fromLatin1(c.refusal))) << r.refused.toStdString();
        }
    }
}

TEST(IdentitySettingsTest, line_source_is_refused_without_the_line_database)
{
    IdentityRead r = identity_settings(identity_store(QStringLiteral("address = 0\nformat = u32le\nfirst = 1\nlast = 9\nsource = line\n")));
    ASSERT_TRUE(r.settings);
    QString refused;
    // Reading the settings accepts source = line; the refusal comes when the source is made,
    // because no factory is set at this point.
    EXPECT_EQ(make_identity_source(*r.settings, QDir::tempPath(), &refused), nullptr);
    EXPECT_TRUE(refused.contains(QStringLiteral("line database"))) << refused.toStdString();
}

TEST(IdentitySettingsTest, line_source_is_made_by_the_factory_the_line_module_sets)
{
    IdentityRead r = identity_settings(
        identity_store(QStringLiteral("address = 0\nformat = u32le\nfirst = 1\nlast = 9\nsource = line\nblock = 7\n")));
    ASSERT_TRUE(r.settings);
    // Serves only as a pointer to recognise in the result; no number is taken from it.
    const auto made = std::make_shared<LocalIdentitySource>(QDir::temp().filePath("unused"), 1, 9);
    quint64 block = 0;
    // The lambda refers to block and made on this test's stack, while the factory stays set after
    // the call. It must be cleared before the test ends.
    set_line_identity_factory([&](const IdentitySettings& s, const QString&, QString*) {
        block = s.block;
        return made;
    });
    QString refused;
    EXPECT_EQ(make_identity_source(*r.settings, QDir::tempPath(), &refused), made);
    EXPECT_EQ(block, 7u);
    set_line_identity_factory(nullptr);
    // With the factory cleared, the same settings yield no source again.
    EXPECT_EQ(make_identity_source(*r.settings, QDir::tempPath(), &refused), nullptr);
}

class LocalSourceTest : public InTempDir {
protected:
    // Lies in the test's own folder, so numbers taken in one test do not count in another.
    QString state() const { return path(identity_state_name); }
};

TEST_F(LocalSourceTest, hands_out_each_number_once_until_the_range_is_used_up)
{
    LocalIdentitySource src(state(), 5, 7);
    for (quint64 n = 5; n <= 7; ++n) {
        const IdentityTake t = src.take();
        ASSERT_TRUE(t.number) << t.refused.toStdString();
        EXPECT_EQ(*t.number, n);
    }
    // Both ends of the range are handed out, so 5, 6 and 7 are gone and the fourth take returns a
    // reason instead of a number.
    const IdentityTake t = src.take();
    EXPECT_FALSE(t.number);
    EXPECT_TRUE(t.refused.contains(QStringLiteral("used up"))) << t.refused.toStdString();
    EXPECT_EQ(src.outlook().left, 0u);
}

TEST_F(LocalSourceTest, state_survives_a_new_source_and_marks_close_open_numbers)
{
    {
        LocalIdentitySource a(state(), 1, 100);
        ASSERT_EQ(a.take().number, 1u);
        ASSERT_EQ(a.take().number, 2u);
        EXPECT_TRUE(a.mark_used(1).isEmpty());
    }
    // The first source is gone, so b knows only the state file. 1 and 2 were taken, which makes 3
    // the next and leaves 98 of 100; 1 was marked used, so 2 alone is still open.
    LocalIdentitySource b(state(), 1, 100);
    IdentityOutlook o = b.outlook();
    EXPECT_EQ(o.next, 3u);
    EXPECT_EQ(o.left, 98u);
    EXPECT_EQ(o.open, std::vector<quint64>{2});
    EXPECT_TRUE(b.mark_void(2).isEmpty());
    EXPECT_TRUE(b.outlook().open.empty());
    // A void number is never handed out again.
    EXPECT_EQ(b.take().number, 3u);
}

TEST_F(LocalSourceTest, raising_first_moves_next_and_lowering_it_never_gives_a_number_twice)
{
    // Each source here lives for one statement and passes its progress on through the file. After
    // 1 is taken, first = 50 lies above the stored next and wins; after 50 is taken, the stored
    // next is 51 and wins over first = 1.
    LocalIdentitySource(state(), 1, 100).take();
    EXPECT_EQ(LocalIdentitySource(state(), 50, 100).take().number, 50u);
    EXPECT_EQ(LocalIdentitySource(state(), 1, 100).take().number, 51u);
}

TEST_F(LocalSourceTest, damaged_state_hands_out_nothing)
{
    const struct {
        const char* text;
        const char* names;  // what the refusal must name besides the file; nullptr: nothing more
    } cases[] = {
        {"next = 12x\n", "key next"},
        {"open = 1\n", nullptr},
        {"garbage\n", "line 1"},
        {"next = 5\nopen = 1, a\n", "key open"},
        // A key twice is never read as a correction: the lower next would hand 3 and 4 out again.
        {"next = 5\nnext = 3\n", "line 2 (key next: it repeats line 1)"},
        {"next = 3\nopen =\nnext = 5\n", "key next: it repeats"},
        {"next = 9\nopen = 4\nopen = 5\n", "key open: it repeats"},
        // Numbers go out upwards, each below next.
        {"next = 9\nopen = 5, 4\n", "key open: 4 follows 5"},
        {"next = 9\nopen = 5, 5\n", "key open: 5 follows 5"},
        {"next = 5\nopen = 5\n", "key open: 5 lies at or above next 5"},
        {"open = 7\nnext = 5\n", "key next: it lies at or below the open number 7"},
        {"next = 5\nlast = 9\n", "key last"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_file(state(), c.text);
        LocalIdentitySource src(state(), 1, 100);
        const IdentityTake t = src.take();
        EXPECT_FALSE(t.number);
        EXPECT_TRUE(t.refused.contains(identity_state_name)) << t.refused.toStdString();
        if (c.names) {
            EXPECT_TRUE(t.refused.contains(QString::fromLatin1(c.names))) << t.refused.toStdString();
        }
        EXPECT_EQ(src.outlook().problem, t.refused);
        // The file is left for the operator, as it was.
        EXPECT_EQ(test::read_file(state()), QByteArray(c.text));
    }
}

// Child processes take numbers and write each to a pipe once take() returned it.
pid_t spawn_taker(const QString& state_path, int count, int fd_out)
{
    const pid_t pid = ::fork();
    // The parent returns here, also with -1 if fork fails. The child goes on and leaves only
    // through _exit, so it never returns into the test body or runs the fixture's teardown.
    if (pid != 0)
        return pid;
    LocalIdentitySource src(state_path, 1, 1000000);
    // A negative count means taking numbers until the process is killed or a step fails.
    for (int i = 0; i < count || count < 0; ++i) {
        const IdentityTake t = src.take();
        if (!t.number)
            ::_exit(2);
        const quint64 n = *t.number;
        // Eight bytes in one write are below the size up to which POSIX keeps pipe writes whole,
        // so numbers from two children cannot mix.
        if (::write(fd_out, &n, sizeof n) != sizeof n)
            ::_exit(3);
    }
    ::_exit(0);
}

std::vector<quint64> read_numbers(int fd)
{
    std::vector<quint64> out;
    quint64 n = 0;
    // End of file comes only when no process holds the write end any more, so the caller has to
    // close its own copy first or this loop would wait forever.
    while (::read(fd, &n, sizeof n) == sizeof n)
        out.push_back(n);
    return out;
}

TEST_F(LocalSourceTest, two_processes_never_get_the_same_number)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    constexpr int each = 40;
    const pid_t a = spawn_taker(state(), each, fds[1]);
    // Started before the parent closes the write end, because this child needs to inherit it.
    const pid_t b = spawn_taker(state(), each, fds[1]);
    ::close(fds[1]);
    // Returns once both children have exited, with what they wrote in the order it arrived.
    const std::vector<quint64> got = read_numbers(fds[0]);
    ::close(fds[0]);
    int sa = 0, sb = 0;
    ::waitpid(a, &sa, 0);
    ::waitpid(b, &sb, 0);
    EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
    EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
    ASSERT_EQ(got.size(), size_t(2 * each));
    const std::set<quint64> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), got.size());
    // 80 distinct numbers with 1 as the smallest and 80 as the largest leave no gap, so nothing
    // was skipped either.
    EXPECT_EQ(*distinct.begin(), 1u);
    EXPECT_EQ(*distinct.rbegin(), quint64(2 * each));
}

// Two station folders whose state is a link to one file (one through a chain of two
// links): one lock, at the file, and no number twice.
TEST_F(LocalSourceTest, folders_linked_to_one_state_never_share_a_number)
{
    ASSERT_TRUE(QDir().mkpath(path("shared")) && QDir().mkpath(path("a")) && QDir().mkpath(path("b")));
    const QString target = path("shared/" + identity_state_name);
    const QString a = path("a/" + identity_state_name);
    const QString b = path("b/" + identity_state_name);
    ASSERT_TRUE(QFile::link(target, a));
    ASSERT_TRUE(QFile::link(a, b));  // b -> a -> shared
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    constexpr int each = 40;
    const pid_t pa = spawn_taker(a, each, fds[1]);
    const pid_t pb = spawn_taker(b, each, fds[1]);
    const pid_t pc = spawn_taker(target, each, fds[1]);
    ::close(fds[1]);
    const std::vector<quint64> got = read_numbers(fds[0]);
    ::close(fds[0]);
    for (pid_t p : {pa, pb, pc}) {
        int st = 0;
        ::waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    ASSERT_EQ(got.size(), size_t(3 * each));
    const std::set<quint64> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), got.size());
    // The links stay links; the lock lies beside the file they lead to.
    EXPECT_TRUE(QFileInfo(a).isSymLink());
    EXPECT_TRUE(QFileInfo(b).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(target + ".lock"));
    EXPECT_FALSE(QFileInfo::exists(a + ".lock"));
    EXPECT_FALSE(QFileInfo::exists(b + ".lock"));
    EXPECT_EQ(LocalIdentitySource(b, 1, 1000000).outlook().next, quint64(3 * each + 1));
}

// A second hard link would be parted by the first replacement, each name then handing
// out the same numbers: refused, and the file stays as it is.
TEST_F(LocalSourceTest, a_hard_linked_state_hands_out_nothing)
{
    test::write_file(state(), "next = 7\nopen =\n");
    ASSERT_EQ(::link(QFile::encodeName(state()).constData(), QFile::encodeName(path("copy.state")).constData()), 0);
    LocalIdentitySource src(state(), 1, 100);
    const IdentityTake t = src.take();
    EXPECT_FALSE(t.number);
    EXPECT_TRUE(t.refused.contains("has 2 hard links")) << t.refused.toStdString();
    EXPECT_EQ(src.outlook().problem, t.refused);
    EXPECT_EQ(test::read_file(state()), QByteArray("next = 7\nopen =\n"));
    ASSERT_TRUE(QFile::remove(path("copy.state")));
    EXPECT_EQ(src.take().number, 7u);
}

// ---- the records as the floor

// A record line as the station writes it, for a board that took `n`.
QByteArray record_with(quint64 n, bool used = true, const QString& host = QStringLiteral("station1"))
{
    UnitRecord rec;
    rec.record_id = QUuid::createUuid();
    rec.start = rec.end = QDateTime::currentDateTimeUtc();
    rec.host = host;
    rec.command = QStringLiteral("download");
    rec.chip = QStringLiteral("QuarvK");
    rec.port = QStringLiteral("/dev/ttyUSB0");
    rec.status = used ? QStringLiteral("OK") : QStringLiteral("VERIFY Fail");
    rec.ok = used;
    IdentityFacts id;
    id.number = n;
    id.address = 0x3F000;
    id.shown = QStringLiteral("VK24-%1").arg(n, 8, 10, QLatin1Char('0'));
    id.bytes = id.shown.toLatin1() + QByteArray(1, '\0');
    id.used = used;
    rec.job.identity = id;
    return record_line(rec);
}

QByteArray record_without_identity()
{
    UnitRecord rec;
    rec.record_id = QUuid::createUuid();
    rec.start = rec.end = QDateTime::currentDateTimeUtc();
    rec.command = QStringLiteral("erase");
    rec.status = QStringLiteral("OK");
    return record_line(rec);
}

TEST(RecordIdentityNumber, reads_the_number_of_every_form_a_line_may_take)
{
    const QByteArray plain = record_with(12);
    QJsonDocument doc = QJsonDocument::fromJson(plain);
    const QByteArray pretty = doc.toJson(QJsonDocument::Indented).replace('\n', ' ');
    const struct {
        const char* what;
        QByteArray line;
        std::optional<quint64> number;
    } cases[] = {
        {"as written", plain.chopped(1), 12},
        {"void", record_with(18446744073709551614ull, false).chopped(1), 18446744073709551614ull},
        {"no identity", record_without_identity().chopped(1), std::nullopt},
        // A host name (written before the identity) that looks like one: the record's own counts.
        {"look-alike text", record_with(7, true, R"(x","identity":{"number":"99"})").chopped(1), 7},
        {"spaced JSON", pretty, 12},
        // Cut short: a number it shows may be on a board, one it does not show is none.
        {"torn after the number", plain.left(plain.indexOf("\"state\"")), 12},
        {"torn before the identity", plain.left(plain.indexOf("\"identity\"")), std::nullopt},
        {"not a number", R"({"identity":{"number":"12a"}})", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(record_identity_number(c.line), c.number) << c.what << ": " << c.line.toStdString();
}

class RecordFloorTest : public LocalSourceTest {
protected:
    QString records() const { return path("vesk-records.jsonl"); }
    void append(const QByteArray& bytes) const
    {
        QFile f(records());
        ASSERT_TRUE(f.open(QIODevice::Append));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    void append_numbers(quint64 from, quint64 to, bool used = true) const
    {
        QByteArray all;
        for (quint64 n = from; n <= to; ++n)
            all += record_with(n, used);
        append(all);
    }
};

TEST_F(RecordFloorTest, a_state_behind_its_records_hands_out_nothing)
{
    const struct {
        const char* what;
        const char* state;  // nullptr: none
        QByteArray records;
        std::optional<quint64> takes;  // nothing: refused
        const char* line;
    } cases[] = {
        {"next above the records", "next = 13\nopen =\n", record_with(5) + record_with(12), 13, nullptr},
        {"restored from a copy", "next = 8\nopen =\n", record_with(7) + record_with(12), std::nullopt,
         "gives next 8, but the records in"},
        {"next at the highest record", "next = 12\nopen =\n", record_with(12), std::nullopt, "reached number 12"},
        {"a void number counts", "next = 12\nopen =\n", record_with(11) + record_with(15, false), std::nullopt,
         "set next = 16 in it"},
        {"deleted", nullptr, record_with(3), std::nullopt, "gives next 1,"},
        {"records of another range", "next = 13\nopen =\n", record_with(500) + record_with(12), 13, nullptr},
        {"records without identity", nullptr, record_without_identity(), 1, nullptr},
        {"no record file", nullptr, {}, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(state());
        QFile::remove(records());
        QFile::remove(records() + record_mark_suffix);
        if (c.state)
            test::write_file(state(), c.state);
        if (!c.records.isEmpty())
            append(c.records);
        LocalIdentitySource src(state(), 1, 100, records());
        const IdentityOutlook o = src.outlook();
        const IdentityTake t = src.take();
        EXPECT_EQ(t.number, c.takes) << t.refused.toStdString();
        if (!c.takes) {
            EXPECT_TRUE(t.refused.contains(QString::fromLatin1(c.line))) << t.refused.toStdString();
            EXPECT_TRUE(t.refused.contains(records())) << t.refused.toStdString();
            EXPECT_EQ(o.problem, t.refused);
            EXPECT_EQ(test::read_file(state()), c.state ? QByteArray(c.state) : QByteArray());
        } else {
            EXPECT_TRUE(o.problem.isEmpty()) << o.problem.toStdString();
        }
    }
}

// The source the settings make compares with the record file section "record" names,
// and with none when the record is off.
TEST_F(RecordFloorTest, the_floor_is_the_record_file_the_settings_name)
{
    test::write_file(path("elsewhere.jsonl"), record_with(50));
    const struct {
        const char* record;  // section "record"
        std::optional<quint64> takes;
    } cases[] = {
        {"file = elsewhere.jsonl\n", std::nullopt},
        {"file = vesk-records.jsonl\n", 10},
        {"enabled = False\nfile = elsewhere.jsonl\n", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        test::write_file(state(), "next = 10\nopen =\n");
        const auto store = IniStore::parse(
            QStringLiteral("[identity]\naddress = 0x3000\nformat = u32le\nfirst = 1\nlast = 99\n\n[record]\n%1")
                .arg(QLatin1StringView(c.record)));
        ASSERT_TRUE(store);
        const IdentityRead r = identity_settings(*store);
        ASSERT_TRUE(r.settings) << r.refused.toStdString();
        QString refused;
        const auto src = make_identity_source(*r.settings, dir.path(), &refused);
        ASSERT_TRUE(src) << refused.toStdString();
        const IdentityTake t = src->take();
        EXPECT_EQ(t.number, c.takes) << t.refused.toStdString();
        if (!c.takes) {
            EXPECT_TRUE(t.refused.contains(path("elsewhere.jsonl") + " reached number 50")) << t.refused.toStdString();
        }
    }
}

// The file is read in pieces of 1 MiB: a record across two pieces, and one far longer
// than a piece, still show their numbers.
TEST_F(RecordFloorTest, a_record_across_pieces_shows_its_number)
{
    constexpr qint64 piece = qint64(1) << 20;
    QByteArray all;
    quint64 n = 1;
    while (all.size() + 2000 < piece)
        all += record_with(n++ % 50);
    // This record spans the first piece's end.
    QByteArray across = record_with(900);
    across.insert(across.indexOf("\"host\""), "\"a\":\"" + QByteArray(3000, 'x') + "\",");
    ASSERT_LT(all.size(), piece);
    ASSERT_GT(all.size() + across.size(), piece);
    all += across;
    // A line three pieces long, its number near its start.
    QByteArray longest = record_with(950);
    longest.insert(longest.indexOf("\"status\""), "\"z\":\"" + QByteArray(3 * piece, 'y') + "\",");
    all += record_with(10) + longest + record_with(20);
    append(all);
    EXPECT_EQ(record_floor(records(), 1, 940).highest, 900u);
    EXPECT_EQ(record_floor(records(), 1, 1000).highest, 950u);
}

// The mark beside the records: only what was appended since is read, a line still being
// written is left for the next look, and a mark that does not match the file is not
// believed.
TEST_F(RecordFloorTest, the_mark_follows_the_file_and_never_outlives_it)
{
    // Enough records for a mark to be written at the first look.
    append_numbers(1, 600);
    ASSERT_GT(QFileInfo(records()).size(), mark_step);
    EXPECT_EQ(record_floor(records(), 1, 1000).highest, 600u);
    const QString mark = records() + record_mark_suffix;
    ASSERT_TRUE(QFileInfo::exists(mark));
    const QByteArray first_mark = test::read_file(mark);

    // Appended past the mark: seen.
    append(record_with(601));
    EXPECT_EQ(record_floor(records(), 1, 1000).highest, 601u);
    // Half a line: not yet a record; the rest of it makes it one.
    const QByteArray next = record_with(602);
    append(next.left(100));
    EXPECT_EQ(record_floor(records(), 1, 1000).highest, 601u);
    append(next.mid(100));
    EXPECT_EQ(record_floor(records(), 1, 1000).highest, 602u);
    // Another range reads the file whole and is kept beside the first.
    EXPECT_EQ(record_floor(records(), 1, 300).highest, 300u);
    EXPECT_EQ(record_floor(records(), 1, 1000).highest, 602u);

    // The file rewritten in place with other records, longer than before: the old mark's
    // check fails, and the file's own numbers hold.
    QByteArray other;
    for (quint64 n = 2001; n <= 2700; ++n)
        other += record_with(n % 2 ? 40 : 41);
    test::write_file(records(), other);
    test::write_file(mark, first_mark);
    EXPECT_EQ(record_floor(records(), 1, 1000).highest, 41u);
    // Cut below the mark's offset: the same.
    test::write_file(mark, first_mark);
    test::write_file(records(), record_with(9));
    EXPECT_EQ(record_floor(records(), 1, 1000).highest, 9u);
    // A mark that is no mark is read past.
    test::write_file(mark, "offset = x\n");
    EXPECT_EQ(record_floor(records(), 1, 1000).highest, 9u);
}

TEST_F(LocalSourceTest, a_kill_at_any_moment_burns_numbers_but_never_repeats_one)
{
    // Killed after its first reserve, before the board used it: the gap is recorded as
    // open. Then killed at other moments, in the middle of takes.
    for (int delay_us : {0, 300, 1500, 5000}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = spawn_taker(state(), delay_us == 0 ? 1 : -1, fds[1]);
        ::close(fds[1]);
        if (delay_us == 0) {
            quint64 n = 0;
            // A blocking read in place of a delay: it returns once take() has given a number, so
            // the kill cannot come before the first reserve.
            ASSERT_EQ(::read(fds[0], &n, sizeof n), ssize_t(sizeof n));
        } else {
            ::usleep(useconds_t(delay_us));
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Numbers already in the pipe outlive the killed writer and can still be read.
        const std::vector<quint64> reported = read_numbers(fds[0]);
        ::close(fds[0]);

        LocalIdentitySource after(state(), 1, 1000000);
        // Read before the take below, so the number taken here is not among the open ones. An
        // empty problem shows that the kill left a readable state file.
        const IdentityOutlook o = after.outlook();
        ASSERT_TRUE(o.problem.isEmpty()) << o.problem.toStdString();
        const IdentityTake t = after.take();
        ASSERT_TRUE(t.number) << t.refused.toStdString();
        for (quint64 n : reported) {
            // The new number must lie above each reported one. A number reserved but not yet
            // written to the pipe at the kill is missing from reported and is simply lost.
            EXPECT_LT(n, *t.number);
            // Handed out, never marked: the state keeps it as open.
            EXPECT_NE(std::find(o.open.begin(), o.open.end(), n), o.open.end()) << n;
        }
        // Closes the number taken by this check, so it does not stay open in later rounds.
        after.mark_void(*t.number);
    }
}

// ---- the range checks, for every chip of the catalogue

// Image bytes that are never blank.
QByteArray data_image(qsizetype size)
{
    QByteArray b(size, Qt::Uninitialized);
    // The remainder stays within 0 to 250, so the blank byte 0xFF cannot occur.
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char(i % 251);
    return b;
}

class IdentityRangeTest : public InTempDir {};

TEST_F(IdentityRangeTest, every_chip_refuses_kept_areas_the_flash_window_and_image_bytes)
{
    Catalogue& cat = test::catalogue();
    for (int idx = 0; idx < cat.chip_name().size(); ++idx) {
        const SocQuarv& chip = cat.prototype(idx);
        SCOPED_TRACE(chip.name.toStdString());
        const quint32 base = chip.flash_base;
        Options o;
        o.idx_ic = idx;
        // The image starts at the flash base, so an address minus base is a position in the image.
        // Options holds the offset as hexadecimal text.
        o.offset = QString::number(base, 16);
        QByteArray image = data_image(0x1000);
        const qint64 size = 14;
        // A blank spot inside the image.
        const quint32 blank = base + 0x800;
        // Positions 0x800 to 0x83F become blank, which leaves room for the 14 bytes. An empty
        // answer from identity_range_problem means that the place is accepted.
        image.replace(0x800, 64, QByteArray(64, char(0xFF)));
        EXPECT_EQ(identity_range_problem(blank, size, o, chip, image), QString());
        // Over image data.
        EXPECT_TRUE(identity_range_problem(base + 0x10, size, o, chip, image).contains(QStringLiteral("holds data")));
        // Past the image: not in what the board receives.
        EXPECT_TRUE(identity_range_problem(base + quint32(image.size()), size, o, chip, image)
                        .contains(QStringLiteral("outside the image")));
        // Padded to a length: the fill is blank and takes an identity.
        Options padded = o;
        // The padded length is 0x2000, so an identity at 0x1010 lies past the 0x1000 stored bytes
        // but still in what the board receives.
        padded.length = QString::number(image.size() + 0x1000, 16);
        EXPECT_EQ(identity_range_problem(base + quint32(image.size()) + 0x10, size, padded, chip, image), QString());
        // Below the flash window, or past its top.
        if (base > 0) {
            // Done only for a base above 0, since the unsigned subtraction would otherwise wrap
            // round to a high address.
            EXPECT_FALSE(identity_range_problem(base - 0x100, size, o, chip, image).isEmpty());
        }
        // Starts 4 bytes below the top, so 10 of the 14 bytes would lie beyond it.
        EXPECT_FALSE(identity_range_problem(quint32(base + max_flash_span - 4), size, o, chip, image).isEmpty());
        // Kept areas, when the chip has them and the run keeps them.
        for (const auto& [area, data] : {std::pair{chip.data_area, true}, std::pair{chip.cal_area, false}}) {
            // The flag paired with each area tells which keep option protects it. The calibration
            // area is skipped on chips where keep_cal_on is not set.
            if (!area || (!data && !chip.keep_cal_on))
                continue;
            Options keep = o;
            // One keep option is on at a time, so a refusal can be traced to the area under test.
            keep.keep_data = data;
            keep.keep_wifi_cal = !data;
            // The image is blank and reaches 0x1000 past the end of the area, which rules out a
            // refusal for image data or for lying outside the image.
            keep.length = QString::number(area->end - base + 0x1000, 16);
            QByteArray blank_image(qsizetype(area->end - base + 0x1000), char(0xFF));
            const QString why = identity_range_problem(area->start + 4, size, keep, chip, blank_image);
            EXPECT_TRUE(why.contains(QStringLiteral("would touch the kept"))) << why.toStdString();
            // The same spot without the keep is the image's own blank bytes.
            Options no_keep = keep;
            // The counter-check: the same place is accepted once nothing is kept, so the keep
            // option alone caused the refusal.
            no_keep.keep_data = no_keep.keep_wifi_cal = false;
            EXPECT_EQ(identity_range_problem(area->start + 4, size, no_keep, chip, blank_image), QString());
        }
    }
}

TEST(PatchedImageTest, reads_the_patch_in_place_through_windows_and_fill)
{
    const QByteArray stored(3000, 'a');
    const PaddedImage padded(stored, 5000);
    const QByteArray patch("IDENTITY", 8);
    // The 8 patch bytes lie at the very start, across offset 1024, across the end of the stored
    // bytes at 3000, and flush with the end at 5000.
    for (qint64 at : {qint64(0), qint64(1020), qint64(2996), qint64(4992)}) {
        const PaddedImage p = padded.patched(at, patch);
        QByteArray want = padded.to_bytes();
        want.replace(at, patch.size(), patch);
        EXPECT_EQ(p.to_bytes(), want) << at;
        // A window (the second pass of a write around a kept range) sees the same bytes.
        EXPECT_EQ(p.window(1000, 3000).to_bytes(), want.mid(1000, 3000)) << at;
        // Read in small pieces as a transfer does.
        QByteArray pieces;
        std::array<char, 7> scratch{};
        for (qint64 pos = 0; pos < p.size();) {
            const QByteArrayView v = p.chunk(pos, 5, scratch);
            // An empty piece would leave pos where it is and the loop would never end, so the test
            // stops here.
            ASSERT_GT(v.size(), 0);
            pieces += v;
            // Moves on by what was returned, not by the 5 bytes asked for, so a shorter piece
            // loses nothing.
            pos += v.size();
        }
        EXPECT_EQ(pieces, want) << at;
    }
}

} // namespace
} // namespace vesk
