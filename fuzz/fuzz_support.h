// Shared pieces of the fuzz targets: a private working folder (no target ever touches the
// folder it was started in, nor a real port), and a reader that takes the fuzz input
// apart into choices and byte strings.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// Largest file a target may write. A fuzzed offset can ask for gigabytes of fill; past
// this the write fails (SIGXFSZ ignored, the write returns an error) and the program
// must report that like any other failed write.
inline constexpr rlim_t max_file_bytes = 8 * 1024 * 1024;

// One QCoreApplication for the process, built at the first call.
inline void ensure_app()
{
    static int argc = 1;
    static char name[] = "vesk-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

// Moves the process into a fresh folder under the temporary directory (removed at exit)
// and caps the size of the files it writes. Called from the first input on, not at start:
// the fuzzer reads its corpus and the inputs to replay by their paths, relative to the
// folder it was started in.
inline void enter_private_folder()
{
    static std::string folder;
    if (!folder.empty())
        return;
    const QByteArray tmp = qgetenv("TMPDIR").isEmpty() ? QByteArray("/tmp") : qgetenv("TMPDIR");
    std::string templ = tmp.toStdString() + "/vesk-fuzz-XXXXXX";
    if (!mkdtemp(templ.data()) || chdir(templ.c_str()) != 0) {
        std::perror("vesk fuzz: cannot make a private folder");
        std::abort();
    }
    folder = templ;
    std::atexit([] { QDir(QString::fromStdString(folder)).removeRecursively(); });
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{max_file_bytes, max_file_bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Removes everything in the private folder: each input starts from the same files.
inline void clear_private_folder()
{
    QDir here(QDir::currentPath());
    for (const QString& name : here.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        QFileInfo info(here.filePath(name));
        if (info.isDir() && !info.isSymLink())
            QDir(info.filePath()).removeRecursively();
        else
            here.remove(name);
    }
}

// Writes a file of the private folder whole; a target that cannot set up its files stops.
inline void write_file(const QString& name, const QByteArray& bytes)
{
    QFile f(name);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "vesk fuzz: cannot write %s\n", qPrintable(name));
        std::abort();
    }
}

// `size` bytes of a pattern that differs with `salt`: images of known, distinct content.
inline QByteArray pattern(qsizetype size, int salt)
{
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char((i * 31 + salt) & 0xFF);
    return b;
}

// Takes the fuzz input apart from the front.
class Input {
public:
    Input(const uint8_t* data, size_t size)
        : p(data)
        , end(data + size)
    {
    }
    bool empty() const { return p == end; }
    size_t left() const { return size_t(end - p); }
    uint8_t byte()
    {
        return p == end ? 0 : *p++;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | byte();
        return v;
    }
    // Up to n bytes.
    QByteArray bytes(size_t n)
    {
        n = std::min(n, left());
        QByteArray out(reinterpret_cast<const char*>(p), qsizetype(n));
        p += n;
        return out;
    }
    // A string of up to 255 bytes, its length first.
    QByteArray chunk() { return bytes(byte()); }
    // The bytes up to the next NUL (dropped) or the end.
    QByteArray until_nul()
    {
        const uint8_t* start = p;
        while (p != end && *p != 0)
            ++p;
        QByteArray out(reinterpret_cast<const char*>(start), qsizetype(p - start));
        if (p != end)
            ++p;
        return out;
    }
    QByteArray rest() { return bytes(left()); }

private:
    const uint8_t* p;
    const uint8_t* end;
};

} // namespace fuzz
