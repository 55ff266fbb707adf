// The Qt SerialPort adapter against a real pseudo-terminal pair: the test holds the
// master side and plays the device.
#include "test_support.h"

#include "serial/qt_serial_port.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLockFile>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// Opens the serial adapter on the slave side of a pseudo-terminal while the test plays the device
// on the master side. Bytes written to the master arrive at the port, and what the port writes can
// be read from the master. SetUp makes a fresh pair for each test, which then opens the port
// itself with a timeout that suits its check. The two sides share one set of line settings, so
// reading them through the master shows what the adapter did to the slave.
class PtyPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::qt_app();
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        // The slave can be opened only after grantpt and unlockpt, so both come before its name is
        // handed out.
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // ptsname returns a static buffer that a later call may overwrite; the conversion makes a
        // copy.
        slave = QString::fromLocal8Bit(ptsname(master));
    }
    void TearDown() override
    {
        // The port goes before the master: dropping it puts the line settings back, which needs
        // the pair to be alive still.
        port.reset();
        // The descriptor is -1 when no master could be opened or when a test has closed it
        // already.
        if (master >= 0)
            ::close(master);
    }
    void device_writes(const QByteArray& bytes) { ASSERT_EQ(::write(master, bytes.data(), size_t(bytes.size())), bytes.size()); }
    QByteArray device_reads()
    {
        QByteArray out;
        char buf[256];
        // Returns the first chunk that arrives, up to 256 bytes, and does not collect several.
        // Reads that give nothing are repeated up to 100 times, 10 ms apart, so about one second.
        for (int tries = 0; tries < 100; ++tries) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, n);
                break;
            }
            usleep(10000);
        }
        return out;
    }

    int master = -1;
    QString slave;
    std::unique_ptr<SerialPort> port;
};

TEST_F(PtyPair, read_returns_what_arrived_or_less_once_the_timeout_ran_out)
{
    port = open_qt_serial_port(slave, 115200, 300ms);
    device_writes("hello");
    EXPECT_EQ(port->read(5), "hello");
    device_writes("abc");
    // Ten bytes are asked for and three arrive, so the call returns the three once its 300 ms have
    // passed. With nothing there the result is empty, not an exception.
    EXPECT_EQ(port->read(10), "abc");
    EXPECT_EQ(port->read(1), "");
}

TEST_F(PtyPair, write_reaches_the_device)
{
    port = open_qt_serial_port(slave, 115200, 300ms);
    port->write("ping\n");
    EXPECT_EQ(device_reads(), "ping\n");
}

TEST_F(PtyPair, read_waiting_does_not_wait)
{
    // The long timeout makes a wait stand out: if either call below applied it, the elapsed time
    // would pass the 5000 ms bound.
    port = open_qt_serial_port(slave, 115200, 10s);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(port->read_waiting(), "");
    EXPECT_EQ(port->waiting(), 0);
    EXPECT_LT(t.elapsed(), 5000) << "a ten-second read timeout must not apply";
    device_writes("xyz");
    QByteArray got;
    // The bytes may arrive late or in parts, so the pieces are added up over at most 100 polls of
    // 10 ms.
    for (int i = 0; i < 100 && got.size() < 3; ++i, usleep(10000))
        got += port->read_waiting();
    EXPECT_EQ(got, "xyz");
}

TEST_F(PtyPair, discard_input_drops_what_waits)
{
    port = open_qt_serial_port(slave, 115200, 200ms);
    device_writes("stale bytes");
    // "stale bytes" is 11 bytes long. All of them must have arrived before the discard, or a late
    // one would turn up in front of "fresh".
    for (int i = 0; i < 100 && port->waiting() < 11; ++i)
        usleep(5000);
    port->discard_input();
    port->discard_output();
    EXPECT_EQ(port->read_waiting(), "");
    device_writes("fresh");
    EXPECT_EQ(port->read(5), "fresh");
}

TEST_F(PtyPair, bytes_written_before_wait_sent_survive_a_discard_of_input)
{
    port = open_qt_serial_port(slave, 115200, 200ms);
    device_writes("banner");
    for (int i = 0; i < 100 && port->waiting() < 6; ++i)
        usleep(5000);
    port->write("uboot\n");
    // Returns once the written bytes have left, so the discard that follows cannot touch them.
    port->wait_sent();
    port->discard_input();
    EXPECT_EQ(device_reads(), "uboot\n");
    EXPECT_EQ(port->read_waiting(), "");
}

