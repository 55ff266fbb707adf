// The line page's routes (web_server.h): which question a request asks, the heads refused
// whatever they ask, and the answers sent back, streamed downloads among them.
#include "line/web_server_impl.h"

#include <QFile>
#include <QStringDecoder>

#include <cstring>
#include <variant>

namespace vesk::line {
namespace {

// The page draws everything itself from the API: no other origin, no inline script,
// no plugin, no frame around it. A text from a station that ever reached markup could
// still run nothing.
const char* const content_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A byte string that is UTF-8 and holds no NUL.
bool clean_text(const QByteArray& bytes)
{
    if (bytes.contains('\0'))
        return false;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(bytes);
    return !utf8.hasError();
}

// The Host header's name, without its port, in lower case; nothing when it is no name.
std::optional<QByteArray> host_name(const QByteArray& host)
{
    QByteArray h = host.trimmed().toLower();
    if (h.startsWith('[')) {
        const qsizetype end = h.indexOf(']');
        if (end < 0)
            return std::nullopt;
        const QByteArray rest = h.mid(end + 1);
        if (!rest.isEmpty() && !rest.startsWith(':'))
            return std::nullopt;
        return h.left(end + 1);
    }
    const qsizetype colon = h.indexOf(':');
    if (colon >= 0)
        h = h.left(colon);
    if (h.isEmpty())
        return std::nullopt;
    return h;
}

// A streamed answer's bytes, handed to libmicrohttpd as it asks (on the connection's
// own thread, which may wait for the next chunk).
struct StreamState {
    std::shared_ptr<CsvDownload> download;
    QByteArray held;
    qsizetype at = 0;
};

ssize_t stream_read(void* cls, uint64_t, char* buf, size_t max)
{
    auto* s = static_cast<StreamState*>(cls);
    while (s->at >= s->held.size()) {
        std::optional<QByteArray> more = s->download->next();
        if (!more)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        if (more->isEmpty())
            return MHD_CONTENT_READER_END_OF_STREAM;
        s->held = std::move(*more);
        s->at = 0;
    }
    const size_t n = std::min(max, size_t(s->held.size() - s->at));
    std::memcpy(buf, s->held.constData() + s->at, n);
    s->at += qsizetype(n);
    return ssize_t(n);
}

void stream_free(void* cls) { delete static_cast<StreamState*>(cls); }

// Bytes handed to the connection at a time from a streamed answer.
constexpr size_t stream_block = 64 * 1024;

} // namespace

QHash<QByteArray, PageFile> page_files()
{
    const struct {
        const char* path;
        const char* resource;
        const char* type;
    } files[] = {
        {"/", ":/vesk/line/web/index.html", "text/html; charset=utf-8"},
        {"/index.html", ":/vesk/line/web/index.html", "text/html; charset=utf-8"},
        {"/line.css", ":/vesk/line/web/line.css", "text/css; charset=utf-8"},
        {"/line.js", ":/vesk/line/web/line.js", "text/javascript; charset=utf-8"},
        {"/search.js", ":/vesk/line/web/search.js", "text/javascript; charset=utf-8"},
    };
    QHash<QByteArray, PageFile> out;
    for (const auto& f : files) {
        QFile file(QString::fromLatin1(f.resource));
        if (file.open(QIODevice::ReadOnly))
            out.insert(f.path, {f.type, file.readAll()});
    }
    return out;
}

enum MHD_Result send_answer(MHD_Connection* c, const Answer& a, bool page_file)
{
    MHD_Response* r = a.stream ? MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, stream_block, stream_read,
                                                                   new StreamState{a.stream, {}, 0}, stream_free)
                               : MHD_create_response_from_buffer(size_t(a.body.size()),
                                                                 const_cast<char*>(a.body.constData()),
                                                                 MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Content-Type", a.type.constData());
    if (!a.disposition.isEmpty())
        MHD_add_response_header(r, "Content-Disposition", a.disposition.constData());
    MHD_add_response_header(r, "Cache-Control", page_file ? "no-cache" : "no-store");
    MHD_add_response_header(r, "Content-Security-Policy", content_policy);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    if (a.close)
        MHD_add_response_header(r, "Connection", "close");
    const enum MHD_Result queued = MHD_queue_response(c, a.status, r);
    MHD_destroy_response(r);
    return queued;
}

std::optional<Answer> LineWebServer::Impl::refused_head(const HeaderFacts& facts) const
{
    // The head as a whole; libmicrohttpd refuses a much larger one before this.
    if (facts.head_size > header_block_limit)
        return text_answer(MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "request head too large\n", true);
    // Where a request ends must be beyond doubt, or what follows it could be read as
    // another request: one length, or none.
    if (facts.transfer_encodings > 0 && !facts.content_lengths.isEmpty())
        return text_answer(MHD_HTTP_BAD_REQUEST, "Content-Length with Transfer-Encoding\n", true);
    for (const QByteArray& n : facts.content_lengths) {
        bool number = !n.isEmpty();
        for (char ch : n)
            number = number && ch >= '0' && ch <= '9';
        if (!number || n != facts.content_lengths.first())
            return text_answer(MHD_HTTP_BAD_REQUEST, "conflicting Content-Length\n", true);
    }
    return std::nullopt;
}

Answer LineWebServer::Impl::route(const char* url, const char* method, const HeaderFacts& facts)
{    // A page of another name must not read this one (a name a browser was sent to that
    // now points here).
    const std::optional<QByteArray> host = host_name(facts.host);
    if (facts.hosts != 1 || !host || !hosts.contains(*host))
        return text_answer(MHD_HTTP_MISDIRECTED_REQUEST, "this server does not answer for that host\n");

    const QByteArray raw_path(url);
    const QByteArray path = QByteArray::fromPercentEncoding(raw_path);
    bool clean = clean_text(path);
    for (const auto& [k, v] : facts.arguments)
        clean = clean && clean_text(QByteArray::fromPercentEncoding(k)) && clean_text(QByteArray::fromPercentEncoding(v));
    const bool api = path.startsWith("/api/");
    if (!clean)
        return api ? error_answer(MHD_HTTP_BAD_REQUEST, QStringLiteral("request"),
                                  QStringLiteral("the path and the query must be UTF-8 text without NUL"))
                   : text_answer(MHD_HTTP_BAD_REQUEST, "the path and the query must be UTF-8 text without NUL\n");

    auto not_found = [&] {
        return api ? error_answer(MHD_HTTP_NOT_FOUND, QStringLiteral("not found"), QStringLiteral("no such question"))
                   : text_answer(MHD_HTTP_NOT_FOUND, "not found\n");
    };
    if (std::strcmp(method, "GET") != 0)
        return not_found();
    if (const auto f = files.constFind(raw_path); f != files.constEnd())
        return {MHD_HTTP_OK, f->type, f->body, false};

    Question question;
    const QByteArray board_prefix = "/api/board/";
    if (path == "/api/stations") {
        question.kind = Question::stations;
    } else if (path == "/api/failures") {
        question.kind = Question::failures;
    } else if (path == "/metrics") {
        question.kind = Question::metrics;
    } else if (path == "/api/boards") {
        question.kind = Question::boards;
        for (const auto& [k, v] : facts.arguments) {
            if (QByteArray::fromPercentEncoding(k) != "since")
                continue;
            const QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(v));
            const QDateTime since = QDateTime::fromString(text, Qt::ISODateWithMs);
            if (!since.isValid() || since.timeSpec() == Qt::LocalTime)
                return error_answer(MHD_HTTP_BAD_REQUEST, QStringLiteral("since"),
                                    QStringLiteral("since must be an ISO 8601 time with its zone, such as 2026-12-15T08:00:00Z"));
            question.since = since;
            break;
        }
    } else if (path == "/api/search" || path == "/boards.csv") {
        return search(path == "/boards.csv", facts);
    } else if (raw_path.startsWith(board_prefix) && !raw_path.mid(board_prefix.size()).contains('/')) {
        question.kind = Question::board;
        question.key = QString::fromUtf8(QByteArray::fromPercentEncoding(raw_path.mid(board_prefix.size()))).trimmed();
        if (question.key.isEmpty() || question.key.size() > board_key_limit)
            return error_answer(MHD_HTTP_BAD_REQUEST, QStringLiteral("board"),
                                QStringLiteral("a board is named by its identity or record id, 1 to %1 characters")
                                    .arg(board_key_limit));
    } else {
        return not_found();
    }
    return pool->ask(question);
}

