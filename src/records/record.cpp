/*
 * Turns what a batch and one of its jobs know into one JSON line in the record file.
 * open_batch_record comes first: it gathers the facts all jobs share and refuses the batch when
 * the file or the station's chain state cannot be used. For each job, unit_record_begin copies
 * those facts into a UnitRecord and starts its clocks, the job's own facts are added while it
 * runs, and unit_record_write stamps the end and appends the line. Both line builders go through
 * record_json, so chained and unchained lines differ only in the chain key. Workers get the
 * BatchRecord as const.
 */
#include "records/record.h"

#include "common/console.h"
#include "common/version.h"
#include "records/line_sink.h"
#include "records/record_chain.h"
#include "records/record_chain_state.h"
#include "records/run_log.h"
#include "settings/profile.h"
#include "settings/settings.h"
#include "soc/catalogue.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>

#include <cmath>
#include <thread>
#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {
namespace {

const QString record_section = QStringLiteral("record");

// Empty bytes become JSON null, so a digest that was never computed or answered does not read as
// an empty string.
QJsonValue hex_or_null(const QByteArray& bytes)
{
    return bytes.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(bytes.toHex()));
}

// Pads to four hex digits with no prefix: 0x403 is written as "0403". An absent id is null, which
// keeps it apart from a real id of zero, "0000".
QJsonValue id_or_null(const std::optional<quint16>& id)
{
    return id ? QJsonValue(QStringLiteral("%1").arg(*id, 4, 16, QLatin1Char('0'))) : QJsonValue();
}

QJsonValue text_or_null(const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }

QJsonObject range_json(quint64 start, quint64 end)
{
    return {{QStringLiteral("start"), hex0x(start)}, {QStringLiteral("end"), hex0x(end)}};
}

// Converting to UTC first makes the text end in "Z", so times from stations in different zones
// compare directly.
QString utc_text(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }


} // namespace

RecordSettings record_settings(const IniStore& store)
{
    // Starts from the defaults and overrides a field only where its key is present; an "enabled"
    // value that is no boolean word leaves recording on.
    RecordSettings s;
    if (const auto v = store.value(record_section, QStringLiteral("enabled")))
        s.enabled = Utility::ini_bool(*v).value_or(s.enabled);
    if (const auto v = store.value(record_section, QStringLiteral("file")))
        s.file = *v;
    // A value that is no whole number of days keeps everything: removing is the one
    // thing that cannot be undone (settings_check warns of it).
    if (const auto v = store.value(record_section, QStringLiteral("keep_days"))) {
        bool ok = false;
        // " 30 " gives 30 days, while "30d", "0" and "-5" all leave keep_days unset.
        const int days = v->trimmed().toInt(&ok);
        if (ok && days > 0)
            s.keep_days = days;
    }
    return s;
}

