// Console output shared by every thread: whole lines (or the progress line) written
// under one lock as UTF-8, so workers never cut into each other's text.
#pragma once

#include <QString>

namespace vesk::console {

void out_line(const QString& text);  // standard output, with a line end
void err_line(const QString& text);  // standard error, with a line end
void out_raw(const QString& text);   // standard output, no line end, flushed at once
// Standard output is a terminal (asked once): a line rewritten in place with a carriage
// return only makes sense there.
bool out_is_terminal();

// A list the way the console shows lists: ['a', 'b'].
QString quoted_list(const QStringList& items);

} // namespace vesk::console
