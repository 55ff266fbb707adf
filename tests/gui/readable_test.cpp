// The window read by an operator, offscreen: every status word shows whole at the
// window's own size, nothing overlaps on a large screen, each state has its shape, and
// every count and line says what happened (a refused start counts no board, a line
// goes with its cause, a key meant for a question never starts boards).
#include "records/run_log.h"
#include "station/station.h"
#include "gui/root.h"
#include "gui/vesk_app.h"
#include "settings/settings.h"
#include "window_fixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <sys/file.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

using namespace vesk;
using namespace vesk::test;

namespace {

// Every word a row can show, with the longest reason it comes with.
const QList<QPair<QString, QString>> every_word = {
    {"OK 123.4s", ""},
    {"Off", ""},
    {"Stopped", "batch stopped"},
    {"Check PORT", "Port /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z4Q-if00-port0 cannot open, rate 115200"},
    {"UART Fail", "uart rate change no answer"},
    {"Ping Fail", "ping timeout"},
    {"UCFG Fail", "ucfg no answer"},
    {"XMODEM Fail", "xmodem transfer except, maybe losing uart adapter"},
    {"XMODEM Fail 1", "xmodem transfer except, maybe losing uart adapter"},
    {"XMODEM Fail 2", "xmodem transfer except, maybe losing uart adapter"},
    {"VERIFY Fail", "hash mismatch"},
    {"VERIFY Fail 1", "hash mismatch"},
    {"VERIFY Fail 2", "get remote hash timeout"},
    {"ERASE Fail", "erase timeout"},
    {"ERASE Fail 1", "erase timeout"},
    {"ERASE Fail 2", "erase timeout"},
    {"PARAM Fail", "not the approved image: sha256 "
                   "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08, the profile approves "
                   "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752"},
    {"IDENTITY Fail", "identity state vesk-identity.state: no number left of 1 to 100"},
    {"RECORD Fail", "cannot write the record file vesk-records.jsonl: no space left on device"},
};

// Gives an item's rectangle in the row's own coordinates. Parts may sit at different depths inside
// the row, where their x and y cannot be compared directly; after the mapping they can be set
// against each other and against the row's width.
QRectF in_row(QQuickItem* item, QQuickItem* row)
{
    return item->mapRectToItem(row, QRectF(0, 0, item->width(), item->height()));
}

} // namespace

// Measures the window as drawn and checks its counts against the record files and the simulator's
// own account. Layout tests write words straight into panel->rows(), with no board involved; the
// later tests run real starts against absent ports, a pseudo-terminal or simulated boards. A test
// that starts a station stops it again before it returns, since cleanup() does no more than close
// the window and clear the environment variable.
class ReadableTest : public QObject, protected WindowFixture {
    Q_OBJECT

private:
    // A running station with one slot (row 3) waiting for a board that never comes: the
    // window is in its running layout, and the other rows are free for the test.
    void run_station_on_row_3()
    {
        // The image has to exist before pg_start(), because a start without one is refused and no
        // station would run.
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x5a')));
        app->set_fw_name(work->path("fw.bin"));
        // Names a file that is never created in the fresh work folder, so the port cannot open and
        // the slot goes on waiting for as long as the test needs.
        app->set_item_port(2, work->path("no-such-port"));
        app->set_item_active(2, true);
        app->set_continuous(true);
        panel->pg_start();
        QVERIFY(panel->station_running());
        QTRY_VERIFY(control("stop")->isVisible());
        // The slots that take no part have said so.
        for (int i : {0, 1, 3})
            QTRY_COMPARE(panel->rows()->status(i), QString("Off"));
    }
    void stop_station()
    {
        // stop_boards() is waited for, so the station has ended by the time the caller goes on to
        // close the window.
        panel->stop_boards();
        QTRY_VERIFY_WITH_TIMEOUT(!panel->station_running(), batch_ms);
    }
    // Row `slot` as a station shows a board's word: its counts and identity beside it.
    void show_station_word(int slot, const QString& word, const QString& reason)
    {
        // The slot goes through Programming to Result, so each word arrives as a new board's
        // outcome even when the slot still shows the word before it.
        PortRows* rows = panel->rows();
        rows->set_phase(slot, SlotPhase::Programming);
        // Counts of three and two digits and an identity with its note fill the places beside the
        // word, so the word is measured among occupied neighbours.
        rows->set_counts(slot, 206, 41);
        rows->set_identity(slot, "VK24-00000012 void");
        rows->set_status(slot, word, reason);
        rows->set_phase(slot, SlotPhase::Result);
    }

private slots:
    void initTestCase()
    {
        catalogue();
        QQuickStyle::setStyle("Fusion");
        register_window_types();
    }
    void cleanup()
    {
        close_window();
        qunsetenv(extra_ports_env);
    }

