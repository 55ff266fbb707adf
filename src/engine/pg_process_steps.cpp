// A job's steps on the wire: finding the device, the adapter, the passes around the kept
// range, and the whole write or erase with its one status word.
#include "engine/pg_process.h"

#include "common/console.h"
#include "engine/batch_stop.h"
#include "identity/identity_run.h"
#include "records/run_log.h"

#include <QSet>

#include <algorithm>
#include <mutex>

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

bool stop_requested() { return BatchStop::instance().requested(); }

// Ports whose unwritable latency timer was reported already: one line per port for
// the life of the process, however many jobs use it.
class LatencyWarnings {
public:
    static LatencyWarnings& instance()
    {
        static LatencyWarnings warnings;
        return warnings;
    }
    bool first(const QString& name)
    {
        std::lock_guard g(lock);
        if (warned.contains(name))
            return false;
        warned.insert(name);
        return true;
    }

private:
    std::mutex lock;
    QSet<QString> warned;
};

QString id_text(const std::optional<quint16>& id)
{
    return id ? QStringLiteral("%1").arg(*id, 4, 16, QLatin1Char('0')) : QStringLiteral("n/a");
}

} // namespace

bool PGProcess::open_and_discover()
{
    if (item.port == no_port_name || !ser) {
        show_status(QString::fromLatin1(status_check_port));
        print_msg(QStringLiteral("Invalid port setting or port cannot open"));
        // The word alone does not say whether the port is missing, refused or in use:
        // the operator sees why on the console too, with or without a run log.
        console::out_line(QStringLiteral("Port%1:%2").arg(num).arg(
            open_problem.isEmpty() ? QStringLiteral("%1 cannot open").arg(item.port) : open_problem));
        return false;
    }
    print_msg(QStringLiteral("interface %1").arg(item.port));
    take_adapter();
    step = QStringLiteral("UART Fail");
    try {
        ser->discard_input();
        ser->discard_output();
    } catch (const SerialError&) {
        show_status(step);
        return false;
    }
    step = QStringLiteral("Ping Fail");
    if (stopping())
        return false;
    if (!soc->discover()) {
        show_status(step);
        return false;
    }
    heard = true;
    step = QStringLiteral("UCFG Fail");
    if (stopping())
        return false;
    if (!soc->setup(idx_br, idx_pc, idx_fc, pin_idx)) {
        show_status(step);
        return false;
    }
    facts.line = ser->line_settings();
    return true;
}

void PGProcess::take_adapter()
{
    // Which physical adapter served this slot: an operator matches it to the board.
    const AdapterIdentity id = ser->adapter_identity();
    if (!id.location.isEmpty())
        print_msg(QStringLiteral("adapter vid %1 pid %2 serial %3 location %4")
                      .arg(id_text(id.vendor_id), id_text(id.product_id),
                           id.serial_number.isEmpty() ? QStringLiteral("n/a") : id.serial_number, id.location));
    if (!low_latency_ena)
        return;
    LowLatencyReport r;
    try {
        r = ser->take_low_latency();
    } catch (const SerialError&) {
        return;  // the job goes on; a port that failed shows at the next step
    }
    using Timer = LowLatencyReport::Timer;
    if (r.unnoted) {
        // Nothing is changed that could not be put back after a kill.
        if (LatencyWarnings::instance().first(item.port))
            print_msg(QStringLiteral("low latency not taken on %1: cannot note what it finds in %2, so a killed run "
                                     "could not put it back")
                          .arg(r.tty_name, adapter_state_folder()));
        if (r.timer == Timer::NotWritable)
            return;
    }
    if (r.timer == Timer::NotWritable) {
        if (LatencyWarnings::instance().first(item.port))
            print_msg(QStringLiteral("latency_timer of %1 stays at %2 ms: cannot write %3 (%4); "
                                     "a udev rule lets members of dialout set it: %5")
                          .arg(r.tty_name)
                          .arg(r.timer_was_ms)
                          .arg(r.timer_path, r.error, QLatin1StringView(latency_udev_rule)));
        return;
    }
    QStringList taken;
    // What was found, and what it was set to.
    if (r.flag_found == false)
        taken << (r.driver_flag ? QStringLiteral("driver flag off -> on") : QStringLiteral("driver flag off"));
    else if (r.flag_found || r.driver_flag)
        taken << QStringLiteral("driver flag on");
    if (r.timer == Timer::Set)
        taken << QStringLiteral("latency_timer %1 ms -> %2 ms").arg(r.timer_was_ms).arg(low_latency_timer_ms);
    else if (r.timer == Timer::AlreadyLow)
        taken << QStringLiteral("latency_timer %1 ms").arg(r.timer_was_ms);
    if (!taken.isEmpty())
        print_msg(QStringLiteral("low latency: ") + taken.join(QStringLiteral(", ")));
}

