#include "serial/serial_port.h"

namespace vesk {

QString serial_op_word(SerialOp op)
{
    switch (op) {
    case SerialOp::Open: return QStringLiteral("open");
    case SerialOp::Read: return QStringLiteral("read");
    case SerialOp::Write: return QStringLiteral("write");
    case SerialOp::WaitSent: return QStringLiteral("wait sent");
    case SerialOp::DiscardInput: return QStringLiteral("discard input");
    case SerialOp::DiscardOutput: return QStringLiteral("discard output");
    case SerialOp::Reopen: return QStringLiteral("reopen");
    case SerialOp::Close: return QStringLiteral("close");
    case SerialOp::LowLatency: return QStringLiteral("low latency");
    }
    return QStringLiteral("use");
}

SerialError::SerialError(QString port, SerialOp op, QString reason)
    : SerialError(port, op, reason, QStringLiteral("%1: %2: %3").arg(port, serial_op_word(op), reason))
{
}

SerialError::SerialError(QString port, SerialOp op, QString reason, const QString& text)
    : std::runtime_error(text.toStdString()), port_name(std::move(port)), op(op), why(std::move(reason))
{
}

} // namespace vesk