    void every_status_word_shows_whole_at_600_by_800_data()
    {
        QTest::addColumn<bool>("station");
        QTest::newRow("a batch at rest, settings open") << false;
        QTest::newRow("a running station") << true;
    }
    void every_status_word_shows_whole_at_600_by_800()
    {
        QFETCH(bool, station);
        // A long by-id path, so that the place for the port's name is tried with something wider
        // than a short device name.
        open_window({{"item1/port", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z4Q-if00-port0"}});
        // The widths checked below hold for this size; if the window opened at another one, the
        // test would prove nothing about 600 by 800.
        QCOMPARE(window->width(), 600);
        QCOMPARE(window->height(), 800);
        if (station)
            run_station_on_row_3();
        QList<QPair<QString, QString>> words = every_word;
        // These three states have a phase but no status word. The empty first string marks them,
        // and the second one names the phase instead of a reason.
        if (station)
            words += {{"", "waiting"}, {"", "remove"}, {"", "in use"}};
        QQuickItem* row = find(window->contentItem(), "item1");
        QQuickItem* status = part("item1", "status");
        QQuickItem* reason = part("item1", "reason");
        for (const auto& [word, why] : words) {
            if (!station) {
                panel->rows()->set_status(0, word, why);
            } else if (word.isEmpty()) {
                // The word left by the previous turn is cleared first, so that the headline can
                // come from the phase.
                panel->rows()->set_status(0, {});
                panel->rows()->set_phase(0, why == "waiting" ? SlotPhase::WaitingBoard
                                            : why == "remove"  ? SlotPhase::RemoveBoard
                                                               : SlotPhase::InUse);
            } else {
                show_station_word(0, word, why);
            }
            // The row model's headline is taken as the expected text. Waiting until the label
            // shows it keeps the measurements below from being made on the previous word.
            const QString shown = panel->rows()->headline(0);
            QTRY_COMPARE(status->property("text").toString(), shown);
            // contentWidth is the width of the text as drawn, which can exceed the item's own. The
            // extra pixel allows for rounding.
            QTRY_VERIFY2(status->property("contentWidth").toReal() <= status->width() + 1,
                         qPrintable(QStringLiteral("%1: %2 px of text in %3 px").arg(shown)
                                        .arg(status->property("contentWidth").toReal()).arg(status->width())));
            QVERIFY2(in_row(status, row).right() <= row->width() + 0.5, qPrintable(shown));
            // Fitting a text into its place may shrink it down to minimumPixelSize. A floor of 24
            // keeps a pass or a failure readable from a distance, and the check on contentWidth
            // shows that the text still fits.
            if (panel->rows()->result(0) == RowResult::Pass || panel->rows()->result(0) == RowResult::Fail)
                QVERIFY2(status->property("minimumPixelSize").toInt() >= 24, qPrintable(shown));
            // A failure held for the operator: the hint and the reason are read whole.
            if (station && panel->rows()->latched(0)) {
                // The key shown counts rows from 1, so the row at index 0 is acknowledged with key
                // 1.
                QVERIFY(reason->property("text").toString().startsWith("click or press 1 to acknowledge"));
                const QString hint = reason->property("text").toString();
                // Short reasons must show in full: "uart rate change no answer" has 26 characters
                // and is checked. The approved-image reason, with two digests of 64 characters
                // each, is longer than one row can promise to hold.
                if (why.size() < 40)
                    QTRY_VERIFY2(!reason->property("truncated").toBool(), qPrintable(hint));
            }
        }
        if (station) {
            // While boards run, the switch and the port list give way to the port's name.
            QVERIFY(!part("item1", "switch")->isVisible());
            QVERIFY(!part("item1", "port")->isVisible());
            QVERIFY(part("item1", "port_name")->isVisible());
            // The name shown is the last part of the path, without the /dev/serial/by-id/ in
            // front.
            QCOMPARE(part("item1", "port_name")->property("text").toString(),
                     QString("usb-FTDI_FT232R_USB_UART_A10K3Z4Q-if00-port0"));
            stop_station();
        }
    }

    void nothing_overlaps_at_1920_by_1080_and_the_small_texts_grow_data()
    {
        QTest::addColumn<bool>("station");
        QTest::newRow("a batch at rest") << false;
        QTest::newRow("a running station") << true;
    }
    void nothing_overlaps_at_1920_by_1080_and_the_small_texts_grow()
    {
        QFETCH(bool, station);
        open_window({});
        if (station)
            run_station_on_row_3();
        // This word brings a long reason along with the counts and the identity, so the row is
        // about as full as it gets when its parts are measured.
        show_station_word(0, "IDENTITY Fail", "identity state vesk-identity.state: no number left of 1 to 100");
        // Reads the size in pixels. QFont gives -1 here for a font sized in points, so the
        // comparisons rest on fonts that are set in pixels.
        const auto px = [this](const char* name) {
            return part("item1", name)->property("font").value<QFont>().pixelSize();
        };
        // Taken before the resize as the baseline that each size must exceed afterwards.
        const int counts_px = px("counts"), number_px = px("number"), reason_px = px("reason");
        const int facts_px = control("image_facts")->property("font").value<QFont>().pixelSize();
        window->resize(1920, 1080);
        QTRY_COMPARE(window->width(), 1920);
        // The first size is waited for, as the layout follows the new window size with some delay;
        // the others are then read at once.
        QTRY_VERIFY(px("counts") > counts_px);
        QVERIFY(px("number") > number_px);
        QVERIFY(px("reason") > reason_px);
        QVERIFY(control("image_facts")->property("font").value<QFont>().pixelSize() > facts_px);

        QQuickItem* row = find(window->contentItem(), "item1");
        QList<QPair<const char*, QRectF>> parts;
        // Some of these belong to one layout only, such as the switch at rest and port_name in a
        // running station. Whatever is missing or hidden is left out of the comparison.
        for (const char* name : {"number", "cue", "switch", "port", "port_name", "bar", "counts", "identity",
                                 "identity_at_rest", "status", "reason"}) {
            QQuickItem* p = find(row, name);
            if (!p || !p->isVisible())
                continue;
            QRectF r = in_row(p, row);
            // A text is as wide as it is drawn, which may be more than its item.
            const QVariant drawn = p->property("contentWidth");
            // Items that are not texts have no contentWidth and keep their own rectangle. So does
            // an elided text, which is cut at its item's edge. A text drawn 95 wide in an item of
            // 80 is widened to 95, so that it counts as overlapping what it really covers.
            if (drawn.isValid() && p->property("elide").toInt() == int(Qt::ElideNone))
                r.setWidth(std::max(r.width(), drawn.toReal()));
            QVERIFY2(r.left() >= -0.5 && r.right() <= row->width() + 0.5, name);
            parts.append({name, r});
        }
        // Guards against an empty success: with too few parts found, the pairs below would pass
        // because there was hardly anything to compare.
        QVERIFY(parts.size() >= 7);
        for (int i = 0; i < parts.size(); ++i)
            for (int j = i + 1; j < parts.size(); ++j) {
                // Two parts overlap when their common area has both a width and a height.
                // Neighbours that share an edge, or stand above one another, give nearly zero in
                // one direction and pass.
                const QRectF both = parts[i].second.intersected(parts[j].second);
                QVERIFY2(both.width() < 0.5 || both.height() < 0.5,
                         qPrintable(QStringLiteral("%1 overlaps %2").arg(parts[i].first, parts[j].first)));
            }
        if (station)
            stop_station();
    }

    void each_state_has_its_own_shape_beside_colour_and_word()
    {
        open_window({});
        struct Case {
            QString word;
            SlotPhase phase;  // Off: a batch's row
            const char* cue;
        };
        // Ten cases for the rows item1 to item10. The first six are told apart by their word, the
        // last four by their phase with an empty word.
        const Case cases[] = {
            {"OK 3.1s", SlotPhase::Off, "passed"},         {"VERIFY Fail 1", SlotPhase::Off, "failed"},
            {"PARAM Fail", SlotPhase::Off, "failed"},      {"Programming", SlotPhase::Off, "working"},
            {"Stopped", SlotPhase::Off, "stopped"},        {"Off", SlotPhase::Off, ""},
            {"", SlotPhase::WaitingBoard, "waiting"},      {"", SlotPhase::RemoveBoard, "waiting"},
            {"", SlotPhase::Stopped, "stopped"},           {"", SlotPhase::Programming, "working"},
        };
        for (int i = 0; i < int(std::size(cases)); ++i) {
            // Off in the table means that the phase is left alone, as in a batch, so the cue has
            // to be worked out from the word.
            if (cases[i].phase != SlotPhase::Off)
                panel->rows()->set_phase(i, cases[i].phase);
            panel->rows()->set_status(i, cases[i].word);
        }
        for (int i = 0; i < int(std::size(cases)); ++i) {
            const QByteArray row = QStringLiteral("item%1").arg(i + 1).toLatin1();
            QQuickItem* cue = part(row.constData(), "cue");
            QCOMPARE(cue->property("kind").toString(), QString(cases[i].cue));
        }
        // The five shapes differ from each other in grey: what is filled where.
        QTRY_VERIFY(part("item10", "cue")->isVisible());
        // Grey leaves nothing but lightness, so two shapes that differ in hue alone come out the
        // same here and fail.
        const QImage shot = window->grabWindow().convertToFormat(QImage::Format_Grayscale8);
        QList<QList<int>> seen;
        // One row for each kind of cue, in order passed, failed, working, stopped and waiting. The
        // other rows repeat a kind or show none.
        for (int i : {0, 1, 3, 4, 6}) {
            const QByteArray row = QStringLiteral("item%1").arg(i + 1).toLatin1();
            QQuickItem* cue = part(row.constData(), "cue");
            const QRectF r = cue->mapRectToScene(QRectF(0, 0, cue->width(), cue->height()));
            // Scene coordinates are in logical pixels and the image is in device pixels. With a
            // ratio of 2, a cue at y = 100 starts at image row 200.
            const qreal dpr = shot.devicePixelRatio();
            // The dark share of each cell of a 3 by 3 grid over the shape.
            QList<int> cells;
            // The end of one cell and the start of the next come from the same expression, so no
            // pixel is skipped or counted twice. A cue 24 pixels high at y = 0 gives the rows 0 to
            // 7, 8 to 15 and 16 to 23.
            for (int cy = 0; cy < 3; ++cy)
                for (int cx = 0; cx < 3; ++cx) {
                    int dark = 0, all = 0;
                    for (int y = int((r.top() + r.height() * cy / 3) * dpr); y < int((r.top() + r.height() * (cy + 1) / 3) * dpr); ++y)
                        for (int x = int((r.left() + r.width() * cx / 3) * dpr); x < int((r.left() + r.width() * (cx + 1) / 3) * dpr); ++x, ++all)
                            dark += qGray(shot.pixel(x, y)) < 160 ? 1 : 0;
                    // Stored as a percentage, which makes cells of slightly different size
                    // comparable. A cell without pixels gives 0 instead of a division by zero.
                    cells << (all ? 100 * dark / all : 0);
                }
            for (const QList<int>& other : seen) {
                // Adds up the differences over the nine cells, in percentage points. A single cell
                // of 90 against 30 reaches the 60 required, and so do six cells that differ by 10
                // each.
                int apart = 0;
                for (int c = 0; c < 9; ++c)
                    apart += std::abs(cells[c] - other[c]);
                QVERIFY2(apart >= 60, qPrintable(QStringLiteral("%1 looks like another shape in grey").arg(cases[i].cue)));
            }
            // Added after the comparison, so a shape is held against the earlier ones and never
            // against itself.
            seen << cells;
        }
    }

    void a_start_refused_as_a_whole_counts_no_board_and_records_none()
    {
        QTemporaryDir line;
        const QByteArray approved(4096, '\x11');
        // The profile approves one digest, that of 4096 bytes of 0x11. The image used later has
        // the same name and size and other bytes, so the digest is the one thing that can get it
        // refused.
        QVERIFY(write_file(line.filePath("line.ini"),
                           "[general]\nimage_sha256 = "
                               + QCryptographicHash::hash(approved, QCryptographicHash::Sha256).toHex() + "\n"));
        QList<QPair<QString, QString>> settings{{"general/fw_name", "fw.bin"}, {"station/profile", line.filePath("line.ini")}};
        for (int i = 1; i <= 4; ++i)
            settings += {{QStringLiteral("item%1/active").arg(i), "True"},
                         {QStringLiteral("item%1/port").arg(i), QStringLiteral("/dev/ttyUSB%1").arg(i)}};
        open_window(settings);
        // The approved image on boards that are not there: four failed boards.
        QVERIFY(write_file(work->path("fw.bin"), approved));
        panel->pg_start();
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
        QCOMPARE(panel->total_failed(), 4);
        // Kept whole as a snapshot: one line for each failed board now, and compared byte for byte
        // after the refused start, so that a changed record would show as well as an added one.
        const QByteArray records = read_file(work->path("vesk-records.jsonl"));
        QCOMPARE(records.count('\n'), 4);

        // Another image: refused before any port opens. Every active row still says
        // "PARAM Fail", but no board was touched: none is counted and none recorded.
        const QByteArray other(4096, '\x22');
        QVERIFY(write_file(work->path("fw.bin"), other));
        panel->pg_start();
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(panel->get_item(i).status, QString("PARAM Fail"));
        // The rows say "PARAM Fail" but the boards count as untouched, not failed. The running
        // total of 4 failures is still the one from the first batch, and adding these rows would
        // have made it 8.
        QCOMPARE(panel->batch_failed(), 0);
        QCOMPARE(panel->batch_untouched(), 4);
        QCOMPARE(panel->total_failed(), 4);
        QCOMPARE(panel->total_passed(), 0);
        QCOMPARE(read_file(work->path("vesk-records.jsonl")), records);
        const QString summary = control("summary")->property("text").toString();
        QVERIFY2(summary.contains("0 failed") && summary.contains("4 not programmed"), qPrintable(summary));
        QVERIFY2(control("totals")->property("text").toString().startsWith("Total: 0 passed · 4 failed · 4 not programmed"),
                 qPrintable(control("totals")->property("text").toString()));
        // The reason whole, both digests in it, over the rows.
        QVERIFY(panel->not_started());
        QTRY_VERIFY(control("not_started")->isVisible());
        QQuickItem* why = control("not_started_reason");
        const QString text = why->property("text").toString();
        QVERIFY(text.contains(QCryptographicHash::hash(other, QCryptographicHash::Sha256).toHex()));
        QVERIFY(text.contains(QCryptographicHash::hash(approved, QCryptographicHash::Sha256).toHex()));
        QVERIFY(!why->property("truncated").toBool());
        // An untruncated text could still run past its label, so the drawn width is checked as
        // well.
        QVERIFY(why->property("contentWidth").toReal() <= why->width() + 1);
    }

    void a_refused_start_marks_the_summary_under_it_as_earlier()
    {
        open_window({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        panel->pg_start();
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
        QVERIFY(control("summary")->property("text").toString().startsWith("Batch: "));
        // Taking the image away makes the next start fail before a batch begins, so the summary on
        // screen still describes the batch before.
        QVERIFY(QFile::remove(work->path("fw.bin")));
        panel->pg_start();
        QVERIFY(panel->not_started());
        QTRY_VERIFY(control("summary")->property("text").toString().startsWith("Earlier batch: "));
        // With the image back, a start goes through again and the summary must lose its "Earlier"
        // mark, since it now tells of the new batch.
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        panel->pg_start();
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
        QVERIFY(control("summary")->property("text").toString().startsWith("Batch: "));
    }

    void a_record_file_that_cannot_be_written_says_not_started()
    {
        open_window({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"},
                     {"record/file", "no-such-folder/records.jsonl"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        // Waited for before any start: an operator has to see the trouble with the record file
        // without having to try a batch first.
        QTRY_VERIFY(control("record_banner")->isVisible());
        const QString banner = control("record_banner")->property("text").toString();
        QVERIFY2(banner.contains("cannot be written") && !banner.contains("programmed without"), qPrintable(banner));
        panel->pg_start();
        // Checked right after the call, without waiting: the refusal is decided inside pg_start().
        QVERIFY(!panel->running());
        QVERIFY(panel->not_started());
        const QString path = QFileInfo(work->path("no-such-folder/records.jsonl")).absoluteFilePath();
        QCOMPARE(panel->message(),
                 QStringLiteral("not started: the record file cannot be written (%1: its folder does not exist)").arg(path));
        // The row was active but must stay blank, as no board was tried; the failure count below
        // stays at 0 for the same reason.
        QCOMPARE(panel->get_item(0).status, QString());
        QCOMPARE(panel->total_failed(), 0);
        // Wrapped in the window's width, never one clipped line.
        for (const char* name : {"record_banner", "message"}) {
            QQuickItem* label = control(name);
            QTRY_VERIFY2(label->width() <= window->width(), name);
            // A line count of 1 would mean that the text was not wrapped, because a message with
            // this path in it is too long for one line of the window.
            QVERIFY2(label->property("lineCount").toInt() >= 2, name);
            QVERIFY2(label->property("contentWidth").toReal() <= label->width() + 1, name);
        }
    }

    void the_in_use_line_goes_once_the_port_is_free()
    {
        open_window({{"general/fw_name", "fw.bin"}, {"production/continuous", "True"}, {"item1/active", "True"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x5a')));
        // A terminal device that no board answers on.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        // Both calls have to succeed before the other side can be opened under the name ptsname()
        // gives.
        QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
        const QString device = QString::fromLocal8Bit(::ptsname(master));
        app->set_item_port(0, device);
        // Another process's lock on the device, as another vesk holding it would have.
        const int fd = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        QVERIFY(fd >= 0);
        // LOCK_NB makes a lock that is already held fail the test at once instead of blocking it.
        // The lock has to be in place before the start, so that the slot's first look finds the
        // port taken.
        QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        panel->pg_start();
        QVERIFY(panel->station_running());
        QTRY_VERIFY_WITH_TIMEOUT(panel->message().contains("in use by another process"), batch_ms);
        QTRY_VERIFY(control("message")->isVisible());
        ::close(fd);
        // The slot looks at its port twice a second: the line goes within a few looks.
        QTRY_COMPARE_WITH_TIMEOUT(panel->message(), QString(), 30000);
        // The message must go because the port became free, not because the station ended.
        QVERIFY(panel->station_running());
        // Stopped while the master side is still open, so the slot does not see its device vanish
        // in the meantime.
        stop_station();
        ::close(master);
    }

    void a_key_meant_for_the_close_question_never_starts_a_second_batch()
    {
        // Ten boards pass while the close question is open; it closes by itself when
        // they end. The keys the operator pressed for it (Shift+Tab, then Space) must
        // not start a second batch on the boards that just passed.
        Sim sim(10, {"--pace"});
        QCOMPARE(sim.ports.size(), 10);
        // One pass per board: each programming is one transfer.
        QList<QPair<QString, QString>> settings{{"general/fw_name", "fw.bin"}, {"general/baudrate", "1000000"},
                                                {"general/keep_data", "False"}, {"general/keep_wifi_cal", "False"}};
        for (int i = 0; i < 10; ++i)
            settings += {{QStringLiteral("item%1/active").arg(i + 1), "True"}, {QStringLiteral("item%1/port").arg(i + 1), sim.ports[i]}};
        open_window(settings, sim.ports, true);
        QByteArray image(64 * 1024, Qt::Uninitialized);
        // A linear congruential generator with a fixed start value, so every run sends the same
        // bytes. The arithmetic wraps at 32 bits, which is defined for unsigned types. The top
        // byte is used because the low bits of such a generator repeat after short cycles.
        quint32 x = 41;
        for (char& c : image) {
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        QVERIFY(write_file(work->path("fw.bin"), image));
        // Started by key, to show that F5 does start a batch here; the same key pressed after the
        // question must then have no effect.
        QTest::keyClick(window, Qt::Key_F5);
        QVERIFY(panel->running());
        QCOMPARE(panel->counter(), 1);
        QVERIFY(!window->close());
        auto* dialog = window->findChild<QObject*>("close_dialog");
        QTRY_VERIFY(dialog->property("visible").toBool());
        // The question's safe answer has the keyboard at once.
        auto* keep = qobject_cast<QQuickItem*>(window->findChild<QObject*>("keep_running"));
        QTRY_VERIFY(keep->hasActiveFocus());
        QTRY_VERIFY_WITH_TIMEOUT(!panel->running(), batch_ms);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        // Sent as soon as the dialog is gone, within the time for which a start is held back after
        // a question. Return and F5 are tried as well, since each of them could reach a start on
        // its own.
        QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
        QTest::keyClick(window, Qt::Key_Space);
        QTest::keyClick(window, Qt::Key_Return);
        QTest::keyClick(window, Qt::Key_F5);
        // The counter goes up with each batch that is started. Still 1 means that none of the four
        // keys started another, even one that might already have ended.
        QCOMPARE(panel->counter(), 1);
        QVERIFY(!panel->running());
        QCOMPARE(panel->batch_passed(), 10);
        QVERIFY(panel->message().startsWith("Start not taken"));
        sim.stop();
        const QJsonObject record = QJsonDocument::fromJson(sim.record()).object();
        QCOMPARE(record.value("violations_total").toInt(-1), 0);
        // The same proof from the other side of the wire: a second batch would have left a second
        // transfer on the devices.
        for (int dev = 0; dev < 10; ++dev)
            QCOMPARE(record.value("devices").toArray().at(dev).toObject().value("transfers").toArray().size(), 1);
    }

    void a_fresh_start_once_the_question_is_a_moment_past_is_taken()
    {
        open_window({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        // Reports a closed question directly, without a dialog, which is all it takes to begin the
        // hold on starts.
        panel->question_closed();
        panel->press_start();
        panel->press_start();
        // Both presses fell within the hold, so no batch was started and the counter has not
        // moved.
        QCOMPARE(panel->counter(), 0);
        QVERIFY(!panel->running());
        // Waits out the hold with 50 ms to spare, so that the next press counts as a fresh
        // decision.
        QTest::qWait(Root::start_hold_ms + 50);
        panel->press_start();
        QCOMPARE(panel->counter(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
        // The port cannot be opened, so this word shows that the batch really ran its course.
        QCOMPARE(panel->get_item(0).status, QString("Check PORT"));
    }

    void enter_on_the_close_question_keeps_the_boards_running()
    {
        Sim sim(1, {"--pace"});
        QCOMPARE(sim.ports.size(), 1);
        open_window({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", sim.ports[0]}}, sim.ports,
                    true);
        // At 512 KiB the transfer is long enough for the board to be still busy when the question
        // is answered.
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(512 * 1024, '\x3c')));
        panel->pg_start();
        QVERIFY(!window->close());
        auto* dialog = window->findChild<QObject*>("close_dialog");
        QTRY_VERIFY(dialog->property("visible").toBool());
        auto* keep = qobject_cast<QQuickItem*>(window->findChild<QObject*>("keep_running"));
        QTRY_VERIFY(keep->hasActiveFocus());
        // Return goes to the button that has the focus, which is the one that keeps the boards
        // running, so a hasty Enter does no harm.
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        // The request to close has to be dropped together with the dialog; otherwise the window
        // could still act on it when the batch ends.
        QVERIFY(!panel->close_asked());
        QVERIFY(panel->running());
        QTRY_VERIFY_WITH_TIMEOUT(!panel->running(), batch_ms);
        QCOMPARE(panel->batch_failed(), 0);
        // No board was stopped: the batch ended by finishing its work and not through the
        // question.
        QCOMPARE(panel->batch_stopped(), 0);
    }

    void boards_left_without_an_identity_number_are_no_failed_boards()
    {
        Sim sim(3, {});
        QCOMPARE(sim.ports.size(), 3);
        // First and last are both 5, so the range holds a single number for three boards. One
        // board gets it and the other two are left without.
        QList<QPair<QString, QString>> settings{{"general/fw_name", "fw.bin"}, {"identity/address", "0x800"},
                                                {"identity/format", "u32le"}, {"identity/first", "5"},
                                                {"identity/last", "5"}};
        for (int i = 0; i < 3; ++i)
            settings += {{QStringLiteral("item%1/active").arg(i + 1), "True"}, {QStringLiteral("item%1/port").arg(i + 1), sim.ports[i]}};
        open_window(settings, sim.ports, true);
        // The identity goes where the image leaves its bytes blank.
        QByteArray image(8 * 1024, '\x44');
        // Blanks 16 bytes at the identity's address, more than the four that a u32le number takes.
        image.replace(0x800, 16, QByteArray(16, '\xff'));
        QVERIFY(write_file(work->path("fw.bin"), image));
        panel->pg_start();
        QTRY_VERIFY_WITH_TIMEOUT(!panel->running(), batch_ms);
        // Which of the boards gets the number is not fixed, so the test counts the words instead
        // of expecting them in certain rows. The collected texts go into the message if the count
        // is wrong.
        int identity_fail = 0;
        QStringList words;
        for (int i = 0; i < 3; ++i) {
            words << panel->get_item(i).status + " / " + panel->get_item(i).reason;
            identity_fail += panel->get_item(i).status == "IDENTITY Fail" ? 1 : 0;
        }
        QVERIFY2(identity_fail == 2, qPrintable(words.join(", ")));
        QCOMPARE(panel->batch_passed(), 1);
        QCOMPARE(panel->batch_failed(), 0);
        // A board that was given no number counts as untouched, like one of a refused start, and
        // so stays out of the failures.
        QCOMPARE(panel->batch_untouched(), 2);
        QCOMPARE(panel->total_failed(), 0);
        // The yield sets passes against passes and failures: 1 of 1 is 100.0 %. Counting the two
        // boards without a number would give 33.3 % and blame the boards for an exhausted range.
        QVERIFY2(control("totals")->property("text").toString().endsWith("yield 100.0 %"),
                 qPrintable(control("totals")->property("text").toString()));
    }

    void an_acknowledged_board_still_computing_its_digest_is_sent_nothing_until_it_answers()
    {
        // The board answers the digest query long after the job has given up on it;
        // the operator acknowledges the failure at once. The slot waits for that answer
        // before it asks the board anything, and then sees the board still in place.
        Sim sim(1, {"--control", "--fault", "0:slowhash=5"});
        QCOMPARE(sim.ports.size(), 1);
        open_window({{"general/fw_name", "fw.bin"}, {"general/keep_data", "False"}, {"general/keep_wifi_cal", "False"},
                     {"general/reset_dev", "False"}, {"production/continuous", "True"},
                     {"item1/active", "True"}, {"item1/port", sim.ports[0]}},
                    sim.ports, true);
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(64 * 1024, '\x5e')));
        panel->pg_start();
        QVERIFY(panel->station_running());
        // The job has given up on the digest by now and the failure is held on the row, while the
        // board itself is still busy with its answer.
        QTRY_VERIFY_WITH_TIMEOUT(panel->rows()->latched(0), batch_ms);
        QVERIFY(panel->get_item(0).status.startsWith("VERIFY Fail"));
        QTest::keyClick(window, Qt::Key_1);
        // Checked without waiting, as the key press alone has to release the row.
        QVERIFY(!panel->rows()->latched(0));
        QTRY_COMPARE_WITH_TIMEOUT(part("item1", "status")->property("text").toString(), QString("Remove board"), batch_ms);
        // Still there a while later: never taken for gone, never programmed again.
        QTest::qWait(1500);
        // Compared again after the wait, because a board taken for gone would have changed this
        // text and might have been programmed a second time.
        QCOMPARE(part("item1", "status")->property("text").toString(), QString("Remove board"));
        stop_station();
        sim.stop();
        const QJsonObject record = QJsonDocument::fromJson(sim.record()).object();
        QCOMPARE(record.value("violations_total").toInt(-1), 0);
        // A single transfer on the device confirms that the acknowledged board was not programmed
        // again.
        QCOMPARE(record.value("devices").toArray().at(0).toObject().value("transfers").toArray().size(), 1);
    }
};

QTEST_MAIN(ReadableTest)
#include "readable_test.moc"
