// QuarvV: a ROM that offers the console commands of QuarvK or its own download
// console, chosen by the download mode. Its protocol is not in this build yet: every
// operation logs the missing driver and fails.
#pragma once

#include "soc/quarvk.h"

namespace vesk {

class SocQuarvV : public SocUnsupported<SocQuarvK> {
public:
    explicit SocQuarvV(const ChipParams& params, const char* class_name = "SocQuarvV")
        : SocUnsupported<SocQuarvK>(params, class_name) {}
    std::unique_ptr<SocQuarv> clone() const override { return std::unique_ptr<SocQuarv>(new SocQuarvV(*this)); }
};

} // namespace vesk
