/*
 * Asks the kernel for the line settings behind a descriptor and reduces them to a rate in bit/s
 * and a hardware flow control flag. When the request fails, the result keeps ok false and its
 * other fields at their defaults.
 */
#include "line_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace vesksim {

namespace {

// The B constants are codes, not rates, so they need a table. A code that is not listed gives 0,
// meaning the rate is unknown.
unsigned rate_of_code(unsigned code)
{
    struct Entry {
        unsigned code;
        unsigned rate;
    };
    static constexpr Entry table[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto& e : table)
        if (e.code == code)
            return e.rate;
    return 0;
}

}  // namespace

LineProbe probe_line(int fd)
{
    // On a pty master the termios requests act on the slave, i.e. on the host's side.
    struct termios2 t {};
    LineProbe p;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return p;
    p.ok = true;
    // c_ospeed carries the output rate as a plain number, including rates that have no B constant.
    // The code in the CBAUD bits is used only when that number is 0. ok can therefore be true
    // while rate is 0.
    p.rate = t.c_ospeed != 0 ? t.c_ospeed : rate_of_code(t.c_cflag & CBAUD);
    p.rtscts = (t.c_cflag & CRTSCTS) != 0;
    return p;
}

}  // namespace vesksim
