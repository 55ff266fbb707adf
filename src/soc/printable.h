// Device answers may carry anything: this shows them in a log or console line with
// every byte outside printable ASCII (and the backslash) written as \xNN.
#pragma once

#include <QByteArray>
#include <QString>

namespace vesk {

inline QString printable(QByteArrayView bytes)
{
    QString out;
    for (char c : bytes) {
        const auto u = quint8(c);
        if (u >= 0x20 && u < 0x7F && c != '\\')
            out += QLatin1Char(c);
        else
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    return out;
}

} // namespace vesk
