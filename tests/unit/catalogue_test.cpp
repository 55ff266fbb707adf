// The chip catalogue: rows, lookups, area invariants, deep copies, loader files and
// the device check.
#include "test_support.h"

#include "fake_port.h"
#include "engine/loader_file.h"
#include "soc/device_check.h"
#include "soc/quarvk.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QTemporaryDir>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

using namespace vesk;

namespace {

// The order is a contract: the tests below address models by bare index, such as 2 for QuarvT and
// 4 for TX6130, and get_chip_idx answers with the same numbers.
TEST(Catalogue, lists_six_models_in_chip_index_order)
{
    const QStringList expected{"QuarvK", "QuarvV", "QuarvT", "QuarvM", "TX6130", "TX6120"};
    EXPECT_EQ(test::catalogue().chip_name(), expected);
    const char* classes[] = {"SocQuarvK", "SocQuarvV", "SocQuarvT", "SocQuarvM", "SocTX6130", "SocTX6120"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(test::catalogue().prototype(i).class_name(), QString::fromLatin1(classes[i]));
}

TEST(Catalogue, every_row_keeps_its_own_promises)
{
    for (const CatalogueRow& row : catalogue_rows()) {
        const ChipParams& p = row.params;
        SCOPED_TRACE(p.name);
        // Both rates have to be entries of table_baudrate; a rate between two entries fails even
        // when it lies in range.
        EXPECT_NE(std::find(table_baudrate.begin(), table_baudrate.end(), p.max_baud), table_baudrate.end());
        EXPECT_NE(std::find(table_baudrate.begin(), table_baudrate.end(), p.init_baud), table_baudrate.end());
        EXPECT_LE(p.init_baud, p.max_baud);
        // The flag and the list must agree both ways: pins without the flag fail just as the flag
        // without pins does.
        EXPECT_EQ(p.pin_on, !p.flash_pins.empty());
        if (p.data_area) {
            EXPECT_GE(p.data_area->start, p.flash_base);
        }
        // Keeping the calibration area makes sense only for a row that says where it is.
        if (p.keep_cal_on) {
            EXPECT_TRUE(p.cal_area.has_value());
        }
        // A flash base other than zero marks a row that works through a flash loader.
        if (p.flash_base != 0) {
            EXPECT_TRUE(p.loader_dst.has_value()) << "a flash-loader row needs its load address";
        }
    }
}

TEST(Catalogue, chip_names_map_to_indexes_exactly)
{
    // A name that is not known gives 0, which is also the index of QuarvK, so 0 alone does not
    // prove that a name was found. The match is exact: "quarvv" gives 0 and not 1, and "TX6120 "
    // with its trailing space gives 0 and not 5.
    const std::pair<const char*, int> cases[] = {{"QuarvK", 0}, {"QuarvV", 1}, {"QuarvT", 2}, {"QuarvM", 3},
                                                 {"TX6130", 4}, {"TX6120", 5}, {"quarvv", 0}, {"", 0},
                                                 {"foo", 0},    {"TX6120 ", 0}};
    for (const auto& [name, idx] : cases)
        EXPECT_EQ(test::catalogue().get_chip_idx(QString::fromLatin1(name)), idx) << name;
}

TEST(Catalogue, pin_names_map_to_pin_indexes_per_model)
{
    struct Case {
        int chip;
        const char* pin;
        int idx;
    };
    // The index counts within one model, so the same pin name differs between them: PIN_B6_B12 is
    // 1 on chip 1 and 0 on chip 0. As with chip names, a name that does not match, such as
    // "octalio", also gives 0.
    const Case cases[] = {{0, "OctalIO", 2}, {0, "QuadIOS1", 4}, {0, "PIN_B6_B12", 0}, {0, "octalio", 0},
                          {1, "PIN_B6_B12", 1}, {1, "DualIOS0", 0}, {2, "OctalIO", 0}, {5, "PIN_B6_B12", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(test::catalogue().prototype(c.chip).get_flash_pin_idx(QString::fromLatin1(c.pin)), c.idx)
            << c.chip << " " << c.pin;
}

TEST(Catalogue, a_copy_is_deep_and_carries_the_download_settings)
{
    // A reference into the catalogue the tests share, not a copy; what is set here is seen by the
    // next call of test::catalogue().
    SocQuarv& proto = test::catalogue().prototype(1);
    proto.set_download_mode(3);
    auto copy = test::catalogue().copy(1);
    EXPECT_EQ(copy->download_mode, 3);
    EXPECT_EQ(copy->get_download_mode(), 3);
    // Changes to the copy must not reach the prototype, which keeps mode 3 and its two pins.
    copy->set_download_mode(7);
    copy->flash_pins.clear();
    EXPECT_EQ(proto.get_download_mode(), 3);
    EXPECT_EQ(proto.flash_pins.size(), 2);
    // Puts the shared prototype's mode back to -1, so that tests running later do not inherit the
    // 3.
    proto.set_download_mode(-1);
}

TEST(Catalogue, a_wrong_row_fails_construction_with_the_invariant_text)
{
    // A null text marks a pair of areas that must be accepted.
    struct Case {
        std::optional<Area> data;
        std::optional<Area> cal;
        const char* text;
    };
    // The texts print addresses in decimal: 0x1000 is 4096. In the first case data ends at 0x2000
    // and calibration starts at 0x3000, and the gap between them is refused. In the last one
    // calibration ends at 0x2000, just where data starts. An area whose end equals its start is
    // refused like a reversed one.
    const Case cases[] = {
        {Area{0x1000, 0x2000}, Area{0x3000, 0x5000}, "SocQuarvK cannot joint two area[4096, 8192] [12288, 20480]"},
        {Area{0x2000, 0x1000}, std::nullopt, "SocQuarvK [8192, 4096] end >= start"},
        {Area{0, 0}, std::nullopt, "SocQuarvK [0, 0] end >= start"},
        {std::nullopt, Area{0x3000, 0x3000}, "SocQuarvK [12288, 12288] end >= start"},
        {Area{0x2000, 0x3000}, Area{0x1000, 0x2000}, nullptr},  // touching the other way round is fine
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the QuarvK row, so the two areas are all that
        // differs.
        ChipParams p = catalogue_rows()[0].params;
        p.data_area = c.data;
        p.cal_area = c.cal;
        if (!c.text) {
            EXPECT_NO_THROW(SocQuarvK{p});
            continue;
        }
        try {
            SocQuarvK driver(p);
            // Reached only when the constructor accepted the row, since it reports a broken
            // invariant by throwing.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(Catalogue, building_reads_no_loader_file_so_a_fifo_under_a_loader_name_holds_nothing)
{
    QTemporaryDir data;
    // Opening a FIFO for reading blocks until a writer comes, and none ever does here. A build()
    // that opened its loader files would hang on these two names.
    for (const char* name : {"vorl_flashloader_quarvt.bin", "floader_tx6130.bin"})
        ASSERT_EQ(::mkfifo(QFile::encodeName(data.filePath(name)).constData(), 0600), 0);
    Catalogue cat;
    cat.build({data.path()});
    EXPECT_EQ(cat.chip_name().size(), 6);
    // Building leaves the loaders unset; prepare_loader fills them in one model at a time.
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(cat.prototype(i).fw_loader.has_value()) << i;
    // Asked for, it is refused with its kind, without blocking in open.
    EXPECT_EQ(prepare_loader(cat, 2),
              QStringLiteral("cannot read loader file %1: it is a FIFO, not a regular file")
                  .arg(data.filePath("vorl_flashloader_quarvt.bin")));
}

TEST(Catalogue, the_first_folder_holding_a_loader_name_decides_and_only_a_fitting_regular_file_is_taken)
{
    QTemporaryDir first, second;
    // Both folders hold this name with different contents, so the bytes read tell which one was
    // chosen.
    test::write_file(first.filePath("vorl_flashloader_quarvt.bin"), "LOADER-T");
    test::write_file(second.filePath("vorl_flashloader_quarvt.bin"), "OTHER-T");
    test::write_file(second.filePath("floader_tx6130.bin"), "LOADER-6130");
    test::write_file(second.filePath("vorl_flashloader_quarvm.bin"), "OTHER-M");
    test::write_file(first.filePath("vorl_flashloader_quarvm.bin"), "");  // empty: an error, no fallback
    // The link is followed and its target judged. Reading /dev/zero would never come to an end, so
    // the kind of file must be checked before its content is read.
    ASSERT_TRUE(QFile::link("/dev/zero", first.filePath("floader_tx6120.bin")));
    test::write_file(second.filePath("floader_tx6120.bin"), "OTHER-6120");
    {
        QFile big(second.filePath("vorl_flashloader_quarvv.bin"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // The cast comes before the shift because 4 << 30 does not fit an int. The result,
        // 4294967296, is exactly 2 to the power 32, so a size cut to 32 bits would read as 0 and
        // be reported as an empty file.
        ASSERT_TRUE(big.resize(qint64(4) << 30));  // sparse: 4 GiB that must never be read
    }
    Catalogue cat;
    cat.build({first.path(), second.path()});

    // An empty string means the model is ready; any other answer is the line that says why not.
    EXPECT_EQ(prepare_loader(cat, 2), QString());
    EXPECT_EQ(cat.prototype(2).fw_loader, QByteArray("LOADER-T"));
    EXPECT_EQ(cat.prototype(2).loader_path, QFileInfo(first.filePath("vorl_flashloader_quarvt.bin")).absoluteFilePath());
    EXPECT_EQ(cat.prototype(2).loader_sha256, QCryptographicHash::hash("LOADER-T", QCryptographicHash::Sha256));
    // A copy made after prepare_loader carries the loader bytes along.
    EXPECT_EQ(cat.copy(2)->fw_loader, QByteArray("LOADER-T"));
    // The first folder has no file of this name, so here the second one is used.
    EXPECT_EQ(prepare_loader(cat, 4), QString());
    EXPECT_EQ(cat.prototype(4).fw_loader, QByteArray("LOADER-6130"));
    EXPECT_EQ(prepare_loader(cat, 0), QString());  // QuarvK needs no loader
    EXPECT_FALSE(cat.prototype(0).fw_loader.has_value());

    struct Refused {
        int idx;
        QString line;
    };
    // Each line names the file that decided. For indexes 3 and 5 that is the one in the first
    // folder, although the second holds a usable file of the same name. Index 1 exists only in the
    // second folder and is over the limit of 1048576 bytes.
    const Refused refused[] = {
        {3, QStringLiteral("loader file %1 is empty").arg(first.filePath("vorl_flashloader_quarvm.bin"))},
        {5, QStringLiteral("cannot read loader file %1: it is a character device, not a regular file")
                .arg(first.filePath("floader_tx6120.bin"))},
        {1, QStringLiteral("cannot read loader file %1: it holds 4294967296 bytes, more than 1048576")
                .arg(second.filePath("vorl_flashloader_quarvv.bin"))},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.idx);
        EXPECT_EQ(prepare_loader(cat, r.idx), r.line);
        EXPECT_FALSE(cat.prototype(r.idx).fw_loader.has_value());
        // The refusal is kept on the prototype too, and a copy carries it in loader_missing.
        EXPECT_EQ(cat.copy(r.idx)->loader_missing, r.line);
    }

    // Nowhere at all: the folders searched are named.
    test::write_file(first.filePath("vorl_flashloader_quarvm.bin"), "M");
    // With the name gone from both folders the lookup must run again: model 3 was refused as empty
    // above, and that earlier answer must not be repeated.
    QFile::remove(first.filePath("vorl_flashloader_quarvm.bin"));
    QFile::remove(second.filePath("vorl_flashloader_quarvm.bin"));
    EXPECT_EQ(prepare_loader(cat, 3), QStringLiteral("cannot read loader file vorl_flashloader_quarvm.bin (searched: %1, %2)")
                                          .arg(first.path(), second.path()));
}

// A link under the loader's name decides even when its target is gone: the loader of a
// later folder is never taken in its place.
TEST(Catalogue, a_dangling_link_under_a_loader_name_decides_with_its_reason)
{
    QTemporaryDir first, second;
    const QString link = first.filePath("floader_tx6130.bin");
    // QFile::link takes the target first and the link's name second; gone.bin is never created.
    ASSERT_TRUE(QFile::link(first.filePath("gone.bin"), link));
    test::write_file(second.filePath("floader_tx6130.bin"), "OTHER");
    Catalogue cat;
    cat.build({first.path(), second.path()});
    // QFile::exists follows links and answers false for this one, so a lookup built on it alone
    // would pass on to the second folder and load OTHER.
    EXPECT_EQ(prepare_loader(cat, 4), QStringLiteral("cannot read loader file %1: it is a link to %2, which does not exist")
                                          .arg(link, first.filePath("gone.bin")));
    EXPECT_FALSE(cat.prototype(4).fw_loader.has_value());
}

TEST(Catalogue, a_loader_that_cannot_be_opened_gives_the_reason_of_the_os_and_no_fallback)
{
    QTemporaryDir first, second;
    const QString loop = first.filePath("floader_tx6130.bin");
    ASSERT_TRUE(QFile::link(loop, loop));  // a link to itself: never opened, never missing
    test::write_file(second.filePath("floader_tx6130.bin"), "OTHER");
    Catalogue cat;
    cat.build({first.path(), second.path()});
    // The system gives up on the loop with ELOOP, and its own text for that error ends the line.
    EXPECT_EQ(prepare_loader(cat, 4),
              QStringLiteral("cannot read loader file %1: Too many levels of symbolic links").arg(loop));
    EXPECT_FALSE(cat.prototype(4).fw_loader.has_value());
}

// Runs `body` on a thread of its own whose effective capabilities lack the two that let
// root read any file. Capabilities belong to a thread on Linux and the raw call changes only
// the calling one, so the rest of the test program keeps root's rights. Without this, a run
// as root (as CI runs) could never see a permission error.
template <typename Body>
void without_root_file_rights(Body body)
{
    // A failed ASSERT returns from this lambda only, so the body is then skipped and the test is
    // marked as failed.
    std::thread worker([&] {
        // Without root the file's permission bits already apply, and there is nothing to drop.
        if (::geteuid() == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            // Version 3 of the interface spreads the capabilities over two blocks of 32 bits,
            // hence the array. CAP_TO_INDEX picks the block and CAP_TO_MASK the bit within it. The
            // 0 in the header stands for the calling thread.
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
            // The current sets are read first because capset replaces them whole; starting from
            // zeros would drop every other capability as well.
            ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
            for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
                data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
            ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        }
        body();
    });
    // The lambda holds body by reference, so the thread has to end before this function returns.
    worker.join();
}

TEST(Catalogue, an_unreadable_loader_gives_the_reason_of_the_os)
{
    QTemporaryDir data;
    const QString file = data.filePath("floader_tx6130.bin");
    test::write_file(file, "L");
    // Leaves the owner the right to write but not to read, so opening for reading fails even for
    // the user who made the file.
    ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::WriteOwner));
    // The lookup and the open have to happen inside the body, because the reduced rights belong to
    // that thread alone.
    without_root_file_rights([&] {
        Catalogue cat;
        cat.build({data.path()});
        EXPECT_EQ(prepare_loader(cat, 4), QStringLiteral("cannot read loader file %1: Permission denied").arg(file));
    });
}

TEST(Catalogue, data_folders_are_the_environment_the_site_then_the_shipped_folders_that_exist)
{
    // A build tree holds data/ beside the executable, an installation ../share/vesk/data;
    // a folder that is not there is not named (an installed vesk never searches bin/data).
    QTemporaryDir root;
    const QString bin = root.filePath("bin");
    const QString build_data = bin + "/data";
    const QString share_data = root.filePath("share/vesk/data");
    // Only bin exists at first. The two data folders are made one at a time below, and each
    // expectation depends on which of them exist by then.
    QDir().mkpath(bin);
    const QString site = QString::fromLatin1(site_data_dir);
    EXPECT_EQ(site, "/usr/local/share/vesk/data");

    // An empty environment value adds no folder. The site folder is listed although the test never
    // creates it, unlike the two shipped folders, which must exist.
    EXPECT_EQ(Catalogue::data_dirs("", bin), QStringList{site});
    // The trailing slash is dropped, which also lets a folder be recognised when it is named
    // twice.
    EXPECT_EQ(Catalogue::data_dirs("/opt/loaders/", bin), (QStringList{"/opt/loaders", site}));
    QDir().mkpath(share_data);
    EXPECT_EQ(Catalogue::data_dirs("/opt/loaders", bin), (QStringList{"/opt/loaders", site, share_data}));
    QDir().mkpath(build_data);
    // With both shipped folders present, the one beside the executable comes before the share
    // folder.
    EXPECT_EQ(Catalogue::data_dirs("", bin), (QStringList{site, build_data, share_data}));
    // VESK_DATA_DIR naming the site folder, or an installation under /usr/local whose
    // shipped folder is the site folder: searched once, first.
    EXPECT_EQ(Catalogue::data_dirs(site + "/", bin), (QStringList{site, build_data, share_data}));

    // applicationDirPath() needs a QCoreApplication to exist.
    test::qt_app();
    const QByteArray old = qgetenv("VESK_DATA_DIR");
    qputenv("VESK_DATA_DIR", "/opt/loaders");
    const QStringList from_env = Catalogue::default_data_dirs();
    // Null means the variable was not set at all, and then it is removed again rather than left
    // behind empty. The result was taken before this, so the variable is restored whatever the
    // check below finds.
    if (old.isNull())
        qunsetenv("VESK_DATA_DIR");
    else
        qputenv("VESK_DATA_DIR", old);
    EXPECT_EQ(from_env, Catalogue::data_dirs("/opt/loaders", QCoreApplication::applicationDirPath()));
}

TEST(DeviceCheck, a_port_that_cannot_open_prints_its_name_and_answers_false)
{
    int opened = 0;
    // This opener throws as a port that cannot be opened would. check_device has to catch it,
    // print the name and answer false, and the count shows that it does not try a second time.
    PortOpener opener = [&](const QString& name, qint32, std::chrono::milliseconds) -> std::unique_ptr<SerialPort> {
        ++opened;
        throw SerialError(name, SerialOp::Open, "no port", name);
    };
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(check_device(std::nullopt, "/dev/nothing", 0, test::catalogue(), opener));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "cannot open /dev/nothing\n");
    EXPECT_EQ(opened, 1);
}

TEST(DeviceCheck, answers_the_discover_result_at_the_initial_rate_and_closes)
{
    struct Case {
        QByteArray answer;
        bool found;
        bool close_fails;
    };
    // The last case gets the right answer from the device but fails on closing, and the result is
    // still false.
    const Case cases[] = {{"ping", true, false}, {"pong", false, false}, {"ping", false, true}};
    for (const Case& c : cases) {
        qint32 rate = 0;
        PortOpener opener = [&](const QString& name, qint32 baud, std::chrono::milliseconds t) {
            rate = baud;
            auto p = std::make_unique<FakePort>(LineSettings{baud}, t, name);
            // The fake device answers nothing but the exact bytes "ping\n". The answer is copied
            // into the lambda, so the port does not depend on the table.
            p->device([answer = c.answer](const QByteArray& w) { return w == "ping\n" ? answer : QByteArray(); });
            p->fail_close(c.close_fails);
            return std::unique_ptr<SerialPort>(std::move(p));
        };
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(check_device(std::nullopt, "P", 0, test::catalogue(), opener), c.found) << c.answer.toStdString();
        ::testing::internal::GetCapturedStdout();
        // The rate is recorded by the opener, so this is the one the port was opened with.
        EXPECT_EQ(rate, 115200);
    }
}

} // namespace
