/*
 * Keeps what the window's port rows show and derives the texts, results and cues the layout reads.
 * Words come in through set_status and station phases through set_phase; both are kept in a Row
 * and become headline, detail and cue on reading. The word decides a row's result, and the phase
 * speaks while there is no word. Switch and port live in the application, whose setting_changed
 * signal brings their repaint. WindowSlotView, the worker's end, emits words as signals and holds
 * the percentage in an atomic.
 */
#include "gui/port_rows.h"

#include "engine/batch_stop.h"
#include "engine/pg_process.h"
#include "gui/vesk_app.h"

#include <algorithm>

namespace vesk {

namespace {

bool name_separator(QChar c)
{
    return c == u'_' || c == u'-' || c == u'.' || c == u':';
}

} // namespace

QString port_label(const QString& name, const QStringList& all)
{
    QString base = name.section(QLatin1Char('/'), -1);
    // A pseudo-terminal's last element is only its number: "pts/7".
    if (!base.isEmpty() && std::all_of(base.begin(), base.end(), [](QChar c) { return c.isDigit(); }))
        base = name.section(QLatin1Char('/'), -2);
    // Short names ("ttyUSB3", "COM12") say all there is to say.
    constexpr qsizetype short_name = 16;
    if (base.size() <= short_name)
        return base;
    qsizetype head = base.size();
    qsizetype tail = base.size();
    bool others = false;
    for (const QString& other_name : all) {
        const QString other = other_name.section(QLatin1Char('/'), -1);
        if (other_name == name || other.isEmpty() || other == QLatin1StringView("NONE"))
            continue;
        others = true;
        qsizetype h = 0;
        while (h < base.size() && h < other.size() && base[h] == other[h])
            ++h;
        // Counting stops where the head ends, so the two never overlap: a name ending in "port-1"
        // beside one ending in "port-11" is all head, with a tail of 0.
        qsizetype t = 0;
        while (t < base.size() - h && t < other.size() - h && base[base.size() - 1 - t] == other[other.size() - 1 - t])
            ++t;
        head = std::min(head, h);
        tail = std::min(tail, t);
    }
    if (!others)
        return base;
    // Cut at the separators round the part that differs, so a serial number shows whole.
    while (head > 0 && !name_separator(base[head - 1]))
        --head;
    // The tail must begin with a separator, as the head must end with one. Serial numbers A10K3Z4Q
    // and A10K9B2C share a head up to "A10K"; stepping back to the "_" brings the whole A10K3Z4Q
    // into the middle.
    while (tail > 0 && !name_separator(base[base.size() - tail]))
        --tail;
    const QString middle = base.mid(head, base.size() - head - tail);
    if (middle.isEmpty())
        return base;
    return (head > 0 ? QStringLiteral("…") : QString()) + middle + (tail > 0 ? QStringLiteral("…") : QString());
}

QString result_name(RowResult r)
{
    switch (r) {
    case RowResult::Running: return QStringLiteral("running");
    case RowResult::Pass: return QStringLiteral("pass");
    case RowResult::Fail: return QStringLiteral("fail");
    case RowResult::Stopped: return QStringLiteral("stopped");
    case RowResult::Off: return QStringLiteral("off");
    case RowResult::Idle: break;
    }
    return QStringLiteral("idle");
}

RowResult result_of(const QString& word)
{
    if (word.isEmpty())
        return RowResult::Idle;
    // The space matters: "OK 12 s" passes while "OKAY" drops through to Fail. A new status word
    // counts as a failure until it is listed here.
    if (word == QLatin1StringView("OK") || word.startsWith(QLatin1StringView("OK ")))
        return RowResult::Pass;
    if (word == QLatin1StringView("Off"))
        return RowResult::Off;
    if (word == QLatin1StringView(BatchStop::status_stopped))
        return RowResult::Stopped;
    if (word == QLatin1StringView("Programming") || word == QLatin1StringView("Erasing"))
        return RowResult::Running;
    return RowResult::Fail;
}

bool untouched_word(const QString& word)
{
    return word == QLatin1StringView(PGProcess::status_param_fail)
           || word == QLatin1StringView(PGProcess::status_identity_fail);
}

PortRows::PortRows(VeskApp& app, QObject* parent) : QAbstractListModel(parent), app(app)
{
    connect(&app, &VeskApp::setting_changed, this, [this](const QString& property) {
        // "item3_active" is slot 2's switch, "item3_port" its port.
        if (!property.startsWith(QLatin1StringView("item")))
            return;
        // "item10_port" has its underscore at 6, so mid(4, 2) yields "10" and the slot is 9.
        // Numbers outside 1 to max_item never index a row.
        const qsizetype cut = property.indexOf(QLatin1Char('_'));
        bool ok = false;
        const int slot = property.mid(4, cut - 4).toInt(&ok) - 1;
        if (!ok || slot < 0 || slot >= max_item)
            return;
        const QStringView key = QStringView(property).mid(cut + 1);
        if (key == QLatin1StringView("active"))
            changed(slot, {ActiveRole});
        else if (key == QLatin1StringView("port"))
            changed(slot, {PortRole, PortLabelRole});
    });
}

int PortRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : max_item; }

