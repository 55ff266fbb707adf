// The line page's server against clients that break the rules, over raw sockets: the real
// `vesk -line serve` over a real private PostgreSQL server. Each bad request gets its
// status, the connection is closed where what follows could be misread, the server's
// memory stays bounded, and a good request is answered at once after each. Also: idle and
// slow connections are closed, a flood of idle connections never hangs a new client, a
// database that stops answering is said within seconds (on the API and on the page, in
// headless Chromium), and /metrics passes promtool.
#include "browser.h"
#include "line/connection.h"
#include "line/schema.h"
#include "line/web_server.h"
#include "line_support.h"
#include "web_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/types.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A connection the server ends is seen ended within this (it closes at once).
constexpr int closed_within_ms = 10000;
// The server's idle bound, and a busy machine's margin for noticing it.
constexpr auto idle_wait = vesk::line::idle_limit + 20s;

struct RawAnswer {
    int status = 0;  // 0: no answer
    QByteArray head;
    QByteArray body;
    bool closed = false;  // the server ended the connection after the answer
};

// Reads one answer from `s`: its head, and its body to its Content-Length.
RawAnswer read_answer(QTcpSocket& s, QByteArray& in)
{
    RawAnswer a;
    QElapsedTimer clock;
    clock.start();
    qsizetype length = -1;
    qsizetype end = -1;
    while (clock.elapsed() < linetest::http_answer_ms) {
        in += s.readAll();
        if (end < 0 && (end = in.indexOf("\r\n\r\n")) >= 0) {
            a.head = in.left(end);
            a.status = a.head.split(' ').value(1).toInt();
            for (const QByteArray& l : a.head.split('\n'))
                if (l.toLower().startsWith("content-length:"))
                    length = l.mid(15).trimmed().toLongLong();
        }
        if (end >= 0 && length >= 0 && in.size() >= end + 4 + length) {
            a.body = in.mid(end + 4, length);
            in = in.mid(end + 4 + length);
            return a;
        }
        if (s.state() != QAbstractSocket::ConnectedState)
            break;
        s.waitForReadyRead(100);
    }
    if (end >= 0 && length < 0) {
        a.body = in.mid(end + 4);
        in.clear();
        return a;
    }
    a.status = 0;
    return a;
}

// Sends `bytes` on a new connection; the answer, and whether the server then closed it
// (waited for `close_wait_ms`).
RawAnswer raw(quint16 port, const QByteArray& bytes, int close_wait_ms = 0)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(linetest::http_answer_ms))
        return {};
    s.write(bytes);
    QByteArray in;
    RawAnswer a = read_answer(s, in);
    a.closed = s.state() == QAbstractSocket::UnconnectedState || s.waitForDisconnected(close_wait_ms);
    return a;
}

QByteArray get(const QByteArray& path, const QByteArray& headers = "Host: 127.0.0.1\r\n")
{
    return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
}

qint64 rss_kib(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& l : f.readAll().split('\n'))
        if (l.startsWith("VmRSS:"))
            return l.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The private server's processes: the postmaster and every backend it started.