TEST_F(PtyPair, wait_sent_on_a_closed_port_is_a_serial_error)
{
    port = open_qt_serial_port(slave, 115200, 200ms);
    port->close();
    EXPECT_THROW(port->wait_sent(), SerialError);
}

TEST_F(PtyPair, reopen_moves_the_line_to_new_settings)
{
    port = open_qt_serial_port(slave, 115200, 200ms);
    // The rate is far from the 115200 of the open, so settings left over from it would show.
    const LineSettings fast{3000000, Parity::Odd, FlowControl::RtsCts};
    port->reopen(fast);
    EXPECT_EQ(port->line_settings(), fast);
    termios tio{};
    // The rate and the flow control flag are checked on the terminal itself; parity is checked
    // through line_settings() alone.
    ASSERT_EQ(tcgetattr(master, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B3000000));
    EXPECT_TRUE(tio.c_cflag & CRTSCTS);
    // The line must still carry data after the change.
    device_writes("OK");
    EXPECT_EQ(port->read(2), "OK");
    port->close();
}

// The settings of the line as a reader of it sees them.
std::string line_of(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return "unreadable";
    // Flags, both speeds and the control characters go into one string, so a single comparison
    // notices a change in whichever of them.
    std::string s = std::to_string(t.c_iflag) + " " + std::to_string(t.c_oflag) + " " + std::to_string(t.c_cflag) +
                    " " + std::to_string(t.c_lflag) + " " + std::to_string(cfgetispeed(&t)) + " " +
                    std::to_string(cfgetospeed(&t));
    for (int i = 0; i < NCCS; ++i)
        s += " " + std::to_string(int(t.c_cc[i]));
    return s;
}

// Where the toolkit looks for another program's lock of a port (as a terminal program
// leaves one): the first usable folder of its list, "LCK.." and the name below /dev.
QString toolkit_lock_path(const QString& port)
{
    // "/dev/pts/3" loses its first five characters and becomes "pts/3", then "pts_3", which gives
    // the lock name "LCK..pts_3".
    QString name = port.mid(port.startsWith("/dev/") ? 5 : 0);
    name.replace('/', '_');
    for (const char* dir : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp"}) {
        const QFileInfo info(QString::fromLatin1(dir));
        if (info.isDir() && info.isReadable() && info.isWritable())
            return info.filePath() + "/LCK.." + name;
    }
    // Empty when no folder is usable; the caller asserts that it got a path.
    return {};
}

// However a session ends, the line is left with the settings it had before the first
// open (here those of a login line: cooked, echo, 9600 bit/s): a close after a rate
// change, a port dropped without a close, and an open the toolkit refused after the
// line had been prepared for it (another program's lock on the port).
TEST_F(PtyPair, the_line_settings_found_are_put_back_however_the_session_ends)
{
    termios t{};
    // Read first, then changed, so the flags not named below keep their values.
    ASSERT_EQ(tcgetattr(master, &t), 0);
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    ASSERT_EQ(cfsetispeed(&t, B9600), 0);
    ASSERT_EQ(cfsetospeed(&t, B9600), 0);
    ASSERT_EQ(tcsetattr(master, TCSANOW, &t), 0);
    // Read back from the line rather than built from the request, since the system may adjust what
    // it was asked for.
    const std::string before = line_of(master);
    // Open and reopen set two different rates. Putting back what the reopen found, instead of what
    // the first open found, would therefore fail the checks.
    const LineSettings fast{1000000, Parity::None, FlowControl::None};

    port = open_qt_serial_port(slave, 115200, 200ms);
    port->reopen(fast);
    // Without this the equal comparisons below would prove nothing: the session must really have
    // changed the line.
    EXPECT_NE(line_of(master), before) << "the session's own settings while it runs";
    port->close();
    EXPECT_EQ(line_of(master), before) << "closed";
    // Dropping a port that is closed already must not change the line a second time.
    port.reset();
    EXPECT_EQ(line_of(master), before) << "closed, then dropped";

    port = open_qt_serial_port(slave, 115200, 200ms);
    port->reopen(fast);
    port.reset();
    EXPECT_EQ(line_of(master), before) << "dropped without a close";

    const QString lock_path = toolkit_lock_path(slave);
    ASSERT_FALSE(lock_path.isEmpty());
    QLockFile lock(lock_path);
    // The test holds the lock in place of another program; a wait of 0 makes tryLock give up at
    // once if it is taken.
    ASSERT_TRUE(lock.tryLock(0));
    EXPECT_THROW(open_qt_serial_port(slave, 115200, 200ms), SerialError);
    lock.unlock();
    EXPECT_EQ(line_of(master), before) << "an open the toolkit refused";
}

