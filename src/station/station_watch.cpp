#include "station/station_slot.h"

#include "records/run_log.h"
#include "serial/adapter_identity.h"
#include "serial/adapter_latency.h"
#include "serial/qt_serial_port.h"
#include "soc/catalogue.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace vesk {
namespace {

// How long a finished board has to answer the watch's question. A board answers a
// ping within milliseconds; a USB adapter may hold the answer for its latency timer
// (255 ms at most), twice over to be safe.
constexpr std::chrono::milliseconds watch_answer{500};
// A late answer of a board (a digest line) comes in one piece: once the line has been
// quiet this long after its last byte, the answer is over.
constexpr std::chrono::milliseconds late_answer_quiet{300};

#ifdef Q_OS_LINUX
// How far up from a tty's device in sysfs its USB device may be: the usb-serial port,
// its interface, then the device (ttyUSB); the interface, then the device (ttyACM).
constexpr int usb_levels = 4;

// "<bus>:<device>" of the USB device behind a tty, as sysfs gives them; empty for a tty
// without one (a pseudo-terminal, a built-in UART).
QString usb_device_of(const QString& port)
{
    const QString tty = tty_name_of(port);
    if (tty.isEmpty())
        return {};
    QString dir = QFileInfo(sysfs_root() + QStringLiteral("/class/tty/") + tty + QStringLiteral("/device"))
                      .canonicalFilePath();
    for (int i = 0; i < usb_levels && !dir.isEmpty(); ++i) {
        const QByteArray bus = read_attribute_file(dir + QStringLiteral("/busnum"));
        const QByteArray num = read_attribute_file(dir + QStringLiteral("/devnum"));
        if (!bus.isEmpty() && !num.isEmpty())
            return QString::fromLatin1(bus + ':' + num);
        dir = QFileInfo(dir).path();
    }
    return {};
}
#endif

} // namespace

PortNode port_node(const QString& port)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(port).constData(), &st) != 0)
        return {};
    PortNode node{true, quint64(st.st_rdev), quint64(st.st_ino), {}};
#ifdef Q_OS_LINUX
    if (S_ISCHR(st.st_mode))
        node.usb = usb_device_of(port);
#endif
    return node;
#else
    // Ports such as "COM3" have no node in the file system: the enumeration tells.
    for (const PortInfo& p : list_ports())
        if (p.name == port)
            return {true, 0, 0, p.hwid};
    return {};
#endif
}

namespace {

// The port a slot watches its finished board on, held open from the board's result
// until the board is gone: one driver copy asks, at the line settings the board was
// left at, whether it still answers.
class BoardWatch {
public:
    BoardWatch(const QString& port, int idx_ic, const PortOpener& opener)
        : port(port), soc(Catalogue::instance().copy(idx_ic)), opener(opener)
    {
        soc->set_msg({});
    }
    ~BoardWatch() { close(); }
    BoardWatch(const BoardWatch&) = delete;
    BoardWatch& operator=(const BoardWatch&) = delete;

    qint32 power_on_rate() const { return soc->init_baud; }

    // False when nothing answers or the port cannot be used.
    bool answers(const LineSettings& line)
    {
        try {
            open_at(line);
            return ser && soc->still_answers();
        } catch (...) {
            // A port that failed (the node went, the cable was pulled) is no answer; the
            // next question opens it anew.
            close();
            return false;
        }
    }

    // The bytes the board sent since the last look, without a byte sent to it; 0 when
    // the port cannot be used.
    qsizetype hear(const LineSettings& line)
    {
        try {
            open_at(line);
            return ser ? ser->read_waiting().size() : 0;
        } catch (...) {
            close();
            return 0;
        }
    }

    // Whatever the board said before the next question is not its answer to it.
    void forget()
    {
        try {
            if (ser)
                ser->discard_input();
        } catch (...) {
            close();  // the next question opens it anew
        }
    }

