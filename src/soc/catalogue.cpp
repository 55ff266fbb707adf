#include "soc/catalogue.h"

#include "soc/quarvk.h"
#include "soc/quarvt.h"
#include "soc/quarvv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace vesk {
namespace {

// Gives the driver constructors one common function signature, so a row can carry its constructor
// as a plain pointer and build() needs no switch over models.
template <class Driver>
std::unique_ptr<SocQuarv> make(const ChipParams& p)
{
    return std::make_unique<Driver>(p);
}

const std::vector<CatalogueRow>& rows()
{
    static const std::vector<CatalogueRow> table{
        {{.name = "QuarvK",
          .data_area = Area{0x1000, 0x2000},
          .cal_area = Area{0x2000, 0x5000},
          .flash_pins = {"DualIOS0", "QuadIOS0", "OctalIO", "DualIOS1", "QuadIOS1"},
          .pin_on = true, .len_on = false, .keep_cal_on = true, .reset_dev_on = true,
          .init_baud = 115200, .max_baud = 3000000, .dft_addr = 0, .flash_base = 0,
          .loader_file = nullptr, .loader_dst = std::nullopt},
         make<SocQuarvK>},
        {{.name = "QuarvV",
          .data_area = Area{0x1000, 0x2000},
          .cal_area = Area{0x2000, 0x3000},
          .flash_pins = {"PIN_A7_A12", "PIN_B6_B12"},
          .pin_on = true, .len_on = false, .keep_cal_on = true, .reset_dev_on = true,
          .init_baud = 115200, .max_baud = 3000000, .dft_addr = 0, .flash_base = 0,
          .loader_file = "data/vorl_flashloader_quarvv.bin", .loader_dst = std::nullopt},
         make<SocQuarvV>},
        {{.name = "QuarvT",
          .data_area = Area{0x8009000, 0x800A000},
          .cal_area = std::nullopt,
          .flash_pins = {},
          .pin_on = false, .len_on = true, .keep_cal_on = false, .reset_dev_on = true,
          .init_baud = 1500000, .max_baud = 1500000, .dft_addr = 0x8000000, .flash_base = 0x8000000,
          .loader_file = "data/vorl_flashloader_quarvt.bin", .loader_dst = 0x10002000,
          .erase_sector = ZYKXMODEM::sector_size},
         make<SocQuarvT>},
        {{.name = "QuarvM",
          .data_area = Area{0x8003000, 0x8004000},
          .cal_area = std::nullopt,
          .flash_pins = {},
          .pin_on = false, .len_on = true, .keep_cal_on = false, .reset_dev_on = true,
          .init_baud = 115200, .max_baud = 1500000, .dft_addr = 0x8000000, .flash_base = 0x8000000,
          .loader_file = "data/vorl_flashloader_quarvm.bin", .loader_dst = 0x82000,
          .erase_sector = ZYKXMODEM::sector_size},
         make<SocQuarvM>},
        {{.name = "TX6130",
          .data_area = std::nullopt,
          .cal_area = std::nullopt,
          .flash_pins = {},
          .pin_on = false, .len_on = true, .keep_cal_on = false, .reset_dev_on = false,
          .init_baud = 115200, .max_baud = 1500000, .dft_addr = 0x8000000, .flash_base = 0x8000000,
          .loader_file = "data/floader_tx6130.bin", .loader_dst = 0x30003000,
          .erase_sector = ZYKXMODEM::sector_size},
         make<SocTX6130>},
        {{.name = "TX6120",
          .data_area = std::nullopt,
          .cal_area = std::nullopt,
          .flash_pins = {},
          .pin_on = false, .len_on = true, .keep_cal_on = false, .reset_dev_on = false,
          .init_baud = 115200, .max_baud = 1500000, .dft_addr = 0x8000000, .flash_base = 0x8000000,
          .loader_file = "data/floader_tx6120.bin", .loader_dst = 0x3000A000,
          .erase_sector = ZYKXMODEM::sector_size},
         make<SocTX6120>},
    };
    return table;
}

} // namespace

std::span<const CatalogueRow> catalogue_rows() { return rows(); }

Catalogue& Catalogue::instance()
{
    static Catalogue catalogue;
    return catalogue;
}

QStringList Catalogue::data_dirs(const QString& env_dir, const QString& app_dir)
{
    QStringList dirs;
    // This folder and the site folder are listed without a test for existence; only the shipped
    // ones below must exist.
    if (!env_dir.isEmpty())
        dirs << QDir::cleanPath(env_dir);
#ifdef Q_OS_UNIX
    dirs << QString::fromLatin1(site_data_dir);
#endif
    if (!app_dir.isEmpty())
        for (const QString& shipped : {QStringLiteral("/data"), QStringLiteral("/../share/vesk/data")}) {
            // cleanPath folds the "..": /opt/vesk/bin gives /opt/vesk/bin/data and
            // /opt/vesk/share/vesk/data.
            const QString dir = QDir::cleanPath(app_dir + shipped);
            if (QFileInfo(dir).isDir())
                dirs << dir;
        }
    // Keeps the first occurrence, so the search order holds. It compares text, which is why the
    // paths from outside and the shipped ones are normalised first.
    dirs.removeDuplicates();
    return dirs;
}

QStringList Catalogue::default_data_dirs()
{
    // applicationDirPath() needs an application object; without one the empty string leaves the
    // shipped folders out.
    return data_dirs(qEnvironmentVariable("VESK_DATA_DIR"),
                     QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString());
}

void Catalogue::build(const QStringList& data_dirs)
{
    // A second build replaces the first instead of appending. References from prototype() die
    // here, while drivers handed out by copy() live on.
    names.clear();
    protos.clear();
    dirs = data_dirs;
    for (const CatalogueRow& row : rows()) {
        std::unique_ptr<SocQuarv> proto = row.make(row.params);
        names << proto->name;
        protos.push_back(std::move(proto));
    }
}

QString Catalogue::loader_file_name(int idx)
{
    // at() throws std::out_of_range for a bad index, a negative one included, since the cast makes
    // it huge.
    const char* file = rows().at(size_t(idx)).params.loader_file;
    // The table's folder part is dropped because the search folders hold the files directly:
    // "data/floader_tx6130.bin" becomes "floader_tx6130.bin".
    return file ? QFileInfo(QString::fromLatin1(file)).fileName() : QString();
}

int Catalogue::get_chip_idx(const QString& chip) const
{
    // An unknown name yields 0, which is also the index of the first row, so a caller that must
    // tell the two apart has to compare the name itself.
    const qsizetype idx = names.indexOf(chip);
    return idx < 0 ? 0 : int(idx);
}

} // namespace vesk
