// The entry's window-mode steps: is there a display at all, the toolkit's set-up,
// the resource folder, and the application run.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <memory>

class QQmlApplicationEngine;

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

// Whether the scene is better drawn by Qt Quick's software backend: a PC without a
// GPU (no render node) or one whose OpenGL is a software rasteriser. Drawing the
// window's flat controls through an emulated GPU costs several times the CPU of the
// software backend, which also repaints only what changed.
bool prefer_software_scene(bool has_render_node, const QString& gl_renderer);
// The renderer names of the software OpenGL implementations.
bool software_gl_renderer(const QString& gl_renderer);

// The toolkit's graphics settings and the GUI application object.
std::unique_ptr<QCoreApplication> make_window_application(int& argc, char** argv);
// A window that says why vesk does not open, with a Close button; returns once it is
// closed. load_refusal only builds it into `engine` (the tests look at it).
void show_refusal(const QString& text);
bool load_refusal(QQmlApplicationEngine& engine, const QString& text);
// From the entry, before any application object exists: the refusal in a window when
// there is a display to show it on.
void show_refusal_early(int& argc, char** argv, const QString& text);

// Registers the panel class, adds the resource folder and runs the window until it
// has closed; the process's exit status.
int run_window(const QStringList& cmd_argv);

} // namespace vesk
