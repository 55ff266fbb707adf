#include "engine/loader_file.h"

#include "common/console.h"
#include "records/run_log.h"
#include "settings/safe_file.h"
#include "soc/catalogue.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

namespace vesk {

QString prepare_loader(Catalogue& catalogue, int idx)
{
    SocQuarv& proto = catalogue.prototype(idx);
    proto.fw_loader.reset();
    proto.loader_path.clear();
    proto.loader_sha256.clear();
    proto.loader_missing.clear();
    const QString file = Catalogue::loader_file_name(idx);
    if (file.isEmpty())
        return {};
    const QStringList& dirs = catalogue.data_dirs();
    for (const QString& dir : dirs) {
        const QString path = QDir(dir).filePath(file);
        FileRead read = read_regular_file(path, max_loader_bytes);
        // A link under the name decides, as the file would, even when its target is
        // gone: falling back to another folder's loader would upload one nobody chose.
        if (read.status == FileRead::Status::Missing && path_exists(path)) {
            proto.loader_missing = QStringLiteral("cannot read loader file %1: it is a link to %2, which does not exist")
                                       .arg(path, QFileInfo(path).symLinkTarget());
            return proto.loader_missing;
        }
        if (read.status == FileRead::Status::Missing)
            continue;
        if (read.status != FileRead::Status::Ok)
            proto.loader_missing = QStringLiteral("cannot read loader file %1: %2").arg(path, read.error);
        // An empty loader would leave the chip talking to nothing after the upload.
        else if (read.bytes.isEmpty())
            proto.loader_missing = QStringLiteral("loader file %1 is empty").arg(path);
        if (!proto.loader_missing.isEmpty())
            return proto.loader_missing;
        proto.loader_sha256 = QCryptographicHash::hash(read.bytes, QCryptographicHash::Sha256);
        proto.loader_path = QFileInfo(path).absoluteFilePath();
        proto.fw_loader = std::move(read.bytes);
        return {};
    }
    proto.loader_missing =
        QStringLiteral("cannot read loader file %1 (searched: %2)")
            .arg(file, dirs.isEmpty() ? QStringLiteral("no folder") : dirs.join(QStringLiteral(", ")));
    return proto.loader_missing;
}

QString prepare_run_loader(Catalogue& catalogue, int idx)
{
    if (!catalogue.built() || Catalogue::loader_file_name(idx).isEmpty())
        return {};
    const SocQuarv& proto = catalogue.prototype(idx);
    if (!proto.needs_loader())
        return {};
    RunLog& log = RunLog::instance();
    // A folder named for the loaders that is not there is most likely a typo: say so,
    // once, before the other folders are searched.
    const QString env_dir = qEnvironmentVariable("VESK_DATA_DIR");
    if (!env_dir.isEmpty() && !QFileInfo(env_dir).isDir()) {
        const QString note = QStringLiteral("VESK_DATA_DIR %1 is not a folder; loaders are looked for in the others")
                                 .arg(env_dir);
        console::out_line(note);
        log.log_print(note);
    }
    const QString problem = prepare_loader(catalogue, idx);
    if (problem.isEmpty())
        log.log_print(QStringLiteral("loader file %1 sha256 %2")
                          .arg(proto.loader_path, QString::fromLatin1(proto.loader_sha256.toHex())));
    return problem;
}

void prepare_batch_loader(Catalogue& catalogue, int idx)
{
    const QString problem = prepare_run_loader(catalogue, idx);
    if (problem.isEmpty())
        return;
    // Each job's setup fails on it with its status word; the reason is said once here.
    console::out_line(problem);
    RunLog::instance().log_print(problem);
}

} // namespace vesk
