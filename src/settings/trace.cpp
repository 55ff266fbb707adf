#include "settings/trace.h"

#include "settings/profile.h"

#include <QRegularExpression>

#include <algorithm>

namespace vesk {
namespace {

const QString operator_key = QStringLiteral("operator");
const QString work_order_key = QStringLiteral("work_order");
const QString lot_key = QStringLiteral("lot");
const QString fields_key = QStringLiteral("fields");
const QString require_key = QStringLiteral("require");

// A character a record line, a database row or a label cannot hold as it reads: line
// breaks and other controls, and the invisible ones that turn or hide the text around
// them.
bool unsafe_char(char32_t c)
{
    // A lone surrogate reads as U+FFFD here: the text was not whole.
    if (c == 0xFFFD)
        return true;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_NotAssigned:
    case QChar::Other_PrivateUse:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QStringList list_of(const QString& text)
{
    QStringList out;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString p = part.trimmed();
        if (!p.isEmpty())
            out << p;
    }
    return out;
}

// The three keys of their own and where each is on the command line.
struct Named {
    const QString& key;
    const char* option;
    const char* placeholder;
    std::optional<QString> TraceValues::*value;
};
const Named named[] = {
    {operator_key, "--operator", "ID", &TraceValues::operator_id},
    {work_order_key, "--work-order", "W", &TraceValues::work_order},
    {lot_key, "--lot", "L", &TraceValues::lot},
};

std::optional<QString> non_empty(const std::optional<QString>& v)
{
    if (!v)
        return std::nullopt;
    const QString t = v->trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

void put_field(QList<QPair<QString, QString>>& fields, const QString& name, const QString& value)
{
    for (auto& f : fields)
        if (f.first == name) {
            f.second = value;
            return;
        }
    fields.append({name, value});
    std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

} // namespace

std::optional<QString> TraceValues::field(const QString& name) const
{
    for (const auto& f : fields)
        if (f.first == name)
            return f.second;
    return std::nullopt;
}

QString trace_value_problem(const QString& what, const QString& value)
{
    const QList<uint> chars = value.toUcs4();
    for (const uint c : chars)
        if (unsafe_char(c))
            return QStringLiteral("%1 %2 holds the character U+%3, which a record cannot show as it is")
                .arg(what, shown_trace_text(value))
                .arg(c, 4, 16, QLatin1Char('0'));
    if (chars.size() > max_trace_value)
        return QStringLiteral("%1 is %2 characters long, more than the %3 a record keeps")
            .arg(what)
            .arg(chars.size())
            .arg(max_trace_value);
    return {};
}

QString shown_trace_text(const QString& value)
{
    QString out;
    const QList<uint> chars = value.toUcs4();
    for (const uint c : chars.mid(0, max_trace_value))
        out += unsafe_char(c) ? QStringLiteral("\\u%1").arg(c, 4, 16, QLatin1Char('0'))
                              : QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
    if (chars.size() > max_trace_value)
        out += QStringLiteral("...");
    return QLatin1Char('"') + out + QLatin1Char('"');
}

QString field_name_problem(const QString& name)
{
    static const QRegularExpression shape(QStringLiteral("^[a-z][a-z0-9_]*$"));
    if (name.size() > max_field_name || !shape.match(name).hasMatch())
        return QStringLiteral("field name %1 is not a lower-case name of up to %2 letters, digits and _ "
                              "starting with a letter")
            .arg(shown_trace_text(name))
            .arg(max_field_name);
    for (const Named& n : named)
        if (name == n.key)
            return QStringLiteral("field name %1 is [trace] %1 itself").arg(name);
    return {};
}

QList<QPair<QString, QString>> parse_trace_fields(const QString& text, QString* problem)
{
    QList<QPair<QString, QString>> fields;
    auto refuse = [&](const QString& why) {
        if (problem && problem->isEmpty())
            *problem = why;
    };
    for (const QString& part : text.split(QLatin1Char(','))) {
        if (part.trimmed().isEmpty())
            continue;
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        if (eq < 0) {
            refuse(QStringLiteral("[trace] fields: %1 is not NAME=VALUE").arg(shown_trace_text(part.trimmed())));
            continue;
        }
        const QString name = part.left(eq).trimmed();
        const QString value = part.mid(eq + 1).trimmed();
        if (const QString bad = field_name_problem(name); !bad.isEmpty()) {
            refuse(QStringLiteral("[trace] fields: %1").arg(bad));
            continue;
        }
        if (const QString bad = trace_value_problem(QStringLiteral("field ") + name, value); !bad.isEmpty()) {
            refuse(QStringLiteral("[trace] fields: %1").arg(bad));
            continue;
        }
        if (value.isEmpty())
            continue;  // a field left empty is not set
        const qsizetype before = fields.size();
        put_field(fields, name, value);
        if (fields.size() == before)
            refuse(QStringLiteral("[trace] fields: field %1 is given twice").arg(name));
    }
    if (fields.size() > max_trace_fields)
        refuse(QStringLiteral("[trace] fields holds %1 fields, more than the %2 a record keeps")
                   .arg(fields.size())
                   .arg(max_trace_fields));
    return fields;
}

QString trace_fields_text(const QList<QPair<QString, QString>>& fields)
{
    QStringList parts;
    for (const auto& [name, value] : fields)
        parts << name + QLatin1Char('=') + value;
    return parts.join(QStringLiteral(", "));
}

TraceSettings trace_settings(const IniStore& store)
{
    TraceSettings s;
    auto refuse = [&](const QString& why) {
        if (s.problem.isEmpty())
            s.problem = why;
    };
    for (const Named& n : named) {
        const auto v = non_empty(store.value(trace_section, n.key));
        if (!v)
            continue;
        if (const QString bad = trace_value_problem(QStringLiteral("[trace] ") + n.key, *v); !bad.isEmpty())
            refuse(bad);
        else
            s.values.*n.value = *v;
    }
    if (const auto text = store.value(trace_section, fields_key))
        s.values.fields = parse_trace_fields(*text, &s.problem);
    if (const auto text = store.value(trace_section, require_key)) {
        for (const QString& name : list_of(*text)) {
            const bool own = std::any_of(std::begin(named), std::end(named), [&](const Named& n) { return n.key == name; });
            if (!own && !field_name_problem(name).isEmpty()) {
                refuse(QStringLiteral("[trace] require: %1 is not operator, work_order, lot or a field name")
                           .arg(shown_trace_text(name)));
                continue;
            }
            if (!s.require.contains(name))
                s.require << name;
        }
    }
    return s;
}

bool trace_pinned(const Profile& profile, const QString& key) { return profile.pinned(trace_section, key); }

bool trace_field_pinned(const Profile& profile, const QString& name)
{
    if (!profile.pinned(trace_section, fields_key))
        return false;
    QString ignored;
    const auto pinned_fields =
        parse_trace_fields(profile.keys.value(trace_section, fields_key).value_or(QString()), &ignored);
    return std::any_of(pinned_fields.begin(), pinned_fields.end(), [&](const auto& f) { return f.first == name; });
}

TraceMerge merge_trace(const TraceSettings& settings, const TraceValues& given, const Profile& profile)
{
    TraceMerge m;
    m.values = settings.values;
    for (const Named& n : named) {
        const std::optional<QString>& v = given.*n.value;
        if (!v)
            continue;
        if (trace_pinned(profile, n.key)) {
            if (settings.values.*n.value != v)
                m.pinned_lines << pinned_refusal(QLatin1StringView(n.option), profile, trace_section, n.key);
            continue;
        }
        m.values.*n.value = v;
    }
    for (const auto& [name, value] : given.fields) {
        if (trace_field_pinned(profile, name)) {
            if (settings.values.field(name) != value)
                m.pinned_lines << pinned_refusal(QStringLiteral("field %1").arg(name), profile, trace_section, fields_key);
            continue;
        }
        put_field(m.values.fields, name, value);
    }
    if (m.values.fields.size() > max_trace_fields)
        m.problem = QStringLiteral("the run would carry %1 fields, more than the %2 a record keeps")
                        .arg(m.values.fields.size())
                        .arg(max_trace_fields);
    return m;
}

QString trace_missing_refusal(const TraceValues& values, const QStringList& require)
{
    QStringList missing, options;
    for (const QString& name : require) {
        bool own = false;
        for (const Named& n : named) {
            if (n.key != name)
                continue;
            own = true;
            if (!(values.*n.value)) {
                missing << name;
                options << QStringLiteral("%1 %2").arg(QLatin1StringView(n.option), QLatin1StringView(n.placeholder));
            }
        }
        if (!own && !values.field(name)) {
            missing << name;
            options << QStringLiteral("--field %1=VALUE").arg(name);
        }
    }
    if (missing.isEmpty())
        return {};
    return QStringLiteral("not started: %1 required by [trace] require and not given (%2, or [trace] in the "
                          "settings; the window asks at the start of a shift)")
        .arg(missing.join(QStringLiteral(", ")), options.join(QLatin1Char(' ')));
}

} // namespace vesk
