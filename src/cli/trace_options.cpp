// The command mode's who and what order: --operator, --work-order, --lot and --field on
// the commands that program or erase boards, over the settings' section "trace".
#include "cli/command_handler.h"

#include "common/console.h"
#include "records/run_log.h"
#include "settings/settings.h"
#include "settings/trace.h"

namespace vesk {
namespace {

struct TraceOption {
    const char* name;
    std::optional<QString> TraceValues::*value;  // nullptr: --field
};
constexpr TraceOption trace_options[] = {
    {"--operator", &TraceValues::operator_id},
    {"--work-order", &TraceValues::work_order},
    {"--lot", &TraceValues::lot},
    {"--field", nullptr},
};

} // namespace

void CommandHandler::take_trace_options()
{
    if (trace_taken)
        return;
    trace_taken = true;
    auto refuse = [&](const QString& why) {
        if (trace_option_problem.isEmpty())
            trace_option_problem = why;
    };
    QStringList kept = cmd_argv.mid(0, 2);
    for (qsizetype i = 2; i < cmd_argv.size(); ++i) {
        const QString& arg = cmd_argv[i];
        const TraceOption* found = nullptr;
        std::optional<QString> value;
        for (const TraceOption& o : trace_options) {
            const QLatin1StringView name(o.name);
            if (arg == name) {
                found = &o;
                if (i + 1 < cmd_argv.size())
                    value = cmd_argv[++i];
            } else if (arg.startsWith(name + QLatin1Char('='))) {
                found = &o;
                value = arg.mid(name.size() + 1);
            }
            if (found)
                break;
        }
        if (!found) {
            kept << arg;
            continue;
        }
        const QLatin1StringView name(found->name);
        if (!value || value->trimmed().isEmpty()) {
            refuse(QStringLiteral("%1 needs a value; nothing was started").arg(name));
            continue;
        }
        if (found->value) {
            const QString v = value->trimmed();
            if (const QString bad = trace_value_problem(name, v); !bad.isEmpty())
                refuse(bad + QStringLiteral("; nothing was started"));
            else
                trace_given.*found->value = v;
            continue;
        }
        const qsizetype eq = value->indexOf(QLatin1Char('='));
        const QString field = eq < 0 ? QString() : value->left(eq).trimmed();
        const QString v = eq < 0 ? QString() : value->mid(eq + 1).trimmed();
        QString bad = eq < 0 ? QStringLiteral("--field %1 is not NAME=VALUE").arg(shown_trace_text(*value))
                             : field_name_problem(field);
        if (bad.isEmpty() && v.isEmpty())
            bad = QStringLiteral("--field %1 needs a value").arg(field);
        if (bad.isEmpty())
            bad = trace_value_problem(QStringLiteral("--field ") + field, v);
        if (bad.isEmpty() && v.contains(QLatin1Char(',')))
            bad = QStringLiteral("--field %1 holds a comma, which separates the fields of [trace] fields").arg(field);
        if (!bad.isEmpty()) {
            refuse(bad + QStringLiteral("; nothing was started"));
            continue;
        }
        bool again = false;
        for (auto& f : trace_given.fields)
            if (f.first == field) {
                f.second = v;
                again = true;
            }
        if (!again)
            trace_given.fields.append({field, v});
    }
    cmd_argv = kept;
}

QString CommandHandler::trace_refusal()
{
    opts.trace = {};
    if (!trace_option_problem.isEmpty())
        return trace_option_problem;
    const TraceSettings settings = trace_settings(config);
    if (!settings.problem.isEmpty())
        return QStringLiteral("%1: %2; nothing was started").arg(settings_file_name, settings.problem);
    const TraceMerge merged = merge_trace(settings, trace_given, profile);
    // The pin holds and the run goes on with it; the option is refused as "-set" would be.
    for (const QString& line : merged.pinned_lines) {
        console::out_line(line);
        RunLog::instance().log_print(line);
    }
    if (!merged.problem.isEmpty())
        return merged.problem + QStringLiteral("; nothing was started");
    if (const QString missing = trace_missing_refusal(merged.values, settings.require); !missing.isEmpty())
        return missing;
    opts.trace = merged.values;
    return {};
}

} // namespace vesk
