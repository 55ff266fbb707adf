// QuarvV: a ROM that offers the console commands of QuarvK or its own download
// console, chosen by the download mode. Its protocol is not in this build yet: every
// operation logs the missing driver and fails.
#pragma once

#include "soc/quarvk.h"

namespace vesk {

class SocQuarvV : public SocQuarvK {
public:
    explicit SocQuarvV(const ChipParams& params, const char* class_name = "SocQuarvV");
    std::unique_ptr<SocQuarv> clone() const override;

    bool discover() override;
    bool setup(int, int, int, int) override;
    bool downloading(QByteArrayView, quint32, int, const ProgressCb&) override;
    QByteArray hash_calculating(QByteArrayView) override;
    bool verifing(quint32, qint64, const QByteArray&) override;
    bool erasing(const QString&, quint32, quint32) override;
    void disconnect_reset() override;

private:
    bool missing() const;
};

} // namespace vesk