QJsonObject record_json(const UnitRecord& rec)
{
    QJsonObject o;
    o.insert(QStringLiteral("record_id"), rec.record_id.toString(QUuid::WithoutBraces));
    o.insert(QStringLiteral("start"), utc_text(rec.start));
    o.insert(QStringLiteral("end"), utc_text(rec.end));
    o.insert(QStringLiteral("host"), rec.host);
    // Left out when empty, unlike the keys below that are written as null.
    if (!rec.station.isEmpty())
        o.insert(QStringLiteral("station"), rec.station);
    o.insert(QStringLiteral("app_version"), QString::fromLatin1(app_version));
    o.insert(QStringLiteral("command"), rec.command);
    o.insert(QStringLiteral("chip"), rec.chip);
    // Slots count from 0 in the program and from 1 in the record, so num 0 is written as slot 1.
    o.insert(QStringLiteral("slot"), rec.num + 1);
    o.insert(QStringLiteral("port"), rec.port);
    // Who and under what order: always there, null where nothing was set, so a reader
    // tells "not asked" from a record written before these keys.
    auto text_of = [](const std::optional<QString>& v) { return v ? QJsonValue(*v) : QJsonValue(); };
    o.insert(QStringLiteral("operator"), text_of(rec.trace.operator_id));
    o.insert(QStringLiteral("work_order"), text_of(rec.trace.work_order));
    o.insert(QStringLiteral("lot"), text_of(rec.trace.lot));
    QJsonObject fields;
    for (const auto& [name, value] : rec.trace.fields)
        fields.insert(name, value);
    o.insert(QStringLiteral("fields"), fields);

    // The key is written either way, with null when no adapter was identified for the slot, so a
    // reader can rely on finding it. The line, image and loader keys below follow the same rule.
    if (rec.adapter) {
        o.insert(QStringLiteral("adapter"),
                 QJsonObject{{QStringLiteral("vendor_id"), id_or_null(rec.adapter->vendor_id)},
                             {QStringLiteral("product_id"), id_or_null(rec.adapter->product_id)},
                             {QStringLiteral("serial_number"), text_or_null(rec.adapter->serial_number)},
                             {QStringLiteral("location"), text_or_null(rec.adapter->location)}});
    } else {
        o.insert(QStringLiteral("adapter"), QJsonValue());
    }

    if (const auto& line = rec.job.line) {
        // The enum's number is the index into the text list, so the two must keep the same order.
        // value() gives an empty string for an index outside the list instead of reading past it.
        const QStringList& parity = Utility::parity_texts();
        const QStringList& flow = Utility::flowcontrol_texts();
        o.insert(QStringLiteral("line"),
                 QJsonObject{{QStringLiteral("baud"), line->baud},
                             {QStringLiteral("parity"), parity.value(int(line->parity))},
                             {QStringLiteral("flow_control"), flow.value(int(line->flow))}});
    } else {
        o.insert(QStringLiteral("line"), QJsonValue());
    }

    if (rec.image) {
        QJsonObject image{{QStringLiteral("file"), rec.image->file},
                          {QStringLiteral("size"), rec.image->size},
                          {QStringLiteral("sha256"), hex_or_null(rec.image->sha256)}};
        // Only where the profile asks for signed releases: the key the image was signed with.
        if (rec.image->signer)
            image.insert(QStringLiteral("signed_by"),
                         QJsonObject{{QStringLiteral("key"), rec.image->signer->key_file},
                                     {QStringLiteral("key_sha256"), hex_or_null(rec.image->signer->key_sha256)}});
        o.insert(QStringLiteral("image"), image);
    } else {
        o.insert(QStringLiteral("image"), QJsonValue());
    }

    if (rec.loader) {
        o.insert(QStringLiteral("loader"), QJsonObject{{QStringLiteral("file"), rec.loader->file},
                                                       {QStringLiteral("sha256"), hex_or_null(rec.loader->sha256)}});
    } else {
        o.insert(QStringLiteral("loader"), QJsonValue());
    }

    o.insert(QStringLiteral("offset"), rec.offset ? QJsonValue(hex0x(*rec.offset)) : QJsonValue());
    // QJsonValue has no unsigned 64-bit constructor, hence the cast. A length of 0 is still
    // written as 0; null means there was none.
    o.insert(QStringLiteral("length"), rec.length ? QJsonValue(qint64(*rec.length)) : QJsonValue());
    o.insert(QStringLiteral("kept"), rec.job.kept ? QJsonValue(range_json(rec.job.kept->start, rec.job.kept->end))
                                                  : QJsonValue());

    // One object per pass, in the order the job added them. The array stays empty, but present,
    // for a job that ended before its first pass.
    QJsonArray passes;
    for (const PassRecord& p : rec.job.passes) {
        QJsonObject j = range_json(p.start, p.end);
        j.insert(QStringLiteral("expected"), hex_or_null(p.expected));
        j.insert(QStringLiteral("answered"), hex_or_null(p.answered));
        passes.append(j);
    }
    o.insert(QStringLiteral("passes"), passes);

    // The whole key is missing when the job took no identity, so its presence alone tells that a
    // number was consumed, even if it ended void.
    if (const auto& id = rec.job.identity) {
        // The number as text: a 64-bit number does not survive a JSON reader's doubles.
        o.insert(QStringLiteral("identity"), QJsonObject{{QStringLiteral("number"), QString::number(id->number)},
                                                         {QStringLiteral("address"), hex0x(id->address)},
                                                         {QStringLiteral("bytes"), hex_or_null(id->bytes)},
                                                         {QStringLiteral("text"), id->shown},
                                                         {QStringLiteral("state"), id->used ? QStringLiteral("used")
                                                                                            : QStringLiteral("void")}});
    }
    o.insert(QStringLiteral("verify"), rec.verify);
    o.insert(QStringLiteral("blocks_resent"), rec.job.blocks_resent);
    // Milliseconds are plenty for a job of seconds; a shorter number reads better.
    o.insert(QStringLiteral("elapsed_s"), std::round(rec.elapsed_s * 1000.0) / 1000.0);
    o.insert(QStringLiteral("status"), rec.status);
    o.insert(QStringLiteral("ok"), rec.ok);
    if (!rec.mode.isEmpty())
        o.insert(QStringLiteral("mode"), rec.mode);
    if (rec.board)
        o.insert(QStringLiteral("board"), *rec.board);
    return o;
}