std::vector<pid_t> server_processes(const QString& dir)
{
    std::vector<pid_t> out;
    QFile f(dir + QStringLiteral("/data/postmaster.pid"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const pid_t main = pid_t(f.readLine().trimmed().toLongLong());
    if (main <= 0)
        return out;
    out.push_back(main);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (rest.value(1).toLongLong() == main)
            out.push_back(pid_t(entry.toLongLong()));
    }
    return out;
}

// Stops the database server's processes (alive, not answering) until it goes.
class Paused {
public:
    explicit Paused(const QString& dir) : pids(server_processes(dir))
    {
        for (pid_t p : pids)
            ::kill(p, SIGSTOP);
    }
    ~Paused()
    {
        for (pid_t p : pids)
            ::kill(p, SIGCONT);
    }
    bool ok() const { return !pids.empty(); }

private:
    std::vector<pid_t> pids;
};

class LinePageLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        vesk::test::PgServer& pg = vesk::test::line_server();
        ASSERT_TRUE(pg.ok()) << pg.error().toStdString();
        qputenv("PGPASSFILE", pg.passfile().toLocal8Bit());
        const auto uri = pg.new_database();
        ASSERT_TRUE(uri);
        QString error;
        const auto parsed = vesk::line::parse_line_uri(*uri, &error);
        ASSERT_TRUE(parsed) << error.toStdString();
        ASSERT_TRUE(vesk::line::open_line_db(*parsed, QStringLiteral("seed"), &error)) << error.toStdString();
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("seed"), false);
        ASSERT_TRUE(vesk::line::init_schema(db, &error)) << error.toStdString();
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO stations (name, waiting, mode) VALUES "
                                          "('press-1', 3, 'batch'), ('he said \"hi\"\\', 0, 'continuous')")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO identity_ranges (first, last, next) VALUES (1000, 1999, 1200)")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO station_instances (instance, station, machine, folder) VALUES "
                                          "('inst-press-1', 'press-1', 'm1', '/srv/vesk/press-1')")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO identity_leases (lease_first, lease_last, range_first, range_last, "
                                          "station, instance) VALUES (1000, 1099, 1000, 1999, 'press-1', 'inst-press-1')")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO identity_numbers (number, state, station, instance, lease_first, "
                                          "lease_last) VALUES (1000, 'used', 'press-1', 'inst-press-1', 1000, 1099), "
                                          "(1001, 'void', 'press-1', 'inst-press-1', 1000, 1099)")));
        ASSERT_TRUE(q.exec(QStringLiteral(
            "INSERT INTO boards (record_id, station, slot, status, ok, ended, identity, record) VALUES "
            "(gen_random_uuid(), 'press-1', 1, 'OK', true, now(), 'VK-1', '{}'), "
            "(gen_random_uuid(), 'press-1', 2, 'VERIFY Fail 1', false, now(), 'VK-2', '{}'), "
            "(gen_random_uuid(), 'press-1', 3, 'PARAM Fail', false, now(), NULL, '{}')")));
        folder = std::make_unique<QTemporaryDir>();
        serve = std::make_unique<linetest::Serve>(QStringLiteral(VESK_BIN), folder->path(), *uri, pg.passfile(),
                                                  QStringList{QStringLiteral("--host"), QStringLiteral("Line-Page.example")});
        ASSERT_TRUE(serve->ok()) << serve->output().toStdString();
    }
    static void TearDownTestSuite()
    {
        serve.reset();
        folder.reset();
        vesk::line::close_line_db(QStringLiteral("seed"));
    }
    void SetUp() override { ASSERT_TRUE(serve && serve->ok()); }

    // A good request on a new connection is answered at once.
    static void good_request_answered()
    {
        const RawAnswer a = raw(serve->port(), get("/api/stations"));
        EXPECT_EQ(a.status, 200) << a.head.toStdString();
    }

    static inline std::unique_ptr<QTemporaryDir> folder;
    static inline std::unique_ptr<linetest::Serve> serve;
};

