// Identity numbers leased from the line database ([identity] source = line).
//
// The line owns one range first..last (the same on every station of the line); the
// database keeps its counter (identity_ranges). A station leases a block of numbers
// (`[identity] block`, 50 by default) in one transaction that moves the counter under a
// lock and notes the lease, so two stations never get one number. The station notes the
// block in a state file beside vesk.ini ("vesk-identity-line.state", changed under its
// lock, written-synced-renamed) and hands its numbers out from there without the
// network: a station goes on through an outage until its block is used up, and then no
// new board starts, with one line saying why. A block left at a stop stays the station's
// and is used first after a restart.
//
// What became of each number goes back the way records do: the state file holds the
// numbers used, void or lost until the database committed them (INSERT ... ON CONFLICT
// DO NOTHING), and only then forgets them; an outage or a kill loses no report. A number
// handed out by a process that died before its board ended is reported "lost" (a gap,
// never handed out again).
//
// A lease belongs to one station instance: an id the source makes at its first start and
// keeps in the state file with the machine's id (/etc/machine-id) and the folder the file
// lies in (links followed). A state file met on another machine or in another folder is a copy: its blocks stay with the
// instance that leased them, and the copy makes an instance of its own and leases its own
// numbers. The database binds every lease and every report to its instance (a report for
// a number another instance holds is refused by a key, kept in identity_refused and said
// here), and a station name to one instance: a second instance under a name another
// holds is refused at the start.
//
// Numbers last through an outage: the source keeps a reserve of reserve_minutes of the
// station's own production at its measured rate (at least one block) and leases ahead
// when it holds less. With none left the station takes no board (available()) and says
// why once; its slots wait until the line database answers again.
//
// All database work runs on the source's own thread. A board's job waits on it only when
// the station holds no number at all, for at most lease_wait.
#pragma once

#include "identity/identity.h"
#include "line/connection.h"
#include "line/line_worker.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vesk::line {

// The state file beside vesk.ini.
inline const QString identity_lease_state_name = QStringLiteral("vesk-identity-line.state");

// A board's job that finds no number waits this long for a lease: a connection attempt
// (connect_timeout) and the transaction, which takes milliseconds once connected.
inline constexpr std::chrono::milliseconds lease_wait{std::chrono::milliseconds(connect_timeout) + std::chrono::seconds(3)};

// The station's numbers as its state file holds them.
struct LeaseState {
    struct Block {
        quint64 from, to;  // inclusive
    };
    struct Open {
        quint64 number;
        QString owner;  // the process that took it: "pid.start"
    };
    struct Report {
        quint64 number;
        QString state;  // "used", "void" or "lost"
    };
    // The instance that owns this state, and what it is bound to: the machine's id, the
    // folder, the name it registered in the line database (empty: not yet).
    QString instance, machine, folder, station;
    std::vector<Block> held;  // numbers leased to the station and not handed out yet
    std::vector<Open> open;   // handed out, the board not ended
    std::vector<Report> report;  // ended, not yet in the line database
};
QByteArray lease_state_text(const LeaseState& s);
// Nothing, with the reason, for a file that is not a lease state (never guessed at: a
// wrong block would give numbers twice).
std::optional<LeaseState> parse_lease_state(QByteArrayView text, QString* why);

// This process, as the owner of the numbers it takes; and whether an owner still runs.
QString this_process_owner();
bool owner_alive(const QString& owner);

class LineIdentitySource final : public IdentitySource {
public:
    struct Config {
        LineUri uri;
        QString station;
        QString state_path;
        quint64 first = 0, last = 0, block = 50;
        // Minutes of production the numbers held should last at the measured rate (at
        // least one block); 0: lease the next block when half of one is left.
        quint64 reserve_minutes = 0;
        // What the instance is bound to; the machine's id and the folder the state file
        // lies in (its links followed) when empty.
        QString machine, folder;
        // Console lines; console::out_line when empty.
        std::function<void(const QString&)> say;
    };
    explicit LineIdentitySource(Config config);
    ~LineIdentitySource() override;  // stops the thread without a push
    LineIdentitySource(const LineIdentitySource&) = delete;
    LineIdentitySource& operator=(const LineIdentitySource&) = delete;

    IdentityTake take() override;
    QString mark_used(quint64 n) override;
    QString mark_void(quint64 n) override;
    IdentityOutlook outlook() override;
    QString ready() override;
    QString available() override;

