/*
 * Reads the serve options and settings, starts the line page's server and keeps the calling thread
 * in an event loop until a stop signal. serve_line_page checks in stages (options, settings file,
 * database address, listening), and the first stage that fails prints one line and returns false.
 * Requests are answered on the server's own threads, so the loop has only the stop pipe to watch.
 * That pipe is process-wide state shared by the signal handler and StopOnSignal, so one
 * StopOnSignal may live at a time.
 */
#include "line/web_serve.h"

#include "common/console.h"
#include "line/connection.h"
#include "line/sync.h"
#include "line/web_server.h"
#include "settings/settings.h"

#include <QEventLoop>
#include <QRegularExpression>
#include <QHostAddress>
#include <QSocketNotifier>

#include <memory>
#include <mutex>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vesk::line {
namespace {

const QString listen_usage = QStringLiteral(
    "--listen takes ADDRESS:PORT with an IP address, such as 127.0.0.1:8470, 0.0.0.0:8470 or [::1]:8470");

#ifdef Q_OS_UNIX
// SIGINT and SIGTERM end the server through a pipe the event loop watches: the handler
// only writes one byte, which is safe inside it.
int stop_pipe[2] = {-1, -1};

// The write end does not block, so a signal that finds the pipe full loses its byte without harm:
// earlier bytes are still there to wake the loop.
void on_page_stop(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
}

class StopOnSignal {
public:
    explicit StopOnSignal(QEventLoop& loop)
    {
        // Without a pipe no handler is installed, and both signals keep the effect they had
        // before.
        if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        notifier = std::make_unique<QSocketNotifier>(stop_pipe[0], QSocketNotifier::Read);
        // A signal that comes before the loop runs is not lost: its byte waits in the pipe and
        // ends the loop soon after it starts.
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
        struct sigaction sa {};
        sa.sa_handler = on_page_stop;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &old_int);
        ::sigaction(SIGTERM, &sa, &old_term);
        installed = true;
    }
    ~StopOnSignal()
    {
        // The old handlers come back first, so no later signal writes to a closed descriptor; the
        // notifier goes next, before the descriptor it watches is closed.
        if (installed) {
            ::sigaction(SIGINT, &old_int, nullptr);
            ::sigaction(SIGTERM, &old_term, nullptr);
        }
        notifier.reset();
        for (int& fd : stop_pipe) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

private:
    std::unique_ptr<QSocketNotifier> notifier;
    struct sigaction old_int {};
    struct sigaction old_term {};
    bool installed = false;
};
#else
class StopOnSignal {
public:
    explicit StopOnSignal(QEventLoop&) {}
};
#endif

const QString host_usage = QStringLiteral(
    "--host takes the name the page is reached by: a DNS name such as line-page.factory.example, or an IP address "
    "(IPv6 in brackets)");

// A name of the Host header as browsers send it: a DNS name (letters, digits, hyphens,
// dots) or an IP address; lower case.
std::optional<QString> host_option(const QString& value)
{
    const QString v = value.trimmed().toLower();
    if (v.startsWith(QLatin1Char('[')) && v.endsWith(QLatin1Char(']'))) {
        QHostAddress a;
        // Qt parses the address without its brackets, but the name is returned with them, as a
        // Host header carries it: "[::1]" stays "[::1]".
        if (a.setAddress(v.mid(1, v.size() - 2)) && a.protocol() == QAbstractSocket::IPv6Protocol)
            return v;
        return std::nullopt;
    }
    // The lookahead bounds the whole name to 253 characters, and each label has 1 to 63 with no
    // hyphen at either end. An IPv4 address passes as labels of digits; a colon never matches, so
    // a port or an unbracketed IPv6 address is refused.
    static const QRegularExpression name(
        QStringLiteral("^(?=.{1,253}$)[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*\\.?$"));
    if (!name.match(v).hasMatch())
        return std::nullopt;
    return v.endsWith(QLatin1Char('.')) ? v.chopped(1) : v;
}

QString url_host(const QHostAddress& a)
{
    return a.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(a.toString()) : a.toString();
}

} // namespace