// Each row: bytes a client sends, the status it must get, and whether the server must end
// the connection after it (nothing after a request of unclear length is read as another).
TEST_F(LinePageLimits, bad_requests_get_their_status_and_disturb_no_one)
{
    const QByteArray big_header = "X-Pad: " + QByteArray(int(vesk::line::header_block_limit), 'a') + "\r\n";
    const QByteArray smuggled = get("/api/failures");
    const struct {
        const char* name;
        QByteArray bytes;
        int status;
        bool closed;
    } cases[] = {
        {"header block over the limit", get("/api/stations", "Host: 127.0.0.1\r\n" + big_header), 431, true},
        {"many small headers over the limit",
         get("/", "Host: 127.0.0.1\r\n" + QByteArray("X-A: 0123456789012345678901234567890123456789\r\n").repeated(200)), 431,
         true},
        {"long query over the limit", get("/api/boards?x=" + QByteArray(9000, 'b')), 431, true},
        {"NUL in a board key", get("/api/board/1%00x"), 400, false},
        {"NUL in a page path", get("/line.js%00"), 400, false},
        {"invalid UTF-8 in a board key", get("/api/board/%C3%28"), 400, false},
        {"overlong UTF-8 in the path", get("/api/board/%C0%AF"), 400, false},
        {"NUL in a query value", get("/api/boards?since=2026-12-15T08:00:00Z%00"), 400, false},
        {"invalid UTF-8 in a query key", get("/api/boards?%FF=1"), 400, false},
        {"two differing Content-Lengths",
         "POST /api/stations HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: " +
             QByteArray::number(smuggled.size()) + "\r\n\r\n" + smuggled,
         400, true},
        {"Content-Length with chunked",
         "POST /api/stations HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             smuggled,
         400, true},
        {"chunked with Content-Length after it",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n0\r\n\r\n" + smuggled,
         400, true},
        {"a Content-Length that is no number",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1e3\r\n\r\n" + smuggled, 400, true},
        {"a Host of another name", get("/api/stations", "Host: rebound.example\r\n"), 421, false},
        {"a Host of another name with the right port", get("/", "Host: rebound.example:" + QByteArray::number(serve->port()) + "\r\n"),
         421, false},
        {"two Hosts", get("/api/stations", "Host: 127.0.0.1\r\nHost: rebound.example\r\n"), 421, false},
        {"no Host (HTTP/1.0)", "GET /api/stations HTTP/1.0\r\n\r\n", 421, true},
    };
    const qint64 rss_before = rss_kib(serve->pid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RawAnswer a = raw(serve->port(), c.bytes, c.closed ? closed_within_ms : 0);
        EXPECT_EQ(a.status, c.status) << a.head.toStdString();
        if (c.closed) {
            EXPECT_TRUE(a.closed);
            // The request hidden after it was never answered.
            EXPECT_FALSE(a.body.contains(" 200 OK")) << a.head.toStdString() << "\n--\n" << a.body.toStdString();
        }
        EXPECT_FALSE(a.body.contains("\"by_status\"")) << "a smuggled request was answered";
        good_request_answered();
    }
    EXPECT_LT(rss_kib(serve->pid()) - rss_before, 32 * 1024) << "KiB more after the table";
}

// A request refused for its content leaves the connection to the next one.
TEST_F(LinePageLimits, a_refused_key_ends_only_its_own_request)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), serve->port());
    ASSERT_TRUE(s.waitForConnected(linetest::http_answer_ms));
    s.write(get("/api/board/1%00x") + get("/api/board/VK-1"));
    QByteArray in;
    EXPECT_EQ(read_answer(s, in).status, 400);
    const RawAnswer second = read_answer(s, in);
    EXPECT_EQ(second.status, 200);
    EXPECT_TRUE(second.body.contains("VK-1")) << second.body.toStdString();
}

TEST_F(LinePageLimits, a_huge_header_is_refused_with_memory_bounded)
{
    const qint64 before = rss_kib(serve->pid());
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), serve->port());
    ASSERT_TRUE(s.waitForConnected(linetest::http_answer_ms));
    s.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ");
    // 64 MiB offered; the server answers and closes long before. The answer is read as
    // it comes: a server that closes while bytes it never read are still arriving makes
    // the kernel reset the connection, and a reset may discard an answer not yet read.
    // (The 431 itself is checked by the table above with heads that arrive whole.)
    const QByteArray chunk(1 << 20, 'p');
    QByteArray in;
    int sent = 0;
    for (; sent < 64 && s.state() == QAbstractSocket::ConnectedState && !in.contains("\r\n\r\n"); ++sent) {
        s.write(chunk);
        s.waitForBytesWritten(1000);
        s.waitForReadyRead(10);
        in += s.readAll();
    }
    if (s.state() == QAbstractSocket::ConnectedState && !in.contains("\r\n\r\n")) {
        s.waitForReadyRead(linetest::http_answer_ms);
        in += s.readAll();
    }
    if (!in.isEmpty()) {
        EXPECT_TRUE(in.startsWith("HTTP/1.1 431")) << in.left(200).toStdString();
    }
    // Either way the server ended the connection without reading what was offered.
    EXPECT_TRUE(s.state() != QAbstractSocket::ConnectedState || s.waitForDisconnected(linetest::http_answer_ms))
        << "the connection stays open after " << sent << " MiB";
    EXPECT_LT(sent, 64) << "the server read the whole 64 MiB";
    EXPECT_LT(rss_kib(serve->pid()) - before, 16 * 1024) << "KiB more while reading it";
    good_request_answered();
}

