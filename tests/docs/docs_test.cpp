// The documentation against the code: every settings key the program reads is on the
// settings page, every command word of the dispatch (and of -line) on the commands page
// and in the manual page's synopsis; no page says a sentence twice (the mark a merge
// leaves); every link between the pages leads somewhere. Each check is first shown to
// catch its fault on a small page of its own, then run on the real documents.
#include "cli/command_handler.h"
#include "line/commands.h"
#include "settings/settings_check.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

const QString source_dir = QStringLiteral(VESK_SOURCE_DIR);

// A list as one line, so a failure shows its words.
std::string listed(const QStringList& items)
{
    return items.join(QStringLiteral(" | ")).toStdString();
}

QString read_text(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// The page's lines outside fenced code blocks.
QStringList prose_lines(const QString& page)
{
    QStringList out;
    bool fence = false;
    for (const QString& line : page.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("```"))) {
            fence = !fence;
            continue;
        }
        if (!fence)
            out << line;
    }
    return out;
}

// The text of each "## [section]" part of the settings page, by section name; a heading
// "## [item1] to [item10]" stands for the ten slot sections.
QMap<QString, QString> settings_sections(const QString& page)
{
    QMap<QString, QString> parts;
    QString current;
    static const QRegularExpression heading(QStringLiteral("^## \\[([a-z0-9_]+)\\]( to \\[([a-z]+)([0-9]+)\\])?"));
    for (const QString& line : prose_lines(page)) {
        if (const auto m = heading.match(line); m.hasMatch()) {
            current = m.captured(1);
            if (!m.captured(3).isEmpty()) {
                current = m.captured(3) + QStringLiteral("*");
            }
            continue;
        }
        if (line.startsWith(QLatin1String("## ")))
            current.clear();
        if (!current.isEmpty())
            parts[current] += line + QLatin1Char('\n');
    }
    return parts;
}

// "[section] key" for every key the page does not list in its section's part.
QStringList missing_settings(const QString& page, const std::vector<std::pair<QString, QString>>& keys)
{
    const QMap<QString, QString> parts = settings_sections(page);
    static const QRegularExpression slot(QStringLiteral("^item([0-9]+)$"));
    QStringList missing;
    for (const auto& [section, key] : keys) {
        const QString part = slot.match(section).hasMatch() ? QStringLiteral("item*") : section;
        if (!parts.value(part).contains(QLatin1Char('`') + key + QLatin1Char('`')))
            missing << QStringLiteral("[%1] %2").arg(section, key);
    }
    missing.removeDuplicates();
    return missing;
}

// The words `text` does not name as "`WORD" (the commands page) or "\-WORD" (the
// manual page's synopsis).
QStringList missing_words(const QString& text, const QStringList& words, bool manual)
{
    QStringList missing;
    for (const QString& w : words) {
        const QString as_written = manual ? QString(w).replace(QLatin1Char('-'), QStringLiteral("\\-")) : w;
        const QRegularExpression named(
            QStringLiteral("(^|[`\\s])%1($|[\\s`\\]])").arg(QRegularExpression::escape(as_written)));
        if (!named.match(text).hasMatch())
            missing << w;
    }
    return missing;
}

// The forms of "usage: vesk -line init | status [--json] | ...": "-line init", ...
QStringList line_words()
{
    QString usage = vesk::line::usage_line();
    usage.remove(QStringLiteral("usage: vesk -line "));
    QStringList words;
    for (const QString& form : usage.split(QStringLiteral(" | ")))
        words << QStringLiteral("-line ") + form.section(QLatin1Char(' '), 0, 0);
    return words;
}

// Sentences of eight words or more that a page says twice, outside code and tables.
QStringList repeated_sentences(const QString& page)
{
    QString prose;
    for (const QString& line : prose_lines(page))
        if (!line.trimmed().startsWith(QLatin1Char('|')) && !line.startsWith(QLatin1String("    ")))
            prose += line + QLatin1Char(' ');
    prose.remove(QLatin1Char('`')).remove(QStringLiteral("**"));
    static const QRegularExpression end(QStringLiteral("(?<=[.;:!?])\\s+"));
    QSet<QString> seen;
    QStringList twice;
    for (QString s : prose.split(end)) {
        s = s.simplified();
        if (s.count(QLatin1Char(' ')) < 7)
            continue;
        if (seen.contains(s))
            twice << s;
        seen.insert(s);
    }
    return twice;
}

// A heading's anchor as the pages' viewers make it: lower case, punctuation dropped,
// blanks as hyphens.
QString anchor_of(const QString& heading)
{
    QString a;
    for (const QChar c : heading.trimmed().toLower())
        if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_'))
            a += c;
        else if (c == QLatin1Char(' '))
            a += QLatin1Char('-');
    return a;
}

QSet<QString> anchors(const QString& page)
{
    QSet<QString> out;
    for (const QString& line : prose_lines(page))
        if (line.startsWith(QLatin1Char('#')))
            out.insert(anchor_of(QString(line).remove(QRegularExpression(QStringLiteral("^#+ ")))));
    return out;
}

