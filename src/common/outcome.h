// What an operation gave back: its value, or why there is none. A caller asks ok() and
// takes value() or error(); it never tells a result from a failure by a text. Header
// only, so the lowest layers (serial/) use it without linking anything.
#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace vesk {

template <class T>
class Outcome {
public:
    static Outcome of(T value)
    {
        Outcome o;
        o.held = std::move(value);
        return o;
    }
    static Outcome failure(QString why)
    {
        Outcome o;
        o.why = std::move(why);
        return o;
    }

    bool ok() const { return held.has_value(); }
    const T& value() const { return *held; }
    T value_or(T other) const { return held ? *held : std::move(other); }
    const QString& error() const { return why; }  // empty when ok()

    friend bool operator==(const Outcome&, const Outcome&) = default;

private:
    Outcome() = default;
    std::optional<T> held;
    QString why;
};

// An operation that gives nothing back but may fail.
template <>
class Outcome<void> {
public:
    static Outcome done() { return Outcome(true, {}); }
    static Outcome failure(QString why) { return Outcome(false, std::move(why)); }

    bool ok() const { return succeeded; }
    const QString& error() const { return why; }  // empty when ok()

    friend bool operator==(const Outcome&, const Outcome&) = default;

private:
    Outcome(bool ok, QString why) : succeeded(ok), why(std::move(why)) {}
    bool succeeded;
    QString why;
};

} // namespace vesk
