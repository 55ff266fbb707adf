/*
 * Turns what one simulated device recorded into JSON and reduces its turnaround samples to a
 * count, median, p99 and mean. DeviceRecord::to_json builds one array per kind of event, in
 * recorded order, and joins them with the plain fields in one object. The turnaround samples pass
 * through turnaround_stats and then the free to_json, so the output holds their summary and not
 * the samples themselves.
 */
#include "device_record.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace vesksim {

// Takes the samples by value because it sorts them; the caller's vector keeps its order. With no
// samples it returns early with all figures 0, which avoids indexing an empty vector and dividing
// by zero.
TurnaroundStats turnaround_stats(std::vector<double> samples)
{
    TurnaroundStats s;
    s.count = samples.size();
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    s.median = (n % 2 == 1) ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
    // The rank counts from 1: for 10 samples 0.99 * 10 = 9.9 rounds up to rank 10, index 9, the
    // largest sample. For 200 samples it is rank 198, index 197.
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
    s.p99 = samples[std::max<std::size_t>(rank, 1) - 1];
    double sum = 0;
    for (double v : samples)
        sum += v;
    s.mean = sum / static_cast<double>(n);
    return s;
}

// Keeps one decimal by scaling: 12.34 becomes 123.4, rounds to 123 and is written as 12.3.
QJsonObject to_json(const TurnaroundStats& stats)
{
    return QJsonObject{{"count", static_cast<qint64>(stats.count)},
                       {"median", std::round(stats.median * 10.0) / 10.0},
                       {"p99", std::round(stats.p99 * 10.0) / 10.0},
                       {"mean", std::round(stats.mean * 10.0) / 10.0}};
}

namespace {

// Keeps six decimals, which is whole microseconds for a time in seconds. The -1 that marks a
// missing time passes through unchanged.
double rounded_t(double t)
{
    return std::round(t * 1e6) / 1e6;
}

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

}  // namespace

QJsonObject DeviceRecord::to_json() const
{
    QJsonArray v;
    for (const auto& x : violations)
        v.append(QJsonObject{{"t", rounded_t(x.t)}, {"text", qs(x.text)}});
    QJsonArray c;
    for (const auto& x : commands)
        c.append(QJsonObject{{"t", rounded_t(x.t)}, {"cmd", qs(x.word)}});
    QJsonArray r;
    for (const auto& x : rate_changes)
        r.append(QJsonObject{{"t", rounded_t(x.t)},
                             {"rate", static_cast<qint64>(x.rate)},
                             {"parity", x.parity},
                             {"flow", x.flow}});
    // "seconds" is computed here from two other fields and is 0 when either the first block or the
    // end of transmission is missing.
    QJsonArray tr;
    for (const auto& x : transfers)
        tr.append(QJsonObject{{"offset", static_cast<qint64>(x.offset)},
                              {"pin", x.pin},
                              {"start", rounded_t(x.start)},
                              {"first_block", rounded_t(x.first_block)},
                              {"eot", rounded_t(x.eot)},
                              {"blocks", x.blocks},
                              {"naks", x.naks},
                              {"repeats", x.repeats},
                              {"cans", x.cans},
                              {"result", qs(x.result)},
                              {"rate", static_cast<qint64>(x.rate)},
                              {"into", qs(x.into)},
                              {"sha256", qs(x.sha256)},
                              {"seconds", rounded_t(x.seconds())}});
    QJsonArray e;
    for (const auto& x : erases)
        e.append(QJsonObject{{"t", rounded_t(x.t)},
                             {"offset", static_cast<qint64>(x.offset)},
                             {"len", static_cast<qint64>(x.len)},
                             {"chip", x.chip}});
    QJsonArray f;
    for (const auto& x : faults)
        f.append(qs(x));
    // The vesksim:: prefix is needed: inside this member the plain name to_json finds the member
    // and hides the free function.
    QJsonObject o{{"index", index},
                       {"path", qs(path)},
                       {"faults", f},
                       {"violations", v},
                       {"commands", c},
                       {"rate_changes", r},
                       {"transfers", tr},
                       {"erases", e},
                       {"resets", resets},
                       {"pulled", pulled},
                       {"turnaround_us", vesksim::to_json(turnaround_stats(turnaround_us))}};
    // "identity" and "adapter" are left out when there is nothing to report, so a reader of the
    // JSON must treat both keys as optional.
    if (!identity.empty())
        o.insert("identity", qs(identity));
    if (adapter_latency_ms > 0) {
        // JSON keys are strings, so the timer value becomes text: an entry 16 -> 5 is written as
        // "16": 5.
        QJsonObject holds;
        for (const auto& [ms, n] : adapter_holds)
            holds.insert(QString::number(ms), n);
        o.insert("adapter", QJsonObject{{"latency_ms", adapter_latency_ms}, {"holds_by_timer_ms", holds}});
    }
    return o;
}

}  // namespace vesksim