TEST_F(PtyPair, a_peer_that_goes_away_is_a_serial_error_not_a_hang)
{
    port = open_qt_serial_port(slave, 115200, 2s);
    ::close(master);
    // Keeps TearDown from closing the same descriptor number again.
    master = -1;
    // Which call notices the hangup first is left open, so writes and reads alternate for up to
    // five rounds.
    EXPECT_THROW(
        {
            for (int i = 0; i < 5; ++i) {
                port->write("x");
                port->read(1);
            }
        },
        SerialError);
}

TEST_F(PtyPair, ports_that_cannot_open_are_serial_errors)
{
    // "NONE" is the port text of a slot without a device.
    EXPECT_THROW(open_qt_serial_port("NONE", 115200, 1s), SerialError);
    EXPECT_THROW(open_qt_serial_port("/dev/no-such-port", 115200, 1s), SerialError);
}

// Each failure names its port, what was being done and why; its text is the line the
// console shows for it, as it was before the error carried those apart.
TEST_F(PtyPair, a_serial_error_carries_the_port_the_operation_and_the_reason)
{
    // Returns a copy of the error, so its parts can be checked after the handler has ended;
    // nullopt means that nothing was thrown, and other exception types pass through.
    const auto caught = [](const std::function<void()>& step) -> std::optional<SerialError> {
        try {
            step();
        } catch (const SerialError& e) {
            return e;
        }
        return std::nullopt;
    };
    struct Case {
        const char* name;
        // Takes the pointer by reference so that a step can assign a newly opened port to it.
        std::function<void(std::unique_ptr<SerialPort>&)> step;
        QString port;
        SerialOp op;
        QString reason;  // empty: the OS's, whatever it says
        QString text;    // empty: "<port>: <operation>: <reason>"
    };
    const Case cases[] = {
        {"no port", [](auto& p) { p = open_qt_serial_port("NONE", 115200, 1s); }, "NONE", SerialOp::Open,
         "no port assigned", "no port assigned"},
        {"missing", [](auto& p) { p = open_qt_serial_port("/dev/no-such-port", 115200, 1s); }, "/dev/no-such-port",
         SerialOp::Open, {}, {}},
        {"write after close", [](auto& p) { p->close(); p->write("x"); }, slave, SerialOp::Write, "port is closed",
         slave + ": port is closed"},
        {"wait sent after close", [](auto& p) { p->close(); p->wait_sent(); }, slave, SerialOp::WaitSent,
         "port is closed", slave + ": port is closed"},
        {"read after close", [](auto& p) { p->close(); p->read_waiting(); }, slave, SerialOp::Read, "port is closed",
         slave + ": port is closed"},
        {"discard after close", [](auto& p) { p->close(); p->discard_output(); }, slave, SerialOp::DiscardOutput,
         "port is closed", slave + ": port is closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a port of its own, because most steps close theirs. It is released at
        // the end of the round, before the same slave is opened again.
        std::unique_ptr<SerialPort> p = open_qt_serial_port(slave, 115200, 200ms);
        const std::optional<SerialError> e = caught([&] { c.step(p); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->port(), c.port);
        EXPECT_EQ(e->operation(), c.op);
        if (!c.reason.isEmpty()) {
            EXPECT_EQ(e->reason(), c.reason);
        }
        // For a reason that comes from the system the wording is left open, but it may not be
        // empty.
        EXPECT_FALSE(e->reason().isEmpty());
        const QString text = c.text.isEmpty() ? e->port() + ": " + serial_op_word(e->operation()) + ": " + e->reason()
                                              : c.text;
        EXPECT_EQ(e->text().toStdString(), text.toStdString());
        EXPECT_STREQ(e->what(), text.toUtf8().constData());
    }
}

TEST_F(PtyPair, extra_ports_by_path_join_the_sorted_list)
{
    // One path exists and one does not; the list must take up the first and leave out the second.
    qputenv(extra_ports_env, (slave + ":/dev/no-such-port").toLocal8Bit());
    const QList<PortInfo> ports = list_ports();
    // Unset right after the call, so that later tests do not see these ports.
    qunsetenv(extra_ports_env);
    bool seen = false;
    for (const PortInfo& p : ports) {
        EXPECT_NE(p.name, "/dev/no-such-port");
        // The list may also hold ports of this machine, so the slave is searched for instead of
        // comparing the whole list.
        seen = seen || p.name == slave;
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(),
                               [](const PortInfo& a, const PortInfo& b) { return a.name < b.name; }));
}

} // namespace
