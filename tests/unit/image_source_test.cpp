// A download cut or padded to the configured length, read block by block: the same
// bytes as the copy it replaces, for the transfer and for the digest.
#include "soc/image_source.h"
#include "soc/quarvk.h"
#include "soc/xmodem.h"

#include "fake_port.h"
#include "test_support.h"

using namespace vesk;

namespace {

// The i * 13 term alone repeats every 256 bytes. Adding i / 251 makes later stretches differ, so a
// read that is off by 256 or 1024 bytes cannot match by chance.
QByteArray image(qsizetype n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char((i * 13 + i / 251) & 0xFF);
    return b;
}

// What the job used to build: the image cut, or padded with 0xFF, to `length`.
QByteArray copied(const QByteArray& img, qint64 length)
{
    // left() gives the whole image when length is larger, so the fill count below does not go
    // negative: 5000 cut to 1500 gets no fill, 3000 padded to 0x2000 gets 5192 bytes.
    QByteArray c = img.left(length);
    c.append(QByteArray(length - c.size(), char(0xFF)));
    return c;
}

struct PadCase {
    const char* name;
    qsizetype image;
    qint64 length;
    qint64 from;
    qint64 count;
    friend void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }
};

class PaddedWindow : public ::testing::TestWithParam<PadCase> {};

TEST_P(PaddedWindow, reads_the_same_bytes_as_the_padded_copy_in_any_piece_size)
{
    const PadCase& c = GetParam();
    const QByteArray img = image(c.image);
    // mid() clips to what exists, so a window that starts past the end is expected to be empty.
    const QByteArray want = copied(img, c.length).mid(c.from, c.count);
    const PaddedImage w = PaddedImage(img, c.length).window(c.from, c.count);
    EXPECT_EQ(w.size(), want.size());
    EXPECT_EQ(w.to_bytes(), want);
    // The last piece size is larger than the content of every case, so a chunk may come back
    // shorter than asked; the loop therefore advances by the size returned.
    for (qint64 piece : {1, 7, 1024, 70000}) {
        std::vector<char> scratch(static_cast<size_t>(piece));
        QByteArray got;
        for (qint64 pos = 0; pos < w.size();) {
            const QByteArrayView v = w.chunk(pos, piece, scratch);
            // An empty chunk would leave pos where it is and loop forever, so the test ends here
            // instead.
            ASSERT_GT(v.size(), 0);
            ASSERT_LE(v.size(), piece);
            got.append(v);
            pos += v.size();
        }
        EXPECT_EQ(got, want) << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PaddedWindow,
    ::testing::Values(PadCase{"exact", 3000, 3000, 0, 3000}, PadCase{"padded", 3000, 0x2000, 0, 0x2000},
                      PadCase{"cut", 5000, 1500, 0, 1500}, PadCase{"window_over_the_image_end", 3000, 0x3000, 0x400, 0x1000},
                      PadCase{"window_in_the_padding", 1000, 0x3000, 0x2000, 0x1000},
                      PadCase{"window_past_the_end_is_empty", 1000, 0x1000, 0x2000, 0x100},
                      PadCase{"empty_image_all_padding", 0, 2048, 0, 2048}, PadCase{"nothing", 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlockDigest, quarvk_digest_over_blocks_equals_the_digest_of_the_copy)
{
    test::catalogue();
    const QByteArray img = image(100'000);
    auto soc = test::catalogue().prototype(0).clone();
    const PaddedImage padded(img, 300'000);
    EXPECT_EQ(soc->hash_calculating_blocks(padded), soc->hash_calculating(copied(img, 300'000)));
    // The window runs from 20480 to 151552 and so crosses the image end: 79520 image bytes, then
    // 51552 bytes of fill.
    const PaddedImage part = padded.window(0x5000, 0x20000);
    EXPECT_EQ(soc->hash_calculating_blocks(part), soc->hash_calculating(copied(img, 300'000).mid(0x5000, 0x20000)));
}

TEST(BlockTransfer, xmodem_puts_the_same_bytes_on_the_wire_as_from_the_copy)
{
    const QByteArray img = image(2500);
    // Each call builds its own port and sender, so the second transfer starts from the same state
    // as the first.
    auto wire = [](auto&& content) {
        FakePort port;
        port.device([](const QByteArray& w) -> QByteArray {
            if (w.isEmpty())
                return {};
            return QByteArray(1, xmodem_peer::ACK);
        });
        // The receiver's 'C' asks for XMODEM with CRC. It is queued before send() starts, because
        // the device callback answers only to writes.
        port.feed(QByteArray(1, 'C'));
        XmodemSender sender(port);
        EXPECT_EQ(sender.send(content), XmodemSender::Result::Sent);
        return port.written();
    };
    // 5000 bytes end in a partial block whether blocks hold 128 or 1024 bytes, so the fill of the
    // last block is compared too.
    const QByteArray from_blocks = wire(PaddedImage(img, 5000));
    EXPECT_EQ(from_blocks, wire(QByteArrayView(copied(img, 5000))));
    // Two empty recordings would also compare equal.
    EXPECT_FALSE(from_blocks.isEmpty());
}

} // namespace
