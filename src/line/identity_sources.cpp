// The process's line sources: one per state file and range, made for the engine.
#include "line/identity_lease.h"

#include "line/sync.h"
#include "settings/settings.h"

#include <QDir>
#include <QStringList>

#include <algorithm>
#include <limits>
#include <map>

namespace vesk::line {

namespace {

// The sources are shared pointers, so one that a caller still holds lives on after the map has let
// go of it. The lock guards the map.
struct Registry {
    std::mutex lock;
    std::map<QString, std::shared_ptr<LineIdentitySource>> sources;
};
Registry& registry()
{
    static Registry r;
    return r;
}

std::shared_ptr<IdentitySource> make_line_source(const IdentitySettings& s, const QString& folder, QString* refused)
{
    // One below the largest signed 64-bit number, so last + 1 still fits: 9223372036854775806 is
    // taken, 9223372036854775807 is refused.
    constexpr quint64 largest = quint64(std::numeric_limits<qint64>::max()) - 1;
    if (s.last > largest) {
        *refused = QStringLiteral("identity source line takes numbers up to %1; last %2 lies above").arg(largest).arg(s.last);
        return nullptr;
    }
    const IniFileResult ini = load_ini_file(QDir(folder).filePath(settings_file_name));
    if (!ini.error.isEmpty()) {
        *refused = ini.error;
        return nullptr;
    }
    const LineDbSettings db = line_db_settings(ini.store, folder);
    if (db.database.isEmpty()) {
        *refused = QStringLiteral("identity source line needs the line database: set [line] database");
        return nullptr;
    }
    QString error;
    const auto uri = parse_line_uri(db.database, &error);
    if (!uri) {
        *refused = error;
        return nullptr;
    }
    LineIdentitySource::Config c;
    c.uri = *uri;
    c.station = db.station;
    c.state_path = QDir(folder).filePath(identity_lease_state_name);
    c.first = s.first;
    c.last = s.last;
    c.block = s.block;
    c.reserve_minutes = s.reserve_minutes;
    // All that sets one source apart from another goes into the key, so a changed block size or
    // station gets a source of its own. It is built before c is moved from.
    const QString key = QStringList{c.state_path, QString::number(c.first), QString::number(c.last),
                                    QString::number(c.block), QString::number(c.reserve_minutes), c.uri.text, c.station}
                            .join(QLatin1Char('\n'));
    Registry& r = registry();
    std::lock_guard g(r.lock);
    // A new key gives an empty pointer, filled under the same lock: two requests with equal
    // settings share one source.
    auto& source = r.sources[key];
    if (!source)
        source = std::make_shared<LineIdentitySource>(std::move(c));
    return source;
}

} // namespace

LineIdentitySources::LineIdentitySources() { set_line_identity_factory(make_line_source); }

void LineIdentitySources::finish_soon()
{
    // The first call sets the bound; a later one, such as the destructor's, does not extend it.
    if (until)
        return;
    // One bound for them all: the program ends within exit_push of its last board.
    until = std::chrono::steady_clock::now() + exit_push;
    Registry& r = registry();
    std::lock_guard g(r.lock);
    for (auto& [key, source] : r.sources)
        source->finish_by(*until);
}

LineIdentitySources::~LineIdentitySources()
{
    finish_soon();
    // Taken away before the registry is emptied, so that no later request through the factory
    // fills it again.
    set_line_identity_factory(nullptr);
    // Swapped out under the lock, so that finish can take its time without holding up the
    // registry.
    std::map<QString, std::shared_ptr<LineIdentitySource>> sources;
    {
        Registry& r = registry();
        std::lock_guard g(r.lock);
        sources.swap(r.sources);
    }
    for (auto& [key, source] : sources) {
        // Worked out anew for each source, since they share one bound: with 3 s left and a first
        // source that takes 2 s, the second gets 1 s. Past the bound it is 0, not negative.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        source->finish(std::max(left, std::chrono::milliseconds(0)));
    }
}

std::unique_ptr<LineIdentitySources> install_line_identity() { return std::make_unique<LineIdentitySources>(); }

} // namespace vesk::line
