// The command-line dispatch and every command's argument parsing, run as the program
// runs them: a handler built from "vesk.ini" in a private folder, one command, the
// write-back. Ports are in-memory and never answer, so a batch runs its jobs to "Ping
// Fail" without any device; no real port is opened.
#include "fuzz_support.h"

#include "cli/command_handler.h"
#include "engine/slot_view.h"
#include "fake_port.h"
#include "serial/qt_serial_port.h"
#include "settings/settings.h"
#include "soc/catalogue.h"


namespace {

// The command words, so the fuzzer need not find them; the last choice leaves the first
// argument free.
const QStringList words{"-download", "-scan", "-add", "-remove", "-show", "-set", "-erase", "-combine", "-usage",
                        "-help"};

// The settings file every input starts from: three active slots, an image that exists.
QByteArray settings_text()
{
    vesk::IniStore s = vesk::default_settings_file();
    s.set(QStringLiteral("general"), QStringLiteral("fw_name"), QStringLiteral("fw.bin"));
    s.set(QStringLiteral("general"), QStringLiteral("save_log"), QStringLiteral("True"));
    for (int i = 0; i < vesk::max_item; ++i) {
        s.set(vesk::item_section(i), QStringLiteral("active"), i < 3 ? QStringLiteral("True") : QStringLiteral("False"));
        s.set(vesk::item_section(i), QStringLiteral("port"), i < 5 ? QStringLiteral("fuzz%1").arg(i) : QStringLiteral("NONE"));
    }
    return s.serialize().toUtf8();
}

std::unique_ptr<vesk::SerialPort> open_fake(const QString& name, qint32 baud, std::chrono::milliseconds timeout)
{
    return std::make_unique<vesk::FakePort>(vesk::LineSettings{baud}, timeout, name);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::ensure_app();
    qunsetenv(vesk::extra_ports_env);
    vesk::Catalogue::instance().build(vesk::Catalogue::default_data_dirs());
    return 0;
}

// Input: a choice of command word, then the arguments, each ended by a NUL. A '/' in an
// argument becomes '_', so every file the command names lies in the private folder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enter_private_folder();
    fuzz::Input in(data, size);
    fuzz::clear_private_folder();
    static const QByteArray settings = settings_text();
    fuzz::write_file(vesk::settings_file_name, settings);
    fuzz::write_file(QStringLiteral("fw.bin"), fuzz::pattern(3000, 1));
    fuzz::write_file(QStringLiteral("a.bin"), fuzz::pattern(100, 2));
    fuzz::write_file(QStringLiteral("b.bin"), fuzz::pattern(5000, 3));
    fuzz::write_file(QStringLiteral("empty.bin"), {});

    QStringList argv{QStringLiteral("vesk")};
    const int choice = in.byte() % (words.size() + 1);
    if (choice < words.size())
        argv << words[choice];
    while (!in.empty() && argv.size() < 64) {
        QByteArray arg = in.until_nul();
        arg.replace('/', '_');
        argv << QString::fromUtf8(arg);
    }

    vesk::CmdTables::instance().reset();
    vesk::CommandHandler handler(argv, vesk::Catalogue::instance(), open_fake);
    handler.run();
    return 0;
}