TEST_F(LinePageLimits, allowed_hosts_are_answered)
{
    const QByteArray port = QByteArray::number(serve->port());
    for (const QByteArray& host : QList<QByteArray>{"127.0.0.1", "127.0.0.1:" + port, "localhost:" + port, "LOCALHOST", "line-page.example",
                                  "Line-Page.Example:" + port}) {
        SCOPED_TRACE(host.toStdString());
        EXPECT_EQ(raw(serve->port(), get("/api/stations", "Host: " + host + "\r\n")).status, 200);
    }
}

TEST_F(LinePageLimits, connection_close_is_honoured)
{
    const RawAnswer a = raw(serve->port(), get("/api/stations", "Host: 127.0.0.1\r\nConnection: close\r\n"), closed_within_ms);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.closed);
    // Kept otherwise.
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), serve->port());
    ASSERT_TRUE(s.waitForConnected(linetest::http_answer_ms));
    s.write(get("/api/stations"));
    QByteArray in;
    const RawAnswer first = read_answer(s, in);
    EXPECT_EQ(first.status, 200);
    EXPECT_FALSE(first.head.toLower().contains("connection: close")) << first.head.toStdString();
    s.write(get("/line.css"));
    EXPECT_EQ(read_answer(s, in).status, 200);
}

// A silent connection, and one that sends its head a byte at a time, are both closed.
TEST_F(LinePageLimits, idle_and_slow_connections_are_closed)
{
    QTcpSocket idle, slow;
    idle.connectToHost(QStringLiteral("127.0.0.1"), serve->port());
    slow.connectToHost(QStringLiteral("127.0.0.1"), serve->port());
    ASSERT_TRUE(idle.waitForConnected(linetest::http_answer_ms));
    ASSERT_TRUE(slow.waitForConnected(linetest::http_answer_ms));
    // One head, never ended: a byte now and then keeps the connection from being idle.
    const QByteArray head = "GET /api/stations HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + QByteArray(4000, 's');
    QElapsedTimer clock;
    clock.start();
    qsizetype sent = 0;
    while (clock.elapsed() < std::chrono::milliseconds(idle_wait).count() &&
           (idle.state() == QAbstractSocket::ConnectedState || slow.state() == QAbstractSocket::ConnectedState)) {
        if (slow.state() == QAbstractSocket::ConnectedState && sent < head.size()) {
            slow.write(head.mid(sent++, 1));
            slow.flush();
        }
        idle.waitForReadyRead(250);
        slow.waitForReadyRead(250);
    }
    EXPECT_EQ(idle.state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(slow.state(), QAbstractSocket::UnconnectedState) << sent << " bytes sent";
    EXPECT_LT(sent, head.size()) << "the slow head was read whole";
    good_request_answered();
}

// Idle connections beyond what the server takes: a new client is answered, or refused at
// once, and never left hanging; once they go, it is answered.
TEST_F(LinePageLimits, three_hundred_idle_connections_never_hang_a_new_client)
{
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 300; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QStringLiteral("127.0.0.1"), serve->port());
        idle.push_back(std::move(s));
    }
    for (auto& s : idle)
        s->waitForConnected(1000);
    QCoreApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    const RawAnswer a = raw(serve->port(), get("/api/stations"), closed_within_ms);
    EXPECT_TRUE(a.status == 200 || (a.status == 0 && a.closed)) << a.status;
    EXPECT_LT(clock.elapsed(), linetest::http_answer_ms) << "the new client hung";
    idle.clear();
    // The server notices the closed ones as they go.
    QElapsedTimer wait;
    wait.start();
    RawAnswer after;
    while (wait.elapsed() < closed_within_ms && (after = raw(serve->port(), get("/api/stations"))).status != 200) {
    }
    EXPECT_EQ(after.status, 200);
}