QByteArray record_line(const UnitRecord& rec)
{
    // Compact output escapes line breaks inside strings, so the newline added below is the only
    // one and the record stays on a single line.
    QByteArray line = QJsonDocument(record_json(rec)).toJson(QJsonDocument::Compact);
    line.append('\n');
    return line;
}

QByteArray chained_record_line(const UnitRecord& rec, QByteArrayView prev)
{
    QJsonObject o = record_json(rec);
    // The previous digest goes into the object before it is serialised, so this line's own digest
    // covers it too and the links build on each other.
    o.insert(QLatin1String(chain_key), QString::fromLatin1(prev));
    QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
    line.append('\n');
    return line;
}

// --- the batch and its jobs

QString record_refusal(const QString& file, const QString& reason)
{
    // Both values go in with one arg call, so a "%2" inside the file name is not taken for a
    // placeholder.
    return QStringLiteral("cannot open record file %1 (%2); no board is programmed without its record "
                          "([record] enabled = False runs without one)")
        .arg(file, reason);
}

std::shared_ptr<const BatchRecord> open_batch_record(const PortSlots& items, const QString& fw_name,
                                                     const std::optional<QByteArray>& fw,
                                                     const std::optional<QByteArray>& sha256, QString* refused,
                                                     const std::optional<ReleaseSigner>& signer,
                                                     const TraceValues& trace)
{
    const IniStore store = load_effective_settings(settings_file_name).file.store;
    const RecordSettings settings = record_settings(store);
    // Records switched off also give nullptr, but leave `refused` untouched; that is how a caller
    // tells this case from a refusal.
    if (!settings.enabled)
        return nullptr;

    QString error;
    auto batch = std::make_shared<BatchRecord>();
    batch->file = RecordFile::open(settings.file, &error);
    if (!batch->file) {
        if (refused)
            *refused = record_refusal(settings.file, error);
        return nullptr;
    }
    batch->host = QSysInfo::machineHostName();
    batch->trace = trace;
    // The station that wrote the record, by the line's name for it: station folders that
    // share one record file stay apart wherever the file goes.
    batch->station = station_name(store);
    // A chain state that cannot be used refuses the start, before any port opens: every
    // record would fail for it.
    if (const QString chain = batch->file->chain_refusal(batch->station); !chain.isEmpty()) {
        if (refused)
            *refused = chain;
        return nullptr;
    }
    // The image is hashed here only when the caller brought no digest. Without firmware bytes, as
    // an erase may have none, the image stays unset.
    if (fw)
        batch->image = ImageFacts{fw_name, fw->size(),
                                  sha256 ? *sha256 : QCryptographicHash::hash(*fw, QCryptographicHash::Sha256), signer};
    // Adapters are looked up once per batch and only for active slots; the other entries stay
    // empty.
    for (int i = 0; i < max_slots; ++i)
        if (items[size_t(i)].active)
            batch->adapters[size_t(i)] = adapter_identity(items[size_t(i)].port);
    return batch;
}

