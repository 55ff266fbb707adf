// Why a start is refused: the one line said for it, and the setting it concerns. A
// front end acts on the setting and the cause (a window clears a refusal once the file
// it could not open can be read), never on the words of the line.
#pragma once

#include <QString>

#include <utility>

namespace vesk {

// The settings a refusal can point at, as "section/key".
inline constexpr const char* image_file_setting = "general/fw_name";

struct StartRefusal {
    enum class Cause {
        Value,       // what the setting holds (or what it names) cannot be used
        Unreadable,  // the file the setting names could not be opened or read
    };
    StartRefusal() = default;
    // A line alone (no one setting its cause) converts, so a start's steps that only
    // have a line give it as they are.
    StartRefusal(QString line, QString of_setting = {}, Cause why = Cause::Value)
        : reason(std::move(line)), setting(std::move(of_setting)), cause(why)
    {
    }

    QString reason;   // the line, as the console and the run log say it
    QString setting;  // "section/key"; empty when no one setting is the cause
    Cause cause = Cause::Value;

    bool refused() const { return !reason.isEmpty(); }
    // The file `setting` names could not be opened: a refusal that ends when it can be.
    bool file_unreadable(const char* of_setting) const
    {
        return cause == Cause::Unreadable && setting == QLatin1StringView(of_setting);
    }
};

} // namespace vesk