    void open_at(const LineSettings& line)
    {
        if (!ser) {
            ser = opener(port, line.baud, watch_answer);
            if (!ser)
                return;
            at = ser->line_settings();
            soc->set_ser(ser.get());
        }
        if (at != line) {
            ser->reopen(line);  // drains what is on its way out first
            at = line;
        }
    }

    void close()
    {
        soc->set_ser(nullptr);
        if (!ser)
            return;
        try {
            ser->close();
        } catch (...) {
            // The port went away: there is nothing left to drain.
        }
        ser.reset();
    }

private:
    QString port;
    std::unique_ptr<SocQuarv> soc;
    const PortOpener& opener;
    std::unique_ptr<SerialPort> ser;
    LineSettings at;
};

} // namespace

// Keeps the finished board's result until the board is gone. A board is gone when
// its port node vanished or was made anew, or, once its result is released, when it
// no longer answers at the line settings it was left at, or another board answers
// at the power-on settings in its place. A pass is released at once; a failure when
// the operator acknowledges it, or at once where no one acknowledges (the console
// keeps its line). A board that stays is never programmed again. A board its job left
// working on a command (the job gave up on the answer) is sent nothing until that
// answer has come or its time is over: a question in the middle of its work would be
// a byte it does not expect, and its silence no sign that it has gone.
bool StationSlot::watch(const Finished& done, const PortNode& found)
{
    // Until when a board its job left busy is asked nothing (see below); no wait when
    // it was left idle.
    bool busy = done.busy_until.has_value();
    const std::chrono::steady_clock::time_point busy_until = done.busy_until.value_or(std::chrono::steady_clock::time_point{});
    std::optional<std::chrono::steady_clock::time_point> last_byte;
    BoardWatch asking(item.port, station.options().idx_ic, station.port_opener());
    const LineSettings power_on{asking.power_on_rate(), Parity::None, FlowControl::None};
    const LineSettings left = done.line.value_or(power_on);
    bool released = done.ok || !station.acknowledges();
    bool said_remove = false;
    phase(SlotPhase::Result);
    for (;;) {
        if (!nap(station.slot_times().watch))
            return false;
        if (station.take_acknowledgement(num) && !released) {
            released = true;
            RunLog::instance().log_job(num, QStringLiteral("result acknowledged"));
        }
        if (!(port_node(item.port) == found)) {
            RunLog::instance().log_job(num, QStringLiteral("board gone: port node changed"));
            return true;
        }
        // An unreleased failure is not asked anything: its board may be in any state,
        // and its silence would prove nothing.
        if (!released)
            continue;
        // A job that no board answered touched none (its board went between the check
        // and the job): whatever answers now is a board still to program, not the one
        // the result belongs to.
        if (!done.heard) {
            RunLog::instance().log_job(num, QStringLiteral("no board answered the job: looking for the next"));
            return true;
        }
        if (busy) {
            const auto now = std::chrono::steady_clock::now();
            if (asking.hear(left) > 0)
                last_byte = now;
            const bool answered = last_byte && now - *last_byte >= late_answer_quiet;
            if (!answered && now < busy_until)
                continue;
            asking.forget();
            busy = false;
            RunLog::instance().log_job(num, answered ? QStringLiteral("the board's late answer came")
                                                     : QStringLiteral("no late answer from the board within its time"));
            continue;  // the next question waits for the next look
        }
        // One missed answer of a board in place (a busy host, a noisy line) must not
        // make it a new board: silence is a question unanswered twice.
        bool there = asking.answers(left);
        if (!there && left != power_on && asking.answers(power_on)) {
            RunLog::instance().log_job(num, QStringLiteral("board gone: another board answers at %1").arg(power_on.baud));
            return true;
        }
        there = there || asking.answers(left);
        if (!there) {
            RunLog::instance().log_job(num, QStringLiteral("board gone: no answer at %1").arg(left.baud));
            return true;
        }
        if (!said_remove)
            phase(SlotPhase::RemoveBoard);
        said_remove = true;
    }
}

} // namespace vesk
