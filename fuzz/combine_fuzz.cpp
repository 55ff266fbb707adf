// "-combine" with structured arguments: up to eight images, each one of a few files
// (small, one block, large, empty, missing, the output itself) at a fuzzed offset text.
// Offsets that ask for more than the file-size cap of the fuzz process make the writes
// fail, which the command must report like a full disk.
#include "fuzz_support.h"

#include "cli/command_handler.h"
#include "engine/options.h"
#include "settings/settings.h"
#include "soc/catalogue.h"


namespace {

const QStringList files{"a.bin", "b.bin", "c.bin", "empty.bin", "missing.bin", "Image_All.bin"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::ensure_app();
    vesk::Catalogue::instance().build(vesk::Catalogue::default_data_dirs());
    return 0;
}

// Input: the number of images (and whether an argument is left over), then per image a
// file choice and its offset as a length-prefixed text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enter_private_folder();
    fuzz::Input in(data, size);
    fuzz::clear_private_folder();
    fuzz::write_file(vesk::settings_file_name, vesk::default_settings_file().serialize().toUtf8());
    fuzz::write_file(QStringLiteral("a.bin"), fuzz::pattern(100, 1));
    fuzz::write_file(QStringLiteral("b.bin"), fuzz::pattern(1024, 2));
    fuzz::write_file(QStringLiteral("c.bin"), fuzz::pattern(70000, 3));
    fuzz::write_file(QStringLiteral("empty.bin"), {});
    fuzz::write_file(QStringLiteral("Image_All.bin"), fuzz::pattern(4096, 4));

    const uint8_t shape = in.byte();
    QStringList argv{QStringLiteral("vesk"), QStringLiteral("-combine")};
    for (int i = 0; i < (shape & 7) + 1; ++i) {
        argv << files[in.byte() % files.size()];
        const QString offset = QString::fromUtf8(in.chunk());
        // An offset that is read back from its own "0x" form gives the same address.
        if (const auto v = vesk::parse_hex(offset); v && vesk::parse_hex(vesk::hex0x(*v)) != v) {
            std::fprintf(stderr, "offset %s reads as 0x%x but its 0x form does not\n", qPrintable(offset), *v);
            std::abort();
        }
        argv << offset;
    }
    if (shape & 0x80)
        argv.removeLast();  // an image without its offset

    vesk::CommandHandler handler(argv, vesk::Catalogue::instance(), vesk::PortOpener{});
    handler.run();
    return 0;
}