    // Sends what waits to be reported for at most `limit`, then stops the thread. True
    // when nothing waits.
    bool finish(std::chrono::milliseconds limit);
    // The same without waiting: the thread ends by itself by `until`.
    void finish_by(std::chrono::steady_clock::time_point until);

private:
    struct Work {
        quint64 lease = 0;  // numbers to lease (0: none)
        QString instance;
        bool registered = false;  // the state says the instance is known under this name
        std::vector<LeaseState::Report> report;
    };
    struct Refused {
        quint64 number;
        QString state;
        QString holder;  // the instance that holds it ("" when none does)
    };
    struct Leased {
        std::optional<LeaseState::Block> block;
        bool used_up = false;
        std::vector<Refused> refused;
        QString name_refusal;  // the name is another instance's: the line that says so
    };
    void ended(const char* what);  // a throw ended the rounds: said once
    // One round: report what waits, lease when the numbers held run low. True when
    // nothing is left to send.
    bool round();
    // Wakes the thread (starting it) for a round, without waiting.
    void poke();
    // Asks for a round and waits until it ended or `until`. False when waiting longer
    // is no use: the round failed, the range is used up, the time is over.
    bool wait_for_lease(std::chrono::steady_clock::time_point until);
    // Takes the state's lock, reads the state, lets `change` alter it and writes it when
    // `change` says so. Empty, or why it failed.
    // `look`: a state file not there yet is not made.
    QString with_state(const std::function<bool(LeaseState&)>& change, bool look = false);
    // Moves the numbers of processes that died into the report as "lost".
    static bool sweep_lost(LeaseState& s);
    quint64 held_in_range(const LeaseState& s) const;
    // Makes or checks the state's instance; a copy starts anew. True when it changed `s`.
    bool bind(LeaseState& s);
    // How many numbers to lease now, holding `left` (0: none).
    quint64 to_lease(quint64 left);
    void note_take();
    QString folder() const;
    // The numbers of `left` no board let through by available() waits for.
    quint64 unpromised(quint64 left);
    // A board let through takes its number once its job reached the board, seconds
    // later; a job that ended before its take gives the number back after this.
    static constexpr std::chrono::seconds promise_life{60};
    // Starts a lease when fewer than to_lease asks for are held (see there).
    void lease_ahead(quint64 left);
    bool transact(const Work& w, Leased* leased, QString* error);
    bool connect_db(QString* error);
    void drop_connection();
    QString no_number_line();
    void run_rounds();
    QString close_open(quint64 n, const char* state);

    Config cfg;
    QString conn_name;
    bool connected = false;

    mutable std::mutex lock;
    std::condition_variable wake;   // to the thread
    std::condition_variable served; // from the thread
    bool stopping = false;
    bool thread_ended = false;  // its work was ended by a throw: no round comes any more
    std::optional<std::chrono::steady_clock::time_point> push_deadline;
    quint64 asked = 0;     // rounds asked for
    quint64 done = 0;      // the last asked round served
    bool used_up = false;  // the line's range has no number left
    QString problem;       // why the last round failed; empty when it did not
    std::optional<QDateTime> problem_since;  // the first failed round since the last good one
    QString name_refused;  // the station's name is another instance's: nothing starts
    bool registered = false;  // this run's instance and name reached the line database
    std::vector<quint64> refused_numbers;  // reports the line refused in this run
    std::deque<std::chrono::steady_clock::time_point> takes;  // the recent takes, for the rate
    std::optional<std::chrono::steady_clock::time_point> first_take;
    std::deque<std::chrono::steady_clock::time_point> promised;  // boards let through, not yet taken
    QString copy_line;     // said once: the state file was another instance's
    bool said_problem = false;
    RetryPause pause;
    LineWorker worker;
};

// Sets the engine's maker of the "line" source: a source per state file and range,
// kept for the process's life, made from [line] database and station of the vesk.ini in
// the folder. Returns the keeper: its end (at the program's end) sends what waits for at
// most exit_push and stops every source's thread.
class LineIdentitySources {
public:
    LineIdentitySources();
    ~LineIdentitySources();
    // Lets every source send what waits, for at most exit_push from now, while the
    // program ends its other work; the end waits for them.
    void finish_soon();
    LineIdentitySources(const LineIdentitySources&) = delete;
    LineIdentitySources& operator=(const LineIdentitySources&) = delete;

private:
    std::optional<std::chrono::steady_clock::time_point> until;
};
std::unique_ptr<LineIdentitySources> install_line_identity();

} // namespace vesk::line
