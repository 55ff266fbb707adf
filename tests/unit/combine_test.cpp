// "-combine" through the real CommandHandler in a scratch working directory: the
// bytes of "Image_All.bin" (fill, order, placement) and the console lines.
#include "test_support.h"

#include "cli/command_handler.h"
#include "settings/settings.h"
#include "soc/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <csignal>
#include <map>

using namespace vesk;

namespace {

const QString out_name = QStringLiteral("Image_All.bin");
const QString success = QStringLiteral("Combine Image Success\n");
const QString fail = QStringLiteral("Combine Image Fail\n");

// Distinct non-0xFF bytes per image, so a misplaced image or a wrong fill shows.
QByteArray content(char seed, qsizetype size)
{
    QByteArray b(size, '\0');
    // The modulus keeps each byte below 0xF0, so no image byte can pass for 0xFF fill. Seed 1
    // gives 1, 8, 15 and so on up to 239, then wraps to 6; another seed shifts the sequence, so
    // two images differ from their first byte.
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char((seed + i * 7) % 0xF0);
    return b;
}

QByteArray ff(qsizetype n) { return QByteArray(n, char(0xFF)); }

const std::map<QString, QByteArray>& images()
{
    static const std::map<QString, QByteArray> m{
        {"a.bin", content(1, 256)},
        {"b.bin", content(2, 100)},
        {"c.bin", content(3, 0x30)},
        {"big.bin", content(4, 0x5000)},
        {"empty.bin", QByteArray()},
    };
    return m;
}
// at() throws on a name that is not in the map, so a typing error in a case does not turn into an
// empty image.
const QByteArray& img(const char* name) { return images().at(QString::fromLatin1(name)); }

class Combine : public vesk::test::InTempDir {
protected:
    void SetUp() override
    {
        // Has to come first: the lines after it write to relative names, which must land in the
        // scratch directory.
        InTempDir::SetUp();
        cmd_gen_default_ini();
        for (const auto& [name, bytes] : images())
            vesk::test::write_file(name, bytes);
    }

    QString run(const QStringList& args)
    {
        // The capture starts before the handler is built, so text printed by its constructor
        // counts as well. An empty PortOpener is enough because combining opens no port.
        testing::internal::CaptureStdout();
        CommandHandler h(QStringList{"vesk", "-combine"} + args, Catalogue::instance(), PortOpener{});
        h.run();
        return QString::fromStdString(testing::internal::GetCapturedStdout());
    }

    static std::optional<QByteArray> output()
    {
        // Returning nothing for a file that cannot be opened keeps a missing output apart from one
        // that exists with zero bytes.
        QFile f(out_name);
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return f.readAll();
    }

