// The worker of one slot: a QThread that runs one port job for an active slot, or only
// reports "Off". A batch always starts ten of them, one per slot.
#pragma once

#include "engine/options.h"
#include "engine/slot_view.h"

#include <QByteArray>
#include <QThread>

#include <memory>
#include <optional>
#include <vector>

namespace vesk {

class PGThread : public QThread {
public:
    PGThread(int num, std::shared_ptr<const Options> opts, PortSlot item, SlotView* view,
             std::optional<QByteArray> fw_content, PortOpener opener);

    void show_status(const QString& msg);
    void join() { wait(); }

    // Shown when the offset or length of the run is not a hexadecimal number (or
    // names a range beyond the 32-bit address space): the job does not run.
    static constexpr const char* status_param_fail = "PARAM Fail";

protected:
    void run() override;

private:
    int num;
    std::shared_ptr<const Options> opts;
    PortSlot item;
    SlotView* view;
    std::optional<QByteArray> fw_content;
    PortOpener opener;
};

// Starts the ten workers of a batch in slot order; `views` gives each slot's view.
std::vector<std::unique_ptr<PGThread>> start_batch(const Options& opts, const PortSlots& items,
                                                   const std::array<SlotView*, max_slots>& views,
                                                   const std::optional<QByteArray>& fw, const PortOpener& opener);
// Waits for each worker in slot order.
void join_batch(std::vector<std::unique_ptr<PGThread>>& workers);

} // namespace vesk
