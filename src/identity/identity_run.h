// A batch's identity: the settings of section "identity" and the source its boards
// take their numbers from, checked once at the batch's start, before any port opens.
//
// The identity is patched into the image's bytes for each board: it must lie inside the
// range the image writes, in bytes the image leaves blank (0xFF), outside the kept
// areas. The board then receives one image in the same passes as without it, and the
// device's digest covers the identity with the rest; no extra erase or write can meet
// a sector that holds image bytes.
#pragma once

#include "engine/options.h"
#include "identity/identity.h"

#include <QByteArrayView>
#include <QString>

#include <memory>

namespace vesk {

class SocQuarv;

struct IdentityRun {
    IdentitySettings settings;
    std::shared_ptr<IdentitySource> source;
};

struct IdentityStart {
    std::shared_ptr<const IdentityRun> run;  // nothing: no identity is written
    QString refused;                         // the batch must not start: why, in one line
};

// Why an identity of `size` bytes at `address` cannot go into this download of `image`
// (offset and length as `opts` give them) on `chip`: outside the chip's flash window,
// touching a kept area, outside the range the image writes, or over bytes the image
// does not leave blank. Empty when it can.
QString identity_range_problem(quint32 address, qint64 size, const Options& opts, const SocQuarv& chip,
                               QByteArrayView image);

// Section "identity" of the settings file "vesk.ini" in the working directory, its
// source (state beside that file), the numbers left and the range checks. For an
// erase, or without the section: nothing and no refusal.
IdentityStart identity_start(const Options& opts, const SocQuarv& chip, QByteArrayView image);

// "identity: next 12, 89 left of 1 to 100" (with the open numbers, when any), or the
// reason the state cannot be read. Empty without an identity in the settings.
QString identity_outlook_line(const IniStore& store, const QString& folder);

} // namespace vesk
