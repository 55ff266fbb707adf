// A tiny host for the simulator's own tests: raw POSIX on the pty slave, nothing from the product.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace simtest {

using namespace std::chrono_literals;

constexpr auto kAnswerLimit = 2s;       // longest wait for an answer the device must give
constexpr auto kQuietWindow = 200ms;    // how long "no answer" is watched for
constexpr auto kRateChangePause = 300ms;  // the host's pause between "ucfg" and its reopen

class TestHost {
public:
    TestHost() = default;
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // Opens raw at `rate`, sets exclusive use as the product's serial library does.
    bool open(const std::string& path, unsigned rate, bool rtscts = false);
    void close();
    // Closes and opens again with new settings in one call, as a host does after "ucfg".
    bool reopen(unsigned rate, bool rtscts);
    bool is_open() const { return fd_ >= 0; }

    bool write(std::string_view bytes);
    // Up to n bytes, waiting at most `limit` for all of them.
    std::string read(std::size_t n, std::chrono::milliseconds limit = kAnswerLimit);
    void discard_input();
    // True when a read saw the line go away (hang-up or I/O error).
    bool line_lost() const { return line_lost_; }

private:
    std::string path_;
    int fd_ = -1;
    bool line_lost_ = false;
};

// XMODEM-1K pieces as the host sends them.
constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEot = 0x04;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kFill = 0x1A;

std::uint16_t crc16_ccitt_zero(std::string_view data);
// One 1024-byte block; `data` is filled with 0x1A up to 1024 bytes.
std::string make_block(std::uint8_t number, std::string_view data, bool bad_crc = false);
std::string image_bytes(std::size_t n, unsigned salt);  // deterministic test image
std::string sha256(std::string_view data);

struct SendResult {
    bool ok = false;
    int naks = 0;
    std::string why;
};
// The whole transfer after "fwd": waits for 'C', sends blocks (retrying NAKed ones up to
// max_tries), EOT, and reads the final two-byte answer (into *final_answer when given).
SendResult send_image(TestHost& host, std::string_view image, std::string* final_answer, int max_tries = 5);

}  // namespace simtest
