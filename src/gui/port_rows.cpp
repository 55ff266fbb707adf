#include "gui/port_rows.h"

#include "gui/vesk_app.h"

#include <algorithm>

namespace vesk {

QString result_name(RowResult r)
{
    switch (r) {
    case RowResult::Running: return QStringLiteral("running");
    case RowResult::Pass: return QStringLiteral("pass");
    case RowResult::Fail: return QStringLiteral("fail");
    case RowResult::Off: return QStringLiteral("off");
    case RowResult::Idle: break;
    }
    return QStringLiteral("idle");
}

RowResult result_of(const QString& word)
{
    if (word.isEmpty())
        return RowResult::Idle;
    if (word == QLatin1StringView("OK") || word.startsWith(QLatin1StringView("OK ")))
        return RowResult::Pass;
    if (word == QLatin1StringView("Off"))
        return RowResult::Off;
    if (word == QLatin1StringView("Programming") || word == QLatin1StringView("Erasing"))
        return RowResult::Running;
    return RowResult::Fail;
}

PortRows::PortRows(VeskApp& app, QObject* parent) : QAbstractListModel(parent), app(app)
{
    connect(&app, &VeskApp::setting_changed, this, [this](const QString& property) {
        // "item3_active" is slot 2's switch, "item3_port" its port.
        if (!property.startsWith(QLatin1StringView("item")))
            return;
        const qsizetype cut = property.indexOf(QLatin1Char('_'));
        bool ok = false;
        const int slot = property.mid(4, cut - 4).toInt(&ok) - 1;
        if (!ok || slot < 0 || slot >= max_item)
            return;
        const QStringView key = QStringView(property).mid(cut + 1);
        if (key == QLatin1StringView("active"))
            changed(slot, {ActiveRole});
        else if (key == QLatin1StringView("port"))
            changed(slot, {PortRole});
    });
}

int PortRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : max_item; }

QVariant PortRows::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= max_item)
        return {};
    const int slot = index.row();
    switch (role) {
    case ActiveRole: return active(slot);
    case PortRole: return port(slot);
    case ChoicesRole: return choices(slot);
    case BarRole: return bar(slot);
    case StatusRole: return status(slot);
    case ReasonRole: return reason(slot);
    case ResultRole: return result_name(result(slot));
    case HeadlineRole: return headline(slot);
    case DetailRole: return detail(slot);
    case MissingRole: return missing(slot);
    default: return {};
    }
}

bool PortRows::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.row() >= max_item)
        return false;
    if (role == ActiveRole)
        set_active(index.row(), value.toBool());
    else if (role == PortRole)
        set_port(index.row(), value.toString());
    else
        return false;
    return true;
}

QHash<int, QByteArray> PortRows::roleNames() const
{
    return {{ActiveRole, "active"}, {PortRole, "port"},         {ChoicesRole, "choices"},
            {BarRole, "bar"},       {StatusRole, "status"},     {ReasonRole, "reason"},
            {ResultRole, "result"}, {HeadlineRole, "headline"}, {DetailRole, "detail"},
            {MissingRole, "missing"}};
}

bool PortRows::active(int slot) const { return app.item_active(slot); }
void PortRows::set_active(int slot, bool on) { app.set_item_active(slot, on); }
QString PortRows::port(int slot) const { return app.item_port(slot); }
void PortRows::set_port(int slot, const QString& port) { app.set_item_port(slot, port); }

void PortRows::set_choices(int slot, const QStringList& choices)
{
    if (rows[size_t(slot)].choices == choices)
        return;
    rows[size_t(slot)].choices = choices;
    changed(slot, {ChoicesRole});
}

void PortRows::set_bar(int slot, int percent)
{
    percent = std::clamp(percent, 0, 100);
    if (rows[size_t(slot)].bar == percent)
        return;
    rows[size_t(slot)].bar = percent;
    changed(slot, {BarRole, HeadlineRole});
}

void PortRows::set_status(int slot, const QString& word, const QString& reason)
{
    Row& r = rows[size_t(slot)];
    if (r.status == word && r.reason == reason)
        return;
    const RowResult before = result_of(r.status);
    const RowResult now = result_of(word);
    if (now == RowResult::Running && before != RowResult::Running) {
        r.clock.start();
        r.ended_ms = -1;
    } else if (now != RowResult::Running && before == RowResult::Running) {
        r.ended_ms = r.clock.elapsed();
    }
    r.status = word;
    r.reason = reason;
    r.shown_s = seconds(slot);
    changed(slot, {StatusRole, ReasonRole, ResultRole, HeadlineRole, DetailRole});
}

void PortRows::set_missing(int slot, bool gone)
{
    if (rows[size_t(slot)].missing == gone)
        return;
    rows[size_t(slot)].missing = gone;
    changed(slot, {MissingRole, DetailRole});
}

qint64 PortRows::seconds(int slot) const
{
    const Row& r = rows[size_t(slot)];
    if (!r.clock.isValid())
        return 0;
    return (r.ended_ms >= 0 ? r.ended_ms : r.clock.elapsed()) / 1000;
}

QString PortRows::headline(int slot) const
{
    const Row& r = rows[size_t(slot)];
    if (result_of(r.status) == RowResult::Running)
        return QStringLiteral("%1%").arg(r.bar);
    return r.status;
}

QString PortRows::detail(int slot) const
{
    const Row& r = rows[size_t(slot)];
    const RowResult res = result_of(r.status);
    if (res == RowResult::Running)
        return QStringLiteral("%1 · %2 s").arg(r.status).arg(r.shown_s);
    if (r.missing)
        return QStringLiteral("port not present");
    if (res != RowResult::Fail)
        return {};
    // A word that ended before anything ran (a refused setting) has no time of its own.
    const QString time = r.clock.isValid() ? QStringLiteral("%1 s").arg(r.shown_s) : QString();
    if (r.reason.isEmpty())
        return time;
    return time.isEmpty() ? r.reason : r.reason + QStringLiteral(" · ") + time;
}

void PortRows::clear_results()
{
    for (int i = 0; i < max_item; ++i) {
        Row& r = rows[size_t(i)];
        const bool was_shown = r.bar != 0 || !r.status.isEmpty() || !r.reason.isEmpty();
        r.bar = 0;
        r.status.clear();
        r.reason.clear();
        r.clock.invalidate();
        r.ended_ms = -1;
        r.shown_s = -1;
        if (was_shown)
            changed(i, {BarRole, StatusRole, ReasonRole, ResultRole, HeadlineRole, DetailRole});
    }
}

void PortRows::tick()
{
    for (int i = 0; i < max_item; ++i) {
        Row& r = rows[size_t(i)];
        if (result_of(r.status) != RowResult::Running)
            continue;
        const qint64 s = seconds(i);
        if (s != r.shown_s) {
            r.shown_s = s;
            changed(i, {DetailRole});
        }
    }
}

void PortRows::changed(int slot, const QList<int>& roles)
{
    const QModelIndex i = index(slot);
    emit dataChanged(i, i, roles);
}

// ---- worker views

void WindowSlotView::show_progress(int /*num*/, double percent)
{
    latest.store(std::clamp(int(percent), 0, 100), std::memory_order_relaxed);
}

void WindowSlotView::reset_progress(int num) { show_progress(num, 0.0); }

void WindowSlotView::show_status(int num, const QString& word) { emit status_changed(num, word, {}); }

void WindowSlotView::show_failure(int num, const QString& word, const QString& reason)
{
    emit status_changed(num, word, reason);
}

} // namespace vesk
