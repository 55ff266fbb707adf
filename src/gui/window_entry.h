// The entry's window-mode steps: is there a display at all, the toolkit's set-up,
// the resource folder, and the application run.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <memory>

namespace vesk {

inline constexpr int window_width = 600;
inline constexpr int window_height = 800;

// False on Linux when neither an X11 nor a Wayland display is named and no Qt
// platform is chosen: the toolkit would abort there, so the entry says so itself.
bool display_available();
QString no_display_message();

// The folder of a packaged build's resources (an install's share/vesk), otherwise
// the absolute path of the working directory.
QString resource_path();
// The first existing file of that name in the data folders the loader files come
// from, then in data/ of the resource folder; empty when there is none.
QString find_data_file(const QString& name);

// The toolkit's graphics settings and the GUI application object.
std::unique_ptr<QCoreApplication> make_window_application(int& argc, char** argv);
// Registers the panel class, adds the resource folder and runs the window until it
// has closed; the process's exit status.
int run_window(const QStringList& cmd_argv);

} // namespace vesk
