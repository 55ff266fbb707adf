// The line database's schema: what `vesk -line init` creates or upgrades, and the version
// check every other user of the database makes before it writes or asks.
//
// The schema's version lives in its own table, vesk_schema (one row). Each version is one
// step of statements in schema_steps.cpp, applied in order inside one transaction under an
// advisory lock, so two stations running `-line init` at once end with one schema. A
// program that meets a newer version than it knows keeps away from the tables.
//
// Tables (version 1):
//   stations      one row per station: name, host, program version, first and last
//                 contact, records waiting in its journal and its mode as last reported
//   boards        one row per record, keyed by record_id (UUID, unique): station, slot,
//                 board count, mode, command, chip, image name/size/SHA-256, loader SHA-256,
//                 status word, ok, start, end, elapsed, adapter identity, board identity,
//                 and the whole record as jsonb
//   station_hours per station and UTC hour: boards and passed boards, kept by a trigger on
//                 boards from the rows really inserted, so an overview of a day (per
//                 station, per hour) reads a few hundred rows even with millions of boards
//
// Version 2 adds the line's identity numbers (see identity_lease.h):
//   identity_ranges   one counter per range first..last; ranges never overlap
//   identity_leases   every block of numbers leased to a station; blocks never overlap
//   identity_numbers  each number a station reported: used, void or lost
//
// Version 3 adds station profiles (see profiles.h):
//   profiles      by name and version (each stored version kept, the newest in force):
//                 the INI text, when and by whom it was stored
//
// Version 4 binds numbers to station instances (see identity_lease.h):
//   station_instances one row per instance (a station folder on one machine): its id,
//                     machine, folder and its station name, unique
//   identity_leases   + instance: the instance that holds the block
//   identity_numbers  + instance, lease: a report names a lease of its own instance
//   identity_refused  reports the line refused, with the instance that holds the number
//   boards            + identity_number, identity_range: one board per number of a range
//                     (identity_clash marks the later boards of a number stored before)
//
// Version 5 makes the line's roles keep to their part (see LineRoles): stations write
// only through functions that run as the owner with a fixed search_path and take a
// station's name only from a connection of that name's own role:
//   vesk_add_boards(station, rows)           its records, each once
//   vesk_station_contact(station, ...)        its row of stations
//   vesk_report_numbers(station, report)      what became of its numbers
//   vesk_lease_block(station, first, last, n) its next block (the counter only advances)
//
// Version 6 keeps who made each board and the chain of each station's records:
//   boards            + operator, work_order, lot, fields (the record's own), line (the
//                     record line as written, whose digest the station's next record
//                     names), prev_sha256, arrived (the order a station's rows came in)
//   vesk_records_held(station, ids, sha256s)  how many of a station's record lines are here
//                     (its id with that very line)
//   chain_heads       per station: the digest of the last record line the database took
//                     (its chain head), that record's id, whether a chained record came
//   chain_breaks      every row that arrived out of its station's chain (station, record
//                     id, when found, kind): kept, and noted here; the page reads it
//   vesk_add_boards   checks each new row against its station's chain as it arrives
//   vesk_chain_head(station)                  the chain head, for the station's sync
//
// Indexes and the questions they answer (`vesk -line` and the line's web page):
//   boards (record_id) unique       exactly-once inserts; search by record id
//   boards (identity)               a board's history by its identity
//   boards (ended DESC)             the latest boards; boards since a time
//   boards (ended) WHERE NOT ok     failures since a time, by status word and station
//   boards (station, ended DESC)    a station's latest boards
//   boards (station, arrived)       a station's chain, in the order it arrived
//   boards (lot | work_order | image_sha256, ended DESC)
//                                   every board of a lot, an order or an image
//   station_hours primary key       boards today per station, boards per hour
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <optional>

namespace vesk::line {

// The schema version this program writes and reads.
inline constexpr int schema_version = 6;

// The roles of the line besides the owner (the role that runs `vesk -line init` and owns
// the schema, the migrations, the ranges and the profiles):
//   station  a role without login whose members are the stations' own login roles, each
//            named as its station: reads the schema version, profiles and ranges, and
//            writes only through the functions above, only under its own name
//   page     the page's and the operator's questions: SELECT on vesk_schema, stations,
//            boards and station_hours, nothing else
// Made by init_schema when missing (when the owner may make roles), and their privileges
// set again on every init.
struct LineRoles {
    QString station = QStringLiteral("vesk_station");
    QString page = QStringLiteral("vesk_page");
};

// The statements that make the roles, for IT that makes roles itself.
QStringList role_statements(const LineRoles& roles);

// A role name the server cannot take, with the line that says why; nothing when it can.
std::optional<QString> role_name_refusal(const QString& name);

struct SchemaState {
    bool ok = false;
    std::optional<int> version;  // nothing when the database holds no schema yet
    QString error;               // the reason, when !ok
};

// The version the database holds; an error only when it cannot be read.
SchemaState read_schema_version(QSqlDatabase& db);

// Creates the schema or upgrades it to schema_version, one transaction, and sets what
// `roles` may do. Refuses a newer schema with a clear line in `error`. `from` receives
// the version found (nothing: none). `target` below schema_version stops at that step,
// without roles (a database as an older vesk left it: tests of an upgrade).
bool init_schema(QSqlDatabase& db, QString* error, std::optional<int>* from = nullptr, int target = schema_version,
                 const LineRoles& roles = {});

// The line a program says when it cannot use the schema it found (nothing when it can):
// "line database has no schema: run vesk -line init" or "... is newer ...".
std::optional<QString> schema_refusal(const SchemaState& state);

} // namespace vesk::line
