#include "soc/quarv.h"

#include <stdexcept>

namespace vesk {
namespace {

// Bounds appear in decimal, so 0x1000 reads 4096, and the end shown is itself outside the area.
QString area_text(const Area& a) { return QStringLiteral("[%1, %2]").arg(a.start).arg(a.end); }

void check_area(const QString& cls, const Area& a)
{
    if (a.start >= a.end)
        throw std::invalid_argument(QStringLiteral("%1 %2 end >= start").arg(cls, area_text(a)).toStdString());
    if (a.end == 0)
        throw std::invalid_argument(QStringLiteral("%1 %2 end is 0").arg(cls, area_text(a)).toStdString());
}

} // namespace

SocQuarv::SocQuarv(const char* class_name, const ChipParams& p)
    : name(QString::fromLatin1(p.name))
    , data_area(p.data_area)
    , cal_area(p.cal_area)
    , pin_on(p.pin_on)
    , len_on(p.len_on)
    , keep_cal_on(p.keep_cal_on)
    , reset_dev_on(p.reset_dev_on)
    , init_baud(p.init_baud)
    , max_baud(p.max_baud)
    , dft_addr(p.dft_addr)
    , flash_base(p.flash_base)
    , loader_dst(p.loader_dst)
    , erase_sector(p.erase_sector)
    , cls(QString::fromLatin1(class_name))
{
    for (const char* pin : p.flash_pins)
        flash_pins << QString::fromLatin1(pin);

    // The two areas must touch so that keeping both is one joined range.
    if (data_area && cal_area && data_area->end != cal_area->start && data_area->start != cal_area->end)
        throw std::invalid_argument(QStringLiteral("%1 cannot joint two area%2 %3")
                                        .arg(cls, area_text(*data_area), area_text(*cal_area))
                                        .toStdString());
    if (data_area)
        check_area(cls, *data_area);
    if (cal_area)
        check_area(cls, *cal_area);
}

SocQuarv::~SocQuarv() = default;

FlashMap SocQuarv::flash_map() const
{
    return FlashMap{.chip = name, .base = flash_base, .data_area = data_area, .cal_area = cal_area,
                    .cal_keepable = keep_cal_on, .sector = erase_sector};
}

void SocQuarv::set_download_mode(int mode)
{
    // The getter reads curr_mode, so both fields are set together; until then both are -1.
    download_mode = mode;
    curr_mode = mode;
}

int SocQuarv::get_download_mode() const { return curr_mode; }

void SocQuarv::set_chip_erase(bool flag) { chip_erase = flag; }

int SocQuarv::get_flash_pin_idx(const QString&) const { return 0; }

} // namespace vesk
