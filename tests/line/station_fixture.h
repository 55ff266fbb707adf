// A station's folder for the line's tests of the real vesk binary: fw.bin and a vesk.ini
// for QuarvK boards on the simulator whose [line] names the test's own database.
#pragma once

#include "../e2e/harness.h"
#include "line_support.h"

#include <QTemporaryDir>

namespace vesk::test {

// [general] of a QuarvK station writing fw.bin at `offset`, without a run log.
inline QStringList quarvk_general(const QString& offset)
{
    return {"baudrate = 115200",       "parity = NONE",       "flowcontrol = NONE", "fw_name = fw.bin",
            "offset = " + offset,      "length = 0",          "keep_data = False",  "keep_wifi_cal = False",
            "reset_dev = True",        "verification = True", "save_log = False",   "chip_select = QuarvK",
            "flash_pin = DualIOS0"};
}

class LineStationTest : public LineDbTest {
protected:
    void SetUp() override
    {
        LineDbTest::SetUp();
        if (HasFatalFailure())
            return;
        image = e2e::make_image(4096, 27);
        e2e::write_all(work.filePath("fw.bin"), image);
    }

    // vesk.ini: `general`, the slots, `sections`, then [line] with `database` (this test's
    // when empty) and station line-e2e.
    void write_station(const QStringList& general, const QStringList& ports, const QByteArray& sections = {},
                       const QString& database = {})
    {
        QByteArray s = e2e::settings_file(general, ports) + sections;
        s += "[line]\ndatabase = " + (database.isEmpty() ? uri_text : database).toUtf8() + "\nstation = line-e2e\n";
        e2e::write_all(work.filePath("vesk.ini"), s);
    }

    e2e::RunResult vesk(const QStringList& args) { return e2e::run_vesk(work.path(), args); }

    QTemporaryDir work;
    QTemporaryDir dump;
    QByteArray image;  // fw.bin
};

} // namespace vesk::test
