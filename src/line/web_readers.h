// The line page's questions to the database and their answers, and the pool of readers
// that answers them (web_server.h): `reader_count` connections, each on a thread of its
// own; the questions every browser asks alike shared by the askers of the same second.
// Used by the page's server only.
#pragma once

#include "line/connection.h"
#include "line/web_search.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <microhttpd.h>

#include <functional>
#include <memory>
#include <optional>

namespace vesk::line {

struct Answer {
    unsigned status = MHD_HTTP_OK;
    QByteArray type = "application/json";
    QByteArray body;
    bool close = false;  // the connection ends after it
    QByteArray more = {};         // a chunk of a longer answer: the cursor of the next (web_search.h)
    QByteArray disposition = {};  // Content-Disposition, for a download
    std::shared_ptr<CsvDownload> stream = {};  // an answer sent as it is read
};

inline Answer json_answer(unsigned status, const QJsonObject& body)
{
    return {status, "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact), false};
}

inline Answer error_answer(unsigned status, const QString& what, const QString& message, bool close = false)
{
    Answer a = json_answer(status, {{QStringLiteral("error"), what}, {QStringLiteral("message"), message}});
    a.close = close;
    return a;
}

inline Answer text_answer(unsigned status, const QByteArray& text, bool close = false)
{
    return {status, "text/plain; charset=utf-8", text, close};
}

struct Question {
    enum Kind { stations, boards, board, failures, metrics, affected } kind = stations;
    std::optional<QDateTime> since;
    QString key;
    SearchQuestion search;
};

// The page's readers, and the questions waiting for them.
class ReaderPool {
public:
    // Starts `reader_count` readers on `uri`; `say` takes their console lines.
    static std::shared_ptr<ReaderPool> start(const LineUri& uri, std::function<void(const QString&)> say);
    virtual ~ReaderPool() = default;

    // Stops the readers; those that end within their bound are joined, the others left
    // to the process's end.
    virtual void stop() = 0;
    // The answer to `question` within `answer_limit` (web_server.h), or the answer that
    // says why there is none.
    virtual Answer ask(const Question& question) = 0;
};

} // namespace vesk::line
