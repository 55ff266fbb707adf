// The bytes a transfer sends and a digest covers, produced block by block. A download
// cut or padded to a configured length, or one pass of a write around the kept range,
// is a window over the shared image with 0xFF after its end: no job copies the image.
// Transfers and hashes read it piece by piece through chunk().
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <span>

namespace vesk {

class ImageSource {
public:
    virtual ~ImageSource() = default;

    virtual qint64 size() const = 0;
    // The bytes from `pos` on, at most `len` of them and at least one while pos lies
    // below size(): a view into stored bytes, or `scratch` filled where the bytes are
    // produced. The view stays valid while the source and `scratch` do.
    virtual QByteArrayView chunk(qint64 pos, qint64 len, std::span<char> scratch) const = 0;

    // Copies [pos, pos + len) into `out`; len must not reach past size().
    void copy_to(qint64 pos, qint64 len, char* out) const;
    // The whole content in one buffer, for a transfer that needs it contiguous.
    QByteArray to_bytes() const;
};

// The image cut or padded with `fill` to `length` bytes, seen through the window
// [from, from + count) of that padded content.
class PaddedImage final : public ImageSource {
public:
    static constexpr char fill_byte = char(0xFF);

    PaddedImage(QByteArrayView image, qint64 length, char fill = fill_byte);

    qint64 size() const override { return count; }
    QByteArrayView chunk(qint64 pos, qint64 len, std::span<char> scratch) const override;

    // A window of this one, clamped to it.
    PaddedImage window(qint64 start, qint64 len) const;
    // The same content with `bytes` in place of what lies at `at` (a position in the
    // padded content, not in this window): one board's own bytes in the shared image.
    // The patch must lie inside the padded length.
    PaddedImage patched(qint64 at, QByteArray bytes) const;

private:
    QByteArrayView image;  // the stored bytes, already cut to the padded length
    char fill;
    QByteArray patch;
    qint64 patch_at = 0;
    qint64 from = 0;
    qint64 count = 0;
};

// Stored bytes as a source, for callers that hold one buffer.
class ViewSource final : public ImageSource {
public:
    explicit ViewSource(QByteArrayView bytes) : bytes(bytes) {}
    qint64 size() const override { return bytes.size(); }
    QByteArrayView chunk(qint64 pos, qint64 len, std::span<char>) const override
    {
        return bytes.sliced(pos, std::min(len, bytes.size() - pos));
    }

private:
    QByteArrayView bytes;
};

} // namespace vesk