    static QString usage()
    {
        const Catalogue& c = Catalogue::instance();
        return usage_text("QuarvK", c.chip_name(), c.prototype(0).flash_pins);
    }
};

struct CombineCase {
    const char* name;
    QStringList args;
    QString out;
    std::optional<QByteArray> file;  // nothing: no output file at all
};

// GoogleTest finds this by argument type and prints the name; otherwise a failure would describe
// the parameter by a dump of its raw bytes.
void PrintTo(const CombineCase& c, std::ostream* os) { *os << c.name; }

class CombineCases : public Combine, public ::testing::WithParamInterface<CombineCase> {};

TEST_P(CombineCases, writes_the_expected_bytes_and_message)
{
    const CombineCase& c = GetParam();
    EXPECT_EQ(run(c.args), c.out);
    const std::optional<QByteArray> got = output();
    ASSERT_EQ(got.has_value(), c.file.has_value());
    if (got) {
        // The sizes must match before the bytes are compared: std::mismatch below gets no end for
        // the expected bytes and would run past them if the output were longer.
        ASSERT_EQ(got->size(), c.file->size());
        EXPECT_TRUE(*got == *c.file) << "first difference at "
                                     << std::mismatch(got->begin(), got->end(), c.file->begin()).first - got->begin();
    }
}

// The lowest offset goes to byte 0, the others to their own offsets. With a.bin at 0x1000 and
// b.bin at 0x4000 the output is 256 image bytes, 0x4000 - 256 = 16128 fill bytes, then b.bin.
// Sorting is by number: as text, 0x10000 would come before 0x4000. Offsets are hex with or without
// a prefix, so 1A0 is 416 and leaves 416 - 356 = 60 fill bytes. No fill is written while the
// output is still empty, so after an empty first image b.bin starts at 0.
INSTANTIATE_TEST_SUITE_P(
    Images, CombineCases,
    ::testing::Values(
        CombineCase{"two_images_with_fill",
                    {"a.bin", "0x0000", "b.bin", "0x4000"},
                    success,
                    img("a.bin") + ff(0x4000 - 256) + img("b.bin")},
        CombineCase{"given_in_the_other_order",
                    {"b.bin", "0x4000", "a.bin", "0x0000"},
                    success,
                    img("a.bin") + ff(0x4000 - 256) + img("b.bin")},
        CombineCase{"numeric_not_text_order",
                    {"a.bin", "0x10000", "b.bin", "0x4000"},
                    success,
                    img("b.bin") + ff(0x10000 - 100) + img("a.bin")},
        CombineCase{"offsets_without_prefix_and_in_upper_case",
                    {"c.bin", "1A0", "a.bin", "0X0", "b.bin", "0x100"},
                    success,
                    img("a.bin") + img("b.bin") + ff(0x1A0 - 256 - 100) + img("c.bin")},
        CombineCase{"first_image_lands_at_zero_whatever_its_offset",
                    {"a.bin", "0x1000", "b.bin", "0x4000"},
                    success,
                    img("a.bin") + ff(0x4000 - 256) + img("b.bin")},
        CombineCase{"empty_first_image_leaves_no_fill",
                    {"empty.bin", "0x0", "b.bin", "0x4000"},
                    success,
                    img("b.bin")},
        // Equal offsets keep the command-line order: the empty image first is fine...
        CombineCase{"equal_offsets_empty_image_first",
                    {"a.bin", "0", "empty.bin", "0x200", "b.bin", "0x200"},
                    success,
                    img("a.bin") + ff(0x100) + img("b.bin")},
        CombineCase{"equal_offsets_at_the_start",
                    {"empty.bin", "0x4000", "b.bin", "0x4000"},
                    success,
                    img("b.bin")},
        CombineCase{"image_right_at_the_end_is_no_overlap",
                    {"big.bin", "0x0000", "b.bin", "0x5000"},
                    success,
                    img("big.bin") + img("b.bin")}));

// A combine that fails writes nothing: every input is read and the layout checked
// before the output exists, and the output appears whole or not at all. An older
// output stays exactly as it was.
struct FailCase {
    const char* name;
    QStringList args;
    QString out;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// The bool says whether an older output exists beforehand, so each failure is tried both for
// creating nothing and for leaving the old bytes alone.
class CombineFails : public Combine, public ::testing::WithParamInterface<std::tuple<FailCase, bool>> {};

TEST_P(CombineFails, says_which_file_and_why_and_leaves_no_output_or_the_old_one)
{
    const auto& [c, older_output] = GetParam();
    const QByteArray old = content(9, 0x3000);
    if (older_output)
        vesk::test::write_file(out_name, old);

    EXPECT_EQ(run(c.args), c.out);
    if (older_output)
        EXPECT_EQ(output(), old);
    else
        EXPECT_FALSE(output().has_value());
    // Counts the images, one more file left by SetUp(), and the older output if there is one, so 6
    // or 7. Hidden files are included because the new output is first written under a name that
    // starts with a dot, and a leftover must show up here.
    EXPECT_EQ(QDir().entryList(QDir::Files | QDir::Hidden).size(), qsizetype(images().size()) + 1 + older_output)
        << QDir().entryList(QDir::Files | QDir::Hidden).join(' ').toStdString();
}

// Eight cases, each run twice. An image is refused if it starts before the end of the one in front
// of it: b.bin at 0x200 holds 100 bytes and ends at 0x264, so even an empty image at 0x200 is
// refused after it. For the address limit, 0xFFFFF000 + 0x5000 gives 0x100004000. A bad offset is
// quoted as typed, so the empty one leaves two spaces in the line.
INSTANTIATE_TEST_SUITE_P(
    Failures, CombineFails,
    ::testing::Combine(
        ::testing::Values(
            // After a non-empty image, the second would start inside the first.
            FailCase{"equal_offsets_non_empty_image_first",
                     {"a.bin", "0", "b.bin", "0x200", "empty.bin", "0x200"},
                     "Combine Image Fail: image empty.bin at 0x200 overlaps b.bin, which ends at 0x264\n"},
            FailCase{"overlap",
                     {"big.bin", "0x0000", "b.bin", "0x4000", "c.bin", "0x8000"},
                     "Combine Image Fail: image b.bin at 0x4000 overlaps big.bin, which ends at 0x5000\n"},
            FailCase{"missing_later_image",
                     {"a.bin", "0x0000", "missing.bin", "0x1000", "b.bin", "0x2000"},
                     "Combine Image Fail: cannot read missing.bin: No such file or directory\n"},
            FailCase{"missing_first_image",
                     {"missing.bin", "0x0", "a.bin", "0x100"},
                     "Combine Image Fail: cannot read missing.bin: No such file or directory\n"},
            FailCase{"folder_as_image",
                     {"a.bin", "0x0", ".", "0x100"},
                     "Combine Image Fail: cannot read .: it is a folder, not a regular file\n"},
            // The result would end past 4 GiB: judged from the sizes, nothing is written.
            FailCase{"result_past_the_32_bit_address_space",
                     {"a.bin", "0", "big.bin", "FFFFF000"},
                     "Combine Image Fail: image big.bin of 20480 bytes at 0xfffff000 would end the result at "
                     "0x100004000, past the 32-bit address space\n"},
            FailCase{"non_hex_offset",
                     {"a.bin", "0x0000", "b.bin", "0x40G0"},
                     "Combine Image Fail: offset 0x40G0 of b.bin is not a hexadecimal number\n"},
            FailCase{"empty_offset",
                     {"a.bin", "", "b.bin", "0x100"},
                     "Combine Image Fail: offset  of a.bin is not a hexadecimal number\n"}),
        ::testing::Bool()),
    [](const auto& info) {
        // Test names must be unique and made of letters, digits and underscores; the suffix keeps
        // the two runs of a case apart.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_with_older_output" : "");
    });

// An input of gigabytes whose result cannot fit 32-bit addresses is refused from its size
// before a byte is read: a sparse 5 GiB file costs nothing on disk, and would cost 5 GiB
// of memory (or end the process) if it were read first.
TEST_F(Combine, an_input_too_large_for_the_address_space_is_refused_before_it_is_read)
{
    {
        QFile huge("huge.bin");
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        ASSERT_TRUE(huge.resize(qint64(5) << 30));
    }
    // The offset 100 is hex and lies exactly at the end of the 256 bytes of a.bin, so nothing
    // overlaps and the size alone decides: 5 << 30 is 0x140000000, plus 0x100.
    EXPECT_EQ(run({"a.bin", "0", "huge.bin", "100"}),
              "Combine Image Fail: image huge.bin of 5368709120 bytes at 0x100 would end the result at 0x140000100, "
              "past the 32-bit address space\n");
    EXPECT_FALSE(output().has_value());
    QFile::remove("huge.bin");
}

TEST_F(Combine, an_input_that_is_also_the_output_is_read_before_it_is_replaced)
{
    const QByteArray old = content(9, 0x300);
    vesk::test::write_file(out_name, old);
    EXPECT_EQ(run({"a.bin", "0", "Image_All.bin", "0x1000"}), success);
    // The old 0x300 bytes reappear at 0x1000 behind 3840 bytes of fill. Had the output been
    // emptied before the inputs were read, they would be lost.
    EXPECT_EQ(output(), img("a.bin") + ff(0x1000 - 256) + old);
}

TEST_F(Combine, a_write_that_fails_part_way_keeps_the_older_output_and_removes_the_new_file)
{
    const QByteArray old = content(9, 0x3000);
    vesk::test::write_file(out_name, old);
    struct Case {
        const char* name;
        qint64 room;  // bytes the disk takes before it is full
    };
    // Each room ends in a different piece: 0x800 covers the 256 bytes of a.bin and 1792 of fill,
    // while 0x4010 reaches b.bin at 0x4000 and takes 16 of its 100 bytes.
    for (const Case c : {Case{"full_at_once", 0}, Case{"full_inside_the_fill", 0x800}, Case{"full_in_the_last_image", 0x4010}}) {
        qint64 left = c.room;
        testing::internal::CaptureStdout();
        CommandHandler h(QStringList{"vesk", "-combine", "a.bin", "0", "b.bin", "0x4000"}, Catalogue::instance(),
                         PortOpener{});
        // Plays a disk that fills up: it takes what still fits, returns the shorter count and sets
        // the error text. The accepted bytes really go into the file, so there is a partial file
        // to remove. The handler is built here because run() of the fixture gives no access to
        // file_writer.
        h.file_writer.write = [&left](QFile& f, QByteArrayView bytes, QString* error) -> qint64 {
            const qint64 n = std::min<qint64>(left, bytes.size());
            left -= n;
            if (n > 0 && f.write(bytes.data(), n) != n)
                return -1;
            if (n < bytes.size())
                *error = QStringLiteral("No space left on device");
            return n;
        };
        h.run();
        const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
        EXPECT_TRUE(out.startsWith("Combine Image Fail: cannot write Image_All.bin: No space left on device")) << c.name << ": " << out.toStdString();
        EXPECT_EQ(output(), old) << c.name;
        // The two files besides the images are the one from SetUp() and the older output; a
        // leftover new file would make three.
        EXPECT_EQ(QDir().entryList(QDir::Files | QDir::Hidden).size(), qsizetype(images().size()) + 2)
            << c.name << ": " << QDir().entryList(QDir::Files | QDir::Hidden).join(' ').toStdString();
    }
}

TEST_F(Combine, an_output_that_is_not_a_regular_file_is_refused_without_blocking)
{
    ASSERT_TRUE(QDir().mkdir(out_name));
    EXPECT_EQ(run({"a.bin", "0", "b.bin", "0x100"}),
              "Combine Image Fail: cannot write Image_All.bin: it is a folder, not a regular file; any earlier "
              "Image_All.bin was left as it was\n");
    EXPECT_TRUE(QFileInfo(out_name).isDir());
}

TEST_F(Combine, too_few_or_unpaired_arguments_print_the_error_and_usage_and_write_nothing)
{
    const QString error =
        QStringLiteral("error : too few arguments to combine command, please check the usage by -help\n");
    // Two complete pairs are the minimum, so a single image with its offset is refused like an
    // unpaired name.
    const QList<QStringList> lines{
        {},
        {"a.bin"},
        {"a.bin", "0x0"},
        {"a.bin", "0x0", "b.bin"},
        {"a.bin", "0x0", "b.bin", "0x4000", "c.bin"},
    };
    for (const QStringList& line : lines) {
        EXPECT_EQ(run(line), error + usage()) << line.join(' ').toStdString();
        EXPECT_FALSE(QFile::exists(out_name)) << line.join(' ').toStdString();
    }
}

TEST_F(Combine, many_images_at_shared_offsets_keep_their_command_line_order)
{
    // Enough images that the sort really partitions: at each offset two empty images
    // come before c.bin, and c.bin only fits if it stays behind them.
    QStringList args;
    QByteArray expected = img("a.bin");
    // Offsets are given from 0xc00 down to 0x100 and a.bin comes last, so the sort has to move
    // nearly everything. If it put a c.bin before an empty image of the same offset, that image
    // would start inside c.bin and the combine would fail.
    for (int k = 12; k >= 1; --k) {
        const QString at = QStringLiteral("0x%1").arg(k * 0x100, 0, 16);
        args << "empty.bin" << at << "empty.bin" << at << "c.bin" << at;
    }
    args << "a.bin" << "0";
    // Fills up to each offset from the current length. The first round adds no fill, as a.bin ends
    // at 0x100; c.bin then ends at 0x130, so the next round adds 0xD0 bytes. The last c.bin ends
    // at 0xC30.
    for (int k = 1; k <= 12; ++k)
        expected += ff(k * 0x100 - expected.size()) + img("c.bin");

    EXPECT_EQ(run(args), success);
    EXPECT_EQ(output(), expected);
}

TEST_F(Combine, an_older_output_file_is_replaced_not_extended)
{
    {
        // The old file is far longer than the 356 new bytes, so a write over it without truncation
        // would leave old bytes at the end.
        QFile old(out_name);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(content(9, 0x8000));
    }
    EXPECT_EQ(run({"a.bin", "0", "b.bin", "0x100"}), success);
    EXPECT_EQ(output(), img("a.bin") + img("b.bin"));
}

} // namespace

namespace {

// A stop signal while the output is written (here raised by the disk seam itself at
// its first piece) ends the combine in order: the new file goes, the older output
// stays, and the process goes on.
TEST_F(Combine, a_stop_signal_while_writing_removes_the_new_file_and_keeps_the_older_output)
{
    const QByteArray old = content(9, 0x3000);
    vesk::test::write_file(out_name, old);
    testing::internal::CaptureStdout();
    CommandHandler h(QStringList{"vesk", "-combine", "a.bin", "0", "b.bin", "0x4000"}, Catalogue::instance(),
                     PortOpener{});
    // raise() returns after the signal handler has run, so the stop is already known while this
    // piece is written. A handler has to be in place by now, since the default action of SIGINT
    // would end the test process. The write itself succeeds, so the failure reported below comes
    // from the stop and not from the disk.
    h.file_writer.write = [](QFile& f, QByteArrayView bytes, QString*) -> qint64 {
        ::raise(SIGINT);
        return f.write(bytes.data(), bytes.size());
    };
    h.run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::HasSubstr("stopping after the current step\n"));
    EXPECT_THAT(out, testing::HasSubstr("Combine Image Fail: stopped; any earlier Image_All.bin was left as it was\n"));
    EXPECT_EQ(output(), old);
    // The new file has a name starting with a dot, so without the Hidden filter this list would be
    // empty even if the file were left behind.
    EXPECT_TRUE(QDir().entryList({".Image_All.bin.new-*"}, QDir::Files | QDir::Hidden).isEmpty());
}

} // namespace
