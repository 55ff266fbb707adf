// RFC 4180 read back, as a spreadsheet reads a CSV file: fields separated by commas,
// records ended by CR LF, a field in double quotes may hold commas, quotes (doubled) and
// line ends. For the tests of the line's CSV; a malformed text gives nothing.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace vesk::test {

inline std::optional<QList<QStringList>> read_csv(const QString& text)
{
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;     // the field began with a quote
    bool in_quotes = false;  // inside its quotes
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (in_quotes) {
            if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                in_quotes = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            if (!field.isEmpty() || quoted)
                return std::nullopt;  // a quote inside an unquoted field, or after the closing one
            in_quotes = quoted = true;
        } else if (c == QLatin1Char(',')) {
            row << field;
            field.clear();
            quoted = false;
        } else if (c == QLatin1Char('\r')) {
            if (i + 1 >= text.size() || text[i + 1] != QLatin1Char('\n'))
                return std::nullopt;  // a bare CR outside quotes
            row << field;
            rows << row;
            row.clear();
            field.clear();
            quoted = false;
            ++i;
        } else if (c == QLatin1Char('\n')) {
            return std::nullopt;  // a bare LF outside quotes
        } else {
            if (quoted)
                return std::nullopt;  // text after the closing quote
            field += c;
        }
    }
    if (in_quotes || !field.isEmpty() || !row.isEmpty())
        return std::nullopt;  // the last record has no line end
    return rows;
}

} // namespace vesk::test
