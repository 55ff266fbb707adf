// Per-board identity: the serial number (and MAC address) each board receives in its
// flash. Section "identity" of the settings file says where it goes, in which form and
// which numbers this station may use; an IdentitySource hands the numbers out, each at
// most once, whatever crashes.
//
// The seam lives in the engine because the line module builds on the engine: a line
// source (numbers leased from the line database in blocks) is an IdentitySource made
// there and handed in. The station's own source, a
// state file beside "vesk.ini", needs no line and lives here.
#pragma once

#include "settings/ini_store.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// The bytes of one board's identity, built from its number.
class IdentityFormat {
public:
    enum class Kind { Text, U32le, U64le };

    // "text:PATTERN" (printable ASCII, one counter field %u, %Nu or %0Nu, %% for a
    // percent sign), "u32le" or "u64le"; `mac_base` "XX:XX:XX:XX:XX:XX" or empty. The
    // numbers first..last must all fit: a pattern whose field is too narrow for `last`,
    // a u32 below it, a MAC block that would carry out of the base's last three bytes, are refused
    // here, before any board. Nothing, with the one line that says why, otherwise.
    static std::optional<IdentityFormat> parse(const QString& format, const QString& mac_base, quint64 first,
                                               quint64 last, QString* error);

    // The bytes written for number `n` (first <= n <= last): the text with a NUL after
    // it and NULs up to size(), or the little-endian number; then the 6 MAC bytes.
    QByteArray bytes(quint64 n) const;
    // How an operator sees it: the text, or the number in decimal; the MAC after a blank.
    QString shown(quint64 n) const;
    // Every board's identity has this many bytes.
    qint64 size() const { return field_size + (mac ? 6 : 0); }

    // Longest text a pattern may produce, NUL excluded.
    static constexpr int max_text = 64;

private:
    QString text(quint64 n) const;
    std::array<quint8, 6> mac_of(quint64 n) const;

    Kind kind = Kind::U32le;
    QString prefix, suffix;   // around the counter field
    int width = 0;            // digits of the field; 0: as many as the number has
    bool zero_pad = false;
    qint64 field_size = 0;    // the text (NUL included) or the number's bytes
    quint64 first = 0;
    std::optional<quint64> mac;  // the MAC of `first`, as a 48-bit number
};

// Section "identity" of the settings file, read and checked.
struct IdentitySettings {
    quint32 address = 0;
    QString format_text;
    quint64 first = 0;
    quint64 last = 0;
    QString source = QStringLiteral("local");
    QString mac_base;
    // Numbers a station leases from the line database at once (source "line").
    quint64 block = 50;
    // The station's record file (section "record"), as the settings name it; empty when
    // the record is off. The numbers it shows are the local source's floor.
    QString records;
    // A block of a million numbers is years of one station's boards.
    static constexpr quint64 max_block = 1000000;
    // Minutes of this station's own production the numbers it holds from the line
    // database should last (at its measured rate, at least one block): an outage that
    // short changes nothing. A week is the most that means anything.
    quint64 reserve_minutes = 30;
    static constexpr quint64 max_reserve_minutes = 7 * 24 * 60;
    std::shared_ptr<const IdentityFormat> format;
};

struct IdentityRead {
    std::optional<IdentitySettings> settings;  // nothing: no identity is written
    QString refused;                           // a section that cannot be used: why
};
// No section "identity": nothing and no refusal.
IdentityRead identity_settings(const IniStore& store);

struct IdentityTake {
    std::optional<quint64> number;
    QString refused;  // why no number was handed out
};

// Where the station stands: the next number and how many are left.
struct IdentityOutlook {
    quint64 next = 0;
    quint64 left = 0;
    std::vector<quint64> open;  // handed out, neither used nor void yet (or lost to a crash)
    QString problem;            // the state cannot be read: why
    QString summary;            // when set, the whole outlook line after "identity: "
};

