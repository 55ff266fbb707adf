/*
 * Lends a freshly opened port to a private copy of the model's prototype, runs discover on it and
 * closes the port again; a port that fails to open, answer or close gives false.
 */
#include "soc/device_check.h"

#include "common/console.h"

namespace vesk {

bool check_device(const std::optional<PortSlot>& item, const QString& port, int ic_idx, const Catalogue& catalogue,
                  const PortOpener& opener, CheckWords words)
{
    const bool say = words == CheckWords::Console;
    std::unique_ptr<SocQuarv> soc = catalogue.copy(ic_idx);
    std::unique_ptr<SerialPort> ser;
    try {
        ser = opener(port, soc->init_baud, check_read_timeout);
    } catch (const SerialError&) {
        if (say)
            console::out_line(QStringLiteral("cannot open %1").arg(port));
        return false;
    }
    // An opener may also return null instead of throwing; that case prints nothing, even in
    // Console mode.
    if (!ser)
        return false;
    soc->set_item(item);
    soc->set_ser(ser.get());
    if (say)
        soc->set_msg([](const QString& text) { console::out_line(text); });
    else
        soc->set_msg({});
    bool found = false;
    try {
        found = soc->discover();
    } catch (...) {
        // A check is a question to a port that may hold anything: no answer is no device.
        found = false;
    }
    // The driver holds only a raw pointer, so it is cleared before the port is closed and
    // destroyed.
    soc->set_ser(nullptr);
    try {
        ser->close();
    } catch (const SerialError&) {
        return false;
    }
    return found;
}

} // namespace vesk
