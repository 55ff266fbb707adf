/*
 * Turns one fault argument into settings on the DeviceFaults entry of one device. parse_fault
 * splits the text at the first colon and then at the first equals sign, and a chain of comparisons
 * picks the field to set. The two number helpers accept a value only if the whole text was used,
 * and each kind then checks its own range. Calls add up in the same map, so one device can be
 * given several faults.
 */
#include "faults.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vesksim {

namespace {

// Strict decimal parse: from_chars takes no leading space or plus sign, and the end check rejects
// trailing text. "12x" returns false although out already holds 12, so out counts only after true.
// A number too large for int also fails.
bool to_int(std::string_view s, int& out)
{
    if (s.empty())
        return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// stod reports bad or out-of-range text by throwing, which is turned into false here. It also
// accepts "inf" and "nan", hence the isfinite test; negative values are refused too.
bool to_seconds(const std::string& s, double& out)
{
    if (s.empty())
        return false;
    std::size_t used = 0;
    try {
        out = std::stod(s, &used);
    } catch (...) {
        return false;
    }
    return used == s.size() && std::isfinite(out) && out >= 0;
}

}  // namespace

// For "0:nak=3,2" the device is 0, the kind "nak" and the arguments "3,2", which adds a NakFault
// with block 3 and times 2. Repeated nak faults pile up in a list, while a repeat of another kind
// with a value replaces the earlier one.
bool parse_fault(const std::string& text, int device_count, std::map<int, DeviceFaults>& faults, std::string* error)
{
    // Returns false so that each error path can be a single return statement; error may be null
    // when the caller wants no text.
    auto fail = [&](const std::string& why) {
        if (error)
            *error = "bad fault '" + text + "': " + why;
        return false;
    };
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return fail("expected <dev>:<kind>[=<args>]");
    int dev = -1;
    if (!to_int(std::string_view(text).substr(0, colon), dev) || dev < 0 || dev >= device_count)
        return fail("device index out of range");
    const std::string rest = text.substr(colon + 1);
    const auto eq = rest.find('=');
    // Without an equals sign eq is npos, and substr then yields all of rest as the kind.
    const std::string kind = rest.substr(0, eq);
    const bool has_args = eq != std::string::npos;
    const std::string args = has_args ? rest.substr(eq + 1) : std::string();

    // operator[] creates the entry with its defaults the first time a device is named.
    DeviceFaults& f = faults[dev];
    // A flag with an equals sign, such as "zeros=", fails this test and ends in the final else, as
    // does a kind that needs arguments but has none.
    auto no_args = [&]() { return !has_args; };
    if (kind == "silent" && no_args()) {
        f.silent = true;
    } else if (kind == "noise" && no_args()) {
        f.noise = true;
    } else if (kind == "wronghash" && no_args()) {
        f.wronghash = true;
    } else if (kind == "needreboot" && no_args()) {
        f.needreboot = true;
    } else if (kind == "loadersilent" && no_args()) {
        f.loadersilent = true;
    } else if (kind == "wrongsum" && no_args()) {
        f.wrongsum = true;
    } else if (kind == "nostatusack" && no_args()) {
        f.nostatusack = true;
    } else if (kind == "naknever" && no_args()) {
        f.naknever = true;
    } else if (kind == "sumgarbage" && has_args) {
        if (!to_int(args, f.sumgarbage) || f.sumgarbage < 0)
            return fail("sumgarbage needs a count");
    } else if (kind == "beacon" && has_args) {
        // A real chip may beacon much faster than 100 ms; from 1 ms to 1 s.
        if (!to_seconds(args, f.beacon) || f.beacon < 0.001 || f.beacon > 1)
            return fail("beacon needs seconds from 0.001 to 1");
    } else if (kind == "lateread" && has_args) {
        if (!to_seconds(args, f.lateread) || f.lateread <= 0 || f.lateread > 10)
            return fail("lateread needs seconds above 0, at most 10");
    } else if (kind == "zeros" && no_args()) {
        f.zeros = true;
    } else if (kind == "slowzeros" && has_args) {
        if (!to_seconds(args, f.slowzeros) || f.slowzeros <= 0)
            return fail("slowzeros needs seconds above 0");
    } else if (kind == "pingzeros" && has_args) {
        if (!to_int(args, f.pingzeros) || f.pingzeros < 0)
            return fail("pingzeros needs a count");
    } else if (kind == "nak" && has_args) {
        const auto comma = args.find(',');
        NakFault n;
        if (comma == std::string::npos || !to_int(std::string_view(args).substr(0, comma), n.block)
            || !to_int(std::string_view(args).substr(comma + 1), n.times) || n.block < 1 || n.times < 1)
            return fail("nak needs <block>,<times>, both from 1");
        f.naks.push_back(n);
    } else if (kind == "pull" && has_args) {
        // Parsed into a local first, so the optional gets a value only once the number is known to
        // be valid.
        int k = 0;
        if (!to_int(args, k) || k < 1)
            return fail("pull needs a block number from 1");
        f.pull = k;
    } else if (kind == "slowerase" && has_args) {
        // Zero is accepted here, unlike for slowzeros and lateread, and equals the default of no
        // delay.
        if (!to_seconds(args, f.slowerase))
            return fail("slowerase needs seconds");
    } else if (kind == "slowhash" && has_args) {
        if (!to_seconds(args, f.slowhash))
            return fail("slowhash needs seconds");
    } else if (kind == "slowline" && has_args) {
        if (!to_seconds(args, f.slowline) || f.slowline < 1)
            return fail("slowline needs a factor of at least 1");
    } else if (kind == "poweron" && has_args) {
        if (args != "boot" && args != "rom" && args != "hash")
            return fail("poweron needs boot, rom or hash");
        f.poweron = args;
    } else if (kind == "norom" && no_args()) {
        f.norom = true;
    } else if (kind == "loaderchatter" && no_args()) {
        f.loaderchatter = true;
    } else if (kind == "cerasfail" && no_args()) {
        f.cerasfail = true;
    } else {
        return fail("unknown kind or wrong arguments");
    }
    // Reached only by accepted faults. The stored text has no device prefix: "0:nak=3,2" is kept
    // as "nak=3,2".
    f.given.push_back(rest);
    return true;
}

}  // namespace vesksim