// Each role is worked out anew from the Row or the application. The layout learns of a new value
// by dataChanged, so a setter has to name every role that rests on the field it alters.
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
    case PhaseRole: return rows[size_t(slot)].station ? phase_text(phase(slot)) : QString();
    case CountsRole: return counts(slot);
    case IdentityRole: return identity(slot);
    case PortLabelRole: return port_label(port(slot), choices(slot));
    case LatchedRole: return latched(slot);
    case CueRole: return cue(slot);
    default: return {};
    }
}

// Only switch and port can be written by the layout. No dataChanged is emitted here: the write
// goes to the application, and the repaint comes back through setting_changed.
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
            {MissingRole, "missing"},   {PhaseRole, "phase"},       {CountsRole, "counts"},
            {IdentityRole, "identity"},
            {PortLabelRole, "port_label"}, {LatchedRole, "latched"}, {CueRole, "cue"}};
}

bool PortRows::active(int slot) const { return app.item_active(slot); }
void PortRows::set_active(int slot, bool on) { app.set_item_active(slot, on); }
QString PortRows::port(int slot) const { return app.item_port(slot); }
void PortRows::set_port(int slot, const QString& port) { app.set_item_port(slot, port); }

// The label is cut by comparison with the choices, so a new list can alter PortLabelRole though
// the port is the same.
void PortRows::set_choices(int slot, const QStringList& choices)
{
    if (rows[size_t(slot)].choices == choices)
        return;
    rows[size_t(slot)].choices = choices;
    changed(slot, {ChoicesRole, PortLabelRole});
}

void PortRows::set_bar(int slot, int percent)
{
    percent = std::clamp(percent, 0, 100);
    if (rows[size_t(slot)].bar == percent)
        return;
    rows[size_t(slot)].bar = percent;
    changed(slot, {BarRole, HeadlineRole});
}

// Compares the old word's result with the new one's to run the clock. "Erasing" to "Programming"
// keeps the time; "Programming" to "OK" stores it in ended_ms. Only words count, so on a station's
// row the job's first running word restarts the clock that set_phase started.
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
    // Taken once clock and ended_ms are settled: a board that ended at 12700 ms keeps showing 12,
    // as tick passes over rows that are not running.
    r.shown_s = seconds(slot);
    changed(slot, {StatusRole, ReasonRole, ResultRole, HeadlineRole, DetailRole, LatchedRole, CueRole});
}

void PortRows::set_missing(int slot, bool gone)
{
    if (rows[size_t(slot)].missing == gone)
        return;
    rows[size_t(slot)].missing = gone;
    changed(slot, {MissingRole, DetailRole});
}

// Rounds down: 3900 ms gives 3. A stored end wins over the clock, and an invalid clock gives 0.
qint64 PortRows::seconds(int slot) const
{
    const Row& r = rows[size_t(slot)];
    if (!r.clock.isValid())
        return 0;
    return (r.ended_ms >= 0 ? r.ended_ms : r.clock.elapsed()) / 1000;
}

RowResult PortRows::result(int slot) const
{
    const Row& r = rows[size_t(slot)];
    if (r.station && r.phase == SlotPhase::Programming && r.status.isEmpty())
        return RowResult::Running;
    return result_of(r.status);
}

// The percentage wins over the word while running. A phase is named only when there is no word;
// phases without a case fall to r.status, then empty.
QString PortRows::headline(int slot) const
{
    const Row& r = rows[size_t(slot)];
    if (result(slot) == RowResult::Running)
        return QStringLiteral("%1%").arg(r.bar);
    if (r.station && r.status.isEmpty()) {
        switch (r.phase) {
        case SlotPhase::WaitingBoard: return QStringLiteral("Waiting for board");
        case SlotPhase::Stopped: return QStringLiteral("Stopped");
        case SlotPhase::RemoveBoard: return QStringLiteral("Remove board");
        case SlotPhase::InUse: return QStringLiteral("Port in use");
        case SlotPhase::NoAnswer: return QStringLiteral("No answer from the board on this port");
        default: break;
        }
    }
    return r.status;
}

