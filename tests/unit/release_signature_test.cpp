// Signed releases: an image is taken only with a signature by a pinned release key,
// with keys and signatures made by the openssl command line as a line engineer would.
#include "test_support.h"

#include "engine/release_signature.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace vesk;

namespace {

// Runs openssl with `args` in `dir`; fails the test when it does not succeed.
void openssl(const QString& dir, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    ASSERT_TRUE(p.waitForFinished(30000)) << "openssl did not finish";
    ASSERT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
}

class ReleaseSignature : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        for (const char* name : {"a", "b"}) {
            const QString n = QString::fromLatin1(name);
            openssl(dir.path(), {"genpkey", "-algorithm", "ed25519", "-out", n + ".key"});
            openssl(dir.path(), {"pkey", "-in", n + ".key", "-pubout", "-out", n + ".pem"});
        }
        test::write_file(path("fw.bin"), image);
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    // Signs `file` with key `key` ("a" or "b") into `file`.sig.
    void sign(const QString& key, const QString& file)
    {
        openssl(dir.path(), {"pkeyutl", "-sign", "-rawin", "-inkey", key + ".key", "-in", file, "-out", file + ".sig"});
    }

    QTemporaryDir dir;
    QByteArray image = QByteArray("firmware image bytes ").repeated(300);
};

TEST_F(ReleaseSignature, an_image_signed_by_a_pinned_key_is_taken_and_names_its_key)
{
    sign("b", "fw.bin");
    const SignatureCheck c = check_release_signature({path("a.pem"), path("b.pem")}, path("fw.bin"), image);
    EXPECT_TRUE(c.refused.isEmpty()) << c.refused.toStdString();
    ASSERT_TRUE(c.signer.has_value());
    EXPECT_EQ(c.signer->key_file, path("b.pem"));
    // The key's digest is that of its public key in DER form, as openssl gives it.
    openssl(dir.path(), {"pkey", "-pubin", "-in", "b.pem", "-outform", "DER", "-out", "b.der"});
    EXPECT_EQ(c.signer->key_sha256, QCryptographicHash::hash(test::read_file(path("b.der")), QCryptographicHash::Sha256));
}

TEST_F(ReleaseSignature, no_keys_asks_for_no_signature)
{
    const SignatureCheck c = check_release_signature({}, path("fw.bin"), image);
    EXPECT_TRUE(c.refused.isEmpty());
    EXPECT_FALSE(c.signer.has_value());
}

TEST_F(ReleaseSignature, what_is_not_a_valid_signature_under_a_pinned_key_is_refused_with_its_reason)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QByteArray bytes;  // what the batch read
        QString refused;   // how the line begins
    };
    const QString sig = path("fw.bin.sig");
    const QString not_valid = "not a signed release: the signature " + sig + " is not valid for this image";
    const Case cases[] = {
        {"no_signature", [] {}, image, "not a signed release: no signature " + sig + " beside the image"},
        {"another_key", [&] { sign("b", "fw.bin"); }, image, not_valid},
        {"other_bytes", [&] { sign("a", "fw.bin"); }, image + "x", not_valid},
        // The bytes the batch read are checked, not the file read again.
        {"file_changed_after_the_read", [&] { sign("a", "fw.bin"); }, QByteArray(image).replace(0, 1, "F"),
         not_valid},
        {"truncated", [&] {
             sign("a", "fw.bin");
             test::write_file(sig, test::read_file(sig).left(63));
         }, image, "not a signed release: the signature " + sig + " is 63 bytes, an Ed25519 signature has 64"},
        {"empty", [&] { test::write_file(sig, {}); }, image,
         "not a signed release: the signature " + sig + " is 0 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(sig);
        c.arrange();
        const SignatureCheck r = check_release_signature({path("a.pem")}, path("fw.bin"), c.bytes);
        EXPECT_TRUE(r.refused.startsWith(c.refused)) << r.refused.toStdString();
        EXPECT_FALSE(r.signer.has_value());
        EXPECT_FALSE(r.refused.contains('\n'));
    }
}

TEST_F(ReleaseSignature, a_key_that_cannot_be_used_refuses_the_image_naming_the_key)
{
    struct Case {
        const char* name;
        std::function<QString()> make;  // the key file
        QString refused;                // the line, after the key's path
    };
    const Case cases[] = {
        {"rsa_key", [&] {
             openssl(dir.path(), {"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "r.key"});
             openssl(dir.path(), {"pkey", "-in", "r.key", "-pubout", "-out", "r.pem"});
             return path("r.pem");
         }, " is not an Ed25519 public key"},
        {"private_key", [&] { return path("a.key"); }, " is not a PEM public key"},
        {"garbage", [&] {
             test::write_file(path("g.pem"), "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n");
             return path("g.pem");
         }, " is not a PEM public key"},
        {"missing", [&] { return path("nothing.pem"); }, " cannot be read: No such file or directory"},
        {"folder", [&] { return dir.path(); }, " cannot be trusted: not a regular file"},
        {"writable_by_others", [&] {
             QFile::copy(path("a.pem"), path("w.pem"));
             QFile::setPermissions(path("w.pem"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadOther | QFileDevice::WriteOther);
             return path("w.pem");
         }, " cannot be trusted: writable by other accounts"},
    };
    sign("a", "fw.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = c.make();
        // A good key beside it changes nothing: every pinned key must be usable.
        const SignatureCheck r = check_release_signature({path("a.pem"), key}, path("fw.bin"), image);
        EXPECT_EQ(r.refused, "release key " + key + c.refused);
        EXPECT_FALSE(r.signer.has_value());
    }
}

} // namespace
