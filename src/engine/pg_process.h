// A port job: programs or erases the device on one slot. It opens the slot's port,
// takes its own copy of the chip driver, drives the contract in its fixed order,
// splits a write around the kept flash range, turns block counts into a percentage
// and leaves one status word. It never puts a byte on the wire itself.
#pragma once

#include "engine/options.h"
#include "records/record.h"
#include "engine/slot_view.h"
#include "soc/quarv.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace vesk {

inline constexpr std::chrono::milliseconds job_read_timeout{1000};

class PGProcess {
public:
    // Copies `prototype`, opens the slot's port at the driver's initial rate through
    // `opener`. A port that cannot be opened is logged here and reported at start.
    PGProcess(int num, PortSlot item, SlotView* view, int idx_br, int idx_pc, int idx_fc, int idx_ic,
              std::optional<QByteArray> fw, const SocQuarv& prototype, const PortOpener& opener);
    ~PGProcess();
    PGProcess(const PGProcess&) = delete;
    PGProcess& operator=(const PGProcess&) = delete;

    void set_keep_data(bool data_ena, bool cal_ena);
    void set_flash_pin(int pin_idx);
    void set_verification(bool verify_ena);
    void set_reset_dev(bool ena);
    void set_fw_offset(quint32 offset);
    void set_fw_length(quint32 length);
    void set_low_latency(bool ena);
    // Each board takes its own number from the run's source and gets its identity
    // patched into its image.
    void set_identity(std::shared_ptr<const IdentityRun> run);

    bool start();                                   // the download job
    bool erase(quint32 offset, quint32 size_kib);   // the erase job; size in KiB as typed

    void progress_reset();
    void progress_next();
    void progress_updating(int total_packets, int success_count, int error_count);
    void show_status(const QString& msg);
    void print_msg(const QString& text);
    // The kept range for a write or erase range, as the chip's flash map gives it.
    KeepRange _setup_keep_range(quint64 addr, quint64 size) const;
    void inf_close();

    std::chrono::milliseconds time_elapsed{0};
    double curr_progress = 0.0;
    // What this job learned for the per-board record; the worker reads it at the end.
    JobFacts facts;

    static constexpr const char* status_check_port = "Check PORT";
    // The run's parameters cannot be carried out: an offset or length that is not a
    // number, or a write whose last block would reach into the kept range.
    static constexpr const char* status_param_fail = "PARAM Fail";
    // No identity number could be taken for the board; nothing was written to it.
    static constexpr const char* status_identity_fail = "IDENTITY Fail";

    // The failure word of the step that runs now ("Check PORT" before the first):
    // what the slot shows when something unforeseen ends the job in that step.
    const QString& failure_word() const { return step; }

    // The line settings the board listens at now, as far as this job knows: the port's
    // while it was open, the chip's power-on settings after a reset; none when the
    // port never opened.
    std::optional<LineSettings> board_line() const;
    // Whether a board answered this job's discovery. A job that heard none touched no
    // board: whatever answers on its port afterwards is a board still to program.
    bool board_heard() const { return heard; }
    // The last word this job showed was the batch's stop, not a failure of its own.
    bool ended_by_stop() const { return stop_shown; }

private:
    bool open_and_discover();                        // the port check, discard, discover and setup
    void take_adapter();                             // identity line and low-latency mode
    bool download_part(const ImageSource& part, quint32 addr, const QString& fail_word, const QString& verify_word);
    void finish_ok(std::chrono::steady_clock::time_point started);
    void param_fail(const QString& reason);  // "PARAM Fail", the reason in the log and on the console
    bool stopping();                         // the batch was stopped: "Stopped", true
    void release_claim();
    bool take_identity();
    void settle_identity(bool used);  // marks the taken number used or void, once

    int num;
    PortSlot item;
    SlotView* view;
    int idx_br, idx_pc, idx_fc, idx_ic;
    std::optional<QByteArray> fw;
    qint64 fw_len = 0;
    std::unique_ptr<SocQuarv> soc;
    std::unique_ptr<SerialPort> ser;
    bool claimed = false;
    std::optional<LineSettings> left_line;  // the port's settings when it closed
    bool board_reset = false;
    bool heard = false;
    bool stop_shown = false;
    QString claim_device;  // the device the port name leads to
    QString open_problem;  // why the port could not be opened, for the console
    QString step = QString::fromLatin1(status_check_port);
    // The job's latest run-log line (its driver's included): the reason a failure
    // word is shown with, as the line that ended the step is the last one written.
    QString last_line;

    bool keep_data_ena = false;
    bool keep_cal_ena = false;
    int pin_idx = 0;
    bool verify_ena = false;
    bool reset_dev_ena = false;
    quint32 fw_offset = 0;
    quint32 fw_length = 0;
    bool low_latency_ena = true;
    std::shared_ptr<const IdentityRun> identity;
    bool identity_settled = false;

    double prev_progress = 0.0;
    int acc_count = 0;
    int last_count = 0;
    qint64 total_bytes = 0;  // what the running download sends, both passes together
    bool real_keep_ena = false;
    qint64 fw_len_part1 = 0;
    qint64 fw_len_part2 = 0;
};

} // namespace vesk
