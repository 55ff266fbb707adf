// The settings file as an ordered store: sections in file order, each an ordered
// map of lower-case keys to text. Reading is strict (a file it cannot understand is
// reported with its line, never half-read); writing is whole and atomic.
#pragma once

#include "settings/safe_file.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

#include <optional>

namespace vesk {

class IniStore {
public:
    struct Section {
        QString name;
        QList<QPair<QString, QString>> keys;  // key (lower case), value
    };

    struct ParseError {
        int line = 0;  // 1-based
        QString what;
    };

    // Parses the text of a settings file. Section names are case-sensitive; keys are
    // matched without regard to case and kept in lower case; "=" or ":" separates key
    // and value; whole-line "#" and ";" comments and blank lines are dropped.
    static std::optional<IniStore> parse(const QString& text, ParseError* error = nullptr);

    bool has_section(const QString& section) const;
    std::optional<QString> value(const QString& section, const QString& key) const;
    // Sets a key, adding the section (at the end) and the key (at the end of its
    // section) when missing.
    void set(const QString& section, const QString& key, const QString& value);
    // Adds the key only when the section lacks it.
    void set_default(const QString& section, const QString& key, const QString& value);

    const QList<Section>& sections() const { return secs; }

    // "key = value" lines, an empty line after every section, the platform's line end.
    QString serialize() const;
    // Why this store cannot be written as a settings file (a control character would
    // break the line structure and move keys into other sections); empty when it can.
    QString unwritable() const;

private:
    Section* find(const QString& section);
    const Section* find(const QString& section) const;
    QList<Section> secs;
};

// True when the text holds a control character (line breaks, tabs, NUL, DEL, C1).
bool has_control_chars(const QString& text);
// The text with its control characters written as escapes ("\n", "\x7f"), quoted, so
// that a message can show what was refused on one line.
QString printable(const QString& text);

struct IniFileResult {
    enum class Status { Ok, Missing, Unreadable, Unparsable } status = Status::Ok;
    IniStore store;
    // "vesk.ini:3: ..." for an unparsable file (text that is not UTF-8 included),
    // "vesk.ini: it is a FIFO, not a regular file" for one that cannot be read.
    QString error;
};

// Reads only a regular file, and never blocks in open.
IniFileResult load_ini_file(const QString& path);
// The same for a file read only when it is safe (read_trusted_file): an unsafe one is
// Unreadable, and its error says what is wrong, without the file's name.
IniFileResult load_trusted_ini_file(const QString& path, uint own_uid);
// Bytes read from the file `name` (for its messages), parsed as load_ini_file does.
IniFileResult parse_ini_bytes(const QString& name, const QByteArray& bytes);
// Writes a new file and renames it over the old one, so a crash or a full disk never
// leaves a truncated settings file. Returns false with a reason on failure.
bool save_ini_file(const IniStore& store, const QString& path, QString* error = nullptr,
                   const WriteSeam& seam = {});

// One key a command set, to be applied on top of whatever the file holds by then.
struct IniChange {
    QString section;
    QString key;
    QString value;
    bool operator==(const IniChange&) const = default;
};
// The keys whose text in `after` differs from `before` (new keys included).
QList<IniChange> changes_between(const IniStore& before, const IniStore& after);

// Takes the settings lock, re-reads `path`, applies `changes` on top of what it holds
// now and replaces it, so a change another program made meanwhile is kept; a file that
// has gone meanwhile gets `whole`. The lock is the settings file's name with ".lock"
// appended, the lock file the GUI toolkit's own settings use too, so the window and
// the command mode take turns.
// `edit`, when given, runs under the same lock after the changes, on the store as it is
// then: a change that depends on what the file holds (a free slot) is chosen there.
// When the result holds nothing the file does not hold already, the file is not written.
bool update_ini_file(const QString& path, const IniStore& whole, const QList<IniChange>& changes,
                     QString* error = nullptr, const WriteSeam& seam = {},
                     const std::function<void(IniStore&)>& edit = {});
// Writes `store` under the lock; with `only_if_missing`, only when nothing exists
// under the name yet (another program may have created it meanwhile).
bool create_ini_file(const QString& path, const IniStore& store, bool only_if_missing, QString* error = nullptr,
                     const WriteSeam& seam = {});

} // namespace vesk
