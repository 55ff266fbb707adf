#include "soc/quarvv.h"

namespace vesk {

SocQuarvV::SocQuarvV(const ChipParams& params, const char* class_name) : SocQuarvK(params, class_name) {}

std::unique_ptr<SocQuarv> SocQuarvV::clone() const { return std::make_unique<SocQuarvV>(*this); }

bool SocQuarvV::missing() const
{
    log(QStringLiteral("no %1 driver in this build").arg(class_name()));
    return false;
}

bool SocQuarvV::discover() { return missing(); }
bool SocQuarvV::setup(int, int, int, int) { return missing(); }
bool SocQuarvV::downloading(QByteArrayView, quint32, int, const ProgressCb&) { return missing(); }
QByteArray SocQuarvV::hash_calculating(QByteArrayView)
{
    missing();
    return {};
}
bool SocQuarvV::verifing(quint32, qint64, const QByteArray&) { return missing(); }
bool SocQuarvV::erasing(const QString&, quint32, quint32) { return missing(); }
void SocQuarvV::disconnect_reset() { missing(); }

} // namespace vesk
