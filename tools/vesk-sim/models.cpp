// The chip models the simulator knows. A new family adds one entry here and its own Model class.
#include "model.h"
#include "loader_model.h"
#include "quarvk_model.h"
#include "quarvv_model.h"

namespace vesksim {

namespace {

const std::vector<ModelInfo>& all_models()
{
    static const std::vector<ModelInfo> models = [] {
        std::vector<ModelInfo> list{
            ModelInfo{"QuarvK",
                      quarvk::kInitRate,
                      {quarvk::kDataArea, quarvk::kCalArea},
                      [](DeviceIo& io, const DeviceFaults& f) { return std::make_unique<QuarvKModel>(io, f); }},
            ModelInfo{"QuarvV",
                      quarvv::kInitRate,
                      {quarvv::kDataArea, quarvv::kCalArea},
                      [](DeviceIo& io, const DeviceFaults& f) { return std::make_unique<QuarvVModel>(io, f); }},
        };
        // The flash-loader family: one model class, one row per chip.
        for (const LoaderChip& chip : loader_chips())
            list.push_back(ModelInfo{chip.name, chip.init_rate, chip.kept,
                                     [&chip](DeviceIo& io, const DeviceFaults& f) {
                                         return std::make_unique<LoaderModel>(io, f, chip);
                                     }});
        return list;
    }();
    return models;
}

}  // namespace

const ModelInfo* find_model(std::string_view name)
{
    for (const auto& m : all_models())
        if (m.name == name)
            return &m;
    return nullptr;
}

std::vector<std::string> model_names()
{
    std::vector<std::string> names;
    for (const auto& m : all_models())
        names.push_back(m.name);
    return names;
}

}  // namespace vesksim
