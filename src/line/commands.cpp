/*
 * Runs the `vesk -line` commands: it sorts the words into a command, connects, does the work and
 * turns the outcome into an exit status. Commands that need the database go through connect, which
 * opens one named connection, puts a bound on its work and, except for init, checks the schema;
 * they then look the connection up by name. The connection name, the bound and the roles are
 * shared state, so one command runs at a time. run_line_command drops the bound and then closes
 * the connection once a command that may have connected returns. Refusals made before connecting
 * return directly.
 */
#include "line/commands.h"

#include "line/command_common.h"

#include "common/console.h"
#include "records/record.h"
#include "records/record_chain_state.h"
#include "line/chain_verify.h"
#include "line/connection.h"
#include "line/profiles.h"
#include "line/schema.h"
#include "line/sync.h"
#include "line/web_serve.h"
#include "settings/settings.h"

#include <QFile>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <memory>
#include <variant>

namespace vesk::line::command {
namespace {

// The roles the settings name, for init.
LineRoles roles;

// A question is a query or three: a server that does not answer within this is not
// going to; the command ends with a line instead of waiting.
constexpr std::chrono::milliseconds statement_limit{30000};
// An upgrade of the schema may touch every row of boards: a few million rows take
// minutes, not hours.
constexpr std::chrono::milliseconds init_statement_limit{600000};

} // namespace

// The key under which Qt keeps the connection. Commands look it up with `false`, so a lookup never
// opens it by itself; connect must have succeeded first.
const QString conn_name = QStringLiteral("vesk-line-command");

// Kept outside the commands because question_error asks it, after a failure, whether the bound was
// what ended the statement. It is empty before connect and while verify runs, so it must be tested
// before use.
std::unique_ptr<BoundedWork> command_bound;

// A statement ended by the bound also leaves an error in the query, but the bound's own reason
// tells the user more, so it goes first.
QString question_error(const QSqlQuery& q)
{
    return command_bound && command_bound->cut() ? command_bound->cut_reason() : first_error_line(q.lastError());
}

// Writes to standard output, so a command that keeps that stream for data needs a way of its own,
// as cmd_boards has for CSV.
int say_fail(const QString& line)
{
    console::out_line(line);
    return 1;
}

// The sense is reversed: nothing returned means connected, and a text is the refusal to print. A
// refusal over the schema comes after the connection was opened, so the caller's closing step is
// still needed then.
std::optional<QString> connect(bool for_init)
{
    // Only a file that is there and cannot be used is refused here. With a missing one the work
    // goes on to the check for an empty database setting.
    const IniFileResult ini = load_ini_file(settings_file_name);
    if (ini.status == IniFileResult::Status::Unreadable || ini.status == IniFileResult::Status::Unparsable)
        return QStringLiteral("cannot read settings: %1").arg(ini.error);
    const LineDbSettings s = line_db_settings(ini.store);
    if (s.database.isEmpty())
        return QStringLiteral("no line database: set [line] database = postgresql://user@host:port/dbname in %1")
            .arg(settings_file_name);
    QString error;
    const auto uri = parse_line_uri(s.database, &error);
    if (!uri)
        return error;
    // init may wait 600 seconds on a statement because an upgrade can rewrite whole tables; the
    // other commands wait 30.
    if (!open_line_db(*uri, conn_name, &error, for_init ? init_statement_limit : statement_limit))
        return QStringLiteral("cannot connect to line database %1: %2").arg(uri->text, error);
    // Made before the schema version is read, so that question is bounded too.
    command_bound = std::make_unique<BoundedWork>(conn_name);
    roles = LineRoles{s.station_role, s.page_role};
    QSqlDatabase db = QSqlDatabase::database(conn_name, false);
    if (!for_init) {
        // If the bound cut the version question, its reason takes the place of the error in the
        // state, and schema_refusal judges the state with that reason in it.
        SchemaState state = read_schema_version(db);
        if (command_bound->cut())
            state.error = command_bound->cut_reason();
        if (const auto refusal = schema_refusal(state))
            return *refusal;
    }
    return std::nullopt;
}

QString local_text(const QVariant& v)
{
    const QDateTime t = v.toDateTime();
    return t.isValid() ? t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("-");
}

} // namespace vesk::line::command

