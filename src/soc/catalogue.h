// The one place that knows which chip models exist: six rows of parameters, each
// with the driver class that speaks its protocol, and one prototype per model built
// at start. Every port job and device check works on its own deep copy.
#pragma once

#include "soc/quarv.h"

#include <QStringList>

#include <memory>
#include <span>

namespace vesk {

#ifdef Q_OS_UNIX
// The site folder for the maker's loader files: local data of the station, never
// touched by installing, upgrading or removing the package.
inline constexpr const char* site_data_dir = "/usr/local/share/vesk/data";
#endif

struct CatalogueRow {
    ChipParams params;
    std::unique_ptr<SocQuarv> (*make)(const ChipParams&);
};

// The model table, in chip-index order.
std::span<const CatalogueRow> catalogue_rows();

class Catalogue {
public:
    // The process-wide catalogue; build() must have run before prototypes are used.
    static Catalogue& instance();

    // Builds the prototypes and keeps `data_dirs`, folders that hold the loader files
    // themselves, for prepare_loader(). No file is read here: a command that runs no
    // job never touches a loader.
    void build(const QStringList& data_dirs);
    bool built() const { return !protos.empty(); }

    const QStringList& chip_name() const { return names; }
    int get_chip_idx(const QString& chip) const;  // exact and case-sensitive; 0 otherwise
    SocQuarv& prototype(int idx) { return *protos.at(size_t(idx)); }
    const SocQuarv& prototype(int idx) const { return *protos.at(size_t(idx)); }
    std::unique_ptr<SocQuarv> copy(int idx) const { return protos.at(size_t(idx))->clone(); }

    // Where the program looks for loader files, in this order: the folder named by
    // VESK_DATA_DIR when it is set; the site folder (Unix), where a station's admin puts
    // the maker's loaders and which no package owns; then the shipped folders that exist:
    // data/ beside the executable (a build tree) and ../share/vesk/data from it (an
    // installation). A folder named twice is searched once.
    static QStringList default_data_dirs();
    // The same for an executable in `app_dir` and the VESK_DATA_DIR value `env_dir`.
    static QStringList data_dirs(const QString& env_dir, const QString& app_dir);

    // The folders given to build(), in search order.
    const QStringList& data_dirs() const { return dirs; }
    // The loader file's name of model `idx`; empty for a model without one.
    static QString loader_file_name(int idx);

private:
    QStringList names;
    QStringList dirs;
    std::vector<std::unique_ptr<SocQuarv>> protos;
};

} // namespace vesk
