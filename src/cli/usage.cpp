/*
 * Tells whether the first argument starts with a known option, and builds the help text.
 * is_command_mode() tests that argument against the prefixes in cmd_list(). usage_text() does not
 * use that list: its text is written by hand, so an option added to the list does not appear in
 * the help by itself.
 */
#include "cli/command_handler.h"

#include "common/console.h"
#include "settings/settings.h"

namespace vesk {

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const QStringList& cmd_list()
{
    static const QStringList list{
        QStringLiteral("-download"), QStringLiteral("-scan"),      QStringLiteral("-add"),
        QStringLiteral("-remove"),   QStringLiteral("-show"),      QStringLiteral("-set"),
        QStringLiteral("-set_image"), QStringLiteral("-set_chip"), QStringLiteral("-erase"),
        QStringLiteral("-combine"),  QStringLiteral("-usage"),     QStringLiteral("-help"),
        // Continuous production; the usage text stays as it is, the README describes it.
        QStringLiteral("-produce")};
    return list;
}

// Looks only at args[1], as args[0] is the program's own name by convention. The match is by
// prefix and case-sensitive: "-add_device" is accepted through "-add", while "-Add" is not. With
// fewer than two entries the answer is false.
bool is_command_mode(const QStringList& args)
{
    if (args.size() < 2)
        return false;
    for (const QString& prefix : cmd_list())
        if (args[1].startsWith(prefix))
            return true;
    return false;
}

QString usage_text(const QString& chip, const QStringList& chips, const QStringList& pins)
{
    // An empty pin list reads "None" in the help, where quoted_list() would give "[]".
    const QString pin_text = pins.isEmpty() ? QStringLiteral("None") : console::quoted_list(pins);
    // QString::arg fills the lowest marker left, so max_item must come first to take %1. The
    // second call fills %2 to %4 in one pass, so a "%1" inside a chip name would stay as it is.
    return QStringLiteral(
               "usage:\n"
               "\t-download <port1> <port2>\n"
               "\t\tE.g. -download\n"
               "\t\tE.g. -download PORT1 PORT2\n"
               "\t\tNote: could use -show to check PORT1~%1 setting\n"
               "\t-scan device\n"
               "\t-add device <dev1> <dev2>\n"
               "\t\tE.g. -add_device COM1 COM2 COM3\n"
               "\t\tE.g. -add_device /dev/ttyUSB0 /dev/ttyUSB1\n"
               "\t-remove device <dev1> <dev2>\n"
               "\t\tE.g. -remove_device COM1 COM2 COM3\n"
               "\t\tE.g. -remove_device /dev/ttyUSB0 /dev/ttyUSB1\n"
               "\t-show [device|setting]\n"
               "\t\tE.g. -show device\n"
               "\t-set [keepdata|keepcal|verify|savelog|resetdev|factory] [True|False]\n"
               "\t\tE.g. -set skipsys False\n"
               "\t-set [baudrate] <value>\n"
               "\t\tNote: baudrate:    115200/230400/460800/921600/1000000/1500000/2000000/3000000\n"
               "\t-set [address|length] <hex value>\n"
               "\t\tE.g. -set address 8000000\n"
               "\t-set image <path/filename>\n"
               "\t\tE.g. -set image current_path/flash_image.bin\n"
               "\t-set chip <chip_name>\n"
               "\t\tE.g. -set chip QuarvV\n"
               "\t\tNote: current setting is %2, valid chip name %3\n"
               "\t-set flashpin <index>\n"
               "\t\tNote: flash pin index of %4\n"
               "\t-erase [addr/offset] [len(KB)] <dev1> <dev2>\n"
               "\t\tE.g. -erase 0x2000 4 COM1 COM2\n"
               "\t-combine <File1> <offset1> <File2> <offset2> <File3> ...\n"
               "\t\tE.g. -combine test1.bin 0x0000 test2.bin 0x4000\n"
               "\t\tE.g. -combine /<PATH>/test1.bin 0x0000 /<PATH>/test2.bin 0x4000\n"
               "\t-usage\n"
               "\t-help\n"
               "\t\tShow this help message\n")
        .arg(max_item)
        .arg(chip, console::quoted_list(chips), pin_text);
}

} // namespace vesk
