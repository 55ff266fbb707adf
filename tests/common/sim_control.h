// Board swaps on a live vesk-sim from a test: one slot action ("swap 2", "insert 0
// wronghash", "unplug 1") through the simulator's control FIFO (it runs with --control).
// Shared by the end-to-end and the window tests.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>

namespace vesk::test {

// Returns once the simulator has said "<action> <dev> done" on its standard output, or
// false when the FIFO cannot be opened or the simulator says nothing for `wait_ms`.
// `said` keeps what the simulator printed that no action has taken yet.
inline bool sim_act(QProcess& sim, QByteArray& said, const QString& fifo_path, const QString& line, int wait_ms)
{
    QFile fifo(fifo_path);
    if (!fifo.open(QIODevice::WriteOnly))
        return false;
    fifo.write(line.toUtf8() + "\n");
    fifo.close();
    const QByteArray done = line.section(' ', 0, 1).toUtf8() + " done\n";
    while (!said.contains(done)) {
        if (!sim.waitForReadyRead(wait_ms))
            return false;
        said += sim.readAllStandardOutput();
    }
    said.remove(said.indexOf(done), done.size());
    return true;
}

} // namespace vesk::test
