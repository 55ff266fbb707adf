// The numbers a station holds from the line: the blocks in its range, the rate of its
// takes that sizes the next lease, and a number taken for a board.
#include "line/identity_lease.h"

#include <algorithm>
#include <cmath>

namespace vesk::line {
namespace {

// The recent takes kept for the rate: far more than any station makes in a reserve's
// minutes, few enough to stay small.
constexpr std::size_t max_takes_kept = 1000000;

} // namespace

quint64 LineIdentitySource::unpromised(quint64 left)
{
    std::lock_guard g(lock);
    const auto now = std::chrono::steady_clock::now();
    while (!promised.empty() && now - promised.front() > promise_life)
        promised.pop_front();
    return left > promised.size() ? left - promised.size() : 0;
}

void LineIdentitySource::note_take()
{
    std::lock_guard g(lock);
    const auto now = std::chrono::steady_clock::now();
    if (!first_take)
        first_take = now;
    takes.push_back(now);
    if (takes.size() > max_takes_kept)
        takes.pop_front();
}

quint64 LineIdentitySource::to_lease(quint64 left)
{
    if (cfg.reserve_minutes == 0)
        return left * 2 < cfg.block ? cfg.block : 0;
    std::lock_guard g(lock);
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::duration window = std::chrono::minutes(cfg.reserve_minutes);
    while (!takes.empty() && now - takes.front() > window)
        takes.pop_front();
    // The rate over what this run saw of the window, a minute at least: a first board
    // does not make a burst look like an hour's production.
    const auto seen = first_take ? std::min(window, now - *first_take) : std::chrono::steady_clock::duration::zero();
    const double span = double(std::max<std::chrono::steady_clock::duration>(seen, std::chrono::minutes(1)).count());
    const double expected = std::ceil(double(takes.size()) * double(window.count()) / span);
    const quint64 reserve = std::max<quint64>(cfg.block, quint64(std::min(expected, double(IdentitySettings::max_block))));
    if (left >= reserve)
        return 0;
    // Whole blocks, so the leases of a line stay few.
    return (reserve - left + cfg.block - 1) / cfg.block * cfg.block;
}

bool LineIdentitySource::sweep_lost(LeaseState& s)
{
    bool changed = false;
    const QString me = this_process_owner();
    for (auto it = s.open.begin(); it != s.open.end();) {
        if (it->owner != me && !owner_alive(it->owner)) {
            s.report.push_back({it->number, QStringLiteral("lost")});
            it = s.open.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    return changed;
}

quint64 LineIdentitySource::held_in_range(const LeaseState& s) const
{
    quint64 n = 0;
    for (const auto& b : s.held) {
        const quint64 from = std::max(b.from, cfg.first), to = std::min(b.to, cfg.last);
        if (from <= to)
            n += to - from + 1;
    }
    return n;
}

IdentityTake LineIdentitySource::take()
{
    IdentityTake t;
    {
        std::lock_guard g(lock);
        if (!name_refused.isEmpty()) {
            t.refused = name_refused;
            return t;
        }
    }
    const auto until = std::chrono::steady_clock::now() + lease_wait;
    const QString me = this_process_owner();
    // After the last wait the state is read once more: a block noted while this job
    // waited for a later round is used.
    for (bool last_look = false;; last_look = !wait_for_lease(until)) {
        std::optional<quint64> got;
        quint64 left = 0;
        const QString error = with_state([&](LeaseState& s) {
            bool changed = sweep_lost(s);
            // The lowest number held in the range: blocks are used in the order leased.
            auto best = s.held.end();
            for (auto it = s.held.begin(); it != s.held.end(); ++it) {
                const quint64 from = std::max(it->from, cfg.first);
                if (from <= std::min(it->to, cfg.last) && (best == s.held.end() || from < std::max(best->from, cfg.first)))
                    best = it;
            }
            if (best != s.held.end()) {
                const quint64 n = std::max(best->from, cfg.first);
                const LeaseState::Block b = *best;
                s.held.erase(best);
                if (b.from < n)
                    s.held.push_back({b.from, n - 1});
                if (n < b.to)
                    s.held.push_back({n + 1, b.to});
                std::sort(s.held.begin(), s.held.end(), [](const auto& x, const auto& y) { return x.from < y.from; });
                s.open.push_back({n, me});
                got = n;
                changed = true;
            }
            left = held_in_range(s);
            return changed;
        });
        if (!error.isEmpty()) {
            // The number is not noted as gone: it was not handed out.
            t.refused = error;
            return t;
        }
        if (got) {
            {
                std::lock_guard g(lock);
                if (!promised.empty())
                    promised.pop_front();
            }
            note_take();
            lease_ahead(left);  // the next block is leased while this one lasts
            t.number = got;
            return t;
        }
        if (last_look)
            break;
    }
    t.refused = no_number_line();
    return t;
}

} // namespace vesk::line
