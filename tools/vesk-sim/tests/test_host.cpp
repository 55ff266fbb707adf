/*
 * Acts as the host end of a serial line and runs XMODEM-1K transfers over it. TestHost owns one
 * non-blocking descriptor, and its write and read loop around poll until done, out of time or cut
 * off. A hard error in either sets line_lost_, which stays set until the next open. send_image
 * needs a host that is already open; it sends what make_block frames and steers by the device's
 * one-byte replies.
 */
#include "test_host.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <array>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace simtest {

namespace {

// B0 marks an unsupported rate. As a real setting it means hang up, so open rejects it before it
// can reach cfsetspeed.
speed_t speed_code(unsigned rate)
{
    switch (rate) {
    case 9600: return B9600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 3000000: return B3000000;
    default: return B0;
    }
}

}  // namespace

TestHost::~TestHost()
{
    close();
}

bool TestHost::open(const std::string& path, unsigned rate, bool rtscts)
{
    close();
    // Stored before the attempt and kept by close, so reopen can use it even after a failed open.
    path_ = path;
    line_lost_ = false;
    // O_NONBLOCK lets write and read keep their own deadlines, and O_NOCTTY stops the line from
    // becoming the test process's controlling terminal.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    termios t{};
    if (tcgetattr(fd_, &t) != 0 || speed_code(rate) == B0) {
        close();
        return false;
    }
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines and CREAD enables receiving.
    t.c_cflag |= CLOCAL | CREAD;
    if (rtscts)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    cfsetspeed(&t, speed_code(rate));
    if (tcsetattr(fd_, TCSANOW, &t) != 0) {
        close();
        return false;
    }
    ioctl(fd_, TIOCEXCL);
    return true;
}

void TestHost::close()
{
    if (fd_ >= 0) {
        // Exclusive use belongs to the terminal, not the descriptor, so it could outlast this
        // close and make the next open fail with EBUSY.
        ioctl(fd_, TIOCNXCL);
        ::close(fd_);
    }
    fd_ = -1;
}

bool TestHost::reopen(unsigned rate, bool rtscts)
{
    const std::string path = path_;
    close();
    return open(path, rate, rtscts);
}

bool TestHost::write(std::string_view bytes)
{
    // One deadline covers the whole buffer, but it is tested only when a write makes no progress.
    const auto give_up = std::chrono::steady_clock::now() + kAnswerLimit;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // EAGAIN means the output buffer is full, so the loop waits up to 10 ms for room and tries
        // again.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            line_lost_ = true;
            return false;
        }
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
    return true;
}

// Returns fewer than n bytes on timeout or a lost line, so callers check the size; line_lost_
// tells the two apart.
std::string TestHost::read(std::size_t n, std::chrono::milliseconds limit)
{
    std::string out;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0)
            continue;
        // Tested before the hang-up flags because both can be set at once, and bytes already
        // queued must still be delivered.
        if (p.revents & POLLIN) {
            char buf[4096];
            // Never takes more than is still wanted; the rest stays queued for the next call,
            // which lets send_image read replies byte by byte.
            const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0) {
                out.append(buf, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                line_lost_ = true;
                break;
            }
        } else if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            line_lost_ = true;
            break;
        }
    }
    return out;
}

void TestHost::discard_input()
{
    if (fd_ >= 0)
        tcflush(fd_, TCIFLUSH);
}

std::uint16_t crc16_ccitt_zero(std::string_view data)
{
    // Table-driven here, bitwise in the device, so the two are written differently.
    static const auto table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            unsigned v = i << 8;
            // Bits shifted above bit 15 are left in v, since only bit 15 is tested and the cast
            // drops them. For i = 1, v starts at 0x0100, reaches 0x8000 after seven shifts, and
            // the eighth gives 0x1021.
            for (int b = 0; b < 8; ++b)
                v = (v & 0x8000) ? ((v << 1) ^ 0x1021) : (v << 1);
            t[i] = static_cast<std::uint16_t>(v);
        }
        return t;
    }();
    std::uint16_t crc = 0;
    for (const char c : data)
        crc = static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ static_cast<std::uint8_t>(c)) & 0xFF]);
    return crc;
}

std::string make_block(std::uint8_t number, std::string_view data, bool bad_crc)
{
    std::string payload(data);
    // Pads a short last piece and would cut a longer one, so a block always has 3 + 1024 + 2 =
    // 1029 bytes.
    payload.resize(1024, static_cast<char>(kFill));
    std::uint16_t crc = crc16_ccitt_zero(payload);
    // Flips one bit in each CRC byte, so the result always differs from the right value.
    if (bad_crc)
        crc ^= 0x0101;
    std::string block;
    block += static_cast<char>(kStx);
    block += static_cast<char>(number);
    block += static_cast<char>(0xFF - number);
    block += payload;
    // The CRC travels high byte first.
    block += static_cast<char>(crc >> 8);
    block += static_cast<char>(crc & 0xFF);
    return block;
}

std::string image_bytes(std::size_t n, unsigned salt)
{
    std::string s(n, '\0');
    // Xorshift generator: equal salts give equal images. A nonzero state never turns zero, so only
    // a salt equal to the constant yields all zero bytes.
    std::uint32_t x = 0x9E3779B9u ^ salt;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

std::string sha256(std::string_view data)
{
    // The result is the raw 32-byte digest, not hex text.
    return QCryptographicHash::hash(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())),
                                    QCryptographicHash::Sha256)
        .toStdString();
}

SendResult send_image(TestHost& host, std::string_view image, std::string* final_answer, int max_tries)
{
    SendResult r;
    if (host.read(1) != "C") {
        r.why = "no CRC request";
        return r;
    }
    std::uint8_t number = 1;
    // The 8-bit number wraps, so block 256 goes out as 0, while error texts count from at. An
    // image of 2500 bytes takes three blocks, the last with 452 bytes of data; an empty image goes
    // straight to EOT.
    for (std::size_t at = 0; at < image.size(); at += 1024, ++number) {
        const std::string block = make_block(number, image.substr(at, 1024));
        bool acked = false;
        // max_tries counts all sends of a block, the first included: with 5, the fifth NAK ends
        // the transfer.
        for (int attempt = 0; attempt < max_tries && !acked; ++attempt) {
            host.write(block);
            const std::string a = host.read(1);
            if (a.size() == 1 && static_cast<std::uint8_t>(a[0]) == kAck) {
                acked = true;
            } else if (a.size() == 1 && static_cast<std::uint8_t>(a[0]) == kNak) {
                ++r.naks;
            } else {
                // A timeout lands here too, as an answer of 0 bytes, and ends the transfer without
                // a cancel.
                r.why = "block " + std::to_string(at / 1024 + 1) + ": answer of " + std::to_string(a.size()) + " byte(s)";
                return r;
            }
        }
        if (!acked) {
            host.write(std::string(2, static_cast<char>(kCan)));
            r.why = "retry limit";
            return r;
        }
    }
    host.write(std::string(1, static_cast<char>(kEot)));
    const std::string a = host.read(1);
    if (a.size() != 1 || static_cast<std::uint8_t>(a[0]) != kAck) {
        r.why = "EOT not acknowledged";
        return r;
    }
    // These bytes are passed on unjudged and may be fewer than two; ok only says that EOT was
    // acknowledged.
    const std::string answer = host.read(2);
    if (final_answer)
        *final_answer = answer;
    r.ok = true;
    return r;
}

}  // namespace simtest
