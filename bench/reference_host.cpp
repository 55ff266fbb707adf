// The smallest QuarvK download there is, straight on POSIX calls (write, poll, read;
// no Qt, no threads): ping, rate change, "fwd" and XMODEM-1K with CRC, EOT, "disc".
// The throughput benchmark runs it against the same paced simulator as vesk, turn
// about, so the ratio of the two efficiencies says what vesk adds to the line.
//   bench_reference_host RATE IMAGE PORT...   one child process per port; exit 0 when
//                                             every transfer was acknowledged
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int answer_ms = 2000;        // longest wait for any answer of the device
constexpr int rate_change_ms = 300;    // the device's time to switch its side after "ucfg"
constexpr std::size_t block = 1024;

// B0 doubles as "not in the table". main turns such a rate away before it forks, so set_line gets
// only rates listed here.
speed_t speed_of(unsigned rate)
{
    switch (rate) {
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

bool set_line(int fd, unsigned rate)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // cfmakeraw leaves hardware flow control as it found it, so it is cleared by hand.
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    cfsetspeed(&t, speed_of(rate));
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool write_all(int fd, const void* data, std::size_t n)
{
    auto p = static_cast<const char*>(data);
    // One write may take only part of the data: if 1000 bytes of a 1029-byte frame go out, the
    // next round sends the other 29.
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Exactly n bytes, or fewer when the device stays silent for answer_ms.
std::string read_n(int fd, std::size_t n)
{
    std::string out;
    char buf[64];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts afresh for each chunk, so it bounds the silence between bytes and not
        // the whole read.
        if (::poll(&p, 1, answer_ms) <= 0)
            break;
        // Never asks for more than is still missing, so bytes of a following answer stay queued in
        // the port for the next call.
        const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// CRC-16 with polynomial 0x1021, start value 0, high bit first. The single byte 0x01 gives 0x0100,
// seven shifts make it 0x8000, and the eighth drops the top bit and leaves 0x1021.
std::uint16_t crc16(const unsigned char* d, std::size_t n)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint16_t>(d[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

// Works in lock step: each answer must match exactly before the next step, and nothing is retried.
// It runs in a child that exits right afterwards, which also closes the port after an early
// return.
bool download(const char* path, unsigned rate, const std::vector<unsigned char>& image)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0 || !set_line(fd, 115200))
        return false;
    if (!write_all(fd, "ping\n", 5) || read_n(fd, 4) != "ping")
        return false;
    const std::string ucfg = "ucfg " + std::to_string(rate) + " 0 0\n";
    if (!write_all(fd, ucfg.data(), ucfg.size()))
        return false;
    ::usleep(rate_change_ms * 1000);
    // TCSANOW does not wait for queued output, so the pause before it also lets "ucfg" leave at
    // the old rate: 17 characters at 115200 bit/s take about 1.5 ms.
    if (!set_line(fd, rate) || read_n(fd, 2) != "OK")
        return false;
    if (!write_all(fd, "fwd 0 0 0 \n", 11) || read_n(fd, 1) != "C")
        return false;
    unsigned char frame[3 + block + 2];
    // Block numbers start at 1 and wrap in eight bits, so block 256 carries number 0.
    std::uint8_t number = 1;
    for (std::size_t pos = 0; pos < image.size(); pos += block, ++number) {
        const std::size_t n = std::min(block, image.size() - pos);
        frame[0] = 0x02;
        frame[1] = number;
        frame[2] = static_cast<unsigned char>(0xFF - number);
        std::memcpy(frame + 3, image.data() + pos, n);
        // The last block is filled up before the CRC is taken, since the CRC covers the fill too.
        // An image of 1500 bytes ends with 476 bytes of data and 548 of fill.
        std::memset(frame + 3 + n, 0x1A, block - n);
        const std::uint16_t crc = crc16(frame + 3, block);
        frame[3 + block] = static_cast<unsigned char>(crc >> 8);
        frame[4 + block] = static_cast<unsigned char>(crc & 0xFF);
        if (!write_all(fd, frame, sizeof frame) || read_n(fd, 1) != "\x06")
            return false;
    }
    const char eot = 0x04;
    if (!write_all(fd, &eot, 1) || read_n(fd, 1) != "\x06" || read_n(fd, 2) != "OK")
        return false;
    const bool ok = write_all(fd, "disc\n", 5);
    // No answer to "disc" is awaited, so its bytes must have left before the port is closed.
    tcdrain(fd);
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RATE IMAGE PORT...\n", argv[0]);
        return 2;
    }
    const unsigned rate = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    std::vector<unsigned char> image;
    if (FILE* f = std::fopen(argv[2], "rb")) {
        unsigned char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            image.insert(image.end(), buf, buf + n);
        std::fclose(f);
    } else {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    // Also catches a RATE that is no number, which strtoul turned into 0.
    if (speed_of(rate) == B0) {
        std::fprintf(stderr, "rate %u is not in the rate table\n", rate);
        return 2;
    }
    std::vector<pid_t> children;
    for (int i = 3; i < argc; ++i) {
        const pid_t pid = fork();
        // All children start before the first is waited for, so the ports run side by side, each
        // with its inherited copy of the image. _exit keeps a child from flushing stdio buffers
        // inherited from the parent.
        if (pid == 0)
            _exit(download(argv[i], rate, image) ? 0 : 1);
        children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    if (failed)
        std::fprintf(stderr, "%d of %zu reference downloads failed\n", failed, children.size());
    return failed ? 1 : 0;
}
