/*
 * Runs a group of PtyDevice objects as one unit. start() looks up the chip model, makes one stop
 * eventfd and one time origin for the group, opens the devices and only then starts them. stop()
 * signals through the eventfd and joins every device; the destructor does the same before it frees
 * the devices and closes the descriptor. The accessors, the JSON builder and the dump writer read
 * flash and records straight from the devices, so a caller takes results after stop().
 */
#include "simulator.h"
#include "pty_device.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <sys/eventfd.h>
#include <unistd.h>

namespace vesksim {

Simulator::Simulator(SimOptions options) : options_(std::move(options)) {}

Simulator::~Simulator()
{
    // After a failed start() running_ is still false, so stop() returns at once and clear() alone
    // disposes of the devices opened so far. The descriptor goes last because the devices were
    // given its number.
    stop();
    devices_.clear();
    if (stop_fd_ >= 0)
        ::close(stop_fd_);
}

bool Simulator::start(std::string* error)
{
    model_ = find_model(options_.model);
    if (!model_) {
        if (error)
            *error = "unknown model " + options_.model;
        return false;
    }
    if (options_.count < 1) {
        if (error)
            *error = "device count must be at least 1";
        return false;
    }
    // The counter starts at 0, so the descriptor turns readable only with the write in stop().
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        if (error)
            *error = "eventfd failed";
        return false;
    }
    origin_ = SimClock::now();
    for (int i = 0; i < options_.count; ++i) {
        DeviceSetup setup;
        setup.index = i;
        setup.model = model_;
        setup.flash_size = options_.flash_size;
        setup.pace = options_.pace;
        // An index without an entry keeps the default faults of DeviceSetup.
        if (const auto it = options_.faults.find(i); it != options_.faults.end())
            setup.faults = it->second;
        setup.origin = origin_;
        setup.stop_fd = stop_fd_;
        setup.adapter_latency_ms = options_.adapter_latency_ms;
        setup.sysfs_root = options_.sysfs_root;
        setup.links_dir = options_.links_dir;
        setup.identity_at = options_.identity_at;
        setup.identity_len = options_.identity_len;
        auto device = std::make_unique<PtyDevice>(std::move(setup));
        // On failure this device dies with its unique_ptr, while earlier ones stay in devices_,
        // opened but not started, until the destructor.
        if (!device->open(error))
            return false;
        if (!options_.links_dir.empty()) {
            QDir().mkpath(QString::fromStdString(options_.links_dir));
            if (!device->make_link(options_.links_dir, error))
                return false;
        }
        devices_.push_back(std::move(device));
    }
    // A second pass, so that a failure to open or link a later device leaves none of them started.
    for (auto& d : devices_)
        d->start();
    running_ = true;
    return true;
}

void Simulator::stop()
{
    if (!running_)
        return;
    // An eventfd takes its value as eight bytes. It then stays readable for every device that
    // polls it until something reads the counter.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
    for (auto& d : devices_)
        d->join();
    running_ = false;
}

const std::string& Simulator::path(int i) const
{
    // at() throws on a bad index; a negative i becomes a huge size_t and throws as well.
    return devices_.at(static_cast<std::size_t>(i))->slave_path();
}

const FlashStore& Simulator::flash(int i) const
{
    return devices_.at(static_cast<std::size_t>(i))->flash_view();
}

const DeviceRecord& Simulator::record(int i) const
{
    return devices_.at(static_cast<std::size_t>(i))->record_view();
}

void Simulator::act(int i, SlotAction action, DeviceFaults faults)
{
    devices_.at(static_cast<std::size_t>(i))->post(action, std::move(faults));
}

std::vector<const DeviceRecord*> Simulator::boards(int i) const
{
    const PtyDevice& d = *devices_.at(static_cast<std::size_t>(i));
    std::vector<const DeviceRecord*> out;
    for (const DeviceRecord& r : d.past_boards())
        out.push_back(&r);
    out.push_back(&d.record_view());
    return out;
}

QJsonObject Simulator::record_json() const
{
    QJsonArray devices;
    // Raw samples of all boards are pooled and the statistics taken once over the pool, since
    // medians and percentiles of single devices cannot be combined.
    std::vector<double> all_turnaround;
    qint64 violations_total = 0;
    for (const auto& d : devices_) {
        const DeviceRecord& r = d->record_view();
        QJsonObject o = r.to_json();
        o.insert("violations_dropped", static_cast<qint64>(d->violations_dropped()));
        // Boards taken off the slot before the one there now (only after slot actions).
        o.insert("board", d->board());
        if (options_.identity_len > 0)
            o.insert("identity", QString::fromStdString(d->identity_hex()));
        QJsonArray past;
        for (const DeviceRecord& b : d->past_boards()) {
            past.append(b.to_json());
            all_turnaround.insert(all_turnaround.end(), b.turnaround_us.begin(), b.turnaround_us.end());
            violations_total += static_cast<qint64>(b.violations.size());
        }
        o.insert("past_boards", past);
        devices.append(o);
        all_turnaround.insert(all_turnaround.end(), r.turnaround_us.begin(), r.turnaround_us.end());
        // Dropped violations are counted once per device, not per board: 2 on a past board, 3 on
        // the present one and 4 dropped add 9 to the total.
        violations_total += static_cast<qint64>(r.violations.size() + d->violations_dropped());
    }
    return QJsonObject{{"model", QString::fromStdString(options_.model)},
                       {"flash_size", static_cast<qint64>(options_.flash_size)},
                       {"paced", options_.pace},
                       {"adapter_latency_ms", options_.adapter_latency_ms},
                       {"devices", devices},
                       {"turnaround_us", to_json(turnaround_stats(std::move(all_turnaround)))},
                       {"violations_total", violations_total}};
}

bool Simulator::write_dumps(const std::string& dir, std::string* error) const
{
    const QString base = QString::fromStdString(dir);
    if (!QDir().mkpath(base)) {
        if (error)
            *error = "cannot create " + dir;
        return false;
    }
    auto save = [&](const QString& name, QByteArrayView bytes) {
        // QSaveFile writes to a temporary file and renames it in commit(), so a failed or short
        // write leaves an existing file of that name as it was.
        QSaveFile f(base + "/" + name);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes.data(), bytes.size()) != bytes.size() || !f.commit()) {
            if (error)
                *error = "cannot write " + (base + "/" + name).toStdString();
            return false;
        }
        return true;
    };
    for (int i = 0; i < count(); ++i) {
        const auto& bytes = flash(i).bytes();
        if (!save(QStringLiteral("flash%1.bin").arg(i),
                  QByteArrayView(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))))
            return false;
    }
    // The record comes last: when a flash file fails, no new record.json is written.
    return save(QStringLiteral("record.json"), QJsonDocument(record_json()).toJson(QJsonDocument::Indented));
}

}  // namespace vesksim