// The seam between the engine and whoever owns the numbers. Every call may come from
// any slot's thread. A number take() returned is never returned again, by this source
// or any other on the same state, whatever happens to the process afterwards.
class IdentitySource {
public:
    virtual ~IdentitySource() = default;
    virtual IdentityTake take() = 0;
    // The board holds the number, verified. Empty, or why the mark was not stored.
    virtual QString mark_used(quint64 n) = 0;
    // The number's board failed after its bytes may have reached the flash: it is
    // never handed out again.
    virtual QString mark_void(quint64 n) = 0;
    virtual IdentityOutlook outlook() = 0;
    // Before a batch or a station starts: a source that must fetch its numbers from
    // elsewhere gets them now, within a bound of its own. Empty, or why no board can
    // start.
    virtual QString ready() { return {}; }
    // Whether a board taken now gets a number without waiting on anything: empty when
    // it does (and the number is kept for that board's take), else the one line that
    // says why not. A station takes no board meanwhile (its slots wait), so no board
    // fails for a number it could not have.
    virtual QString available() { return {}; }
};

// Holds the lock of an identity state file (the process's and the file's) for one
// change. A holder that died gives the lock up at once.
class IdentityStateLock {
public:
    explicit IdentityStateLock(const QString& state_path);
    ~IdentityStateLock();
    IdentityStateLock(const IdentityStateLock&) = delete;
    IdentityStateLock& operator=(const IdentityStateLock&) = delete;
    bool ok() const;
    QString refusal() const;

private:
    struct Held;
    std::unique_ptr<Held> held;
};

// A number in plain decimal digits (no sign, no spaces, at most 20 digits) that fits 64
// bits; nothing otherwise.
std::optional<quint64> parse_decimal(const QString& text);

// Where a state file stops making sense: the line, the key and why.
struct KeyLineDamage {
    int line = 0;
    QString key;  // empty for a line that is no "key = value"
    QString why;
    // "damaged at line 4 (key next: it repeats line 3)"
    QString text() const;
};

// Goes through the "key = value" lines of a state file (blank lines and "#" comments
// skipped), each trimmed, handing them to `take`, which returns why it cannot use one
// (empty when it can). Every key is there once: a second line with a key is damage,
// never a correction, since which of the two holds cannot be known. Nothing when the
// whole file could be used.
std::optional<KeyLineDamage> read_key_lines(QByteArrayView text,
                                            const std::function<QString(const QString& key, const QString& value)>& take);

// The state file of the local source, beside the settings file.
inline const QString identity_state_name = QStringLiteral("vesk-identity.state");

// The numbers first..last handed out from a state file: "next" is the next number,
// "open" the numbers handed out whose board has not ended yet. Each change is made
// under the file's lock and reaches the disk (new file, sync, rename, folder sync)
// before a number leaves: a kill at any moment loses at most the number being handed
// out, never hands one out twice.
//
// The station's record file is the floor: a state whose next lies at or below a number
// of the range the records show (a state restored from a copy, deleted, copied back)
// hands out nothing, with one line saying which number the records reached.
class LocalIdentitySource final : public IdentitySource {
public:
    // `records`: the station's record file; empty when there is none to compare with.
    LocalIdentitySource(QString state_path, quint64 first, quint64 last, QString records = {});
    IdentityTake take() override;
    QString mark_used(quint64 n) override;
    QString mark_void(quint64 n) override;
    IdentityOutlook outlook() override;

    // The state file is changed in a few milliseconds; ten seconds covers a holder on a
    // loaded machine. A holder that died is recognised by its process id at once.
    static constexpr std::chrono::milliseconds lock_wait{10000};

private:
    QString close_open(quint64 n);
    // Why `next` would hand out a number the records already hold; empty when it would not.
    QString below_records(const QString& state_file, quint64 next);
    QString path;
    quint64 first, last;
    QString records;
};

// The source the settings name, with its state beside the settings file in `folder`.
// Nothing, with one line, for a source this station cannot use.
std::shared_ptr<IdentitySource> make_identity_source(const IdentitySettings& settings, const QString& folder,
                                                     QString* refused);

// Makes the "line" source (numbers leased from the line database). The line module sets
// it at the program's start; without it, source "line" is refused with one line.
using LineIdentityFactory = std::function<std::shared_ptr<IdentitySource>(const IdentitySettings& settings,
                                                                          const QString& folder, QString* refused)>;
void set_line_identity_factory(LineIdentityFactory factory);

} // namespace vesk
