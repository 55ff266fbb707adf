// Reads the line settings of a pseudo-terminal through its master. Kept in its own file because the
// kernel's termios2 header cannot share a translation unit with <termios.h>.
#pragma once

namespace vesksim {

struct LineProbe {
    bool ok = false;
    unsigned rate = 0;
    bool rtscts = false;
};

LineProbe probe_line(int fd);

}  // namespace vesksim
