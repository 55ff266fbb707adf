// The flash-loader family: QuarvT, QuarvM, TX6130 and TX6120 are programmed through a
// small loader uploaded into chip RAM. Their protocol is not in this build yet: every
// operation logs the missing driver and fails.
#pragma once

#include "soc/quarv.h"

namespace vesk {

class SocQuarvT : public SocUnsupported<SocQuarv> {
public:
    explicit SocQuarvT(const ChipParams& params, const char* class_name = "SocQuarvT")
        : SocUnsupported<SocQuarv>(class_name, params) {}
    std::unique_ptr<SocQuarv> clone() const override { return std::make_unique<SocQuarvT>(*this); }
};

class SocQuarvM : public SocQuarvT {
public:
    explicit SocQuarvM(const ChipParams& params, const char* class_name = "SocQuarvM")
        : SocQuarvT(params, class_name) {}
    std::unique_ptr<SocQuarv> clone() const override { return std::make_unique<SocQuarvM>(*this); }
};

class SocTX6130 : public SocQuarvM {
public:
    explicit SocTX6130(const ChipParams& params, const char* class_name = "SocTX6130")
        : SocQuarvM(params, class_name) {}
    std::unique_ptr<SocQuarv> clone() const override { return std::make_unique<SocTX6130>(*this); }
};

class SocTX6120 : public SocTX6130 {
public:
    explicit SocTX6120(const ChipParams& params, const char* class_name = "SocTX6120")
        : SocTX6130(params, class_name) {}
    std::unique_ptr<SocQuarv> clone() const override { return std::make_unique<SocTX6120>(*this); }
};

} // namespace vesk
