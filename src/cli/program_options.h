// What a Linux user expects of a program besides its command words: "--help" and "-h"
// print the usage text, "--version" the version, both on standard output with exit
// status 0 and without touching "vesk.ini"; "--station" runs vesk in the station folder,
// where the desktop entry starts the window.
#pragma once

#include <QString>
#include <QStringList>

namespace vesk {

class Catalogue;

enum class InfoRequest { none, help, version };

// What the first argument asks for: "--help" and "-h" the usage text, "--version" the
// version line; anything else none.
InfoRequest info_request(const QStringList& args);

// "vesk 2.1.0_beta".
QString version_line();

// The usage text for the chip that "vesk.ini" selects (the default chip when there is no
// such file or it cannot be read, or without `read_settings`), on standard output. The
// file is neither created nor changed.
void print_usage(const QStringList& args, Catalogue& catalogue, bool read_settings = true);

// After "vesk.ini" could not be created (the command did not run): the usage text
// anyway when the command word is one that answers with it ("-help", "-usage", ...).
void usage_without_settings(const QStringList& args, Catalogue& catalogue);

// The station folder: `given` (the folder after "--station"), else the environment's
// VESK_STATION_DIR, else "vesk" in the user's home folder. vesk.ini, the run logs and
// the per-board record of a station live there.
QString station_folder(const QString& given = {});

// With "--station" as first argument: creates the station folder when it is missing,
// makes it the working folder and takes the argument out (with the folder after it,
// when the next argument is not a command word or option), so the rest runs as if vesk
// had been started there. False, with one line on standard error, when the folder
// cannot be made or entered, or HOME is empty or unset (the line also in `error`).
// Before "--help", "-h" or "--version" nothing is made: a folder that is there is
// entered, and `missing` says when there is none.
bool enter_station_folder(QStringList& args, QString* error = nullptr, bool* missing = nullptr);

} // namespace vesk
