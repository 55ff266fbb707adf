// The driver contract every chip family fulfils, the serial tables, and the per-model
// parameter row that a driver class is built from. Drivers talk to their device only
// through SerialPort, report through the message sink, and return results: nothing
// is thrown across the contract.
#pragma once

#include "serial/serial_port.h"
#include "soc/flash_map.h"
#include "soc/image_source.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// Serial tables, indexed by the first three positions of the option vector.
inline constexpr std::array<qint32, 8> table_baudrate{115200,  230400,  460800,  921600,
                                                      1000000, 1500000, 2000000, 3000000};
inline constexpr std::array<Parity, 3> table_parity{Parity::None, Parity::Odd, Parity::Even};
inline constexpr std::array<FlowControl, 2> table_flowcontrol{FlowControl::None, FlowControl::RtsCts};

// The port name of a slot with no port.
inline const QString no_port_name = QStringLiteral("NONE");

// A port slot: the active flag and the port name (no_port_name when unassigned).
struct PortSlot {
    bool active = false;
    QString port = no_port_name;
    bool operator==(const PortSlot&) const = default;
};

using MsgSink = std::function<void(const QString&)>;
// (blocks taken so far, blocks acknowledged so far, failed attempts of the current block)
using ProgressCb = std::function<void(int total_packets, int success_count, int error_count)>;

// One model's fixed parameters: one row of the catalogue table.
struct ChipParams {
    const char* name = "";
    std::optional<Area> data_area;
    std::optional<Area> cal_area;
    std::vector<const char*> flash_pins;  // empty: the model has no pin sets
    bool pin_on = false;
    bool len_on = false;
    bool keep_cal_on = false;
    bool reset_dev_on = false;
    qint32 init_baud = 0;
    qint32 max_baud = 3000000;
    quint32 dft_addr = 0;
    quint32 flash_base = 0;
    const char* loader_file = nullptr;      // in the data folder; none for QuarvK
    std::optional<quint32> loader_dst;      // flash-loader family only
    quint32 erase_sector = 0;               // the device erases whole sectors of this size (0: exactly the range asked)
};

class SocQuarv {
public:
    // Throws std::invalid_argument when the row breaks an area invariant.
    SocQuarv(const char* class_name, const ChipParams& params);
    virtual ~SocQuarv();

    // The deep copy that every port job and device check takes.
    virtual std::unique_ptr<SocQuarv> clone() const = 0;

    void set_item(std::optional<PortSlot> item) { this->item = std::move(item); }
    void set_ser(SerialPort* port) { ser = port; }
    void set_msg(MsgSink sink) { msg = std::move(sink); }
    // A flag the caller raises to stop: a running transfer ends the protocol's way.
    void set_stop(const std::atomic<bool>* flag) { stop = flag; }
    virtual void set_download_mode(int mode);
    virtual int get_download_mode() const;
    virtual void set_chip_erase(bool flag);
    virtual int get_flash_pin_idx(const QString& pin_name) const;

    virtual bool discover() = 0;
    // Whether the board a finished job left on the line still answers, asked in the
    // state the job left it (the port already at the line settings it was left at),
    // with nothing it would not take there. The ping of discover where that is all
    // discover sends.
    virtual bool still_answers() { return discover(); }
    virtual bool setup(int idx_br, int idx_pc, int idx_fc, int pin_idx) = 0;
    virtual bool downloading(QByteArrayView fw, quint32 offset, int pin_idx, const ProgressCb& progress_cb) = 0;
    virtual QByteArray hash_calculating(QByteArrayView fw) = 0;
    virtual bool verifing(quint32 offset, qint64 fw_len, const QByteArray& digest) = 0;
    // size is in bytes for every family; each driver turns it into its own wire form.
    virtual bool erasing(const QString& mode, quint32 offset, quint32 size) = 0;
    virtual void disconnect_reset() = 0;

    // `downloading` and `hash_calculating` over bytes produced block by block (an image
    // cut or padded to the configured length, one pass around the kept range). The
    // job calls these. Here they make one contiguous copy for the byte versions; a
    // family whose transfer and digest read blocks overrides them and copies nothing.
    virtual bool downloading_blocks(const ImageSource& fw, quint32 offset, int pin_idx, const ProgressCb& progress_cb)
    {
        return downloading(fw.to_bytes(), offset, pin_idx, progress_cb);
    }
    virtual QByteArray hash_calculating_blocks(const ImageSource& fw) { return hash_calculating(fw.to_bytes()); }

    // Whether a job of this copy, as set up, uploads fw_loader.
    virtual bool needs_loader() const { return loader_dst.has_value(); }

    // One console line to print before a port scan when this copy's discover cannot
    // tell a device from any other port that opens; empty otherwise.
    virtual QString scan_note() const { return {}; }

    const QString& class_name() const { return cls; }

    // This copy's flash: its window, kept areas and erase sector, and the rules every
    // layer asks about them.
    FlashMap flash_map() const;

    // Parameters (read by the job and the front ends).
    QString name;
    std::optional<Area> data_area;
    std::optional<Area> cal_area;
    QStringList flash_pins;
    bool pin_on = false;
    bool len_on = false;
    bool keep_cal_on = false;
    bool reset_dev_on = false;
    qint32 init_baud = 0;
    qint32 max_baud = 3000000;
    quint32 dft_addr = 0;
    quint32 flash_base = 0;
    int download_mode = -1;
    int curr_mode = -1;
    bool chip_erase = false;
    std::optional<QByteArray> fw_loader;
    std::optional<quint32> loader_dst;
    QString loader_missing;  // when the model needs a loader that could not be read: the line to log
    QString loader_path;     // the file fw_loader was read from, for the run log and the record
    QByteArray loader_sha256;
    // The device erases whole sectors of this size (0: exactly the range asked): the
    // flash map rounds an erase out to them before it checks the kept range.
    quint32 erase_sector = 0;

    // What the device answered to the latest digest or checksum query of `verifing`,
    // as it sent it; empty when it answered none. The per-board record shows it.
    QByteArray device_digest;

    // Set by `downloading` when the erase it runs before the write was not confirmed
    // (the line it logged); empty otherwise. The job then names the erase as the step
    // that failed, not the transfer.
    QString erase_failure;

    std::optional<PortSlot> item;
    SerialPort* ser = nullptr;  // owned by the caller (the port job or the device check)
    MsgSink msg;
    const std::atomic<bool>* stop = nullptr;  // owned by the caller; none: never stopped

protected:
    SocQuarv(const SocQuarv&) = default;
    void log(const QString& text) const
    {
        if (msg)
            msg(text);
    }

private:
    QString cls;
};

} // namespace vesk