namespace vesk::line {

using namespace command;

namespace {

int cmd_init()
{
    // Connects without the schema check, because a database that has no schema yet, or an older
    // one, is just what init is for.
    if (const auto refused = connect(true))
        return say_fail(*refused);
    QSqlDatabase db = QSqlDatabase::database(conn_name, false);
    QString error;
    std::optional<int> from;
    if (!init_schema(db, &error, &from, schema_version, roles))
        return say_fail(QStringLiteral("line database schema not made: %1")
                            .arg(command_bound && command_bound->cut() ? command_bound->cut_reason() : error));
    // `from` tells what was found: unset means there was no schema, a lower number means one was
    // upgraded, and anything else means nothing had to change.
    if (!from)
        console::out_line(QStringLiteral("line database schema %1 created").arg(schema_version));
    else if (*from < schema_version)
        console::out_line(QStringLiteral("line database schema upgraded from %1 to %2").arg(*from).arg(schema_version));
    else
        console::out_line(QStringLiteral("line database schema %1 is up to date").arg(schema_version));
    return 0;
}

// The statements that make the line's roles, for IT that makes roles itself; nothing is
// connected to.
int cmd_init_sql()
{
    // Reads the settings by itself instead of through connect, which would open the database.
    const IniFileResult ini = load_ini_file(settings_file_name);
    if (ini.status == IniFileResult::Status::Unreadable || ini.status == IniFileResult::Status::Unparsable)
        return say_fail(QStringLiteral("cannot read settings: %1").arg(ini.error));
    const LineDbSettings s = line_db_settings(ini.store);
    const LineRoles r{s.station_role, s.page_role};
    // Both names are checked before the first statement is printed, so a refused name never leaves
    // half a script on standard output.
    for (const QString& name : {r.station, r.page})
        if (const auto refused = role_name_refusal(name))
            return say_fail(*refused);
    for (const QString& line : role_statements(r))
        console::out_line(line);
    return 0;
}

// Stores FILE as the next version of profile NAME.
int cmd_profile_put(const QString& name, const QString& path)
{
    // The name and the file are checked before connecting, so a bad profile is refused without the
    // database being reached.
    if (const auto bad = profile_name_refusal(name))
        return say_fail(*bad);
    // The file is read as a station reads a profile: strictly, whole.
    const IniFileResult file = load_ini_file(path);
    if (file.status == IniFileResult::Status::Missing)
        return say_fail(QStringLiteral("profile file %1 is missing").arg(path));
    if (!file.error.isEmpty())
        return say_fail(QStringLiteral("cannot read profile file %1").arg(file.error));
    if (file.store.value(QStringLiteral("station"), QStringLiteral("profile")))
        return say_fail(QStringLiteral("profile file %1 names a profile itself ([station] profile): "
                                       "a profile does not choose another")
                            .arg(path));
    // The parsed settings served only for the checks. What is stored is the file's text, read
    // again, so its comments and layout are kept.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return say_fail(QStringLiteral("cannot read profile file %1: %2").arg(path, f.errorString()));
    const QString text = QString::fromUtf8(f.readAll());
    if (const auto refused = connect(false))
        return say_fail(*refused);
    QSqlQuery q(QSqlDatabase::database(conn_name, false));
    // Two engineers storing at once: one of them gets the version, the other an error.
    q.prepare(QStringLiteral("INSERT INTO profiles (name, version, content) "
                             "SELECT ?, coalesce(max(version), 0) + 1, ? FROM profiles WHERE name = ? "
                             "RETURNING version"));
    // The marks are filled in order: the name to store, the text, then the name whose versions are
    // counted. With no earlier version, max still yields one row, holding null, so the first is 0
    // + 1 = 1; after version 4 comes 5.
    q.addBindValue(name);
    q.addBindValue(text);
    q.addBindValue(name);
    // The row from RETURNING is the only word on which version was given, so a run without that
    // row counts as a failure too.
    if (!q.exec() || !q.next())
        return say_fail(QStringLiteral("profile %1 not stored: %2").arg(name, question_error(q)));
    console::out_line(QStringLiteral("profile %1 version %2 stored").arg(name).arg(q.value(0).toInt()));
    return 0;
}

// The newest version of profile NAME: a line saying which, then its text.
int cmd_profile_show(const QString& name)
{
    if (const auto bad = profile_name_refusal(name))
        return say_fail(*bad);
    if (const auto refused = connect(false))
        return say_fail(*refused);
    QSqlQuery q(QSqlDatabase::database(conn_name, false));
    // Versions are added and not overwritten by profile_put, so the highest number is the current
    // text.
    q.prepare(QStringLiteral("SELECT version, stored, stored_by, content FROM profiles WHERE name = ? "
                             "ORDER BY version DESC LIMIT 1"));
    q.addBindValue(name);
    if (!q.exec())
        return say_fail(QStringLiteral("line database question failed: %1").arg(question_error(q)));
    if (!q.next())
        return say_fail(QStringLiteral("the line database holds no profile %1").arg(name));
    console::out_line(QStringLiteral("# profile %1 version %2, stored %3 by %4")
                          .arg(name)
                          .arg(q.value(0).toInt())
                          .arg(local_text(q.value(1)), q.value(2).toString()));
    // A text stored without a final line break gets one here, so whatever the terminal prints next
    // starts on its own line. The stored text is not changed.
    QString text = q.value(3).toString();
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    console::out_raw(text);
    return 0;
}

// Every station's chain of records (or `station`'s), in the line database and in this
// station folder's record file: 0 when every chain holds, 1 when one is broken, 2 when a
// part could not be checked (and none was found broken).
int cmd_verify(const std::optional<QString>& station)
{
    // The two flags collect the outcome of both halves, and the exit status is worked out from
    // them only at the end, so a problem in one half does not keep the other from being checked.
    bool broken = false, unchecked = false;
    auto say = [&](const std::vector<ChainReport>& reports) {
        for (const ChainReport& r : reports) {
            broken = broken || r.broken.has_value();
            console::out_line(chain_report_line(r));
        }
    };
    // A refusal does not end the command: the record file can be checked without the database.
    if (const auto refused = connect(false)) {
        console::out_line(QStringLiteral("%1: the line database's chains are not checked").arg(*refused));
        unchecked = true;
    } else {
        // Each question bounded on its own: a long chain takes many.
        command_bound.reset();
        QSqlDatabase db = QSqlDatabase::database(conn_name, false);
        QString error;
        const auto reports = verify_database(db, station, &error);
        if (!reports) {
            console::out_line(QStringLiteral("line database question failed: %1").arg(error));
            unchecked = true;
        } else {
            say(*reports);
            if (reports->empty())
                console::out_line(station ? QStringLiteral("the line database holds no record of station %1").arg(*station)
                                          : QStringLiteral("the line database holds no record"));
        }
    }
    // Read again here because connect keeps its settings to itself and may have been refused.
    const IniFileResult ini = load_ini_file(settings_file_name);
    const QString journal = record_settings(ini.store).file;
    QString error;
    // The last line of each chain against the head the station keeps beside the file:
    // an edit of the last line, which no later line names, is found there.
    const JournalHeadCheck head = [&journal](const QString& name, QByteArrayView last) -> std::optional<QString> {
        const ChainHeadCheck c = check_chain_head(journal, name, last);
        if (c.result == ChainHeadCheck::Result::Differs || c.result == ChainHeadCheck::Result::Unreadable)
            return c.reason;
        return std::nullopt;
    };
    // The station's own name is passed along for lines that name no station.
    const auto reports = verify_journal(journal, station_name(ini.store), station, &error, head);
    if (!reports) {
        console::out_line(error);
        unchecked = true;
    } else if (reports->empty()) {
        // An empty list is neither broken nor unchecked, so a folder without a record file does
        // not change the exit status.
        console::out_line(QStringLiteral("no record of %1 in %2").arg(station ? QStringLiteral("station ") + *station : QStringLiteral("any station"), journal));
    } else {
        say(*reports);
    }
    // A break outranks a part that was not checked: with the database unreachable and a broken
    // chain in the file the status is 1, and with the file's chains holding it is 2.
    return broken ? 1 : unchecked ? 2 : 0;
}

} // namespace

QString usage_line()
{
    return QStringLiteral("usage: vesk -line init [--sql] | status [--json] | board ID [--json] | "
                          "failures [--since T] [--json] | boards {--lot L|--work-order W|--image SHA256|--station S}... "
                          "[--since T] [--until T] [--csv] | profile NAME [FILE] | verify [--station NAME] | "
                          "serve [--listen ADDRESS:PORT] [--host NAME]...");
}

// Reads a span back from `now` or a point in time, and gives nothing for any other text. The
// caller passes `now`, so several times in one command can share the same moment.
std::optional<QDateTime> parse_since(const QString& text, const QDateTime& now)
{
    // Six digits at most keep the sum small: 999999d is 86399913600 seconds, far inside 64 bits.
    static const QRegularExpression span(QStringLiteral("^([0-9]{1,6})([mhd])$"));
    if (const auto m = span.match(text.trimmed()); m.hasMatch()) {
        const qint64 n = m.captured(1).toLongLong();
        const QChar unit = m.captured(2).at(0);
        // 7d is 7 * 86400 = 604800 seconds. A day here is always 24 hours, so across a clock
        // change the result can fall on another local hour.
        const qint64 seconds = unit == QLatin1Char('m') ? n * 60 : unit == QLatin1Char('h') ? n * 3600 : n * 86400;
        return now.addSecs(-seconds);
    }
    // A time is the whole text or nothing: Qt's reading passes over what follows a
    // valid time ("2026-01-01T00:00junk").
    static const QRegularExpression iso(QStringLiteral(
        "^[0-9]{4}-[0-9]{2}-[0-9]{2}(T[0-9]{2}:[0-9]{2}(:[0-9]{2}([.,][0-9]{1,3})?)?(Z|[+-][0-9]{2}(:?[0-9]{2})?)?)?$"));
    // This checks the shape only: 2026-13-40 passes it and is turned down by the readings below. A
    // time with no Z or offset is taken as local time.
    if (!iso.match(text.trimmed()).hasMatch())
        return std::nullopt;
    QDateTime t = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    if (!t.isValid()) {
        // A date alone, never a date with a time that did not read.
        if (text.contains(QLatin1Char('T')))
            return std::nullopt;
        const QDate d = QDate::fromString(text.trimmed(), Qt::ISODate);
        if (!d.isValid())
            return std::nullopt;
        // A date alone means its first moment in the asker's time zone.
        t = QDateTime(d, QTime(0, 0));
    }
    return t;
}

// The first word picks the command. `serve` and `boards` are handed their own words, because the
// general loop below knows only --json and --since; the rest share that loop.
int run_line_command(const QStringList& args)
{
    // The line's web page takes options of its own (web_serve.h).
    if (args.value(0) == QLatin1String("serve"))
        return serve_line_page(args.mid(1)) ? 0 : 1;
    if (args.value(0) == QLatin1String("boards")) {
        const auto options = boards_options(args.mid(1), QDateTime::currentDateTime());
        if (const QString* refused = std::get_if<QString>(&options)) {
            // A CSV run keeps standard output for the CSV.
            if (args.contains(QLatin1String("--csv")))
                console::err_line(*refused);
            else
                console::out_line(*refused);
            return 1;
        }
        const int result = cmd_boards(std::get<BoardsOptions>(options));
        // The bound goes before the connection it works on is closed. This must hold for failed
        // runs too, as connect may have opened the connection before the failure.
        command_bound.reset();
        close_line_db(conn_name);
        return result;
    }
    // --json and --since may stand anywhere among the words. Everything else is kept in order as a
    // plain word, unknown options included; for most commands these then make the count wrong and
    // lead to the usage line.
    QStringList words;
    bool json = false;
    std::optional<QString> since_text;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--json"))
            json = true;
        else if (args[i] == QLatin1String("--since")) {
            if (i + 1 >= args.size())
                return say_fail(QStringLiteral("--since needs a time: 24h, 7d, 2026-03-05 or 2026-03-05T14:00"));
            since_text = args[++i];
        } else
            words << args[i];
    }
    int result = 0;
    const QString word = words.value(0);
    // Each branch tests the number of words and the options it does not take, so "init --json"
    // gets the usage line instead of having its option silently ignored.
    if (word == QLatin1String("init") && words.size() == 1 && !json && !since_text) {
        result = cmd_init();
    } else if (word == QLatin1String("init") && words.size() == 2 && words[1] == QLatin1String("--sql") && !json
               && !since_text) {
        return cmd_init_sql();
    } else if (word == QLatin1String("status") && words.size() == 1 && !since_text) {
        result = cmd_status(json);
    } else if (word == QLatin1String("board") && words.size() == 2 && !since_text) {
        if (words[1].trimmed().isEmpty())
            return say_fail(QStringLiteral("board needs an identity or a record id"));
        result = cmd_board(words[1].trimmed(), json);
    } else if (word == QLatin1String("profile") && (words.size() == 2 || words.size() == 3) && !json
               && !since_text) {
        // The third word decides: with a file the profile is stored, without one it is shown.
        result = words.size() == 3 ? cmd_profile_put(words[1], words[2]) : cmd_profile_show(words[1]);
    } else if (word == QLatin1String("verify") && !json && !since_text
               && (words.size() == 1 || (words.size() == 3 && words[1] == QLatin1String("--station")))) {
        if (words.size() == 3 && words[2].trimmed().isEmpty())
            return say_fail(QStringLiteral("--station needs a station's name"));
        // --station reaches this point as a plain word, because the loop above does not know it;
        // that is why three words are expected.
        result = cmd_verify(words.size() == 3 ? std::optional(words[2].trimmed()) : std::nullopt);
    } else if (word == QLatin1String("failures") && words.size() == 1) {
        const QDateTime now = QDateTime::currentDateTime();
        // Without --since the last 24 hours are counted, from the same kind of `now` that a given
        // span would use.
        const auto since = since_text ? parse_since(*since_text, now) : std::optional(now.addSecs(-24 * 3600));
        if (!since)
            return say_fail(QStringLiteral("--since %1 is not a time: give 24h, 7d, 2026-03-05 or 2026-03-05T14:00")
                                .arg(*since_text));
        result = cmd_failures(*since, json);
    } else {
        return say_fail(usage_line());
    }
    // Reached by the commands that may have connected, whether they succeeded or not. The refusals
    // above that return directly did so before any connection was opened.
    command_bound.reset();
    close_line_db(conn_name);
    return result;
}

} // namespace vesk::line