void PGProcess::param_fail(const QString& reason)
{
    print_msg(reason);
    show_status(QString::fromLatin1(status_param_fail));
    // The operator sees why on the console too, with or without a run log.
    console::out_line(QStringLiteral("Port%1:%2").arg(num).arg(reason));
}

bool PGProcess::download_part(const ImageSource& part, quint32 addr, const QString& fail_word,
                              const QString& verify_word)
{
    const ProgressCb cb = [this](int t, int s, int e) { progress_updating(t, s, e); };
    // An empty part of a two-pass download (the image ends inside the kept range, or
    // the offset lies inside it) is neither sent nor verified.
    const bool skip = part.size() == 0 && real_keep_ena;
    step = fail_word;
    if (stopping())
        return false;
    if (!skip) {
        facts.passes.push_back({addr, addr + quint64(part.size()), {}, {}});
        facts.pass_started();
    }
    soc->erase_failure.clear();
    if (!skip && !soc->downloading_blocks(part, addr, pin_idx, cb)) {
        if (!soc->erase_failure.isEmpty() && !stop_requested()) {
            // The write never started: the operator looks at the erase, not the cable.
            QString word = fail_word;
            word.replace(QLatin1StringView("XMODEM Fail"), QLatin1StringView("ERASE Fail"));
            show_status(word);
            console::out_line(QStringLiteral("Port%1:%2").arg(num).arg(soc->erase_failure));
            return false;
        }
        show_status(fail_word);
        if (stop_requested())
            print_msg(QStringLiteral("batch stopped at %1%").arg(curr_progress, 0, 'f', 1));
        else
            print_msg(QStringLiteral("xmodem fail at %1%").arg(curr_progress, 0, 'f', 1));
        return false;
    }
    step = verify_word;
    if (verify_ena && !skip) {
        if (stopping())
            return false;
        const QByteArray digest = soc->hash_calculating_blocks(part);
        soc->device_digest.clear();
        const bool verified = soc->verifing(addr, part.size(), digest);
        facts.passes.back().expected = digest;
        facts.passes.back().answered = soc->device_digest;
        if (!verified) {
            show_status(verify_word);
            return false;
        }
    } else if (!verify_ena) {
        print_msg(QStringLiteral("pass verification"));
    }
    return true;
}