// The phase is asked only for an idle row, so a failed board in RemoveBoard still says "failed" as
// long as its word is kept.
QString PortRows::cue(int slot) const
{
    const Row& r = rows[size_t(slot)];
    switch (result(slot)) {
    case RowResult::Pass: return QStringLiteral("passed");
    case RowResult::Fail: return QStringLiteral("failed");
    case RowResult::Running: return QStringLiteral("working");
    case RowResult::Stopped: return QStringLiteral("stopped");
    case RowResult::Off: return {};
    case RowResult::Idle: break;
    }
    if (!r.station)
        return {};
    switch (r.phase) {
    case SlotPhase::WaitingBoard:
    case SlotPhase::RemoveBoard:
    case SlotPhase::InUse: return QStringLiteral("waiting");
    case SlotPhase::Stopped: return QStringLiteral("stopped");
    default: return {};
    }
}

// The first text that applies wins, from the running word down to the parts of a failure. The
// acknowledge key is the row's number, with the tenth row on 0: slot 2 gives 3, slot 9 gives (9 +
// 1) % 10 = 0.
QString PortRows::detail(int slot) const
{
    const Row& r = rows[size_t(slot)];
    const RowResult res = result_of(r.status);
    if (res == RowResult::Running)
        return QStringLiteral("%1 · %2 s").arg(r.status).arg(r.shown_s);
    if (r.station && r.phase == SlotPhase::Programming)
        return QStringLiteral("programming · %1 s").arg(std::max<qint64>(r.shown_s, 0));
    // The operator's next step comes first: the finished board is still on the slot,
    // or its failure waits to be seen.
    const QString remove = r.station && r.phase == SlotPhase::RemoveBoard ? phase_text(r.phase)
                           : latched(slot) ? QStringLiteral("click or press %1 to acknowledge").arg((slot + 1) % 10)
                                           : QString();
    if (r.missing && !r.station)
        return QStringLiteral("port not present");
    if (r.station && r.status.isEmpty() && !r.last.isEmpty())
        return QStringLiteral("last: ") + r.last;
    if (res != RowResult::Fail)
        return remove;
    // A word that ended before anything ran (a refused setting) has no time of its own.
    const QString time = r.clock.isValid() ? QStringLiteral("%1 s").arg(r.shown_s) : QString();
    // Empty parts are left out so no stray separator shows. A latched failure on slot 2 may read
    // "click or press 3 to acknowledge · no reply · 4 s".
    QStringList parts;
    for (const QString& p : {remove, r.reason, time})
        if (!p.isEmpty())
            parts << p;
    return parts.join(QStringLiteral(" · "));
}

// Decides with each new phase whether the last board's word stays. Result and RemoveBoard keep
// word, reason and clock; WaitingBoard, Programming and RemoveBoard after an acknowledged failure
// clear them.
void PortRows::set_phase(int slot, SlotPhase phase)
{
    Row& r = rows[size_t(slot)];
    // The station flag is tested too because a cleared row already has phase Off: a first call
    // with Off must still mark the row.
    if (r.station && r.phase == phase)
        return;
    r.station = true;
    r.phase = phase;
    // A failure the operator has seen and the station has let go of: no longer red,
    // its word below the phase while the board is taken off.
    const bool seen = phase == SlotPhase::RemoveBoard && r.acknowledged && result_of(r.status) == RowResult::Fail;
    if (phase == SlotPhase::WaitingBoard || phase == SlotPhase::Programming || seen) {
        // The flag lasts until the next board starts; left set, it would keep that board's failure
        // from latching.
        if (phase == SlotPhase::Programming)
            r.acknowledged = false;
        // The last board is gone (or a new one starts): its word and colour go with it,
        // and the word stays below the phase while the slot waits.
        if (phase == SlotPhase::Programming)
            r.last.clear();
        else if (!r.status.isEmpty())
            r.last = r.reason.isEmpty() ? r.status : r.status + QStringLiteral(" · ") + r.reason;
        // Word and reason may go now that last has its copy. When WaitingBoard follows a seen
        // failure the word is already empty, and last stays as it was.
        r.bar = 0;
        r.status.clear();
        r.reason.clear();
        r.ended_ms = -1;
        if (phase == SlotPhase::Programming)
            r.clock.start();
        else
            r.clock.invalidate();
        r.shown_s = seconds(slot);
    }
    changed(slot, {PhaseRole, CountsRole, BarRole, StatusRole, ReasonRole, ResultRole, HeadlineRole, DetailRole,
                   LatchedRole, CueRole});
}