// Each option takes the argument after it. A repeated --listen replaces the earlier one, while
// --host names add up.
std::optional<ListenAddress> parse_serve_options(const QStringList& options, QString* error)
{
    auto refuse = [&](const QString& why) -> std::optional<ListenAddress> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    ListenAddress at;
    for (qsizetype i = 0; i < options.size(); ++i) {
        if (options[i] == QLatin1String("--host")) {
            if (i + 1 >= options.size())
                return refuse(host_usage);
            const std::optional<QString> host = host_option(options[++i]);
            if (!host)
                return refuse(host_usage);
            at.hosts << *host;
            continue;
        }
        if (options[i] != QLatin1String("--listen"))
            return refuse(QStringLiteral("unknown option %1 of -line serve (it takes --listen ADDRESS:PORT and --host NAME)")
                              .arg(options[i]));
        if (i + 1 >= options.size())
            return refuse(listen_usage);
        const QString value = options[++i];
        // The last colon parts address from port, since IPv6 has colons of its own: "[::1]:8470"
        // gives "[::1]" and "8470". A missing colon (-1) or an empty address (0) is refused.
        const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0)
            return refuse(listen_usage);
        QString host = value.left(colon);
        const QString port_text = value.mid(colon + 1);
        const bool bracketed = host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'));
        if (bracketed)
            host = host.mid(1, host.size() - 2);
        else if (host.contains(QLatin1Char(':')))
            return refuse(listen_usage);  // an IPv6 address without its brackets
        bool port_ok = false;
        const uint port = port_text.toUInt(&port_ok);
        QHostAddress address;
        if (!port_ok || port > 65535 || port_text.isEmpty() || !port_text.front().isDigit() || !address.setAddress(host) ||
            (bracketed != (address.protocol() == QAbstractSocket::IPv6Protocol)))
            return refuse(listen_usage);
        at.address = address.toString();
        at.port = quint16(port);
    }
    return at;
}

bool serve_line_page(const QStringList& options)
{
    QString error;
    const std::optional<ListenAddress> at = parse_serve_options(options, &error);
    if (!at) {
        console::err_line(error);
        return false;
    }
    const IniFileResult ini = load_ini_file(settings_file_name);
    // Any other status goes on to the database check, which refuses an empty setting.
    if (ini.status == IniFileResult::Status::Unreadable || ini.status == IniFileResult::Status::Unparsable) {
        console::err_line(QStringLiteral("cannot read settings: %1").arg(ini.error));
        return false;
    }
    const QString database = line_db_settings(ini.store).database;
    if (database.trimmed().isEmpty()) {
        console::err_line(QStringLiteral("no line database: set [line] database = postgresql://user@host:port/dbname in %1")
                              .arg(settings_file_name));
        return false;
    }
    const std::optional<LineUri> uri = parse_line_uri(database, &error);
    if (!uri) {
        console::err_line(error);
        return false;
    }
    const QHostAddress address(at->address);
    QEventLoop loop;
    // Declared before the server, so it is destroyed after it: a second signal while the server
    // shuts down still only writes to the pipe.
    StopOnSignal stop(loop);
    // The server's threads say their lines one at a time.
    auto said = std::make_shared<std::mutex>();
    // The callback shares ownership of the mutex, so the lock lives as long as any copy of the
    // callback the server keeps.
    LineWebServer server(*uri, [said](const QString& line) {
        std::lock_guard lock(*said);
        console::err_line(line);
    });
    if (!server.listen_on(address, at->port, at->hosts, &error)) {
        console::err_line(QStringLiteral("cannot listen on %1:%2 (%3)").arg(url_host(address)).arg(at->port).arg(error));
        return false;
    }
    // The port is asked of the server, not taken from the options: with port 0 the system picks
    // one during listen_on.
    console::out_line(QStringLiteral("line page at http://%1:%2/").arg(url_host(address)).arg(server.port()));
    if (!address.isLoopback())
        console::err_line(QStringLiteral("the line page has no login: everyone who reaches %1:%2 can read the line")
                              .arg(url_host(address))
                              .arg(server.port()));
    loop.exec();
    console::out_line(QStringLiteral("line page stopped"));
    return true;
}

} // namespace vesk::line