void PGProcess::finish_ok(std::chrono::steady_clock::time_point started)
{
    if (reset_dev_ena) {
        print_msg(QStringLiteral("reset"));
        soc->disconnect_reset();
        board_reset = true;
    }
    inf_close();
    time_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

bool PGProcess::start()
{
    const Clock::time_point started = Clock::now();
    // A row shows the identity of the board it shows: a new board has none until it
    // takes its own, and keeps none when it takes none.
    if (identity && view)
        view->show_identity(num, QString());
    if (fw_length != 0)
        fw_len = fw_length;
    // The window, the passes around the kept range, and whether the last block's fill
    // or the device's sector erases would reach into it: the chip's flash map decides.
    const FlashPlan plan = soc->flash_map().write_plan(fw_offset, quint64(fw_len), {keep_data_ena, keep_cal_ena});
    const KeepRange& keep = plan.keep;
    real_keep_ena = keep.enabled;
    if (keep.enabled)
        facts.kept = Area{keep.start, keep.end};
    progress_reset();

    const bool ok = [&] {
        if (!plan.refused.isEmpty()) {
            param_fail(plan.refused);
            return false;
        }
        if (!open_and_discover())
            return false;
        if (!take_identity())
            return false;
        step = QString::fromLatin1(real_keep_ena ? "XMODEM Fail 1" : "XMODEM Fail");

        // What goes out, what is hashed and what the device verifies are the same
        // bytes: the image cut or padded with 0xFF to the configured length, with this
        // board's identity in place. Each job reads them block by block from the shared
        // image; none copies it.
        const QByteArrayView stored = fw ? QByteArrayView(*fw) : QByteArrayView();
        PaddedImage image(stored, fw_len);
        if (facts.identity)
            image = image.patched(qint64(facts.identity->address - fw_offset), facts.identity->bytes);

        if (!real_keep_ena) {
            print_msg(QStringLiteral("one pass download"));
            total_bytes = image.size();
            return download_part(image, fw_offset, QStringLiteral("XMODEM Fail"), QStringLiteral("VERIFY Fail"));
        }

        // Two passes around the kept range, image byte i at fw_offset + i: part 1 ends
        // where the kept range starts, part 2 starts where it ends. Neither touches it.
        const qint64 p1_end = qint64(plan.pass1.to - fw_offset);
        const qint64 p2_start = qint64(plan.pass2.from - fw_offset);
        const PaddedImage part1 = image.window(0, p1_end);
        const PaddedImage part2 = image.window(p2_start, qint64(plan.pass2.size()));
        fw_len_part1 = part1.size();
        fw_len_part2 = part2.size();
        total_bytes = fw_len_part1 + fw_len_part2;
        const quint32 part2_addr = quint32(plan.pass2.from);

        print_msg(QStringLiteral("two pass download - 1"));
        print_msg(QStringLiteral("range [%1,%2]").arg(hex0x(0), hex0x(quint64(p1_end))));
        if (!download_part(part1, fw_offset, QStringLiteral("XMODEM Fail 1"), QStringLiteral("VERIFY Fail 1")))
            return false;
        progress_next();
        print_msg(QStringLiteral("two pass download - 2"));
        print_msg(QStringLiteral("range [%1,%2]").arg(hex0x(quint64(p2_start)), hex0x(quint64(image.size()))));
        return download_part(part2, part2_addr, QStringLiteral("XMODEM Fail 2"), QStringLiteral("VERIFY Fail 2"));
    }();

    if (!ok) {
        settle_identity(false);
        inf_close();
        return false;
    }
    finish_ok(started);
    settle_identity(true);
    return true;
}

bool PGProcess::erase(quint32 offset, quint32 size_kib)
{
    const Clock::time_point started = Clock::now();
    const quint64 size = quint64(size_kib) * 1024;
    const quint64 end = quint64(offset) + size;
    const FlashPlan plan = soc->flash_map().erase_plan(offset, size, {keep_data_ena, keep_cal_ena});
    const KeepRange& keep = plan.keep;
    if (keep.enabled)
        facts.kept = Area{keep.start, keep.end};
    progress_reset();

    const bool ok = [&] {
        if (!plan.refused.isEmpty()) {
            param_fail(plan.refused);
            return false;
        }
        if (!open_and_discover())
            return false;
        step = QString::fromLatin1(keep.enabled ? "ERASE Fail 1" : "ERASE Fail");
        if (stopping())
            return false;
        // The range fits 32 bits (checked above): every pass address and length below does.
        if (!keep.enabled) {
            print_msg(QStringLiteral("one pass erase"));
            facts.passes.push_back({offset, end, {}, {}});
            if (!soc->erasing(QStringLiteral("sector"), offset, quint32(size))) {
                show_status(QStringLiteral("ERASE Fail"));
                print_msg(QStringLiteral("erase fail"));
                return false;
            }
            return true;
        }
        // Pass 1 stops at the kept start, pass 2 starts at the kept end; an empty
        // pass is not sent, so no erase reaches into the kept range.
        const quint64 p1_end = plan.pass1.to;
        const quint64 p2_start = plan.pass2.from;
        print_msg(QStringLiteral("two pass erase - 1"));
        print_msg(QStringLiteral("area [%1,%2]").arg(hex0x(offset), hex0x(p1_end)));
        if (p1_end > offset)
            facts.passes.push_back({offset, p1_end, {}, {}});
        if (p1_end > offset && !soc->erasing(QStringLiteral("sector"), offset, quint32(p1_end - offset))) {
            show_status(QStringLiteral("ERASE Fail 1"));
            print_msg(QStringLiteral("erase part1 fail"));
            return false;
        }
        step = QStringLiteral("ERASE Fail 2");
        if (stopping())
            return false;
        print_msg(QStringLiteral("two pass erase - 2"));
        print_msg(QStringLiteral("range [%1,%2]").arg(hex0x(p2_start), hex0x(plan.pass2.to)));
        if (end > p2_start)
            facts.passes.push_back({p2_start, end, {}, {}});
        if (end > p2_start && !soc->erasing(QStringLiteral("sector"), quint32(p2_start), quint32(end - p2_start))) {
            show_status(QStringLiteral("ERASE Fail 2"));
            print_msg(QStringLiteral("erase part2 fail"));
            return false;
        }
        return true;
    }();

    if (!ok) {
        inf_close();
        return false;
    }
    finish_ok(started);
    return true;
}

} // namespace vesk
