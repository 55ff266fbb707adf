/*
 * Decides before a job starts whether its boards can be given identity numbers, and words the
 * state of the numbering as one line of text. identity_start passes settings, number source, flash
 * range and outlook in turn, and the first refusal ends it. Both entry points only ask the source
 * for its outlook; neither takes a number.
 */
#include "identity/identity_run.h"

#include "settings/profile.h"
#include "settings/settings.h"
#include "soc/image_source.h"
#include "soc/quarv.h"

#include <QDir>
#include <QStringList>

namespace vesk {

// An empty result means no objection. The flash map is asked first, then the image's own bytes
// under the identity.
QString identity_range_problem(quint32 address, qint64 size, const Options& opts, const SocQuarv& chip,
                               QByteArrayView image)
{
    const FlashMap map = chip.flash_map();
    const auto offset = parse_hex(opts.offset);
    const auto length = parse_hex(opts.length);
    // Offsets and lengths that are not numbers the slots refuse themselves.
    std::optional<Span> write;
    qint64 image_len = 0;
    if (offset && length) {
        // A length of 0 stands for the whole image: offset 0x1000 with an image of 0x200 bytes
        // gives the span 0x1000 to 0x1200, end not included.
        image_len = *length != 0 ? qint64(*length) : image.size();
        write = Span{*offset, quint64(*offset) + quint64(image_len)};
    }
    // Without a parsed offset and length the map's answer is final, even an empty one, since the
    // image cannot be placed.
    if (QString why = map.identity_problem(address, quint64(size), keep_asked(opts), write); !why.isEmpty() || !write)
        return why;
    const quint64 from = address;
    const PaddedImage padded(image, image_len);
    // Only into bytes the image leaves blank: the board then receives one image in its
    // own passes.
    const QByteArray held = padded.window(qint64(from - *offset), size).to_bytes();
    // Data that happens to be 0xff counts as blank too. The first other byte is reported by its
    // flash address, not its place in the image.
    for (qsizetype i = 0; i < held.size(); ++i)
        if (held[i] != PaddedImage::fill_byte)
            return QStringLiteral("the image holds data at %1 inside identity %2: the identity goes only into bytes "
                                  "the image leaves blank (0xff)")
                .arg(hex0x(from + quint64(i)), Span{from, from + quint64(size)}.text());
    return {};
}

IdentityStart identity_start(const Options& opts, const SocQuarv& chip, QByteArrayView image)
{
    IdentityStart s;
    // Neither a run nor a refusal: an erase goes on without identity.
    if (opts.erase)
        return s;
    // The station profile may pin the identity settings as any other.
    const EffectiveSettings ini = load_effective_settings(settings_file_name);
    if (!ini.file.error.isEmpty() || !ini.profile.error.isEmpty()) {
        s.refused = !ini.file.error.isEmpty() ? ini.file.error : ini.profile.error;
        return s;
    }
    IdentityRead read = identity_settings(ini.file.store);
    // refused may be empty here, and the start then carries neither run nor refusal.
    if (!read.settings) {
        s.refused = read.refused;
        return s;
    }
    auto run = std::make_shared<IdentityRun>();
    run->settings = std::move(*read.settings);
    run->source = make_identity_source(run->settings, QDir::currentPath(), &s.refused);
    if (!run->source)
        return s;
    if (s.refused = identity_range_problem(run->settings.address, run->settings.format->size(), opts, chip, image);
        !s.refused.isEmpty())
        return s;
    if (s.refused = run->source->ready(); !s.refused.isEmpty())
        return s;
    const IdentityOutlook o = run->source->outlook();
    if (!o.problem.isEmpty()) {
        s.refused = o.problem;
        return s;
    }
    // The local source counts last itself: next 100 with last 100 leaves 1, next 101 leaves 0.
    if (o.left == 0) {
        s.refused = QStringLiteral("identity numbers %1 to %2 are used up: no board starts")
                        .arg(run->settings.first)
                        .arg(run->settings.last);
        return s;
    }
    // Set only after every check, so a refused start never carries a run.
    s.run = std::move(run);
    return s;
}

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
    // A source's own summary replaces the line of numbers below.
    if (!o.summary.isEmpty())
        return QStringLiteral("identity: %1").arg(o.summary);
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
