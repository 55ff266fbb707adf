// What the `vesk -line` commands (commands.h) share between their files: the connection
// each works on and its bound, their failure line, and the questions over the line's
// boards (status, board, failures, boards: command_questions.cpp).
#pragma once

#include "line/board_search.h"
#include "line/connection.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <variant>

namespace vesk::line::command {

// The connection a command works on.
extern const QString conn_name;
// The command's work on its connection, bounded from its opening to its end.
extern std::unique_ptr<BoundedWork> command_bound;

// The reason a question failed: its first line, or that the server did not answer.
QString question_error(const QSqlQuery& q);
// Says `line` and gives the exit status of a failed command.
int say_fail(const QString& line);
// The connection the command works on, checked against the schema unless `for_init`;
// the line that refuses it otherwise.
std::optional<QString> connect(bool for_init);
// A time of the database as the asker's local time, "-" for none.
QString local_text(const QVariant& v);

int cmd_status(bool json);
int cmd_board(const QString& id, bool json);
int cmd_failures(const QDateTime& since, bool json);

// `boards`: its search and its form.
struct BoardsOptions {
    BoardSearch search;
    bool csv = false;
};

// The options after "boards", or the line that refuses them.
std::variant<BoardsOptions, QString> boards_options(const QStringList& args, const QDateTime& now);
// Every board of the search, a page at a time: each page a statement of its own, bounded
// on its own, so a lot of any size is read through. A CSV run writes nothing but CSV on
// standard output; its other lines go to standard error.
int cmd_boards(const BoardsOptions& o);

} // namespace vesk::line::command
