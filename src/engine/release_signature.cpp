#include "engine/release_signature.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct LoadedKey {
    QString file;
    Pkey key;
    QByteArray sha256;
};

// At most `limit` bytes of `path`; nothing, with the reason, when it cannot be read or
// is larger (a key or a signature is small; a large file is none of ours).
std::optional<QByteArray> read_small(const QString& path, qint64 limit, QString* why)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *why = f.errorString();
        return std::nullopt;
    }
    QByteArray bytes = f.read(limit + 1);
    if (f.error() != QFileDevice::NoError) {
        *why = f.errorString();
        return std::nullopt;
    }
    if (bytes.size() > limit) {
        *why = QStringLiteral("larger than %1 bytes").arg(limit);
        return std::nullopt;
    }
    return bytes;
}

QString untrusted(const QString& path, const QString& why)
{
    return QStringLiteral("release key %1 cannot be trusted: %2").arg(path, why);
}

// A key that decides which images a station takes is trusted as the profile that names
// it: a regular file (a link only to one), owned by root or this account, that no other
// account may write.
QString key_file_problem(const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("release key %1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return untrusted(path, QStringLiteral("not a regular file"));
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return untrusted(path, QStringLiteral("owned by another account (uid %1)").arg(st.st_uid));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return untrusted(path, QStringLiteral("writable by other accounts"));
#else
    if (!QFileInfo(path).isFile())
        return untrusted(path, QStringLiteral("not a regular file"));
#endif
    return {};
}

std::optional<LoadedKey> load_key(const QString& path, QString* why)
{
    if (const QString problem = key_file_problem(path); !problem.isEmpty()) {
        *why = problem;
        return std::nullopt;
    }
    QString read_error;
    const std::optional<QByteArray> pem = read_small(path, max_key_file_size, &read_error);
    if (!pem) {
        *why = QStringLiteral("release key %1 cannot be read: %2").arg(path, read_error);
        return std::nullopt;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->constData(), int(pem->size())));
    Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!key) {
        *why = QStringLiteral("release key %1 is not a PEM public key").arg(path);
        return std::nullopt;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        *why = QStringLiteral("release key %1 is not an Ed25519 public key").arg(path);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    const int der_size = i2d_PUBKEY(key.get(), &der);
    if (der_size <= 0) {
        ERR_clear_error();
        *why = QStringLiteral("release key %1 is not a PEM public key").arg(path);
        return std::nullopt;
    }
    const QByteArray sha256 = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char*>(der), der_size), QCryptographicHash::Sha256);
    OPENSSL_free(der);
    return LoadedKey{path, std::move(key), sha256};
}

bool verifies(EVP_PKEY* key, const QByteArray& signature, const QByteArray& image)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx)
        return false;
    // Ed25519 signs the message itself (no separate digest): one call over the bytes.
    bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                               size_t(signature.size()), reinterpret_cast<const unsigned char*>(image.constData()),
                               size_t(image.size())) == 1;
    ERR_clear_error();
    return ok;
}

} // namespace

QString signature_file_name(const QString& image_file)
{
    return image_file + QStringLiteral(".sig");
}

SignatureCheck check_release_signature(const QStringList& keys, const QString& image_file, const QByteArray& image)
{
    SignatureCheck check;
    if (keys.isEmpty())
        return check;
    // Every pinned key must be usable: a key the line engineer named and the station
    // cannot read is a fault to hear of, not a key to pass over.
    std::vector<LoadedKey> loaded;
    for (const QString& path : keys) {
        std::optional<LoadedKey> k = load_key(path, &check.refused);
        if (!k)
            return check;
        loaded.push_back(std::move(*k));
    }
    const QString sig_file = signature_file_name(image_file);
    if (!QFileInfo::exists(sig_file)) {
        check.refused = QStringLiteral("not a signed release: no signature %1 beside the image").arg(sig_file);
        return check;
    }
    QString read_error;
    const std::optional<QByteArray> signature = read_small(sig_file, max_key_file_size, &read_error);
    if (!signature) {
        check.refused = QStringLiteral("not a signed release: the signature %1 cannot be read: %2").arg(sig_file, read_error);
        return check;
    }
    if (signature->size() != ed25519_signature_size) {
        check.refused = QStringLiteral("not a signed release: the signature %1 is %2 bytes, an Ed25519 signature has %3")
                            .arg(sig_file)
                            .arg(signature->size())
                            .arg(ed25519_signature_size);
        return check;
    }
    for (const LoadedKey& k : loaded) {
        if (verifies(k.key.get(), *signature, image)) {
            check.signer = ReleaseSigner{k.file, k.sha256};
            return check;
        }
    }
    // Ed25519 cannot tell a signature by another key from one of other bytes: both fail.
    check.refused = QStringLiteral("not a signed release: the signature %1 is not valid for this image under the release "
                                   "keys %2 (signed by another key, or of other bytes)")
                        .arg(sig_file, keys.join(QStringLiteral(", ")));
    return check;
}

} // namespace vesk