// The page's search (web_search.h): a screen of JSON, or the whole CSV, its first chunk
// asked before the answer starts so that a database that does not answer is said as for
// any question.
Answer LineWebServer::Impl::search(bool csv, const HeaderFacts& facts)
{
    const auto asked = search_question(facts.arguments, csv);
    if (const QString* refused = std::get_if<QString>(&asked))
        return csv ? text_answer(MHD_HTTP_BAD_REQUEST, refused->toUtf8() + '\n')
                   : error_answer(MHD_HTTP_BAD_REQUEST, QStringLiteral("search"), *refused);
    Question question;
    question.kind = Question::affected;
    question.search = std::get<SearchQuestion>(asked);
    Answer first = pool->ask(question);
    if (!csv || first.status != MHD_HTTP_OK)
        return first;
    auto chunk_of = [](const Answer& a) {
        SearchChunk c{a.type, a.body, std::nullopt};
        if (!a.more.isEmpty())
            c.next = SearchCursor::from_text(QString::fromUtf8(a.more));
        return c;
    };
    Answer a{MHD_HTTP_OK, "text/csv; charset=utf-8", {}, false};
    a.disposition = "attachment; filename=\"boards.csv\"";
    a.stream = std::make_shared<CsvDownload>(
        question.search, chunk_of(first),
        [pool = pool, question, chunk_of](const SearchQuestion& next) mutable -> std::optional<SearchChunk> {
            question.search = next;
            const Answer got = pool->ask(question);
            if (got.status != MHD_HTTP_OK)
                return std::nullopt;
            return chunk_of(got);
        });
    return a;
}

} // namespace vesk::line
