// The panel's address and length fields, its message line and its banners: a field is
// checked as it is typed (a number, and a range the chip can take) and stored only
// once it can be used; a message goes once it is no longer true; the banners say while
// it is true that no run log or no record is kept.
#include "gui/root.h"

#include "common/console.h"
#include "records/record.h"
#include "records/run_log.h"
#include "gui/vesk_app.h"
#include "settings/settings.h"
#include "soc/catalogue.h"

#include <QDir>
#include <QFileInfo>

namespace vesk {

QString Root::range_problem(quint64 offset, quint64 length) const
{
    const SocQuarv& chip = catalogue.prototype(chip_index());
    // A length of 0 writes the whole image; an image not yet readable is checked at the start.
    const quint64 size = length != 0 ? length : quint64(std::max<qint64>(state_image_size, 0));
    return chip.flash_map().range_problem(offset, size, QStringLiteral("write"));
}

QString Root::field_problem() const
{
    if (!state_offset_problem.isEmpty())
        return QStringLiteral("Address %1: %2; start refused").arg(state_offset_text, state_offset_problem);
    if (!state_length_problem.isEmpty())
        return QStringLiteral("Length %1: %2; start refused").arg(state_length_text, state_length_problem);
    return {};
}

void Root::check_fields()
{
    const std::optional<quint32> offset = parse_hex(state_offset_text);
    const std::optional<quint32> length = parse_hex(state_length_text);
    QString offset_why = offset ? QString() : QStringLiteral("not a hexadecimal number");
    const QString length_why = length ? QString() : QStringLiteral("not a hexadecimal number");
    if (offset && length)
        offset_why = range_problem(*offset, *length);
    put_offset_problem(offset_why);
    put_length_problem(length_why);
    put_offset_valid(offset_why.isEmpty());
    put_length_valid(length_why.isEmpty());
    // A refusal for a field the operator has since put right says nothing any more.
    if (state_offset_valid && state_length_valid)
        unsay(said_field);
}

void Root::edit_offset(const QString& text)
{
    put_offset_text(text);
    check_fields();
    if (state_offset_valid)
        app.set_offset(text);
}

void Root::edit_length(const QString& text)
{
    put_length_text(text);
    check_fields();
    // The length's own check: a range problem is the address field's to show, and the
    // length is stored once it is a number (the range may be put right by the address).
    if (state_length_valid && state_offset_valid)
        app.set_length(text);
}

void Root::say(const QString& line, int kind)
{
    put_message(line);
    said_kind = line.isEmpty() ? said_nothing : kind;
}

void Root::unsay(int kind)
{
    if (said_kind == kind)
        say({}, said_nothing);
}

void Root::refuse_start(const QString& line, int kind, bool echo)
{
    if (echo)
        console::out_line(line);
    say(line, kind);
    // The rows may still show an earlier run's results: none of them is this start's,
    // and neither is the summary under them.
    put_not_started(true);
    put_summary_earlier(state_batch_shown || state_station_shown);
}

void Root::check_journals()
{
    const IniStore& cfg = app.config();
    const bool log_wanted = Utility::configbool(cfg.value(QStringLiteral("general"), QStringLiteral("save_log")).value_or(QString()));
    RunLog& log = RunLog::instance();
    put_log_missing(log_wanted && !log.is_open()
                        ? QStringLiteral("No run log: cannot create a log file in %1").arg(QDir::currentPath())
                        : QString());

    const QString why = record_problem();
    // No board starts without its record: the banner says so, not that boards run without.
    put_record_missing(why.isEmpty() ? QString()
                                     : QStringLiteral("No record: the record file cannot be written (%1); no board "
                                                      "starts until it can")
                                           .arg(why));
}

QString Root::record_problem() const
{
    const RecordSettings rec = record_settings(app.config());
    if (!rec.enabled)
        return {};
    const QFileInfo file(rec.file);
    const QString path = file.absoluteFilePath();
    if (file.exists()) {
        if (!file.isFile())
            return QStringLiteral("%1 is not a regular file").arg(path);
        if (!file.isWritable())
            return QStringLiteral("%1: no permission to write it").arg(path);
        return {};
    }
    const QFileInfo folder(file.absolutePath());
    if (!folder.isDir())
        return QStringLiteral("%1: its folder does not exist").arg(path);
    if (!folder.isWritable())
        return QStringLiteral("%1: no permission to write in its folder").arg(path);
    return {};
}

QString Root::port_label(const QString& name, const QStringList& all) const { return vesk::port_label(name, all); }

} // namespace vesk
