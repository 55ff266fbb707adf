/*
 * Decides before a run whether boards can be given an identity, and words the station's outlook
 * line. identity_start reads the settings, makes the source, checks the flash range against chip,
 * kept areas and image, and lets the source get ready before it asks what is left. It takes no
 * number itself. Refusals travel as text, with empty meaning no objection.
 */
#include "engine/identity_run.h"

#include "settings/settings.h"
#include "soc/image_source.h"
#include "soc/quarv.h"

#include <QDir>
#include <QStringList>


namespace vesk {
namespace {

// Half-open: the end shown is the first address after the range.
QString range_text(quint64 from, quint64 to) { return QStringLiteral("[%1,%2)").arg(hex0x(from), hex0x(to)); }

} // namespace

QString identity_range_problem(quint32 address, qint64 size, const Options& opts, const SocQuarv& chip,
                               QByteArrayView image)
{
    // Worked out in 64 bits, so a range that starts near the top of the 32-bit addresses does not
    // wrap to a small end.
    const quint64 from = address;
    const quint64 to = from + quint64(size);
    if (const QString why = chip_range_problem(from, quint64(size), QStringLiteral("identity"), chip.name,
                                               chip.flash_base);
        !why.isEmpty())
        return why;
    // Every kept area the run keeps, whether or not the image reaches it.
    const auto kept = [&](const std::optional<Area>& area, bool on, const char* what) -> QString {
        // Ranges that only meet do not overlap: an identity ending at 0x9000 may stand right
        // before an area starting at 0x9000.
        if (!on || !area || to <= area->start || from >= area->end)
            return {};
        return QStringLiteral("identity %1 would touch the kept %2 area %3 of %4")
            .arg(range_text(from, to), QLatin1StringView(what), range_text(area->start, area->end), chip.name);
    };
    if (QString why = kept(chip.data_area, opts.keep_data, "data"); !why.isEmpty())
        return why;
    if (QString why = kept(chip.cal_area, opts.keep_wifi_cal && chip.keep_cal_on, "calibration"); !why.isEmpty())
        return why;
    const auto offset = parse_hex(opts.offset);
    const auto length = parse_hex(opts.length);
    if (!offset || !length)
        return {};  // the slots refuse these themselves
    // A length of 0 means the image's own size: offset 0x10000 with an image of 0x8000 bytes
    // covers [0x10000,0x18000).
    const qint64 image_len = *length != 0 ? qint64(*length) : image.size();
    const quint64 image_end = quint64(*offset) + quint64(image_len);
    if (from < *offset || to > image_end)
        return QStringLiteral("identity %1 lies outside the image's range %2: it is patched into bytes the image "
                              "leaves blank")
            .arg(range_text(from, to), range_text(*offset, image_end));
    const PaddedImage padded(image, image_len);
    // The window counts from the image's start, not from the flash address. The subtraction cannot
    // go below zero, since a start before the offset was refused above.
    const QByteArray held = padded.window(qint64(from - *offset), size).to_bytes();
    for (qsizetype i = 0; i < held.size(); ++i)
        if (held[i] != PaddedImage::fill_byte)
            return QStringLiteral("the image holds data at %1 inside identity %2: the identity goes only into bytes "
                                  "the image leaves blank (0xff)")
                .arg(hex0x(from + quint64(i)), range_text(from, to));
    return {};
}

// Three outcomes: a run, a refusal, or neither when the run only erases or the settings have no
// identity section. The run is handed over at the very end, so it never comes together with a
// refusal.
IdentityStart identity_start(const Options& opts, const SocQuarv& chip, QByteArrayView image)
{
    IdentityStart s;
    if (opts.erase)
        return s;
    const IniFileResult ini = load_ini_file(settings_file_name);
    if (!ini.error.isEmpty()) {
        s.refused = ini.error;
        return s;
    }
    IdentityRead read = identity_settings(ini.store);
    // Without the section the refusal is empty too, and the run goes on without an identity.
    if (!read.settings) {
        s.refused = read.refused;
        return s;
    }
    auto run = std::make_shared<IdentityRun>();
    run->settings = std::move(*read.settings);
    run->source = make_identity_source(run->settings, QDir::currentPath(), &s.refused);
    if (!run->source)
        return s;
    // Comes before ready(), so a wrong address is refused before a source fetches numbers for it.
    if (s.refused = identity_range_problem(run->settings.address, run->settings.format->size(), opts, chip, image);
        !s.refused.isEmpty())
        return s;
    // Must come before the outlook: a source that fetches its numbers may have none to count until
    // then.
    if (s.refused = run->source->ready(); !s.refused.isEmpty())
        return s;
    const IdentityOutlook o = run->source->outlook();
    if (!o.problem.isEmpty()) {
        s.refused = o.problem;
        return s;
    }
    // Spares starting a run that cannot serve its first board. It is only a snapshot: another
    // program on the same state can use up the rest, so take() may still refuse later.
    if (o.left == 0) {
        s.refused = QStringLiteral("identity numbers %1 to %2 are used up: no board starts")
                        .arg(run->settings.first)
                        .arg(run->settings.last);
        return s;
    }
    s.run = std::move(run);
    return s;
}

// Empty only when there is no identity section; each problem becomes a line of its own. It does
// not call ready(), so it shows what the source has now without making it fetch numbers.
QString identity_outlook_line(const IniStore& store, const QString& folder)
{
    const IdentityRead read = identity_settings(store);
    if (!read.settings)
        return read.refused.isEmpty() ? QString() : QStringLiteral("identity: %1").arg(read.refused);
    QString refused;
    const auto source = make_identity_source(*read.settings, folder, &refused);
    if (!source)
        return QStringLiteral("identity: %1").arg(refused);
    const IdentityOutlook o = source->outlook();
    if (!o.problem.isEmpty())
        return QStringLiteral("identity: %1").arg(o.problem);
    // A source's own summary replaces the counted line, open numbers included.
    if (!o.summary.isEmpty())
        return QStringLiteral("identity: %1").arg(o.summary);
    // For a range of 100 to 110 with 108 next: "identity: next 108, 3 left of 100 to 110".
    QString line = QStringLiteral("identity: next %1, %2 left of %3 to %4")
                       .arg(o.next)
                       .arg(o.left)
                       .arg(read.settings->first)
                       .arg(read.settings->last);
    if (!o.open.empty()) {
        QStringList open;
        for (quint64 n : o.open)
            open << QString::number(n);
        line += QStringLiteral("; handed out without a result (in a running job, or lost to a crash): %1")
                    .arg(open.join(QStringLiteral(", ")));
    }
    return line;
}

} // namespace vesk