TEST_F(LinePageLimits, metrics_pass_promtool_and_hold_the_line)
{
    const RawAnswer a = raw(serve->port(), get("/metrics"));
    ASSERT_EQ(a.status, 200) << a.head.toStdString();
    EXPECT_TRUE(a.head.contains("Content-Type: text/plain; version=0.0.4")) << a.head.toStdString();
    QProcess promtool;
    promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(promtool.waitForStarted(30000)) << "promtool (package prometheus) is needed";
    promtool.write(a.body);
    promtool.closeWriteChannel();
    ASSERT_TRUE(promtool.waitForFinished(60000));
    EXPECT_EQ(promtool.exitCode(), 0) << promtool.readAll().toStdString() << a.body.toStdString();
    const QByteArray m = a.body;
    EXPECT_TRUE(m.contains("vesk_boards_total{station=\"press-1\",status=\"OK\"} 1\n")) << m.toStdString();
    EXPECT_TRUE(m.contains("vesk_boards_total{station=\"press-1\",status=\"PARAM Fail\"} 1\n"));
    EXPECT_TRUE(m.contains("vesk_station_records_waiting{station=\"press-1\"} 3\n"));
    EXPECT_TRUE(m.contains("vesk_station_records_waiting{station=\"he said \\\"hi\\\"\\\\\"} 0\n")) << m.toStdString();
    EXPECT_TRUE(m.contains("vesk_station_online{station=\"press-1\"} 1\n"));
    // 100 leased, 2 reported.
    EXPECT_TRUE(m.contains("vesk_identity_numbers_left{station=\"press-1\"} 98\n"));
    EXPECT_TRUE(m.contains("vesk_identity_range_numbers_left{first=\"1000\",last=\"1999\"} 800\n"));
}

// Last: it stops the database server's processes and lets them go on again.
TEST_F(LinePageLimits, a_database_that_does_not_answer_is_said_within_seconds)
{
    vesk::test::PgServer& pg = vesk::test::line_server();
    QTemporaryDir profile;
    linetest::Browser browser(profile.path());
    ASSERT_TRUE(browser.ready()) << browser.failure().toStdString();
    ASSERT_TRUE(browser.navigate(serve->url()));
    ASSERT_TRUE(browser.wait_for(QStringLiteral("document.querySelectorAll('#stations tbody tr[data-station]').length === 2"),
                                 60s));
    RawAnswer api;
    qint64 took_ms = 0;
    bool said = false;
    RawAnswer page;
    {
        Paused paused(pg.dir());
        ASSERT_TRUE(paused.ok());
        QElapsedTimer clock;
        clock.start();
        // A board's search: asked for itself, never an answer shared from a moment ago.
        api = raw(serve->port(), get("/api/board/VK-1"));
        took_ms = clock.elapsed();
        page = raw(serve->port(), get("/"));
        said = browser.wait_for(QStringLiteral("!document.getElementById('banner').hidden && "
                                               "document.getElementById('banner').textContent.includes("
                                               "'The line database is not answering')"),
                                60s);
    }
    EXPECT_EQ(api.status, 503) << api.body.toStdString();
    EXPECT_TRUE(api.body.contains("\"error\":\"not answering\"")) << api.body.toStdString();
    // The bound is the server's (2.5 s); this margin is a busy machine's, far below the
    // driver's own bounds that the page waited for before.
    EXPECT_LT(took_ms, 10000);
    std::printf("the API said 'not answering' after %lld ms\n", static_cast<long long>(took_ms));
    EXPECT_EQ(page.status, 200) << "the page's files do not wait on the database";
    EXPECT_TRUE(said) << browser.eval(QStringLiteral("document.getElementById('banner').textContent")).toString().toStdString();
    EXPECT_FALSE(browser.eval(QStringLiteral("document.getElementById('banner').textContent")).toString().contains("cannot be reached"));
    // Back again once it answers.
    EXPECT_TRUE(browser.wait_for(QStringLiteral("document.getElementById('banner').hidden"), 60s));
    good_request_answered();
    const QString out = serve->output();
    EXPECT_TRUE(out.contains("line database not answering")) << out.toStdString();
}

} // namespace

VESK_LINE_TEST_MAIN