// Only sets the flag; word and result stay until set_phase reads it at RemoveBoard. On a row that
// is not latched it does nothing, so a later failure cannot be acknowledged beforehand.
void PortRows::set_acknowledged(int slot)
{
    Row& r = rows[size_t(slot)];
    if (!latched(slot))
        return;
    r.acknowledged = true;
    changed(slot, {DetailRole, LatchedRole});
}

// Holds only in the Result phase, so a move to another phase ends it too. It is derived, which is
// why set_status and set_phase both announce LatchedRole.
bool PortRows::latched(int slot) const
{
    const Row& r = rows[size_t(slot)];
    return r.station && r.phase == SlotPhase::Result && result_of(r.status) == RowResult::Fail && !r.acknowledged;
}

void PortRows::set_counts(int slot, int passed, int failed)
{
    Row& r = rows[size_t(slot)];
    if (r.passed == passed && r.failed == failed)
        return;
    r.passed = passed;
    r.failed = failed;
    changed(slot, {CountsRole});
}

QString PortRows::counts(int slot) const
{
    const Row& r = rows[size_t(slot)];
    if (!r.station || r.phase == SlotPhase::Off)
        return {};
    return QStringLiteral("%1 passed\n%2 failed").arg(r.passed).arg(r.failed);
}

// With station false again, result and headline go by the word alone. Choices and the missing flag
// describe the ports, not a run, and are kept.
void PortRows::clear_results()
{
    for (int i = 0; i < max_item; ++i) {
        Row& r = rows[size_t(i)];
        // Worked out before the fields are wiped, so that empty rows cause no repaint. A station's
        // row counts as shown because its phase may be visible without a word.
        const bool was_shown = r.bar != 0 || !r.status.isEmpty() || !r.reason.isEmpty() || r.station;
        r.station = false;
        r.acknowledged = false;
        r.last.clear();
        r.phase = SlotPhase::Off;
        r.passed = 0;
        r.failed = 0;
        const bool had_identity = !r.identity.isEmpty();
        r.identity.clear();
        if (had_identity)
            changed(i, {IdentityRole});
        r.bar = 0;
        r.status.clear();
        r.reason.clear();
        r.clock.invalidate();
        r.ended_ms = -1;
        r.shown_s = -1;
        if (was_shown)
            changed(i, {BarRole, StatusRole, ReasonRole, ResultRole, HeadlineRole, DetailRole, PhaseRole, CountsRole,
                        LatchedRole, CueRole});
    }
}

void PortRows::set_identity(int slot, const QString& identity)
{
    if (rows[size_t(slot)].identity == identity)
        return;
    rows[size_t(slot)].identity = identity;
    changed(slot, {IdentityRole});
}

// Asks result(), so a station's board that has not spoken yet also ticks. Ticks at 3200 and 3900
// ms both give 3, and the second causes no repaint.
void PortRows::tick()
{
    for (int i = 0; i < max_item; ++i) {
        Row& r = rows[size_t(i)];
        if (result(i) != RowResult::Running)
            continue;
        const qint64 s = seconds(i);
        if (s != r.shown_s) {
            r.shown_s = s;
            changed(i, {DetailRole});
        }
    }
}

// Callers store the new values first, because a view may read them back during the emit. Naming
// the roles spares the layout the others.
void PortRows::changed(int slot, const QList<int>& roles)
{
    const QModelIndex i = index(slot);
    emit dataChanged(i, i, roles);
}

// ---- worker views

void WindowSlotView::show_progress(int /*num*/, double percent)
{
    // The cast cuts the fraction, so 99.9 is kept as 99. Relaxed order is enough because the
    // number stands alone and no other data is published with it.
    latest.store(std::clamp(int(percent), 0, 100), std::memory_order_relaxed);
}

void WindowSlotView::reset_progress(int num) { show_progress(num, 0.0); }

void WindowSlotView::show_status(int num, const QString& word) { emit status_changed(num, word, {}); }

void WindowSlotView::show_failure(int num, const QString& word, const QString& reason)
{
    emit status_changed(num, word, reason);
}

} // namespace vesk
