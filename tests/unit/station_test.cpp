// Continuous production: what the station refuses before it opens a port, the console
// line of a finished board, and the per-board record's marks.
#include "engine/batch_stop.h"
#include "records/record.h"
#include "station/station.h"
#include "settings/profile.h"
#include "fake_port.h"
#include "soc/quarvv.h"
#include "test_support.h"

#include <QJsonDocument>
#include <QProcess>

#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

using namespace vesk;

namespace {

struct RefusalCase {
    const char* name;
    const char* chip;
    int download_mode;  // QuarvV only
    bool erase;
    bool any_active;
    const char* offset;
    const char* expected;  // how the line begins; empty: no refusal
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class StationRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StationRefusal, refuses_what_cannot_run_with_one_line)
{
    const RefusalCase& c = GetParam();
    Catalogue& cat = test::catalogue();
    const int idx = cat.get_chip_idx(c.chip);
    const int saved_mode = cat.prototype(idx).download_mode;
    cat.prototype(idx).set_download_mode(c.download_mode);
    Options opts;
    opts.idx_ic = idx;
    opts.erase = c.erase;
    opts.offset = c.offset;
    PortSlots items;
    items[3] = PortSlot{c.any_active, QStringLiteral("/dev/ttyUSB3")};
    items[5] = PortSlot{c.any_active, QStringLiteral("/dev/ttyUSB5")};

    const QString line = Station::refusal(opts, items, cat.prototype(idx));
    cat.prototype(idx).set_download_mode(saved_mode);
    if (*c.expected == '\0') {
        EXPECT_TRUE(line.isEmpty()) << line.toStdString();
    } else {
        EXPECT_TRUE(line.startsWith(QLatin1String(c.expected))) << line.toStdString();
        EXPECT_FALSE(line.contains('\n'));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationRefusal,
    ::testing::Values(
        RefusalCase{"quarvk_runs", "QuarvK", -1, false, true, "0", ""},
        RefusalCase{"quarvv_console_mode_runs", "QuarvV", SocQuarvV::mode_console, false, true, "0", ""},
        RefusalCase{"quarvv_auto_mode_runs", "QuarvV", SocQuarvV::mode_auto, false, true, "0", ""},
        RefusalCase{"quarvv_loader_mode_cannot_tell_a_board", "QuarvV", SocQuarvV::mode_loader, false, true, "0",
                    "continuous production cannot tell a board from none"},
        RefusalCase{"erase", "QuarvK", -1, true, true, "0", "continuous production only downloads"},
        RefusalCase{"no_active_slot", "QuarvK", -1, false, false, "0", "continuous production needs an active slot"},
        RefusalCase{"offset_not_hex", "QuarvK", -1, false, true, "0x12g", "offset 0x12g is not a hexadecimal number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StationRefusal, two_slots_on_one_port)
{
    Options opts;
    PortSlots items;
    items[1] = PortSlot{true, QStringLiteral("/dev/ttyUSB1")};
    items[4] = PortSlot{false, QStringLiteral("/dev/ttyUSB1")};
    EXPECT_TRUE(Station::refusal(opts, items, test::catalogue().prototype(0)).isEmpty()) << "an inactive slot is no user";
    items[4].active = true;
    EXPECT_EQ(Station::refusal(opts, items, test::catalogue().prototype(0)),
              "continuous production needs one slot per port: PORT2 /dev/ttyUSB1 and PORT5 /dev/ttyUSB1 lead to the "
              "same device /dev/ttyUSB1");
}

TEST(BoardLine, time_slot_port_result_and_seconds)
{
    BoardResult r;
    r.end = QDateTime(QDate(2026, 12, 15), QTime(18, 2, 3));
    r.num = 0;
    r.port = "/dev/ttyUSB0";
    r.status = "OK 3.1s";
    r.ok = true;
    r.seconds = 3.24;
    EXPECT_EQ(board_line(r), "18:02:03 PORT1 /dev/ttyUSB0 OK 3.2s") << "the job's own seconds are not repeated";
    r.num = 9;
    r.status = "VERIFY Fail 2";
    r.ok = false;
    r.seconds = 12.0;
    EXPECT_EQ(board_line(r), "18:02:03 PORT10 /dev/ttyUSB0 VERIFY Fail 2 12.0s");
    r.identity = "VK24-00000012 void";
    EXPECT_EQ(board_line(r), "18:02:03 PORT10 /dev/ttyUSB0 VERIFY Fail 2 12.0s VK24-00000012 void")
        << "the board's identity closes its line";
}

TEST(ContinuousRecord, board_marks_only_on_records_of_a_station)
{
    test::catalogue();
    BatchRecord batch;
    const Options opts;
    const PortSlot item{true, QStringLiteral("/dev/ttyUSB0")};
    const QJsonObject plain = QJsonDocument::fromJson(record_line(unit_record_begin(batch, 0, item, opts))).object();
    EXPECT_FALSE(plain.contains("mode")) << "a batch's record stays as it was";
    EXPECT_FALSE(plain.contains("board"));

    batch.mode = "continuous";
    batch.board = 7;
    const QJsonObject marked = QJsonDocument::fromJson(record_line(unit_record_begin(batch, 0, item, opts))).object();
    EXPECT_EQ(marked.value("mode").toString(), "continuous");
    EXPECT_EQ(marked.value("board").toInt(), 7);
}

// One slot of a station against a scripted board on an in-memory port. The board answers
// "ping" and nothing else, so every job ends "UCFG Fail" with the board still answering;
// `present` takes it off and puts a board back. The port's name is a pseudo-terminal's,
// so its node is there throughout (an adapter that stays plugged).
class StationLatch : public test::InTempDir, public StationView {
protected:
    void SetUp() override
    {
        test::InTempDir::SetUp();
        BatchStop::instance().reset();
        test::write_file(path("fw.bin"), QByteArray(4096, 'x'));
        // A terminal's node for the port's name, so the station takes it for a serial port.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        opts.idx_ic = test::catalogue().get_chip_idx("QuarvK");
        items[0] = PortSlot{true, QString::fromLocal8Bit(::ptsname(master))};
    }
    void TearDown() override
    {
        if (master >= 0)
            ::close(master);
        test::InTempDir::TearDown();
    }
    int master = -1;

    void show_phase(int num, SlotPhase phase) override
    {
        std::lock_guard g(lock);
        phases.push_back(phase);
        slot_phase[size_t(num)] = phase;
        changed.notify_all();
    }
    void board_finished(const BoardResult&, const SlotCounts&) override
    {
        std::lock_guard g(lock);
        ++boards;
        changed.notify_all();
    }
    void station_line(const QString& line) override
    {
        std::lock_guard g(lock);
        station_lines << line;
        changed.notify_all();
    }

    PortOpener opener()
    {
        return [this](const QString& name, qint32 baud, std::chrono::milliseconds timeout) {
            auto port = std::make_unique<FakePort>(LineSettings{baud, Parity::None, FlowControl::None}, timeout, name);
            port->device([this](const QByteArray& written) {
                return present.load() && written.contains("ping\n") ? QByteArray("ping") : QByteArray();
            });
            return port;
        };
    }

    // Until the slot's latest phase is `phase` with `count` boards finished.
    bool reaches(SlotPhase phase, int count)
    {
        std::unique_lock g(lock);
        return changed.wait_for(g, std::chrono::seconds(20),
                                [&] { return !phases.empty() && phases.back() == phase && boards == count; });
    }
    // The first board goes, the slot waits, and a board put on after it is programmed.
    bool goes_and_the_next_is_programmed()
    {
        present = false;
        if (!reaches(SlotPhase::WaitingBoard, 1))
            return false;
        present = true;
        return reaches(SlotPhase::Result, 2);
    }
    // The slot's latest phase and board count after a while in which nothing should change.
    std::pair<SlotPhase, int> after_a_while()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::lock_guard g(lock);
        return {phases.back(), boards};
    }

    Options opts;
    PortSlots items;
    std::atomic<bool> present{true};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<SlotPhase> phases;
    std::array<std::optional<SlotPhase>, max_slots> slot_phase{};  // each slot's latest
    int boards = 0;
    QStringList station_lines;
    const StationTimes times{std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
};

TEST_F(StationLatch, a_failure_stays_until_acknowledged_and_its_board_is_then_seen_to_go)
{
    Station station(opts, items, {}, this, opener(), times);
    station.set_acknowledging(true);
    ASSERT_TRUE(station.start(path("fw.bin"), nullptr));
    ASSERT_TRUE(reaches(SlotPhase::Result, 1));

    // The failed board goes silent, then a board answers: without an acknowledgement
    // neither is taken for anything.
    present = false;
    EXPECT_EQ(after_a_while(), std::make_pair(SlotPhase::Result, 1));
    present = true;
    EXPECT_EQ(after_a_while(), std::make_pair(SlotPhase::Result, 1)) << "nothing is programmed before the acknowledgement";

    // Acknowledged with a board answering in its place: it is taken for the failed one,
    // never programmed as a new one, until the slot sees it go.
    station.acknowledge(0);
    ASSERT_TRUE(reaches(SlotPhase::RemoveBoard, 1));
    EXPECT_EQ(after_a_while(), std::make_pair(SlotPhase::RemoveBoard, 1));
    present = false;
    ASSERT_TRUE(reaches(SlotPhase::WaitingBoard, 1));
    present = true;
    ASSERT_TRUE(reaches(SlotPhase::Result, 2)) << "the next board is programmed";
    station.stop();
    station.wait();
}

// A fresh terminal's node, for a board with its own serial port put on in a slot's place.
struct OtherNode {
    OtherNode()
    {
        fd = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (fd >= 0 && ::grantpt(fd) == 0 && ::unlockpt(fd) == 0)
            path = QString::fromLocal8Bit(::ptsname(fd));
    }
    ~OtherNode()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    QString path;
};

// Points the slot's link at another node: the board was swapped with its port.
void swap_link(const QString& link, const QString& node)
{
    QFile::remove(link);
    QFile::link(node, link);
}

// A board that brings its own serial port, swapped while its job changes the line rate:
// the driver closes the port and opens it again by its name, which by then leads to the
// next board's node. The job ends there; nothing it sends reaches the next board.
TEST_F(StationLatch, a_job_never_follows_its_port_name_to_the_next_node)
{
    const OtherNode next;
    ASSERT_FALSE(next.path.isEmpty());
    const QString link = path("dev0");
    ASSERT_TRUE(QFile::link(items[0].port, link));
    items[0].port = link;

    std::atomic<bool> swapped{false};
    std::atomic<qsizetype> sent_after{0};  // bytes the swapped job wrote after the swap
    const PortOpener open = [&](const QString& name, qint32 baud, std::chrono::milliseconds timeout) {
        auto port = std::make_shared<FakePort>(LineSettings{baud, Parity::None, FlowControl::None}, timeout, name);
        FakePort* p = port.get();
        const bool before = !swapped.load();
        port->device([&, p, before](const QByteArray& written) {
            if (before && swapped.load())
                sent_after += written.size();
            if (written.contains("ping\n"))
                return QByteArray("ping");
            if (written.startsWith("ucfg ") && !swapped.exchange(true)) {
                // The swap, while the driver waits before its rate change; the board
                // would answer at the new rate.
                swap_link(link, next.path);
                p->feed("OK", std::chrono::milliseconds(400));
            }
            return QByteArray();
        });
        return std::unique_ptr<SerialPort>(std::make_unique<FakePortHandle>(port));
    };
    {
        Station station(opts, items, {}, this, open, times);
        ASSERT_TRUE(station.start(path("fw.bin"), nullptr));
        std::unique_lock g(lock);
        ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(20), [&] { return boards >= 1; }));
        g.unlock();
        station.stop();
        station.wait();
    }
    EXPECT_TRUE(swapped.load());
    EXPECT_EQ(sent_after.load(), 0) << "the job went on with the next board";
}

// Two swaps of a board with its own serial port: one between the slot's check and its
// job, one during the job. The board on the last node is a board to program, never
// taken for the one the job worked on.
TEST_F(StationLatch, a_board_swapped_in_during_a_job_that_began_on_a_swapped_node_is_programmed)
{
    const OtherNode second, third;
    ASSERT_FALSE(second.path.isEmpty());
    ASSERT_FALSE(third.path.isEmpty());
    const QString link = path("dev0");
    ASSERT_TRUE(QFile::link(items[0].port, link));
    items[0].port = link;

    // The first open is the slot's check, the second its job's.
    std::atomic<int> opens{0};
    const PortOpener open = [&](const QString& name, qint32 baud, std::chrono::milliseconds timeout) {
        const int n = ++opens;
        if (n == 2)
            swap_link(link, second.path);  // after the check found the first board
        auto port = std::make_unique<FakePort>(LineSettings{baud, Parity::None, FlowControl::None}, timeout, name);
        port->device([&, n](const QByteArray& written) {
            if (!written.contains("ping\n"))
                return QByteArray();
            if (n == 2)
                swap_link(link, third.path);  // during the job
            return QByteArray("ping");
        });
        return port;
    };
    Station station(opts, items, {}, this, open, times);
    ASSERT_TRUE(station.start(path("fw.bin"), nullptr));
    std::unique_lock g(lock);
    EXPECT_TRUE(changed.wait_for(g, std::chrono::seconds(20), [&] { return boards >= 2; }))
        << "the board on the third node was taken for the one the job worked on";
    g.unlock();
    station.stop();
    station.wait();
}

TEST_F(StationLatch, without_acknowledgement_a_failed_board_that_goes_silent_is_gone)
{
    Station station(opts, items, {}, this, opener(), times);
    station.acknowledge(0);  // a slot that shows no result ignores it
    ASSERT_TRUE(station.start(path("fw.bin"), nullptr));
    ASSERT_TRUE(reaches(SlotPhase::RemoveBoard, 1)) << "the failed board still answers";
    EXPECT_EQ(after_a_while(), std::make_pair(SlotPhase::RemoveBoard, 1)) << "and is never programmed twice";
    EXPECT_TRUE(goes_and_the_next_is_programmed());
    station.stop();
    station.wait();
}

// What the system, a seat manager or an operator does to the node of a finished board
// that stays in its slot: its times, mode, owner or ACL change, the node stays the same.
struct NodeTouch {
    const char* name;
    // Changes the node at `path`; false when the file system cannot (the reason in `why`).
    bool (*change)(const QByteArray& path, std::string* why);
    friend void PrintTo(const NodeTouch& c, std::ostream* os) { *os << c.name; }
};

bool set_times(const QByteArray& path, std::string* why)
{
    if (::utimensat(AT_FDCWD, path.constData(), nullptr, 0) == 0)
        return true;
    *why = strerror(errno);
    return false;
}

bool set_mode(const QByteArray& path, std::string* why)
{
    struct stat st {};
    if (::stat(path.constData(), &st) == 0 && ::chmod(path.constData(), (st.st_mode & 07777) ^ 0004) == 0)
        return true;
    *why = strerror(errno);
    return false;
}

bool set_owner(const QByteArray& path, std::string* why)
{
    // To the owner it has: a change of its change time and nothing else.
    if (::chown(path.constData(), ::getuid(), ::getgid()) == 0)
        return true;
    *why = strerror(errno);
    return false;
}

bool set_acl(const QByteArray& path, std::string* why)
{
    QProcess p;
    p.start(QStringLiteral("setfacl"), {QStringLiteral("-m"), QStringLiteral("u:%1:rw").arg(::getuid()),
                                        QString::fromLocal8Bit(path)});
    if (p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return true;
    *why = "setfacl: " + QString::fromLocal8Bit(p.readAllStandardError()).trimmed().toStdString();
    return false;
}

class StationNodeTouch : public StationLatch, public ::testing::WithParamInterface<NodeTouch> {};

TEST_P(StationNodeTouch, a_finished_board_whose_node_is_touched_is_not_programmed_again)
{
    Station station(opts, items, {}, this, opener(), times);
    ASSERT_TRUE(station.start(path("fw.bin"), nullptr));
    ASSERT_TRUE(reaches(SlotPhase::RemoveBoard, 1)) << "the finished board still answers";
    std::string why;
    if (!GetParam().change(QFile::encodeName(items[0].port), &why)) {
        station.stop();
        station.wait();
        GTEST_SKIP() << "this file system takes no such change of a terminal's node: " << why;
    }
    // Longer than any wait a new node would get before its board is looked at.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    {
        std::lock_guard g(lock);
        EXPECT_EQ(boards, 1) << "the board in its slot was programmed again";
        EXPECT_EQ(phases.back(), SlotPhase::RemoveBoard);
    }
    // A board in its place after it went is still a board to program.
    EXPECT_TRUE(goes_and_the_next_is_programmed());
    station.stop();
    station.wait();
}

INSTANTIATE_TEST_SUITE_P(Changes, StationNodeTouch,
                         ::testing::Values(NodeTouch{"touch", set_times}, NodeTouch{"chmod", set_mode},
                                           NodeTouch{"chown", set_owner}, NodeTouch{"setfacl", set_acl}),
                         [](const auto& info) { return std::string(info.param.name); });

// A board with its own serial port that never answers: once the station's silent time
// has passed, the slot says so (a phase, neither a pass nor a failure), and waits for a
// board again once the node goes. The node the last board was finished on is an adapter
// that stays: its silence is an empty slot.
TEST_F(StationLatch, a_silent_board_on_its_own_node_is_shown_until_the_node_goes)
{
    present = false;
    StationTimes quick = times;
    quick.silent = std::chrono::milliseconds(300);
    Station station(opts, items, {}, this, opener(), quick);
    ASSERT_TRUE(station.start(path("fw.bin"), nullptr));
    ASSERT_TRUE(reaches(SlotPhase::NoAnswer, 0));
    EXPECT_EQ(phase_text(SlotPhase::NoAnswer), "no answer from the board on this port");
    ::close(master);  // the board and its node go
    master = -1;
    ASSERT_TRUE(reaches(SlotPhase::WaitingBoard, 0));
    EXPECT_EQ(station.summary().passed + station.summary().failed, 0) << "a silent board is counted nowhere";
    station.stop();
    station.wait();
}

TEST_F(StationLatch, an_adapter_left_by_its_finished_board_is_an_empty_slot)
{
    StationTimes quick = times;
    quick.silent = std::chrono::milliseconds(200);
    Station station(opts, items, {}, this, opener(), quick);
    ASSERT_TRUE(station.start(path("fw.bin"), nullptr));
    ASSERT_TRUE(reaches(SlotPhase::RemoveBoard, 1));
    present = false;
    ASSERT_TRUE(reaches(SlotPhase::WaitingBoard, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::lock_guard g(lock);
    EXPECT_EQ(phases.back(), SlotPhase::WaitingBoard);
}

// The profile watch's thread meets a throw (an allocation failure in its read of the
// line's profile): it says so once and ends alone; the slot goes on programming boards
// with the version read at the start.
TEST_F(StationLatch, a_profile_watch_that_throws_ends_alone_and_the_boards_go_on)
{
    test::write_file(path("vesk.ini"), "[station]\nprofile = line:smt3\n");
    std::atomic<int> reads{0};
    set_line_profile_reader([&](const QString&, const IniStore&) {
        if (reads++ > 0)
            throw std::bad_alloc();
        LineProfileRead r;
        r.version = 3;
        return r;
    });
    StationTimes t = times;
    t.profile_check = std::chrono::milliseconds(20);
    const QString ended = "the watch of profile line:smt3 ended by std::bad_alloc; the boards go on with version 3";
    {
        Station station(opts, items, {}, this, opener(), t);
        ASSERT_TRUE(station.start(path("fw.bin"), nullptr));
        {
            std::unique_lock g(lock);
            ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(20), [&] { return station_lines.contains(ended); }))
                << station_lines.join('\n').toStdString();
        }
        ASSERT_TRUE(reaches(SlotPhase::Result, 1));
        ASSERT_TRUE(goes_and_the_next_is_programmed()) << "the slot goes on";
        EXPECT_FALSE(station.profile_outdated());
        station.stop();
        station.wait();
    }
    set_line_profile_reader({});
    EXPECT_EQ(reads.load(), 2) << "the watch read no more after its end";
    std::lock_guard g(lock);
    EXPECT_EQ(station_lines.count(ended), 1);
}

// A throw in one slot's loop (an allocation failure in its device check) ends that loop
// alone: its claim goes back and it shows stopped, while the other slot goes on
// programming board after board.
TEST_F(StationLatch, a_slot_loop_that_throws_ends_alone_and_the_other_slot_goes_on)
{
    const int second = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(second, 0);
    ASSERT_EQ(::grantpt(second), 0);
    ASSERT_EQ(::unlockpt(second), 0);
    items[1] = PortSlot{true, QString::fromLocal8Bit(::ptsname(second))};
    const QString failing = items[0].port;
    const PortOpener open = [failing, inner = opener()](const QString& name, qint32 baud,
                                                          std::chrono::milliseconds t) -> std::unique_ptr<SerialPort> {
        if (name == failing)
            throw std::bad_alloc();
        return inner(name, baud, t);
    };
    {
        Station station(opts, items, {}, this, open, times);
        ASSERT_TRUE(station.start(path("fw.bin"), nullptr));
        {
            std::unique_lock g(lock);
            ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(20), [&] {
                return slot_phase[0] == SlotPhase::Stopped && slot_phase[1] == SlotPhase::Result && boards == 1;
            }));
        }
        present = false;
        {
            std::unique_lock g(lock);
            ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(20),
                                         [&] { return slot_phase[1] == SlotPhase::WaitingBoard; }));
        }
        present = true;
        {
            std::unique_lock g(lock);
            ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(20),
                                         [&] { return slot_phase[1] == SlotPhase::Result && boards == 2; }))
                << "the next board is programmed";
        }
        EXPECT_TRUE(station.running()) << "the other slot's loop runs on";
        const StationSummary s = station.summary();
        EXPECT_EQ(s.per_slot[0].boards, 0);
        EXPECT_EQ(s.per_slot[1].boards, 2);
        station.stop();
        station.wait();
    }
    ::close(second);
}

} // namespace
