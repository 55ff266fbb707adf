// The shift in the window, offscreen: the first Start of a shift asks who works it (and
// the order's values the site profile requires), the answer starts nothing, no key
// meant for the question starts a batch, pinned values show and cannot be changed, the
// shift shows until the operator ends it, and a batch of the shift records it.
#include "gui/root.h"
#include "gui/vesk_app.h"
#include "window_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickStyle>
#include <QTemporaryDir>

using namespace vesk;
using namespace vesk::test;

class TraceWindowTest : public QObject, protected WindowFixture {
    Q_OBJECT

    QTemporaryDir etc;
    QString site() const { return etc.filePath("profile.ini"); }
    void write_site(const QByteArray& text)
    {
        QVERIFY(write_file(site(), text));
        QVERIFY(QFile::setPermissions(site(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    QObject* dialog() { return window->findChild<QObject*>("shift_dialog"); }
    QQuickItem* shift_field(const char* name)
    {
        // The question's items are in the window's overlay while it is open.
        QQuickItem* f = find_item(window->contentItem(), name);
        if (!f)
            qFatal("no shift field %s", name);
        return f;
    }
    void type_into(QQuickItem* field, const QString& text)
    {
        field->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(field->hasActiveFocus());
        field->setProperty("text", QString());
        type_keys(text);
    }
    void type_keys(const QString& text)
    {
        for (QChar c : text)
            QTest::keyClick(window, c.toLatin1());
    }
    QStringList keys_asked() const
    {
        QStringList keys;
        for (const QVariant& e : panel->shift_entries())
            keys << e.toMap().value("key").toString();
        return keys;
    }
    // The window's settings for one slot the test cannot open ("Check PORT" at once).
    QList<QPair<QString, QString>> one_slot()
    {
        return {{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"}};
    }

private slots:
    void initTestCase()
    {
        catalogue();
        QQuickStyle::setStyle("Fusion");
        register_window_types();
        qputenv("VESK_SITE_PROFILE", site().toLocal8Bit());
    }
    void init() { begin_a_shift = false; }
    void cleanup()
    {
        close_window();
        QFile::remove(site());
    }

    void the_first_start_asks_and_the_answer_starts_nothing()
    {
        open_window(one_slot());
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        QVERIFY(!control("shift_line")->isVisible());
        panel->press_start();
        QTRY_VERIFY(dialog()->property("visible").toBool());
        QCOMPARE(panel->counter(), 0);
        // Without [trace] only the operator id is asked.
        QCOMPARE(keys_asked(), QStringList{"operator"});
        QTRY_VERIFY(shift_field("shift_operator")->hasActiveFocus());

        // F5 and Ctrl+Return belong to the question while it is open.
        QTest::keyClick(window, Qt::Key_F5);
        QTest::keyClick(window, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(panel->counter(), 0);
        QVERIFY(!panel->running());

        // Nothing entered: the question stays and says why.
        QTest::keyClick(window, Qt::Key_Return);
        QVERIFY(dialog()->property("visible").toBool());
        QCOMPARE(panel->shift_problem(), QString("Operator ID: nothing entered"));
        QVERIFY(!panel->shift_open());

        // Enter in the field answers it, and starts no batch.
        type_keys("jdoe");
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(!dialog()->property("visible").toBool());
        QVERIFY(panel->shift_open());
        QCOMPARE(panel->counter(), 0);
        QVERIFY(!panel->running());
        QTRY_VERIFY(control("shift_line")->isVisible());
        QCOMPARE(control("shift_line")->property("text").toString(), QString("Operator jdoe"));

        // A key pressed on for the question a moment after it closed is not a Start.
        QTest::keyClick(window, Qt::Key_F5);
        QCOMPARE(panel->counter(), 0);
        QTest::qWait(Root::start_hold_ms + 50);
        QTest::keyClick(window, Qt::Key_F5);
        // A fresh Start of the shift starts the boards, without asking again.
        QCOMPARE(panel->counter(), 1);
        QVERIFY(!dialog()->property("visible").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);

        // Ending the shift (with the settings, which fold while boards run): the next
        // Start asks again, with nothing of the last answer.
        QVERIFY(!control("end_shift")->isVisible());
        QMetaObject::invokeMethod(control("settings_fold"), "clicked");
        QTRY_VERIFY(control("end_shift")->isVisible());
        QMetaObject::invokeMethod(control("end_shift"), "clicked");
        QVERIFY(!panel->shift_open());
        QTRY_VERIFY(!control("shift_line")->isVisible());
        QTest::qWait(Root::start_hold_ms + 50);
        panel->press_start();
        QTRY_VERIFY(dialog()->property("visible").toBool());
        QCOMPARE(shift_field("shift_operator")->property("text").toString(), QString());
        QCOMPARE(panel->counter(), 1);

        // Escape puts the question away and begins no shift.
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!dialog()->property("visible").toBool());
        QVERIFY(!panel->shift_open());
        QVERIFY(!panel->shift_asked());
        QCOMPARE(panel->counter(), 1);
    }

    void the_profiles_required_values_are_asked_and_its_pins_shown_read_only()
    {
        write_site("[trace]\nwork_order = WO-PINNED\nrequire = operator, work_order, lot, line\n");
        open_window(one_slot());
        panel->press_start();
        QTRY_VERIFY(dialog()->property("visible").toBool());
        QCOMPARE(keys_asked(), (QStringList{"operator", "work_order", "lot", "field:line"}));
        QQuickItem* wo = shift_field("shift_work_order");
        QCOMPARE(wo->property("text").toString(), QString("WO-PINNED"));
        QVERIFY(!wo->isEnabled());
        QVERIFY(!panel->begin_shift({{"operator", "jdoe"}, {"lot", ""}, {"field:line", "3"}}));
        QCOMPARE(panel->shift_problem(), QString("Lot: nothing entered"));
        // An answer for the pinned value is not taken.
        QVERIFY(!panel->begin_shift({{"operator", "jdoe"}, {"lot", "L\nOK"}, {"field:line", "3"}}));
        QVERIFY(panel->shift_problem().startsWith("Lot \"L\\u000aOK\" holds the character U+000a"));
        QVERIFY(!panel->begin_shift({{"operator", QString(65, 'x')}, {"lot", "L1"}, {"field:line", "3"}}));
        QCOMPARE(panel->shift_problem(), QString("Operator ID is 65 characters long, more than the 64 a record keeps"));
        QVERIFY(dialog()->property("visible").toBool());

        type_into(shift_field("shift_operator"), "jdoe");
        type_into(shift_field("shift_lot"), "L-2027-01");
        type_into(shift_field("shift_field_line"), "smt3");
        QMetaObject::invokeMethod(shift_field("shift_begin"), "clicked");
        QTRY_VERIFY(!dialog()->property("visible").toBool());
        QVERIFY(panel->shift_open());
        QCOMPARE(panel->shift_line(), QString("Operator jdoe · order WO-PINNED · lot L-2027-01 · line smt3"));
        QCOMPARE(panel->counter(), 0);
    }

    // A start whose shift lacks a value the profile requires now (the profile changed
    // since the shift began) starts nothing and counts no board.
    void a_start_without_a_required_value_is_refused_and_counts_nothing()
    {
        open_window(one_slot());
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        QVERIFY(panel->begin_shift({{"operator", "jdoe"}}));
        write_site("[trace]\nrequire = lot\n");
        app->load_settings();
        panel->pg_start();
        QVERIFY(!panel->running());
        QCOMPARE(panel->counter(), 1);
        QVERIFY(panel->message().startsWith("not started: lot required by [trace] require"));
        QVERIFY(panel->not_started());
        QCOMPARE(panel->total_failed(), 0);
        QCOMPARE(panel->total_untouched(), 0);
        QVERIFY(!QFile::exists(work->path("vesk-records.jsonl")));
    }

    // Against vesk-sim: every record of the shift's batch carries who and what order.
    void a_batch_of_the_shift_records_it_on_every_board()
    {
        write_site("[trace]\nfields = line=smt3\n");
        Sim sim(2, {});
        QCOMPARE(sim.ports.size(), 2);
        QList<QPair<QString, QString>> settings{{"general/fw_name", "fw.bin"}, {"general/baudrate", "921600"},
                                                {"general/keep_data", "False"}, {"general/keep_wifi_cal", "False"},
                                                {"trace/lot", "L7"}, {"trace/work_order", "WO-1"},
                                                {"trace/operator", "shared-login"}};
        for (int i = 0; i < 2; ++i)
            settings += {{QStringLiteral("item%1/active").arg(i + 1), "True"},
                         {QStringLiteral("item%1/port").arg(i + 1), sim.ports[i]}};
        open_window(settings, sim.ports, true);
        QVERIFY(write_file(work->path("fw.bin"), make_image(16 * 1024, 7)));
        panel->ask_shift();
        QCOMPARE(keys_asked(), (QStringList{"operator", "work_order", "lot", "field:line"}));
        QCOMPARE(shift_field("shift_lot")->property("text").toString(), QString("L7"));
        // The person is asked, never offered the station file's id.
        QCOMPARE(shift_field("shift_operator")->property("text").toString(), QString());
        QVERIFY(!panel->begin_shift({{"operator", ""}, {"work_order", "WO-1"}, {"lot", "L8"}}));
        QCOMPARE(panel->shift_problem(), QString("Operator ID: nothing entered"));
        QVERIFY(shift_field("shift_lot")->isEnabled());  // vesk.ini's own value may be changed
        QVERIFY(!shift_field("shift_field_line")->isEnabled());
        QVERIFY(panel->begin_shift({{"operator", "a.smith"}, {"work_order", "WO-1"}, {"lot", "L8"}, {"field:line", "x"}}));
        panel->pg_start();
        QVERIFY(panel->running());
        QTRY_VERIFY_WITH_TIMEOUT(!panel->running(), batch_ms);
        QCOMPARE(panel->batch_passed(), 2);
        const QList<QByteArray> lines = read_file(work->path("vesk-records.jsonl")).trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        for (const QByteArray& line : lines) {
            const QJsonObject r = QJsonDocument::fromJson(line).object();
            QCOMPARE(r.value("operator").toString(), QString("a.smith"));
            QCOMPARE(r.value("work_order").toString(), QString("WO-1"));
            QCOMPARE(r.value("lot").toString(), QString("L8"));
            QCOMPARE(r.value("fields").toObject(), (QJsonObject{{"line", "smt3"}}));
        }
        // The shift's answers are not settings: vesk.ini keeps its own.
        QVERIFY(!read_file(work->path("vesk.ini")).contains("a.smith"));
        QVERIFY(read_file(work->path("vesk.ini")).contains("lot = L7"));
    }
};

QTEST_MAIN(TraceWindowTest)
#include "trace_window_test.moc"
