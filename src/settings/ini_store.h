// The settings file as an ordered store: sections in file order, each an ordered
// map of lower-case keys to text. Reading is strict (a file it cannot understand is
// reported with its line, never half-read); writing is whole and atomic.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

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

private:
    Section* find(const QString& section);
    const Section* find(const QString& section) const;
    QList<Section> secs;
};

struct IniFileResult {
    enum class Status { Ok, Missing, Unreadable, Unparsable } status = Status::Ok;
    IniStore store;
    QString error;  // "vesk.ini:3: ..." for an unparsable file
};

IniFileResult load_ini_file(const QString& path);
// Writes a new file and renames it over the old one, so a crash or a full disk never
// leaves a truncated settings file. Returns false with a reason on failure.
bool save_ini_file(const IniStore& store, const QString& path, QString* error = nullptr);

} // namespace vesk
