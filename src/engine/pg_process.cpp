#include "engine/pg_process.h"

#include "common/console.h"
#include "engine/batch_stop.h"
#include "identity/identity_run.h"
#include "engine/port_claims.h"
#include "records/run_log.h"

#include <algorithm>
#include <cmath>

namespace vesk {
namespace {

constexpr double show_step = 0.5;     // percentage points between two shown values
constexpr double full_above = 99.5;   // a percentage above this shows as 100

bool stop_requested() { return BatchStop::instance().requested(); }

} // namespace

PGProcess::PGProcess(int num, PortSlot item, SlotView* view, int idx_br, int idx_pc, int idx_fc, int idx_ic,
                     std::optional<QByteArray> fw, const SocQuarv& prototype, const PortOpener& opener)
    : num(num), item(std::move(item)), view(view), idx_br(idx_br), idx_pc(idx_pc), idx_fc(idx_fc),
      idx_ic(idx_ic), fw(std::move(fw))
{
    fw_len = this->fw ? this->fw->size() : 0;
    soc = prototype.clone();

    const QString& name = this->item.port;
    if (name != no_port_name) {
        claim_device = PortClaims::device_of(name);
        const QString refused = PortClaims::instance().claim(claim_device);
        if (refused.isEmpty()) {
            claimed = true;
            try {
                ser = opener(name, soc->init_baud, job_read_timeout);
            } catch (const SerialError& e) {
                ser.reset();
                open_problem = e.text();
            } catch (...) {
                release_claim();  // no destructor runs for a job that was never built
                throw;
            }
        } else {
            print_msg(refused);
            open_problem = refused;
        }
    } else {
        open_problem = QStringLiteral("no port assigned");
    }
    if (!ser) {
        release_claim();
        print_msg(QStringLiteral("Port %1 cannot open, rate %2").arg(name).arg(soc->init_baud));
    }
    soc->set_item(this->item);
    soc->set_ser(ser.get());
    soc->set_msg([this](const QString& text) { print_msg(text); });
    soc->set_stop(BatchStop::instance().raw());
}

void PGProcess::release_claim()
{
    if (!claimed)
        return;
    PortClaims::instance().release(claim_device);
    claimed = false;
}

PGProcess::~PGProcess()
{
    try {
        // A job ended by an exception never says what became of its number: void.
        settle_identity(false);
        inf_close();
    } catch (...) {
        // Only the log line of a failed close can throw (out of memory); the port is shut.
    }
    // The driver copy keeps a pointer to the port; it goes first.
    soc.reset();
}

void PGProcess::set_keep_data(bool data_ena, bool cal_ena)
{
    keep_data_ena = data_ena;
    keep_cal_ena = cal_ena;
}
void PGProcess::set_flash_pin(int idx) { pin_idx = idx; }
void PGProcess::set_verification(bool ena) { verify_ena = ena; }
void PGProcess::set_reset_dev(bool ena) { reset_dev_ena = ena; }
void PGProcess::set_fw_offset(quint32 offset) { fw_offset = offset; }
void PGProcess::set_fw_length(quint32 length) { fw_length = length; }
void PGProcess::set_low_latency(bool ena) { low_latency_ena = ena; }
void PGProcess::set_identity(std::shared_ptr<const IdentityRun> run) { identity = std::move(run); }

bool PGProcess::take_identity()
{
    if (!identity)
        return true;
    step = QString::fromLatin1(status_identity_fail);
    if (stopping())
        return false;
    const IdentitySettings& s = identity->settings;
    // Checked at the batch's start; a job never writes an identity outside its image.
    const Span written{fw_offset, quint64(fw_offset) + quint64(fw_len)};
    if (!written.contains(Span{s.address, quint64(s.address) + quint64(s.format->size())})) {
        param_fail(QStringLiteral("identity at %1 lies outside the image").arg(hex0x(s.address)));
        return false;
    }
    // Taken only now that the board answered: a missing board uses no number.
    const IdentityTake t = identity->source->take();
    if (!t.number) {
        print_msg(t.refused);
        show_status(step);
        console::out_line(QStringLiteral("Port%1:%2").arg(num).arg(t.refused));
        return false;
    }
    IdentityFacts f;
    f.number = *t.number;
    f.address = s.address;
    f.bytes = s.format->bytes(*t.number);
    f.shown = s.format->shown(*t.number);
    facts.identity = f;
    print_msg(QStringLiteral("identity %1 %2 at %3").arg(f.number).arg(f.shown, hex0x(f.address)));
    if (view)
        view->show_identity(num, f.shown);
    return true;
}

void PGProcess::settle_identity(bool used)
{
    if (!facts.identity || identity_settled)
        return;
    identity_settled = true;
    IdentityFacts& f = *facts.identity;
    f.used = used;
    const QString error = used ? identity->source->mark_used(f.number) : identity->source->mark_void(f.number);
    if (!error.isEmpty())
        print_msg(error);
    if (used) {
        // Said again now that the number is used: the station's outlook has changed.
        if (view)
            view->show_identity(num, f.shown);
        return;
    }
    // Its bytes may have reached the flash: the number is never handed out again.
    print_msg(QStringLiteral("identity %1 void").arg(f.number));
    if (view)
        view->show_identity(num, f.shown + QStringLiteral(" void"));
}

void PGProcess::print_msg(const QString& text)
{
    last_line = text;
    RunLog::instance().log_job(num, text);
}

void PGProcess::show_status(const QString& msg)
{
    // A step that ended because the batch was stopped shows that, not its own failure.
    // Every word this job shows itself is a failure or the stop.
    if (!view)
        return;
    stop_shown = stop_requested();
    if (stop_shown)
        view->show_failure(num, QString::fromLatin1(BatchStop::status_stopped), QStringLiteral("batch stopped"));
    else
        view->show_failure(num, msg, last_line);
}

bool PGProcess::stopping()
{
    if (!stop_requested())
        return false;
    show_status(QString::fromLatin1(BatchStop::status_stopped));
    print_msg(QStringLiteral("batch stopped"));
    return true;
}

std::optional<LineSettings> PGProcess::board_line() const
{
    if (board_reset)
        return LineSettings{soc->init_baud, Parity::None, FlowControl::None};
    if (ser)
        return ser->line_settings();
    return left_line;
}

void PGProcess::inf_close()
{
    if (!ser)
        return;
    left_line = ser->line_settings();
    try {
        ser->close();
    } catch (const SerialError&) {
        print_msg(QStringLiteral("UART interface closing except"));
    }
    soc->set_ser(nullptr);
    ser.reset();
    release_claim();
}

KeepRange PGProcess::_setup_keep_range(quint64 addr, quint64 size) const
{
    return soc->flash_map().kept_for(addr, size, {keep_data_ena, keep_cal_ena});
}

void PGProcess::progress_reset()
{
    prev_progress = 0.0;
    curr_progress = 0.0;
    acc_count = 0;
    last_count = 0;
    if (view)
        view->reset_progress(num);
}

void PGProcess::progress_next() { acc_count += last_count; }

void PGProcess::progress_updating(int total_packets, int success_count, int /*error_count*/)
{
    facts.block_answered(total_packets, success_count);
    last_count = success_count;
    const qint64 blocks = (total_bytes + transfer_block - 1) / transfer_block;
    if (blocks == 0)
        return;  // nothing to send, no percentage
    double percent = double(success_count + acc_count) * 100.0 / double(blocks);
    if (percent > full_above)
        percent = 100.0;
    curr_progress = percent;
    if (percent - prev_progress >= show_step || percent == 100.0) {
        prev_progress = percent;
        if (view)
            view->show_progress(num, percent);
    }
}

} // namespace vesk
