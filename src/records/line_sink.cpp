/*
 * Holds the process-wide sink behind a mutex, so one thread can set or clear it while others fetch
 * it, and turns a LineState into the operator's banner text.
 */
#include "records/line_sink.h"

#include <mutex>

namespace vesk {
namespace {
std::mutex sink_lock;
std::shared_ptr<LineSink> the_sink;
} // namespace

void set_line_sink(std::shared_ptr<LineSink> sink)
{
    std::lock_guard g(sink_lock);
    the_sink = std::move(sink);
}

std::shared_ptr<LineSink> line_sink()
{
    // The returned copy shares ownership, so a replaced sink lives on until its last caller lets
    // go.
    std::lock_guard g(sink_lock);
    return the_sink;
}

QString line_banner(const LineState& state)
{
    if (!state.on || state.waiting == 0)
        return {};
    const QString contact = state.last_contact.isValid()
                                ? state.last_contact.toLocalTime().toString(QStringLiteral("HH:mm"))
                                : QStringLiteral("none yet");
    return QStringLiteral("line database: %1 record%2 waiting, last contact %3")
        .arg(state.waiting)
        .arg(state.waiting == 1 ? QString() : QStringLiteral("s"))
        .arg(contact);
}

} // namespace vesk
