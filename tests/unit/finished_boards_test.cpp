// The finished-board state of continuous production: what a slot finds on its node at a
// start, what moves with a port given to another slot, and what goes with its board.
#include "station/finished_boards.h"
#include "test_support.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace vesk;

namespace {

class FinishedState : public test::InTempDir {
protected:
    static FinishedBoard board(quint64 inode, bool ok = true)
    {
        return FinishedBoard{QStringLiteral("/dev/ttyUSB0"),
                             PortNode{true, 0x10a, inode, QStringLiteral("1:7")},
                             ok,
                             ok ? QStringLiteral("OK 3.2s") : QStringLiteral("VERIFY Fail"),
                             LineSettings{921600, Parity::Even, FlowControl::RtsCts},
                             ok ? 0 : 1767553200000};
    }
    std::optional<FinishedBoard> on_node(FinishedBoards& s, int num, const PortNode& node)
    {
        QString error;
        auto found = s.on_node(num, node, &error);
        EXPECT_EQ(error, QString());
        return found;
    }
};

TEST_F(FinishedState, a_board_noted_is_found_on_its_node_by_the_next_start_as_it_was)
{
    {
        FinishedBoards first(dir.path());
        EXPECT_EQ(first.open(nullptr), QString());
        EXPECT_FALSE(QFile::exists(path("vesk-finished.state"))) << "a look makes no file";
        EXPECT_EQ(first.note(0, board(5)), QString());
        EXPECT_EQ(first.note(2, board(9, false)), QString());
    }
    FinishedBoards again(dir.path());
    QString said;
    ASSERT_EQ(again.open(&said), QString());
    EXPECT_EQ(said, QString());
    EXPECT_EQ(on_node(again, 0, board(5).node), board(5)) << "every field as noted";
    EXPECT_EQ(on_node(again, 2, board(9).node), board(9, false));
    // The same device and inode behind another USB device is another node.
    PortNode replugged = board(5).node;
    replugged.usb = QStringLiteral("1:8");
    EXPECT_EQ(on_node(again, 0, replugged), std::nullopt);
}

TEST_F(FinishedState, a_board_moves_with_its_port_and_goes_with_its_node)
{
    FinishedBoards s(dir.path());
    ASSERT_EQ(s.note(0, board(5)), QString());
    // The settings gave the port to PORT4: the board there is PORT4's finished board.
    EXPECT_EQ(on_node(s, 3, board(5).node), board(5));
    EXPECT_EQ(s.forget(0), QString());  // PORT1 holds it no longer: nothing goes
    EXPECT_EQ(on_node(s, 3, board(5).node), board(5));
    EXPECT_EQ(s.forget(3), QString());
    EXPECT_EQ(on_node(s, 3, board(5).node), std::nullopt);
    // Looked at by a slot whose port is another node now: that slot's board went.
    ASSERT_EQ(s.note(0, board(5)), QString());
    EXPECT_EQ(on_node(s, 0, board(6).node), std::nullopt);
    EXPECT_EQ(on_node(s, 0, board(5).node), std::nullopt);
    // A note takes the place of any other note on its node.
    ASSERT_EQ(s.note(1, board(7)), QString());
    ASSERT_EQ(s.note(4, board(7)), QString());
    EXPECT_EQ(s.forget(4), QString());
    EXPECT_EQ(on_node(s, 1, board(7).node), std::nullopt);
    EXPECT_FALSE(test::read_file(path("vesk-finished.state")).contains("\nPORT")) << "no board left in the file";
}

} // namespace