UnitRecord unit_record_begin(const BatchRecord& batch, int num, const PortSlot& item, const Options& opts)
{
    UnitRecord rec;
    rec.record_id = QUuid::createUuid();
    rec.start = QDateTime::currentDateTimeUtc();
    // Elapsed time comes from the steady clock, because the wall clock used for start and end may
    // be adjusted while the job runs.
    rec.started = std::chrono::steady_clock::now();
    rec.host = batch.host;
    rec.station = batch.station;
    rec.command = opts.erase ? QStringLiteral("erase") : QStringLiteral("download");
    const Catalogue& catalogue = Catalogue::instance();
    rec.chip = catalogue.built() ? catalogue.chip_name().value(opts.idx_ic) : QString();
    // value() above copes with an index outside the list, but prototype is only asked after the
    // bounds are checked here.
    if (catalogue.built() && opts.idx_ic >= 0 && opts.idx_ic < catalogue.chip_name().size()) {
        const SocQuarv& chip = catalogue.prototype(opts.idx_ic);
        // Loader facts are recorded only when the chip needs a loader, has one loaded and its path
        // is known; otherwise the record shows null.
        if (chip.needs_loader() && chip.fw_loader && !chip.loader_path.isEmpty())
            rec.loader = LoaderFacts{chip.loader_path, chip.loader_sha256};
    }
    rec.num = num;
    rec.port = item.port;
    // at() throws when num is not a valid slot index, rather than reading beyond the array.
    rec.adapter = batch.adapters.at(size_t(num));
    // An erase puts no image on the board, so its record names none even if the batch has one.
    if (!opts.erase)
        rec.image = batch.image;
    rec.offset = parse_hex(opts.offset);
    // A parsed 16 means 16 bytes for a download and 16384 for an erase. The value is widened to 64
    // bits before multiplying, since 4194304 KiB would wrap to 0 in 32 bits.
    if (const auto len = parse_hex(opts.length))
        rec.length = opts.erase ? quint64(*len) * 1024 : quint64(*len);  // an erase length is typed in KiB
    rec.verify = opts.verification && !opts.erase;
    rec.mode = batch.mode;
    rec.board = batch.board;
    rec.trace = batch.trace;
    return rec;
}

bool unit_record_write(const BatchRecord& batch, UnitRecord& rec, QString* failure)
{
    // Both end values are taken before the append, so time spent waiting for the file's lock does
    // not count as job time.
    rec.end = QDateTime::currentDateTimeUtc();
    rec.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - rec.started).count();
    QString error;
    QString notice;
    // The line is built in a callback because the previous digest is known only once append_record
    // holds the lock and has found the chain head. Building it earlier could name a line that
    // another writer has since followed.
    const bool written = batch.file->append_record(
        batch.station, [&](const QByteArray& prev) { return chained_record_line(rec, prev); }, &error, &notice);
    // Handled before the result is checked, so the operator hears of a new file even when the
    // write itself then failed.
    if (!notice.isEmpty()) {
        // Said once, when it happens: every later record goes to the new file quietly.
        console::out_line(notice);
        RunLog::instance().log_print(notice);
        post_record_notice(notice);
    }
    if (!written) {
        const QString line =
            QStringLiteral("cannot write the record of Port%1 to %2 (%3)").arg(rec.num).arg(batch.file->path(), error);
        console::out_line(line);
        if (failure)
            *failure = line;
        return false;
    }
    // Reached only after a successful append, so the sink never hears of a record that is not in
    // the journal. The local pointer keeps the sink alive through the call even if it is replaced
    // meanwhile.
    if (const auto sink = line_sink())
        sink->record_appended(batch.file->path());
    return true;
}

} // namespace vesk
