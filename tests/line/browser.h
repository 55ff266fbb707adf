// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe): the test
// writes JSON commands, each ended by a NUL byte, to the browser's descriptor 3 and
// reads answers and events from its descriptor 4. No package beyond the browser; every
// wait is bounded.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace linetest {

inline constexpr const char* chromium_bin = "/usr/bin/chromium";
// A cold start of the browser on a busy 2-core machine takes seconds; a command that
// has no answer in this time never gets one.
inline constexpr std::chrono::milliseconds browser_answer_wait{60000};
inline constexpr std::chrono::milliseconds browser_close_wait{10000};

class Browser {
public:
    // `profile` is a new, empty folder for the browser's user data.
    explicit Browser(const QString& profile, QSize window = QSize(1920, 1080))
    {
        int to_browser[2];
        int from_browser[2];
        if (::pipe2(to_browser, O_CLOEXEC) != 0)
            return;
        if (::pipe2(from_browser, O_CLOEXEC) != 0) {
            ::close(to_browser[0]);
            ::close(to_browser[1]);
            return;
        }
        const QStringList args{
            QString::fromLatin1(chromium_bin),
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", "--mute-audio", "--hide-scrollbars",
            "--remote-debugging-pipe",
            QStringLiteral("--window-size=%1,%2").arg(window.width()).arg(window.height()),
            "--user-data-dir=" + profile,
            "about:blank"};
        // Everything the child needs is made before the fork: after it, only calls that
        // are safe in a child of a threaded process.
        std::vector<QByteArray> owned;
        for (const QString& a : args)
            owned.push_back(a.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& a : owned)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const QByteArray log = QDir(profile).filePath("browser.log").toLocal8Bit();

        pid = ::fork();
        if (pid == 0) {
            // The browser reads commands on 3 and writes answers on 4.
            const int in = ::fcntl(to_browser[0], F_DUPFD, 10);
            const int out = ::fcntl(from_browser[1], F_DUPFD, 10);
            if (in < 0 || out < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0)
                ::_exit(127);
            const int err = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (err >= 0) {
                ::dup2(err, 1);
                ::dup2(err, 2);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_browser[0]);
        ::close(from_browser[1]);
        cmd_fd = to_browser[1];
        evt_fd = from_browser[0];
        if (pid < 0) {
            pid = -1;
            return;
        }
        // One page, attached in flat mode: its commands carry the session id.
        const QJsonObject target = call("Target.createTarget", {{"url", "about:blank"}}, false);
        const QString target_id = target["targetId"].toString();
        if (target_id.isEmpty())
            return;
        session = call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, false)["sessionId"].toString();
        if (session.isEmpty())
            return;
        call("Page.enable");
        call("Runtime.enable");
        call("Emulation.setDeviceMetricsOverride",
             {{"width", window.width()}, {"height", window.height()}, {"deviceScaleFactor", 1}, {"mobile", false}});
    }

    ~Browser()
    {
        if (pid > 0) {
            write_command("Browser.close", {}, false);
            if (!wait_exit(browser_close_wait)) {
                ::kill(pid, SIGKILL);
                wait_exit(browser_close_wait);
            }
        }
        if (cmd_fd >= 0)
            ::close(cmd_fd);
        if (evt_fd >= 0)
            ::close(evt_fd);
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool ready() const { return !session.isEmpty(); }
    const QString& failure() const { return last_error; }

    // The result of one command, or an empty object (the reason in failure()).
    QJsonObject call(const QString& method, const QJsonObject& params = {}, bool in_page = true)
    {
        const int id = write_command(method, params, in_page);
        if (id < 0)
            return {};
        const auto deadline = std::chrono::steady_clock::now() + browser_answer_wait;
        for (;;) {
            const QJsonObject msg = next_message(deadline);
            if (msg.isEmpty())
                return {};
            if (msg["id"].toInt(-1) != id) {
                events.append(msg);
                continue;
            }
            if (msg.contains("error")) {
                last_error = method + ": " + QString::fromUtf8(QJsonDocument(msg["error"].toObject()).toJson(QJsonDocument::Compact));
                return {};
            }
            return msg["result"].toObject();
        }
    }

    bool navigate(const QString& url)
    {
        const QJsonObject r = call("Page.navigate", {{"url", url}});
        return !r.isEmpty() && !r.contains("errorText");
    }

    // The value of a script expression (awaited when it is a promise), as JSON.
    QJsonValue eval(const QString& expression)
    {
        const QJsonObject r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        if (r.contains("exceptionDetails")) {
            last_error = "script: " + QString::fromUtf8(QJsonDocument(r["exceptionDetails"].toObject()).toJson(QJsonDocument::Compact));
            return QJsonValue::Undefined;
        }
        return r["result"].toObject()["value"];
    }

    // Polls a script expression until it is true, for at most `wait`.
    bool wait_for(const QString& expression, std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (eval(expression).toBool())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // A PNG of the page as it is shown.
    QByteArray screenshot()
    {
        const QJsonObject r = call("Page.captureScreenshot", {{"format", "png"}});
        return QByteArray::fromBase64(r["data"].toString().toLatin1());
    }

    // Events the browser sent so far (dialogs opened, console messages, ...) of one name.
    QList<QJsonObject> events_named(const QString& method) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& e : events)
            if (e["method"].toString() == method)
                out.append(e);
        return out;
    }

private:
    int write_command(const QString& method, const QJsonObject& params, bool in_page)
    {
        if (cmd_fd < 0)
            return -1;
        const int id = ++next_id;
        QJsonObject msg{{"id", id}, {"method", method}, {"params", params}};
        if (in_page)
            msg["sessionId"] = session;
        QByteArray bytes = QJsonDocument(msg).toJson(QJsonDocument::Compact);
        bytes.append('\0');
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(cmd_fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                last_error = method + ": the browser's pipe is closed";
                return -1;
            }
            done += n;
        }
        return id;
    }

    QJsonObject next_message(std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            const qsizetype end = pending.indexOf('\0');
            if (end >= 0) {
                const QByteArray one = pending.left(end);
                pending.remove(0, end + 1);
                return QJsonDocument::fromJson(one).object();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                last_error = "no answer from the browser in time";
                return {};
            }
            pollfd p{evt_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, int(left.count()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                continue;
            char buf[65536];
            const ssize_t n = ::read(evt_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                last_error = "the browser closed its pipe";
                return {};
            }
            pending.append(buf, n);
        }
    }

    bool wait_exit(std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno == ECHILD)) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pid_t pid = -1;
    int cmd_fd = -1;
    int evt_fd = -1;
    int next_id = 0;
    QString session;
    QByteArray pending;
    QList<QJsonObject> events;
    QString last_error;
};

} // namespace linetest
