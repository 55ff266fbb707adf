// A driver's parsing of device answers: the driver of one catalogue model (VESK_FUZZ_CHIP)
// runs a port job's sequence against an in-memory port whose device answers each write
// with the next piece of the fuzz input. Whatever it hears, a driver returns a result and
// never crashes, hangs or reads past what it was given. One target per driver family is
// one line in fuzz/CMakeLists.txt.
#include "fuzz_support.h"

#include "fake_port.h"
#include "soc/catalogue.h"

#include <QCryptographicHash>

namespace {

std::unique_ptr<vesk::SocQuarv> prototype;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::ensure_app();
    for (const vesk::CatalogueRow& row : vesk::catalogue_rows()) {
        if (QLatin1StringView(row.params.name) != QLatin1StringView(VESK_FUZZ_CHIP))
            continue;
        prototype = row.make(row.params);
        // The repository ships no loader files: a family that uploads one gets bytes of
        // its own (what the loader holds does not matter to the answers' parsing).
        if (row.params.loader_file)
            prototype->fw_loader = QByteArray(3000, char(0x5A));
    }
    if (!prototype) {
        std::fprintf(stderr, "no catalogue model %s\n", VESK_FUZZ_CHIP);
        std::abort();
    }
    return 0;
}

// Input: a settings byte (1 erase instead of download, 2 verification, 4 reset, 16 chip
// erase, and the download mode in bits 8, 32 and 64: 0 to 7, so the modes a family does not
// have are tried too), the
// rate, pin and parity choices, the image size (up to 4 KiB) and offset, then the device's
// answers: per write of the driver, in order, a delay byte and a length-prefixed piece.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t flags = in.byte();
    const int idx_br = in.byte() % int(vesk::table_baudrate.size());
    const int idx_pc = in.byte() % int(vesk::table_parity.size());
    const int idx_fc = in.byte() % int(vesk::table_flowcontrol.size());
    const int pin = prototype->flash_pins.isEmpty() ? 0 : in.byte() % int(prototype->flash_pins.size());
    const qsizetype image_size = qsizetype(in.u32() % 4097);
    const quint32 offset = in.u32();

    QByteArray image(image_size, Qt::Uninitialized);
    for (qsizetype i = 0; i < image_size; ++i)
        image[i] = char((i * 7 + 3) & 0xFF);

    vesk::FakePort port(vesk::LineSettings{prototype->init_baud});
    // Each answer arrives a fuzzed time after the write it answers (in 10 ms steps), so
    // answers can land before, during or after the driver's waits and line changes.
    port.device([&in, &port](const QByteArray&) {
        const auto delay = std::chrono::milliseconds(10 * in.byte());
        port.feed(in.chunk(), delay);
        return QByteArray();
    });

    std::unique_ptr<vesk::SocQuarv> soc = prototype->clone();
    soc->set_download_mode(((flags >> 3) & 1) | ((flags >> 4) & 6));
    soc->set_chip_erase(flags & 16);
    soc->set_item(vesk::PortSlot{true, QStringLiteral("FUZZ0")});
    soc->set_ser(&port);
    soc->set_msg([](const QString&) {});

    // The port job's order: each step only after the one before succeeded.
    bool ok = soc->discover() && soc->setup(idx_br, idx_pc, idx_fc, pin);
    if (ok && (flags & 1)) {
        const quint32 erase_size = quint32(image_size) * 97;
        ok = soc->erasing(QStringLiteral("sector"), offset, erase_size);
    } else if (ok) {
        ok = soc->downloading(image, offset, pin, [](int, int, int) {});
        if (ok && (flags & 2)) {
            const QByteArray digest = soc->hash_calculating(image);
            ok = soc->verifing(offset, image.size(), digest);
        }
    }
    if (ok && (flags & 4))
        soc->disconnect_reset();
    soc->set_ser(nullptr);
    return 0;
}
