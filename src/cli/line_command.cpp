// "-line": the line's own commands, over the line database of `[line] database`.
//   -line serve [--listen ADDRESS:PORT]   the line's web page (src/line/web_serve.h)
#include "cli/command_handler.h"

#include "common/console.h"
#include "line/web_serve.h"

namespace vesk {

void CommandHandler::cmd_line()
{
    const QString word = cmd_argv.value(2);
    if (word == QLatin1String("serve")) {
        line::serve_line_page(config.value(QStringLiteral("line"), QStringLiteral("database")).value_or(QString()),
                              cmd_argv.mid(3));
        return;
    }
    console::err_line(QStringLiteral("unknown -line command %1 (serve)").arg(word.isEmpty() ? QStringLiteral("''") : word));
}

} // namespace vesk
