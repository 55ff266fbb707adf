// The worker of one slot: a QThread that runs one port job for an active slot, or only
// reports "Off". A batch always starts ten of them, one per slot.
#pragma once

#include "engine/options.h"
#include "engine/slot_view.h"

#include <QByteArray>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

class PGProcess;

class PGThread : public QThread {
public:
    PGThread(int num, std::shared_ptr<const Options> opts, PortSlot item, SlotView* view,
             std::optional<QByteArray> fw_content, PortOpener opener);

    void show_status(const QString& msg);
    void join() { wait(); }

protected:
    void run() override;

private:
    void run_slot(std::unique_ptr<PGProcess>& job);
    void contain(std::unique_ptr<PGProcess>& job, const char* what) noexcept;

    int num;
    std::shared_ptr<const Options> opts;
    PortSlot item;
    SlotView* view;
    std::optional<QByteArray> fw_content;
    PortOpener opener;
};

// The ten workers of a batch in slot order, not started; `views` gives each slot's view.
std::vector<std::unique_ptr<PGThread>> make_batch(const Options& opts, const PortSlots& items,
                                                  const std::array<SlotView*, max_slots>& views,
                                                  const std::optional<QByteArray>& fw, const PortOpener& opener);
// The same, started.
std::vector<std::unique_ptr<PGThread>> start_batch(const Options& opts, const PortSlots& items,
                                                   const std::array<SlotView*, max_slots>& views,
                                                   const std::optional<QByteArray>& fw, const PortOpener& opener);
// The whole image file, or nothing when it cannot be opened or read.
std::optional<QByteArray> read_image(const QString& fw_name);
// Waits for each worker in slot order.
void join_batch(std::vector<std::unique_ptr<PGThread>>& workers);

} // namespace vesk

namespace vesk {

// The window's start: writes the file lines to the run log (without a timestamp),
// reads the image once and starts the ten workers, each with its row's view, then
// returns at once. The workers delete themselves when they end. False, with
// "cannot open file" on the console, when the image cannot be read. `before_start`,
// when given, sees each worker on the launching thread just before it starts, so the
// window can follow the workers' ends without racing them.
bool launch_window_batch(const Options& opts, const PortSlots& items, const std::array<SlotView*, max_slots>& views,
                         const QString& fw_name, const PortOpener& opener,
                         const std::function<void(PGThread&)>& before_start = {});

} // namespace vesk
