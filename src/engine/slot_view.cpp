/*
 * Keeps the percentage, status word and identity of each slot in mutex-guarded tables and prints
 * the percentages as one console line. The view stores an update in the tables first and then
 * prints from them, so its line lock is taken before theirs. A terminal gets one line rewritten in
 * place; other output gets separate lines, limited by time and by change.
 */
#include "engine/slot_view.h"

#include "common/console.h"

#include <algorithm>
#include <cmath>

namespace vesk {

CmdTables& CmdTables::instance()
{
    static CmdTables tables;
    static std::once_flag once;
    std::call_once(once, [] { tables.reset(); });
    return tables;
}

void CmdTables::reset()
{
    std::lock_guard g(lock);
    cmd_progress.fill(0.0);
    cmd_status.fill(QStringLiteral("---"));
    cmd_identity.fill(QString());
}

void CmdTables::set_identity(int num, const QString& identity)
{
    std::lock_guard g(lock);
    cmd_identity.at(size_t(num)) = identity;
}

QStringList CmdTables::identity_list() const
{
    std::lock_guard g(lock);
    // Once one slot has an identity, blank entries stay in the list, so an index is still the slot
    // number.
    if (std::all_of(cmd_identity.begin(), cmd_identity.end(), [](const QString& s) { return s.isEmpty(); }))
        return {};
    return QStringList(cmd_identity.begin(), cmd_identity.end());
}

void CmdTables::set_progress(int num, double percent)
{
    std::lock_guard g(lock);
    cmd_progress.at(size_t(num)) = percent;
}

void CmdTables::set_status(int num, const QString& word)
{
    std::lock_guard g(lock);
    cmd_status.at(size_t(num)) = word;
}

double CmdTables::progress(int num) const
{
    std::lock_guard g(lock);
    return cmd_progress.at(size_t(num));
}

QString CmdTables::status(int num) const
{
    std::lock_guard g(lock);
    return cmd_status.at(size_t(num));
}

QStringList CmdTables::status_list() const
{
    std::lock_guard g(lock);
    return QStringList(cmd_status.begin(), cmd_status.end());
}

QString CmdTables::progress_list() const
{
    std::lock_guard g(lock);
    QStringList cells;
    // Cut, not rounded: 99.9 shows as 99, so 100 appears only once it is reached.
    for (double p : cmd_progress)
        cells << QString::number(static_cast<long long>(std::trunc(p)));
    return QLatin1Char('[') + cells.join(QStringLiteral(", ")) + QLatin1Char(']');
}

CmdSlotView::CmdSlotView(CmdTables& tables, bool console_line)
    : CmdSlotView(tables, console_line, console::out_is_terminal())
{
}

void CmdSlotView::put_line()
{
    const QString text = tables.progress_list();
    if (terminal) {
        console::out_raw(QLatin1Char('\r') + text);
        return;
    }
    // Callers hold line_lock, which guards last_put and last_text. The time is stamped even when
    // the text is unchanged, so the next progress check waits a full interval again.
    last_put = std::chrono::steady_clock::now();
    if (text == last_text)
        return;
    last_text = text;
    console::out_line(text);
}

void CmdSlotView::show_progress(int num, double percent)
{
    std::lock_guard g(line_lock);
    tables.set_progress(num, percent);
    if (!console_line)
        return;
    if (terminal || std::chrono::steady_clock::now() - last_put >= progress_line_interval)
        put_line();
}

void CmdSlotView::reset_progress(int num) { tables.set_progress(num, 0.0); }

void CmdSlotView::show_status(int num, const QString& word)
{
    std::lock_guard g(line_lock);
    // Must be read before the new word is stored. A changed word skips the interval, yet put_line
    // still prints only if the percentages differ.
    const bool changed = tables.status(num) != word;
    tables.set_status(num, word);
    // A terminal's line already shows the newest percentages.
    if (console_line && !terminal && changed)
        put_line();
}

void CmdSlotView::finish_line()
{
    std::lock_guard g(line_lock);
    // Off a terminal, the last call puts out percentages that the interval held back.
    if (terminal)
        console::out_raw(QStringLiteral("\n"));
    else if (console_line)
        put_line();
}

} // namespace vesk
