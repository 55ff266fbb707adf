// The line page's server (web_server.h): its connections, their limits and the head watch;
// the routes and the answers they send are in web_routes.cpp, the readers in web_readers.cpp.
#include "line/web_server.h"

#include "common/thread_top.h"
#include "line/web_server_impl.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::line {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept free of the connection limit: the database connections, the page's
// files and the process's own.
constexpr int descriptor_reserve = 64;
// Each connection has a thread; the server's own work on it is shallow.
constexpr size_t connection_stack = 512 * 1024;
// What libmicrohttpd may hold per connection: a request head of `header_block_limit` with
// its parsed headers, and the head of the answer. A larger head is refused by it with 431.
constexpr size_t connection_memory = 2 * header_block_limit + 8192;
// How often the head watch looks at the connections.
constexpr std::chrono::milliseconds head_watch_period{500};

// Nothing may unwind into libmicrohttpd (a C library: the process would end). Each of its
// callbacks below runs its work under thread_top; a request whose work throws is closed
// without an answer, and the server goes on with the others.
enum MHD_Result collect_one_header(HeaderFacts* f, enum MHD_ValueKind kind, const char* key, size_t key_size,
                                   const char* value, size_t value_size)
{
    const QByteArray k(key, qsizetype(key_size));
    const QByteArray v = value ? QByteArray(value, qsizetype(value_size)) : QByteArray();
    if (kind == MHD_HEADER_KIND) {
        f->head_size += key_size + value_size + 4;  // "key: value\r\n"
        const QByteArray lower = k.toLower();
        if (lower == "content-length")
            f->content_lengths << v.trimmed();
        else if (lower == "transfer-encoding")
            ++f->transfer_encodings;
        else if (lower == "host") {
            ++f->hosts;
            f->host = v;
        }
    } else if (kind == MHD_GET_ARGUMENT_KIND) {
        f->head_size += key_size + value_size + 2;
        f->arguments << std::pair{k, v};
    }
    return MHD_YES;
}

enum MHD_Result collect_header(void* cls, enum MHD_ValueKind kind, const char* key, size_t key_size,
                               const char* value, size_t value_size)
{
    auto* f = static_cast<HeaderFacts*>(cls);
    enum MHD_Result r = MHD_NO;
    thread_top([&] { r = collect_one_header(f, kind, key, key_size, value, value_size); },
               [&](const char*) { f->broken = true; });
    return r;
}

// The query's arguments are kept as they came: the server decodes them itself, so a NUL
// or a byte that is no UTF-8 is seen and refused rather than cut the text short.
size_t keep_escaped(void*, struct MHD_Connection*, char* s) { return std::strlen(s); }

void connection_notice(void* cls, struct MHD_Connection* connection, void** socket_context,
                       enum MHD_ConnectionNotificationCode toe)
{
    auto* d = static_cast<LineWebServer::Impl*>(cls);
    // A connection the head watch could not note is still bounded by the server's idle limit.
    thread_top(
        [&] {
            std::lock_guard lock(d->open_m);
            if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
                const MHD_ConnectionInfo* info =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
                d->open[connection] = {info ? info->connect_fd : -1, Clock::now() + request_head_limit, false};
            } else {
                d->open.erase(connection);
            }
        },
        [](const char*) {});
    (void)socket_context;
}

void request_done(void* cls, struct MHD_Connection* connection, void** req_cls, enum MHD_RequestTerminationCode)
{
    auto* d = static_cast<LineWebServer::Impl*>(cls);
    delete static_cast<HeaderFacts*>(*req_cls);
    *req_cls = nullptr;
    thread_top(
        [&] {
            std::lock_guard lock(d->open_m);
            if (auto it = d->open.find(connection); it != d->open.end()) {
                it->second.in_request = false;
                it->second.head_due = Clock::now() + request_head_limit;
            }
        },
        [](const char*) {});
}

// Called at the request's head, then for each part of its body, then once more at its end.
// The answer is given at the end, so the connection can be kept for the next request; a
// request that the server refuses for its framing, or that has a body (no question of the
// page has one), is answered at its head and the connection closed after it.
enum MHD_Result handle_request(LineWebServer::Impl* d, struct MHD_Connection* connection, const char* url,
                               const char* method, size_t* upload_data_size, void** req_cls)
{
    if (!*req_cls) {
        auto* facts = new HeaderFacts;
        *req_cls = facts;
        {
            std::lock_guard lock(d->open_m);
            if (auto it = d->open.find(connection); it != d->open.end())
                it->second.in_request = true;
        }
        facts->head_size = std::strlen(method) + std::strlen(url) + 12;  // "GET /url HTTP/1.1\r\n" and the end
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collect_header, facts);
        MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, collect_header, facts);
        if (facts->broken)
            return MHD_NO;
        std::optional<Answer> early = d->refused_head(*facts);
        if (!early && (facts->transfer_encodings > 0 ||
                       (!facts->content_lengths.isEmpty() && facts->content_lengths.first() != "0"))) {
            early = d->route(url, method, *facts);
            early->close = true;
        }
        if (!early)
            return MHD_YES;
        return send_answer(connection, *early, false);
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    const Answer a = d->route(url, method, *static_cast<HeaderFacts*>(*req_cls));
    return send_answer(connection, a, a.status == MHD_HTTP_OK && d->files.contains(QByteArray(url)));
}

