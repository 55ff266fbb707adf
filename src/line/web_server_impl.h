// The inside of the line page's server (web_server.h), shared by its two halves: the
// server with its connections and limits (web_server.cpp), and the routes and the answers
// they send (web_routes.cpp).
#pragma once

#include "line/web_readers.h"
#include "line/web_server.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace vesk::line {

struct PageFile {
    QByteArray type;
    QByteArray body;
};

// The page's files, read once from the program's resources.
QHash<QByteArray, PageFile> page_files();

// What the server notes of a request's head as libmicrohttpd hands it over.
struct HeaderFacts {
    size_t head_size = 0;
    QList<QByteArray> content_lengths;
    int transfer_encodings = 0;
    int hosts = 0;
    QByteArray host;
    QList<std::pair<QByteArray, QByteArray>> arguments;  // the query, still percent-encoded
    bool broken = false;  // a part of the head could not be kept (no memory)
};

struct LineWebServer::Impl {
    std::function<void(const QString&)> say;
    std::shared_ptr<ReaderPool> pool;
    MHD_Daemon* daemon = nullptr;
    int listen_fd = -1;
    quint16 bound_port = 0;
    QSet<QByteArray> hosts;
    QHash<QByteArray, PageFile> files = page_files();

    // The head watch: connections whose request head is overdue are shut down (their own
    // thread then sees the end and closes them). A connection is in this map from its
    // start to its close, while its descriptor is still open.
    struct Open {
        int fd = -1;
        std::chrono::steady_clock::time_point head_due;
        bool in_request = false;
    };
    std::mutex open_m;
    std::condition_variable open_wake;
    std::unordered_map<MHD_Connection*, Open> open;
    bool watching = true;
    std::thread watch;

    // The answer to a head that is refused whatever it asks (its size, its framing).
    std::optional<Answer> refused_head(const HeaderFacts& facts) const;
    Answer route(const char* url, const char* method, const HeaderFacts& facts);
    Answer search(bool csv, const HeaderFacts& facts);
    void watch_heads();
};

// Queues `a` on the connection `c`, with the headers every answer carries; `page_file`:
// one of the page's own files (it may be kept, asked again each time).
enum MHD_Result send_answer(MHD_Connection* c, const Answer& a, bool page_file);

} // namespace vesk::line
