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
    // when empty: as the station's own role when `station_role` is on) and station line-e2e.
    void write_station(const QStringList& general, const QStringList& ports, const QByteArray& sections = {},
                       const QString& database = {})
    {
        QByteArray s = e2e::settings_file(general, ports) + sections;
        const QString where = !database.isEmpty() ? database : station_role ? uri_as(uri_text, station) : uri_text;
        s += "[line]\ndatabase = " + where.toUtf8() + "\nstation = " + station.toUtf8() + "\n";
        e2e::write_all(work.filePath("vesk.ini"), s);
    }

    e2e::RunResult vesk(const QStringList& args) { return e2e::run_vesk(work.path(), args); }

    // `vesk -line init` as the database's owner (from a folder of its own), then the
    // station's login role in the station role and the page role's password.
    e2e::RunResult init_line()
    {
        e2e::write_all(owner.filePath("vesk.ini"), "[line]\ndatabase = " + uri_text.toUtf8() + "\n");
        e2e::RunResult r = e2e::run_vesk(owner.path(), {"-line", "init"});
        QString error;
        if (r.exit_code == 0 && !(make_login_role(station, QStringLiteral("vesk_station"), &error)
                                  && make_login_role(QStringLiteral("vesk_page"), {}, &error))) {
            r.exit_code = 99;
            r.out += error;
        }
        return r;
    }

    // A `vesk -line` question asked as the page's role, as an operator's PC does.
    e2e::RunResult as_page(const QStringList& args)
    {
        e2e::write_all(page.filePath("vesk.ini"),
                       "[line]\ndatabase = " + uri_as(uri_text, QStringLiteral("vesk_page")).toUtf8() + "\n");
        return e2e::run_vesk(page.path(), args);
    }

    // The station writes as its own login role (named as the station) instead of the owner.
    bool station_role = false;
    QString station = QStringLiteral("line-e2e");
    QTemporaryDir owner;
    QTemporaryDir page;
    QTemporaryDir work;
    QTemporaryDir dump;
    QByteArray image;  // fw.bin
};

} // namespace vesk::test
