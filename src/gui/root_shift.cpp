// The shift: the operator says who they are (and the work order, the lot and the
// site's fields the settings ask for) before the first Start; every record of the
// shift carries it until the operator ends the shift.
#include "gui/root.h"

#include "gui/vesk_app.h"
#include "settings/profile.h"
#include "settings/trace.h"

namespace vesk {
namespace {

// The prefix keeps a site's field apart from the built-in keys in the answers map: a field called
// "shift" travels as "field:shift", and begin_shift cuts the six characters off again.
const QString field_prefix = QStringLiteral("field:");

// One built-in question. The member pointer lets the same row read the value from the settings in
// ask_shift and write the typed one in begin_shift.
struct Asked {
    QString key;
    QString label;
    std::optional<QString> TraceValues::*value;  // nullptr: a field
};
// The operator must stay the first row: ask_shift and begin_shift test for it as asked[0], so a
// new row goes after it.
const Asked asked[] = {
    {QStringLiteral("operator"), QStringLiteral("Operator ID"), &TraceValues::operator_id},
    {QStringLiteral("work_order"), QStringLiteral("Work order"), &TraceValues::work_order},
    {QStringLiteral("lot"), QStringLiteral("Lot"), &TraceValues::lot},
};

// vesk.ini as a start reads it: the window's store with the profile's pins on it.
TraceSettings effective_trace(const VeskApp& app)
{
    // The pins go on a copy, so the window's own store keeps its values and a later write of
    // vesk.ini does not carry them.
    IniStore store = app.config();
    apply_profile(store, app.profile());
    return trace_settings(store);
}

QString shift_text(const TraceValues& v)
{
    QStringList parts;
    parts << QStringLiteral("Operator %1").arg(v.operator_id.value_or(QStringLiteral("–")));
    if (v.work_order)
        parts << QStringLiteral("order %1").arg(*v.work_order);
    if (v.lot)
        parts << QStringLiteral("lot %1").arg(*v.lot);
    for (const auto& [name, value] : v.fields)
        parts << QStringLiteral("%1 %2").arg(name, value);
    return parts.join(QStringLiteral(" · "));
}

} // namespace

void Root::ask_shift()
{
    // The profile is read again first, so the pins shown are those in force now.
    app.reload_profile();
    const TraceSettings s = effective_trace(app);
    const Profile& profile = app.profile();
    QVariantList entries;
    auto entry = [&](const QString& key, const QString& label, const std::optional<QString>& value, bool pinned,
                     bool required) {
        entries.append(QVariantMap{{QStringLiteral("key"), key},
                                   {QStringLiteral("label"), label},
                                   {QStringLiteral("value"), value.value_or(QString())},
                                   {QStringLiteral("pinned"), pinned},
                                   {QStringLiteral("required"), required}});
    };
    for (const Asked& a : asked) {
        const bool required = s.require.contains(a.key);
        const bool pinned = trace_pinned(profile, a.key);
        // The operator is always asked, and never offered vesk.ini's id (a station's file is
        // shared; the person is not); the order's values where the settings want them.
        const bool person = a.key == asked[0].key;
        // A lot of L7 in the settings gets a row filled with L7 even when it is not required; a
        // lot that is unset, unpinned and not required gets no row.
        if (person || required || pinned || s.values.*a.value)
            entry(a.key, a.label, person && !pinned ? std::nullopt : s.values.*a.value, pinned, required || person);
    }
    // Fields with a value come first, then required names that are neither among them nor built
    // in. With a field "line" and "lot" and "shift" required, the list is line, shift; the lot
    // already has its row above.
    QStringList names;
    for (const auto& f : s.values.fields)
        names << f.first;
    for (const QString& name : s.require)
        if (!names.contains(name) && std::none_of(std::begin(asked), std::end(asked), [&](const Asked& a) { return a.key == name; }))
            names << name;
    for (const QString& name : names)
        entry(field_prefix + name, name, s.values.field(name), trace_field_pinned(profile, name), s.require.contains(name));
    put_shift_entries(entries);
    // A problem in the settings does not keep the form from opening; it is shown there, and
    // begin_shift refuses for as long as it lasts.
    put_shift_problem(s.problem.isEmpty() ? QString() : QStringLiteral("vesk.ini: %1").arg(s.problem));
    put_shift_asked(true);
}

// Returns true once the shift is open. On each refusal the form stays up with the reason in the
// problem line, and shift_values is untouched, because it is assigned only after the last check.
bool Root::begin_shift(const QVariantMap& answers)
{
    const TraceSettings s = effective_trace(app);
    if (!s.problem.isEmpty()) {
        put_shift_problem(QStringLiteral("vesk.ini: %1").arg(s.problem));
        return false;
    }
    const Profile& profile = app.profile();
    TraceValues given;
    QStringList empty_required;
    // The map runs in key order, so of several bad answers the one with the lowest key is
    // reported, and "field:" keys come before "lot" and "operator".
    for (auto it = answers.begin(); it != answers.end(); ++it) {
        const QString key = it.key();
        const QString text = it.value().toString().trimmed();
        const bool field = key.startsWith(field_prefix);
        const QString name = field ? key.mid(field_prefix.size()) : key;
        const Asked* own = nullptr;
        for (const Asked& a : asked)
            if (a.key == key)
                own = &a;
        if (!field && !own)
            continue;
        // A pinned value is shown, never taken from the answers.
        if (field ? trace_field_pinned(profile, name) : trace_pinned(profile, key))
            continue;
        const QString what = own ? own->label : name;
        QString problem = field ? field_name_problem(name) : QString();
        if (problem.isEmpty())
            problem = trace_value_problem(what, text);
        if (problem.isEmpty() && field && text.contains(QLatin1Char(',')))
            problem = QStringLiteral("%1 holds a comma, which separates the fields of [trace] fields").arg(what);
        if (!problem.isEmpty()) {
            put_shift_problem(problem);
            return false;
        }
        // An empty answer never enters given, so the merge sees it as not given rather than as an
        // empty value.
        if (text.isEmpty()) {
            // The operator id is what a shift is for.
            if (s.require.contains(name) || key == asked[0].key)
                empty_required << what;
            continue;
        }
        if (field)
            given.fields.append({name, text});
        else
            given.*own->value = text;
    }
    // A pinned operator id (a station of one person) counts as given.
    if (trace_pinned(profile, asked[0].key))
        empty_required.removeAll(asked[0].label);
    // Empty required answers are gathered over the whole loop, so one message names them all, as
    // in "Lot, Operator ID: nothing entered".
    if (!empty_required.isEmpty()) {
        put_shift_problem(QStringLiteral("%1: nothing entered").arg(empty_required.join(QStringLiteral(", "))));
        return false;
    }
    const TraceMerge m = merge_trace(s, given, profile);
    if (!m.problem.isEmpty()) {
        put_shift_problem(m.problem);
        return false;
    }
    // The loop saw only keys present in the answers; this looks at the merged values, so a
    // required key the form did not send is checked too.
    if (const QString missing = trace_missing_refusal(m.values, s.require); !missing.isEmpty()) {
        put_shift_problem(missing);
        return false;
    }
    // Only what was typed is kept, not the merge: shift_refusal merges again at a start, with the
    // settings and pins of that moment.
    shift_values = given;
    put_shift_problem({});
    put_shift_line(shift_text(m.values));
    put_shift_open(true);
    put_shift_asked(false);
    return true;
}

// Closes the form only; a shift already open keeps its values and its line.
void Root::cancel_shift()
{
    put_shift_asked(false);
    put_shift_problem({});
}

void Root::end_shift()
{
    if (state_running)
        return;
    shift_values = {};
    put_shift_open(false);
    put_shift_line({});
}

// Returns an empty string when a start may go ahead, otherwise the reason. The trace in o is
// cleared first and filled only on success, so a refused start leaves no values of an earlier one
// behind.
QString Root::shift_refusal(Options& o) const
{
    o.trace = {};
    const TraceSettings s = effective_trace(app);
    if (!s.problem.isEmpty())
        return QStringLiteral("%1: %2; nothing was started").arg(settings_file_name, s.problem);
    const TraceMerge m = merge_trace(s, shift_values, app.profile());
    if (!m.problem.isEmpty())
        return m.problem + QStringLiteral("; nothing was started");
    if (const QString missing = trace_missing_refusal(m.values, s.require); !missing.isEmpty())
        return missing;
    o.trace = m.values;
    return {};
}

} // namespace vesk