enum MHD_Result on_request(void* cls, struct MHD_Connection* connection, const char* url, const char* method,
                           const char*, const char*, size_t* upload_data_size, void** req_cls)
{
    enum MHD_Result r = MHD_NO;
    thread_top([&] { r = handle_request(static_cast<LineWebServer::Impl*>(cls), connection, url, method,
                                        upload_data_size, req_cls); },
               [](const char*) {});
    return r;
}

} // namespace

void LineWebServer::Impl::watch_heads()
{
    std::unique_lock lock(open_m);
    while (watching) {
        open_wake.wait_for(lock, head_watch_period);
        const auto now = Clock::now();
        for (auto& [connection, o] : open) {
            if (!o.in_request && o.fd >= 0 && now >= o.head_due) {
                // The descriptor stays open until the connection's own thread closes it,
                // after its close is noticed here (the entry goes first).
                ::shutdown(o.fd, SHUT_RDWR);
                o.head_due = Clock::time_point::max();
            }
        }
    }
}

LineWebServer::LineWebServer(const LineUri& uri, std::function<void(const QString&)> say) : d(std::make_unique<Impl>())
{
    d->say = say;
    d->pool = ReaderPool::start(uri, std::move(say));
}

LineWebServer::~LineWebServer()
{
    if (d->daemon) {
        // Connections end within their answer's bound.
        MHD_stop_daemon(d->daemon);
        d->daemon = nullptr;
    }
    {
        std::lock_guard lock(d->open_m);
        d->watching = false;
    }
    d->open_wake.notify_all();
    if (d->watch.joinable())
        d->watch.join();
    d->pool->stop();
}

bool LineWebServer::listen_on(const QHostAddress& address, quint16 port, const QStringList& extra_hosts, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        if (d->listen_fd >= 0)
            ::close(d->listen_fd);
        d->listen_fd = -1;
        return false;
    };
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    sockaddr_storage sa{};
    socklen_t sa_len = 0;
    if (v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        const Q_IPV6ADDR a = address.toIPv6Address();
        std::memcpy(&s6->sin6_addr, a.c, 16);
        sa_len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        s4->sin_addr.s_addr = htonl(address.toIPv4Address());
        sa_len = sizeof(sockaddr_in);
    }
    d->listen_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d->listen_fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    const int on = 1;
    ::setsockopt(d->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6)
        ::setsockopt(d->listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(d->listen_fd, reinterpret_cast<sockaddr*>(&sa), sa_len) != 0 || ::listen(d->listen_fd, 128) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (::getsockname(d->listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    d->bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    const QString listen_name = v6 ? QStringLiteral("[%1]").arg(address.toString()) : address.toString();
    d->hosts = {listen_name.toLower().toUtf8(), "localhost", "127.0.0.1"};
    for (const QString& h : extra_hosts)
        d->hosts.insert(h.toLower().toUtf8());

    // Connections beyond what the process may open would fail at accept and leave the
    // page unreachable: the limit stays below the descriptors left.
    int limit = connection_limit;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        limit = std::max(8, std::min(limit, int(files.rlim_cur) - descriptor_reserve));

    d->daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | (v6 ? MHD_USE_IPv6 : 0), 0,
        nullptr, nullptr, on_request, d.get(),                                                                  //
        MHD_OPTION_LISTEN_SOCKET, d->listen_fd,                                                                 //
        MHD_OPTION_CONNECTION_LIMIT, unsigned(limit),                                                           //
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(idle_limit.count()),                                            //
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(connection_memory),                                          //
        MHD_OPTION_THREAD_STACK_SIZE, size_t(connection_stack),                                                 //
        MHD_OPTION_UNESCAPE_CALLBACK, keep_escaped, nullptr,                                                    //
        MHD_OPTION_NOTIFY_COMPLETED, request_done, d.get(),                                                     //
        MHD_OPTION_NOTIFY_CONNECTION, connection_notice, d.get(),                                               //
        MHD_OPTION_STRICT_FOR_CLIENT, 1,                                                                        //
        MHD_OPTION_END);
    if (!d->daemon)
        return fail(QStringLiteral("the HTTP server did not start"));
    d->listen_fd = -1;  // the server's own now: closed as it stops
    // The head watch ending by a throw leaves each connection to the server's idle limit.
    d->watch = std::thread([impl = d.get()] {
        thread_top([impl] { impl->watch_heads(); },
                   [impl](const char* what) {
                       impl->say(QStringLiteral("the watch of request heads ended by %1; connections are left to "
                                                "the idle limit")
                                     .arg(QString::fromLocal8Bit(what)));
                   });
    });
    return true;
}

quint16 LineWebServer::port() const { return d->bound_port; }

} // namespace vesk::line
