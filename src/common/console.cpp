/*
 * Encodes text as UTF-8 and sends it through put() to standard output or standard error; it also
 * formats lists for display.
 */
#include "common/console.h"

#include <QStringList>

#include <cstdio>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#include <mutex>

namespace vesk::console {
namespace {
// One lock for both streams, since they can share a terminal.
std::mutex g_lock;

void put(FILE* f, const QString& text, bool newline)
{
    QByteArray bytes = text.toUtf8();
    // Joined before the write, so the text and its line end go out in one call.
    if (newline)
        bytes.append('\n');
    std::lock_guard lock(g_lock);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f);
    // Without this, text sent to a pipe or lacking a line end could sit in the buffer.
    std::fflush(f);
}
} // namespace

void out_line(const QString& text) { put(stdout, text, true); }
void err_line(const QString& text) { put(stderr, text, true); }
void out_raw(const QString& text) { put(stdout, text, false); }

bool out_is_terminal()
{
#ifdef _WIN32
    static const bool terminal = _isatty(_fileno(stdout)) != 0;
#else
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
#endif
    return terminal;
}

// An empty list gives "[]".
QString quoted_list(const QStringList& items)
{
    QStringList quoted;
    quoted.reserve(items.size());
    for (const QString& s : items)
        quoted << QLatin1Char('\'') + s + QLatin1Char('\'');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace vesk::console
