/*
 * Serves image bytes in runs, each from a single origin: the patch, the stored image or the fill.
 * copy_to() strings such runs together, and window() and patched() return changed copies of the
 * small view object, which share the image bytes and need them to outlive it.
 */
#include "soc/image_source.h"

#include <algorithm>
#include <cstring>

namespace vesk {

void ImageSource::copy_to(qint64 pos, qint64 len, char* out) const
{
    const qint64 end = pos + len;
    // Relies on chunk() returning at least one byte per call; an empty piece would loop forever.
    while (pos < end) {
        // Produced bytes land in `out` directly; stored ones are copied from their view.
        const QByteArrayView piece = chunk(pos, end - pos, std::span<char>(out, size_t(end - pos)));
        if (piece.data() != out)
            std::memmove(out, piece.data(), size_t(piece.size()));
        out += piece.size();
        pos += piece.size();
    }
}

QByteArray ImageSource::to_bytes() const
{
    QByteArray out(size(), Qt::Uninitialized);
    copy_to(0, size(), out.data());
    return out;
}

PaddedImage::PaddedImage(QByteArrayView image, qint64 length, char fill)
    : image(image.first(std::min<qint64>(image.size(), std::max<qint64>(length, 0)))), fill(fill),
      count(std::max<qint64>(length, 0))
{
}

QByteArrayView PaddedImage::chunk(qint64 pos, qint64 len, std::span<char> scratch) const
{
    len = std::min(len, count - pos);
    // pos counts from the window's start, at from the start of the padded content, where the patch
    // and image positions are measured.
    const qint64 at = from + pos;
    if (!patch.isEmpty()) {
        const qint64 patch_end = patch_at + patch.size();
        if (at >= patch_at && at < patch_end)
            return QByteArrayView(patch).sliced(at - patch_at, std::min(len, patch_end - at));
        // With a patch of 16 bytes at 4096, a request for 1024 bytes at 3840 returns 256, the next
        // call the 16 patch bytes.
        if (at < patch_at && at + len > patch_at)
            len = patch_at - at;  // up to the patch; the next chunk starts in it
    }
    if (at < image.size())
        return image.sliced(at, std::min(len, image.size() - at));
    const qint64 n = std::min<qint64>(len, qint64(scratch.size()));
    std::memset(scratch.data(), fill, size_t(n));
    return QByteArrayView(scratch.data(), n);
}

PaddedImage PaddedImage::window(qint64 start, qint64 len) const
{
    PaddedImage w = *this;
    start = std::clamp<qint64>(start, 0, count);
    // Offsets add up, so a window of a window works. With count 100, start 80 and len 50 leave 20
    // bytes.
    w.from = from + start;
    w.count = std::clamp<qint64>(len, 0, count - start);
    return w;
}

PaddedImage PaddedImage::patched(qint64 at, QByteArray bytes) const
{
    PaddedImage p = *this;
    // There is one patch slot: patching again replaces the earlier patch.
    p.patch = std::move(bytes);
    p.patch_at = at;
    return p;
}

} // namespace vesk
