// Who programs the boards and under what order: section "trace" of the settings (and
// of the profiles, whose pins win), the command mode's --operator, --work-order, --lot
// and --field, and the window's shift. Every per-board record carries what a batch
// starts with; a profile may require values, and then nothing starts without them.
//
// Every value is refused that a record, the line database or the window cannot keep
// and show as it is: a control or format character (a line break, a tab, a direction
// override), or more than max_trace_value characters.
#pragma once

#include "settings/ini_store.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace vesk {

struct Profile;

inline const QString trace_section = QStringLiteral("trace");

// A work order, a lot or a badge number fits in far less; a longer text is a paste gone
// wrong, and the window's line and the page's columns show it whole.
inline constexpr int max_trace_value = 64;
// The site's own fields: a small set, each named like a settings key, so a record stays
// a record and not a form.
inline constexpr int max_trace_fields = 8;
inline constexpr int max_field_name = 32;

// The values a batch starts with; nothing where none is set.
struct TraceValues {
    std::optional<QString> operator_id;
    std::optional<QString> work_order;
    std::optional<QString> lot;
    QList<QPair<QString, QString>> fields;  // by name, each name once

    std::optional<QString> field(const QString& name) const;
    bool operator==(const TraceValues&) const = default;
};

// Section "trace" as the settings hold it (the profile's pins applied), or the one line
// that says which value cannot be kept.
struct TraceSettings {
    TraceValues values;
    // What must be set before a batch starts: "operator", "work_order", "lot" and field
    // names, as "[trace] require" lists them.
    QStringList require;
    QString problem;
};
TraceSettings trace_settings(const IniStore& store);

// Why `value` cannot be kept as `what` ("operator", "--lot", "field shift"), or nothing.
QString trace_value_problem(const QString& what, const QString& value);
// The value quoted, each unsafe character as an escape, cut after max_trace_value.
QString shown_trace_text(const QString& value);
// Why `name` cannot name a field of the site's own, or nothing.
QString field_name_problem(const QString& name);
// "a=1, b=2": the text of "[trace] fields"; the problem of the first pair that cannot be
// kept in `problem`.
QList<QPair<QString, QString>> parse_trace_fields(const QString& text, QString* problem);
QString trace_fields_text(const QList<QPair<QString, QString>>& fields);

// What the operator gave for this run (the command line, the window's shift) over the
// settings: a value the profile pins stays the profile's, and a given one that differs
// from it is said in `pinned_lines` (one line each, as "-set" says a pinned key). A
// field the profile pins is kept; others join the settings' own. `problem`: the
// fields would be more than max_trace_fields.
struct TraceMerge {
    TraceValues values;
    QStringList pinned_lines;
    QString problem;
};
TraceMerge merge_trace(const TraceSettings& settings, const TraceValues& given, const Profile& profile);

// The one line that refuses a start that lacks a value the settings require, naming
// what is missing and where to give it; empty when nothing is missing.
QString trace_missing_refusal(const TraceValues& values, const QStringList& require);

// Whether [trace] `key` ("operator", "work_order", "lot", "fields") or the field `name`
// is pinned by `profile`.
bool trace_pinned(const Profile& profile, const QString& key);
bool trace_field_pinned(const Profile& profile, const QString& name);

} // namespace vesk