// Every link of the page at `path` to a file or an anchor that is not there.
QStringList broken_links(const QString& path, const QString& page)
{
    static const QRegularExpression link(QStringLiteral("\\]\\(([^)\\s]+)\\)"));
    QStringList broken;
    for (const QString& line : prose_lines(page)) {
        for (auto it = link.globalMatch(line); it.hasNext();) {
            const QString target = it.next().captured(1);
            if (target.contains(QStringLiteral("://")) || target.startsWith(QLatin1String("mailto:")))
                continue;
            const QString file = target.section(QLatin1Char('#'), 0, 0);
            const QString anchor = target.section(QLatin1Char('#'), 1);
            const QString resolved =
                file.isEmpty() ? path : QDir::cleanPath(QFileInfo(path).absoluteDir().filePath(file));
            if (!QFileInfo::exists(resolved)) {
                broken << target;
                continue;
            }
            if (!anchor.isEmpty() && !anchors(read_text(resolved)).contains(anchor))
                broken << target;
        }
    }
    return broken;
}

QStringList doc_pages()
{
    QStringList pages{source_dir + QStringLiteral("/README.md")};
    for (const QString& name : QDir(source_dir + QStringLiteral("/docs")).entryList({"*.md"}, QDir::Files, QDir::Name))
        pages << source_dir + QStringLiteral("/docs/") + name;
    return pages;
}

QString manual_synopsis()
{
    const QString man = read_text(source_dir + QStringLiteral("/packaging/vesk.1"));
    const qsizetype from = man.indexOf(QStringLiteral(".SH SYNOPSIS"));
    const qsizetype to = man.indexOf(QStringLiteral(".SH "), from + 1);
    return from < 0 ? QString() : man.mid(from, to - from);
}

// ---- each check catches its fault

TEST(DocsChecks, catch_what_they_are_for)
{
    const QString settings = "## [general]\n\n| `baudrate` | rate |\n\n## "
                             "[item1] to [item10]\n\n| `port` | name |\n";
    EXPECT_EQ(listed(missing_settings(settings, {{"general", "baudrate"}, {"item3", "port"}})), listed(QStringList()));
    EXPECT_EQ(listed(missing_settings(settings, {{"general", "parity"}, {"item3", "active"}, {"record", "file"}})),
        listed(QStringList({"[general] parity", "[item3] active", "[record] file"})));
    // A key named in another section's part is not listed where it belongs.
    EXPECT_EQ(listed(missing_settings(settings, {{"general", "port"}})), listed(QStringList({"[general] port"})));

    EXPECT_EQ(listed(missing_words(
                  "| `-download [PORTn]` | ... |\n| `-line init` |", {"-download", "-erase", "-line init"}, false)),
        listed(QStringList({"-erase"})));
    EXPECT_EQ(listed(missing_words(
                  ".B vesk \\-download\n.B vesk \\-line init\n", {"-download", "-erase", "-line init"}, true)),
        listed(QStringList({"-erase"})));
    // "-set" inside "-set_image" is not "-set".
    EXPECT_EQ(listed(missing_words("`-set_image x`", {"-set"}, false)), listed(QStringList({"-set"})));

    const QString doubled = "The list runs to the end of the batch and stops (below). Then more.\n"
                            "Other text. The list runs to the end of the batch and stops (below).\n";
    EXPECT_EQ(listed(repeated_sentences(doubled)),
        listed(QStringList({"The list runs to the end of the batch and stops (below)."})));
    EXPECT_EQ(listed(repeated_sentences("```\nthe same line of code in the block here "
                                        "twice\nthe same line of code in the block "
                                        "here twice\n```\n")),
        listed(QStringList()));

    const QString page = source_dir + QStringLiteral("/docs/commands.md");
    EXPECT_EQ(listed(broken_links(page,
                  "[a](settings.md) [b](nothing-here.md) [c](settings.md#general) "
                  "[d](settings.md#no-such-part) [e](https://example.org/x)")),
        listed(QStringList({"nothing-here.md", "settings.md#no-such-part"})));
}

// ---- the real documents

TEST(Docs, the_settings_page_lists_every_key_the_program_reads)
{
    const QString page = read_text(source_dir + QStringLiteral("/docs/settings.md"));
    ASSERT_FALSE(page.isEmpty());
    const auto keys = vesk::known_settings_keys();
    ASSERT_GT(keys.size(), 20u);
    EXPECT_EQ(listed(missing_settings(page, keys)), listed(QStringList()));
}

TEST(Docs, every_command_word_is_on_the_commands_page_and_in_the_synopsis)
{
    const QStringList words = vesk::CommandHandler::command_words() + line_words();
    ASSERT_GT(words.size(), 10);
    EXPECT_EQ(listed(missing_words(read_text(source_dir + QStringLiteral("/docs/commands.md")), words, false)),
        listed(QStringList()));
    EXPECT_EQ(listed(missing_words(manual_synopsis(), words, true)), listed(QStringList()));
}

TEST(Docs, no_page_says_a_sentence_twice)
{
    for (const QString& path : doc_pages()) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(listed(repeated_sentences(read_text(path))), listed(QStringList()));
    }
}

TEST(Docs, every_link_between_the_pages_leads_somewhere)
{
    for (const QString& path : doc_pages()) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(listed(broken_links(path, read_text(path))), listed(QStringList()));
    }
}

}  // namespace
