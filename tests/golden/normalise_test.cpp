// The normaliser makes two runs that differ only in what no two runs share the same, and
// nothing else: a changed word, a changed order within a slot or a broken record chain
// still shows.
#include "normalise.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

namespace golden {
namespace {

Normaliser normaliser()
{
    Normaliser n;
    n.add_literal(QStringLiteral("/tmp/golden_test-AbCdEf"), QStringLiteral("<folder>"));
    n.add_literal(QStringLiteral("/dev/pts/7"), QStringLiteral("<pty 0>"));
    n.set_host(QStringLiteral("vm"));
    n.set_version(QStringLiteral("2.1.0_beta"));
    return n;
}

struct TextCase {
    const char* in;
    const char* out;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.in; }

class Texts : public ::testing::TestWithParam<TextCase> {};

TEST_P(Texts, volatile_values_are_replaced_and_nothing_else)
{
    EXPECT_EQ(normaliser().text(QString::fromUtf8(GetParam().in)).toStdString(), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Texts,
    ::testing::Values(
        TextCase{"2027/01/04 19:00:40 Port0:interface /dev/pts/7", "<time> Port0:interface <pty 0>"},
        TextCase{"adapter location /dev/pts/12", "adapter location /dev/pts/<n>"},
        TextCase{"/dev/pts/7 /dev/pts/71", "<pty 0> /dev/pts/<n>"},
        TextCase{"log file = log_2027_01_04_19_00_40_1.txt", "log file = log_<time>.txt"},
        TextCase{"status: ['OK 12.3s', 'VERIFY Fail 1', 'Off']", "status: ['OK <s>s', 'VERIFY Fail 1', 'Off']"},
        TextCase{"19:02:31 PORT2 /tmp/golden_test-AbCdEf/links/dev1 VERIFY Fail 0.4s",
                 "<time> PORT2 <folder>/links/dev1 VERIFY Fail <s>s"},
        TextCase{"total: passed 1, failed 1, 1793.7 boards per hour over 4.0s",
                 "total: passed 1, failed 1, <rate> boards per hour over <s>s"},
        TextCase{R"({"elapsed_s":0.326,"end":"2027-01-04T19:00:40.968Z","host":"vm","station":"vm-ab91b233"})",
                 R"({"elapsed_s":<s>,"end":"<time>","host":"<host>","station":"<station>"})"},
        TextCase{R"({"elapsed_s": 1e-3, "received": "2027-01-04T19:00:41.2+00:00"})",
                 R"({"elapsed_s": <s>, "received": "<time>"})"},
        TextCase{R"("line":"{\"elapsed_s\":0.324,\"host\":\"vm\"}")",
                 R"("line":"{\"elapsed_s\":<s>,\"host\":\"<host>\"}")"},
        TextCase{R"("record_id":"7d379ef5-cde8-4e56-890b-291785c46e1a","app_version":"2.1.0_beta")",
                 R"("record_id":"<uuid>","app_version":"<version>")"},
        // Not volatile: digests, addresses, sizes, counts, words, a rate of the line.
        TextCase{R"("sha256":"385825558be9033c392f272adfc5d67e4eebc4a2e4cbe3fec4b773a3970b9a98","end":"0x5000")",
                 R"("sha256":"385825558be9033c392f272adfc5d67e4eebc4a2e4cbe3fec4b773a3970b9a98","end":"0x5000")"},
        TextCase{"chage rate to 1000000", "chage rate to 1000000"},
        TextCase{"host vmware vm-1 vm-ab91b23", "host vmware vm-1 vm-ab91b23"},
        TextCase{"erase timeout after 6.0s", "erase timeout after 6.0s"}));

TEST(Console, parallel_lines_sort_by_slot_and_keep_each_slots_order)
{
    const Normaliser n = normaliser();
    const QByteArray a = "log file = log_2027_01_04_19_00_40.txt\n[0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\nchage rate to 1000000\n"
                         "Port1:second\n[5, 3, 0, 0, 0, 0, 0, 0, 0, 0]\nPort0:b\nchage rate to 1000000\nPort1:third\n"
                         "[100, 8, 0, 0, 0, 0, 0, 0, 0, 0]\nstatus: ['OK 0.3s', 'Ping Fail']\nclose log file\n";
    const QByteArray b = "log file = log_2027_01_04_19_00_41.txt\nchage rate to 1000000\nPort0:b\n"
                         "[3, 5, 0, 0, 0, 0, 0, 0, 0, 0]\nPort1:second\nchage rate to 1000000\nPort1:third\n"
                         "[100, 8, 0, 0, 0, 0, 0, 0, 0, 0]\nstatus: ['OK 1.3s', 'Ping Fail']\nclose log file\n";
    EXPECT_EQ(n.console(a), n.console(b));
    EXPECT_EQ(n.console(a).toStdString(),
              "log file = log_<time>.txt\nchage rate to 1000000\nchage rate to 1000000\nPort0:b\nPort1:second\n"
              "Port1:third\n[100, 8, 0, 0, 0, 0, 0, 0, 0, 0]\nstatus: ['OK <s>s', 'Ping Fail']\nclose log file\n");
    // A slot's own order is not free: it shows.
    QByteArray swapped = a;
    swapped.replace("Port1:second", "Port1:XX").replace("Port1:third", "Port1:second").replace("Port1:XX", "Port1:third");
    EXPECT_NE(n.console(a), n.console(swapped));
    // Nor is the end of every slot.
    QByteArray other_end = b;
    other_end.replace("[100, 8,", "[100, 9,");
    EXPECT_NE(n.console(a), n.console(other_end));
}

TEST(Console, output_of_no_slots_keeps_its_order)
{
    const QByteArray usage = "usage:\n\t-download <port1> <port2>\n\t-scan device\n";
    EXPECT_EQ(normaliser().console(usage).toStdString(), usage.toStdString());
}

TEST(RunLog, only_the_slots_part_is_sorted)
{
    const Normaliser n = normaliser();
    const QByteArray a = "2027/01/04 19:00:40 file name fw.bin\n2027/01/04 19:00:40 Port1:ping ok\n"
                         "2027/01/04 19:00:40 Port0:ping ok\n2027/01/04 19:00:41 Port0:ucfg success\n"
                         "2027/01/04 19:00:41 19:00:41 PORT1 /dev/pts/7 OK 0.3s\n"
                         "2027/01/04 19:00:42 status: ['OK 0.3s']\n";
    const QByteArray b = "2027/01/04 19:00:40 file name fw.bin\n2027/01/04 19:00:40 Port0:ping ok\n"
                         "2027/01/04 19:00:40 Port0:ucfg success\n2027/01/04 19:00:41 Port1:ping ok\n"
                         "2027/01/04 19:00:41 19:00:41 PORT1 /dev/pts/7 OK 0.4s\n"
                         "2027/01/04 19:00:42 status: ['OK 0.4s']\n";
    EXPECT_EQ(n.run_log(a), n.run_log(b));
    EXPECT_EQ(n.run_log(a).toStdString(),
              "<time> file name fw.bin\n<time> Port0:ping ok\n<time> Port0:ucfg success\n"
              "<time> <time> PORT1 <pty 0> OK <s>s\n<time> Port1:ping ok\n<time> status: ['OK <s>s']\n");
}

QByteArray sha(const QByteArray& line)
{
    return QCryptographicHash::hash(line, QCryptographicHash::Sha256).toHex();
}

TEST(Records, sorted_by_slot_and_a_chain_that_holds_is_named_one_that_breaks_shows)
{
    const Normaliser n = normaliser();
    const QByteArray first = R"({"prev_sha256":"start","slot":2,"record_id":"7d379ef5-cde8-4e56-890b-291785c46e1a"})";
    const QByteArray second = R"({"prev_sha256":")" + sha(first) + R"(","slot":1,"record_id":"12634dc5-daff-48ab-ada5-fa1ca44ee331"})";
    const QString out = n.records(first + "\n" + second + "\n");
    EXPECT_EQ(out.toStdString(), R"({"prev_sha256":"<sha256 of the record before>","slot":1,"record_id":"<uuid>"})" "\n"
                                 R"({"prev_sha256":"<sha256 of the record before>","slot":2,"record_id":"<uuid>"})" "\n");
    // A start after the first line is a chain begun again: it stays.
    const QByteArray again = R"({"prev_sha256":"start","slot":1,"record_id":"12634dc5-daff-48ab-ada5-fa1ca44ee331"})";
    EXPECT_NE(n.records(first + "\n" + again + "\n").toStdString().find("\"prev_sha256\":\"start\""), std::string::npos);
    // An edited first line breaks the link: the hash stays as it is, and differs.
    QByteArray edited = first;
    edited.replace("\"slot\":2", "\"slot\":3");
    EXPECT_NE(n.records(edited + "\n" + second + "\n").toStdString().find(sha(first).toStdString()), std::string::npos);
}

TEST(Rows, a_record_hash_is_named_and_rows_sorted)
{
    const Normaliser n = normaliser();
    const QByteArray rec = R"({"slot":1})";
    const QByteArray rows = R"({"b":2,"prev":")" + sha(rec + "\n") + "\"}\n" + R"({"a":1,"host":"vm"})" + "\n";
    EXPECT_EQ(n.rows(rows, {rec + "\n"}).toStdString(),
              R"({"a":1,"host":"<host>"})" "\n" R"({"b":2,"prev":"<sha256 of a record>"})" "\n");
}

TEST(Rows, the_order_rows_arrived_in_is_kept_apart_from_the_rows)
{
    const Normaliser n = normaliser();
    const QByteArray a = "{\"slot\":1,\"arrived\":2}\n{\"slot\":2,\"arrived\":1}\n";
    const QByteArray b = "{\"slot\":1,\"arrived\":1}\n{\"slot\":2,\"arrived\":2}\n";
    EXPECT_EQ(n.rows(a, {}), n.rows(b, {}));
    EXPECT_EQ(n.rows(a, {}).toStdString(),
              "{\"slot\":1,\"arrived\":<place>}\n{\"slot\":2,\"arrived\":<place>}\narrived: 1, 2\n");
    // A row that arrived twice shows.
    EXPECT_NE(n.rows(a, {}), n.rows("{\"slot\":1,\"arrived\":1}\n{\"slot\":2,\"arrived\":1}\n", {}));
}

TEST(PageJson, lists_of_boards_sort_and_an_answer_that_does_not_parse_back_stays)
{
    const Normaliser n = normaliser();
    const QByteArray a = R"({"boards":[{"record_id":"7d379ef5-cde8-4e56-890b-291785c46e1a","slot":2},)"
                         R"({"record_id":"12634dc5-daff-48ab-ada5-fa1ca44ee331","slot":1}],"hours":[3,1]})";
    EXPECT_EQ(n.page_json(a).toStdString(),
              R"({"boards":[{"record_id":"<uuid>","slot":1},{"record_id":"<uuid>","slot":2}],"hours":[3,1]})");
    const QByteArray spaced = R"({"boards": [{"record_id": "x", "slot": 2}, {"record_id": "y", "slot": 1}]})";
    EXPECT_EQ(n.page_json(spaced).toStdString(), spaced.toStdString());
}

} // namespace
} // namespace golden
