// The SQLSTATE codes the line acts on, by name. A state is five characters; its first
// two are its class (PostgreSQL's table of error codes). The sync tells a record the
// server will never take (its data, a constraint) from a server that is away by class.
#pragma once

#include <QSqlError>
#include <QString>

namespace vesk::line {

enum class SqlStateClass {
    DataException,                 // "22": a value the column or function cannot take
    IntegrityConstraintViolation,  // "23": a unique, check or foreign key constraint refused it
    Other,                         // anything else, no state at all included (the server never answered)
};

inline SqlStateClass sql_state_class(const QString& state)
{
    if (state.size() != 5)
        return SqlStateClass::Other;
    const QStringView cls = QStringView(state).first(2);
    if (cls == QLatin1StringView("22"))
        return SqlStateClass::DataException;
    if (cls == QLatin1StringView("23"))
        return SqlStateClass::IntegrityConstraintViolation;
    return SqlStateClass::Other;
}

inline SqlStateClass sql_state_class(const QSqlError& e) { return sql_state_class(e.nativeErrorCode()); }

// The server refused what was sent, not the connection: sending it again changes nothing.
inline bool refused_data(const QSqlError& e)
{
    const SqlStateClass c = sql_state_class(e);
    return c == SqlStateClass::DataException || c == SqlStateClass::IntegrityConstraintViolation;
}

} // namespace vesk::line
