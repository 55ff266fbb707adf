// The one place that knows which chip models exist: six rows of parameters, each
// with the driver class that speaks its protocol, and one prototype per model built
// at start. Every port job and device check works on its own deep copy.
#pragma once

#include "soc/quarv.h"

#include <QStringList>

#include <memory>
#include <span>

namespace vesk {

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

    // Where the program looks for loader files: the folder named by VESK_DATA_DIR when
    // it is set, then data/ beside the executable, then share/vesk/data under the
    // install prefix.
    static QStringList default_data_dirs();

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
