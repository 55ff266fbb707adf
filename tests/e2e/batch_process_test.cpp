// The vesk process itself: exit status, "command finish", refused runs and batches
// on real ports that carry no device.
#include "harness.h"

using namespace e2e;

namespace {

// Runs the real vesk program in a temporary folder and judges it from outside: exit status, both
// output streams and the settings file it leaves. A test first writes the vesk.ini and image it
// needs into that folder, since vesk works there, and then starts the run. The fixture is built
// anew for each test, so files carry over only between runs inside one test. Tests that need
// answering devices start a simulator and put its port paths into the settings or the environment.
class Process : public ::testing::Test {
protected:
    QTemporaryDir work;
};

// Status 1 is the expected end even for -help, so it says nothing about success. The runs share
// one folder, so a settings file left by one is there for the next.
TEST_F(Process, every_command_ends_with_command_finish_and_status_1)
{
    for (const QStringList& args : {QStringList{"-help"}, QStringList{"-usage"}, QStringList{"-downloads"},
                                    QStringList{"-show"}, QStringList{"-download"}, QStringList{"-erase"}}) {
        const RunResult r = run_vesk(work.path(), args);
        EXPECT_EQ(r.exit_code, 1) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.endsWith("command finish\n")) << r.err.toStdString();
    }
    EXPECT_TRUE(QFile::exists(work.filePath("vesk.ini")));
}

// Command words need the dash and the exact case: "-Help" and "download" are treated like no
// command at all.
TEST_F(Process, without_a_command_word_and_without_a_display_one_line_names_the_command_mode)
{
    // Each of these can give Qt a platform to open a window on.
    const QStringList no_display{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    for (const QStringList& args : {QStringList{}, QStringList{"-Help"}, QStringList{"download"}}) {
        const RunResult r = run_vesk(work.path(), args, no_display);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "no display found for the window; use vesk -help to get usage of command mode\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(QFile::exists(work.filePath("vesk.ini"))) << "nothing is written without a window";
}

TEST_F(Process, ten_inactive_slots_print_ten_off)
{
    // Five bytes will do as an image, because no slot is active to receive it.
    write_all(work.filePath("fw.bin"), "image");
    write_all(work.filePath("vesk.ini"), settings_file({"fw_name = fw.bin", "save_log = False"}, {}));
    const RunResult r = run_vesk(work.path(), {"-download"});
    EXPECT_EQ(statuses(r.out), QStringList(10, "Off")) << r.out.toStdString();
}

TEST_F(Process, a_missing_image_prints_download_fail_and_no_status_list)
{
    // The image is never created, while one slot does have a port, so the failure comes from the
    // image and not from a lack of active slots.
    write_all(work.filePath("vesk.ini"), settings_file({"fw_name = nothing.bin"}, {"/dev/null"}));
    const RunResult r = run_vesk(work.path(), {"-download"});
    EXPECT_TRUE(r.out.contains("download fail\n"));
    EXPECT_FALSE(r.out.contains("status:"));
}

TEST_F(Process, an_unparsable_settings_file_is_reported_and_kept)
{
    const QByteArray text = "[general]\nsave_log = True\nSAVE_LOG = False\n";
    write_all(work.filePath("vesk.ini"), text);
    const RunResult r = run_vesk(work.path(), {"-set", "keepdata", "False"});
    EXPECT_TRUE(r.err.contains("vesk.ini:3:")) << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith("command finish\n"));
    // Although -set asked for a change, the file must stay the same byte for byte.
    EXPECT_EQ(read_all(work.filePath("vesk.ini")), text);
}

TEST_F(Process, a_port_that_cannot_open_is_check_port_while_the_others_go_on)
{
    QTemporaryDir dump;
    Sim sim(2, {}, dump.path());
    ASSERT_EQ(sim.paths.size(), 2);
    write_all(work.filePath("fw.bin"), make_image(3000));
    // The bad port sits in the middle, so a slot before it and a slot after it both have to
    // finish.
    write_all(work.filePath("vesk.ini"),
              settings_file({"fw_name = fw.bin", "baudrate = 1500000", "verification = True", "save_log = False"},
                            {sim.paths[0], "/dev/no-such-port", sim.paths[1]}));
    const RunResult r = run_vesk(work.path(), {"-download"});
    sim.stop();
    EXPECT_EQ(statuses(r.out), QStringList({"OK", "Check PORT", "OK"}) + QStringList(7, "Off")) << r.out.toStdString();
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
}

TEST_F(Process, scan_fills_slots_with_the_answering_ports_in_sorted_order)
{
    QTemporaryDir dump;
    Sim sim(4, {"--fault", "1:silent", "--fault", "3:silent"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 4);
    // COM7 is a stale entry in the first slot that the scan must replace.
    write_all(work.filePath("vesk.ini"), settings_file({"chip_select = QuarvK"}, {"COM7"}));
    const RunResult r = run_vesk(work.path(), {"-scan", "device"}, {"VESK_EXTRA_PORTS=" + sim.paths.join(':')});
    sim.stop();
    QStringList answering{sim.paths[0], sim.paths[2]};
    // The sort is by text, so /dev/pts/10 comes before /dev/pts/9 and the order can differ from
    // the simulator's.
    answering.sort();
    const QString ini = QString::fromUtf8(read_all(work.filePath("vesk.ini")));
    EXPECT_TRUE(ini.contains("[item1]\nactive = True\nport = " + answering[0] + "\n")) << ini.toStdString();
    EXPECT_TRUE(ini.contains("[item2]\nactive = True\nport = " + answering[1] + "\n")) << ini.toStdString();
    // The silent ports 1 and 3 must not take a slot, so the third one stays empty.
    EXPECT_TRUE(ini.contains("[item3]\nactive = False\nport = NONE\n"));
    EXPECT_TRUE(r.out.contains("Automatically add to config"));
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
}

} // namespace
