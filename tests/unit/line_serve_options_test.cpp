// `vesk -line serve` options: where the page listens, and what is refused before anything
// listens.
#include "line/web_serve.h"

#include <gtest/gtest.h>

using vesk::line::parse_serve_options;

TEST(LineServeOptions, listens_on_the_local_host_by_default)
{
    // With no arguments the defaults apply, and the error pointer may be null.
    const auto at = parse_serve_options({}, nullptr);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->address, "127.0.0.1");
    EXPECT_EQ(at->port, 8470);
}

TEST(LineServeOptions, takes_an_address_and_port)
{
    // Port 0 is accepted, as is 65535, the top of the 16-bit range. An IPv6 address comes in
    // brackets and is returned without them in its short form, so the eight-group spelling also
    // gives ::1.
    const struct {
        const char* value;
        const char* address;
        quint16 port;
    } cases[] = {
        {"127.0.0.1:8470", "127.0.0.1", 8470},
        {"0.0.0.0:80", "0.0.0.0", 80},
        {"192.168.1.20:0", "192.168.1.20", 0},
        {"[::1]:8471", "::1", 8471},
        {"[::]:65535", "::", 65535},
        {"[0:0:0:0:0:0:0:1]:8470", "::1", 8470},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        QString error;
        const auto at = parse_serve_options({"--listen", c.value}, &error);
        ASSERT_TRUE(at) << error.toStdString();
        EXPECT_EQ(at->address, QString::fromLatin1(c.address));
        EXPECT_EQ(at->port, c.port);
    }
}

TEST(LineServeOptions, refuses_what_it_cannot_listen_on)
{
    // Each entry is a whole argument list. 65536 is one past the range, and a sign is refused even
    // where the number would fit, as in +80. Host names are not taken. Brackets are required
    // around IPv6, where the last colon would be ambiguous, and refused around IPv4.
    const QStringList cases[] = {
        {"--listen"},
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:"},
        {"--listen", ":8470"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", "127.0.0.1:-1"},
        {"--listen", "127.0.0.1:+80"},
        {"--listen", "127.0.0.1:80x"},
        {"--listen", "localhost:8470"},
        {"--listen", "::1:8470"},
        {"--listen", "[127.0.0.1]:8470"},
        {"--listen", "300.1.1.1:8470"},
        {"--port", "8470"},
        {"extra"},
    };
    for (const QStringList& c : cases) {
        SCOPED_TRACE(c.join(' ').toStdString());
        // A fresh string for each case, so a reason left by the case before cannot satisfy the
        // check.
        QString error;
        EXPECT_FALSE(parse_serve_options(c, &error));
        EXPECT_FALSE(error.isEmpty());
    }
}

// The names the page answers for besides its own address: lower case, as a Host header
// is compared; anything that is no host name is refused (it would never match, or names
// a host with a path or a port in it).
TEST(LineServeOptions, takes_host_names_to_answer_for)
{
    QString error;
    const auto at = parse_serve_options({"--host", "Line-Page.Factory.example", "--listen", "0.0.0.0:8470", "--host",
                                         "10.0.0.7", "--host", "[FE80::1]", "--host", "monitor."},
                                        &error);
    ASSERT_TRUE(at) << error.toStdString();
    EXPECT_EQ(at->hosts, (QStringList{"line-page.factory.example", "10.0.0.7", "[fe80::1]", "monitor"}));
    EXPECT_TRUE(parse_serve_options({}, nullptr)->hosts.isEmpty());

    const QStringList refused[] = {
        {"--host"},
        {"--host", ""},
        {"--host", "line page"},
        {"--host", "line-page:8470"},
        {"--host", "line-page/x"},
        {"--host", "-line"},
        {"--host", "line..page"},
        {"--host", "fe80::1"},
        {"--host", "[not-an-address]"},
        {"--host", QString(64, 'a') + ".example"},
        {"--host", "bücher.example"},
    };
    for (const QStringList& c : refused) {
        SCOPED_TRACE(c.join(' ').toStdString());
        QString why;
        EXPECT_FALSE(parse_serve_options(c, &why));
        EXPECT_FALSE(why.isEmpty());
    }
}
