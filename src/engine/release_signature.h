// Signed releases: a station profile may pin Ed25519 public keys ("[general]
// release_keys"); an image is then taken only with a detached signature beside it
// ("<image>.sig", the 64 bytes of an Ed25519 signature of the image's bytes) that is
// valid under one of them. The check runs over the bytes the batch sends, as read once
// for the batch; the signature file is the only other file read.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace vesk {

// The key a release was signed with: its file and the SHA-256 of its public key (the
// DER form), which the record names.
struct ReleaseSigner {
    QString key_file;
    QByteArray key_sha256;
};

struct SignatureCheck {
    QString refused;                      // why the image is not taken; empty: taken
    std::optional<ReleaseSigner> signer;  // set when a pinned key verified the image
};

// The signature file of `image_file`.
QString signature_file_name(const QString& image_file);

// Nothing to check (and nothing refused) when `keys` is empty.
SignatureCheck check_release_signature(const QStringList& keys, const QString& image_file, const QByteArray& image);

// Larger files are no key or signature of ours: read no further.
inline constexpr qint64 max_key_file_size = 64 * 1024;
inline constexpr qint64 ed25519_signature_size = 64;

} // namespace vesk
