// What the line page's tests, its picture and its benchmark share: `vesk -line serve` as
// a child process on a free local port, and a plain HTTP/1.1 client that shows the
// status, the content type and the body as they came (no redirects, no retries).
#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTcpSocket>

#include <chrono>
#include <csignal>

namespace linetest {

// A cold start of vesk on a busy machine; an answer of the page's server.
inline constexpr int serve_start_ms = 30000;
inline constexpr int http_answer_ms = 30000;
inline constexpr int serve_stop_ms = 30000;

struct HttpAnswer {
    int status = 0;  // 0: no answer
    QByteArray content_type;
    QByteArray headers;  // the header block as sent
    QByteArray body;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

// One request on an open connection; the body is read to its Content-Length.
inline HttpAnswer http_exchange(QTcpSocket& s, const QByteArray& path, const QByteArray& method = "GET")
{
    HttpAnswer a;
    s.write(method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n");
    QElapsedTimer clock;
    clock.start();
    QByteArray in;
    qsizetype head_end = -1;
    qsizetype length = -1;
    while (clock.elapsed() < http_answer_ms) {
        in += s.readAll();
        if (head_end < 0) {
            head_end = in.indexOf("\r\n\r\n");
            if (head_end >= 0) {
                a.headers = in.left(head_end);
                const QList<QByteArray> lines = a.headers.split('\n');
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                a.status = first.value(1).toInt();
                for (const QByteArray& l : lines.mid(1)) {
                    const qsizetype colon = l.indexOf(':');
                    const QByteArray key = l.left(colon).trimmed().toLower();
                    const QByteArray value = l.mid(colon + 1).trimmed();
                    if (key == "content-length")
                        length = value.toLongLong();
                    else if (key == "content-type")
                        a.content_type = value;
                }
            }
        }
        if (head_end >= 0 && length >= 0 && in.size() >= head_end + 4 + length) {
            a.body = in.mid(head_end + 4, length);
            return a;
        }
        if (!s.waitForReadyRead(100) && s.state() != QAbstractSocket::ConnectedState)
            break;
    }
    a.status = 0;
    return a;
}

// One request on its own connection.
inline HttpAnswer http_request(quint16 port, const QByteArray& path, const QByteArray& method = "GET")
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(http_answer_ms))
        return {};
    return http_exchange(s, path, method);
}

// Requests one after another on one kept connection, as a browser sends them; a
// connection the server closed is opened again.
class HttpConnection {
public:
    explicit HttpConnection(quint16 port) : port(port) {}
    HttpAnswer get(const QByteArray& path)
    {
        if (s.state() != QAbstractSocket::ConnectedState) {
            s.abort();
            s.connectToHost(QStringLiteral("127.0.0.1"), port);
            if (!s.waitForConnected(http_answer_ms))
                return {};
        }
        return http_exchange(s, path);
    }

private:
    quint16 port;
    QTcpSocket s;
};

inline HttpAnswer http_get(quint16 port, const QByteArray& path) { return http_request(port, path); }

// `vesk -line serve --listen 127.0.0.1:0` in `folder`, whose vesk.ini names the database;
// the password comes from `passfile` (PGPASSFILE).
class Serve {
public:
    // `extra` follows "--listen 127.0.0.1:0" (more options of -line serve).
    Serve(const QString& vesk_bin, const QString& folder, const QString& uri, const QString& passfile,
          const QStringList& extra = {})
    {
        QFile ini(QDir(folder).filePath(QStringLiteral("vesk.ini")));
        if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        ini.write("[line]\ndatabase = " + uri.toUtf8() + "\n");
        ini.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PGPASSFILE"), passfile);
        proc.setProcessEnvironment(env);
        // One stream, in the order the server said it.
        proc.setProcessChannelMode(QProcess::MergedChannels);
        proc.setWorkingDirectory(folder);
        proc.setProgram(vesk_bin);
        proc.setArguments(QStringList{QStringLiteral("-line"), QStringLiteral("serve"), QStringLiteral("--listen"),
                                      QStringLiteral("127.0.0.1:0")} +
                          extra);
        proc.start();
        if (!proc.waitForStarted(serve_start_ms))
            return;
        static const QRegularExpression at(QStringLiteral("line page at http://127\\.0\\.0\\.1:(\\d+)/"));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < serve_start_ms) {
            out += proc.readAllStandardOutput();
            const auto m = at.match(QString::fromUtf8(out));
            if (m.hasMatch()) {
                listen_port = quint16(m.captured(1).toUInt());
                return;
            }
            if (proc.state() != QProcess::Running)
                return;
            proc.waitForReadyRead(200);
        }
    }
    ~Serve() { stop(); }
    Serve(const Serve&) = delete;
    Serve& operator=(const Serve&) = delete;

    bool ok() const { return listen_port != 0; }
    qint64 pid() const { return proc.processId(); }
    quint16 port() const { return listen_port; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(listen_port); }

    // Ends the server the way a service manager does (SIGTERM); what it printed.
    QString stop()
    {
        if (proc.state() != QProcess::NotRunning) {
            ::kill(pid_t(proc.processId()), SIGTERM);
            if (!proc.waitForFinished(serve_stop_ms)) {
                proc.kill();
                proc.waitForFinished(serve_stop_ms);
            }
        }
        out += proc.readAllStandardOutput();
        return QString::fromUtf8(out);
    }
    // What it said so far (what reaches the pipe within a moment).
    QString output()
    {
        while (proc.waitForReadyRead(200))
            out += proc.readAllStandardOutput();
        out += proc.readAllStandardOutput();
        return QString::fromUtf8(out);
    }

private:
    QProcess proc;
    QByteArray out;
    quint16 listen_port = 0;
};

} // namespace linetest
