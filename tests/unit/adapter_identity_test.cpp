// The adapter behind a port, read from a folder laid out as sysfs is (VESK_SYSFS_ROOT):
// the record's and the job's forms, and how many files a look-up opens on a system with
// many serial ports. Also the port node a station's slot knows a board's port by: the
// USB device behind it is part of what the node is.
#include "station/station_slot.h"
#include "serial/adapter_identity.h"
#include "serial/adapter_latency.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace vesk;

namespace {

// Every serial port a large machine shows besides the adapter: built-in UARTs.
constexpr int other_ttys = 68;

class AdapterIdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        had_root = qEnvironmentVariableIsSet(sysfs_root_env);
        old_root = qgetenv(sysfs_root_env);
        qputenv(sysfs_root_env, root.path().toLocal8Bit());
        usb_dir = root.filePath("devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4");
        attribute("idVendor", "0403\n");
        attribute("idProduct", "6001\n");
        attribute("serial", "A50285BI\n");
        attribute("product", "FT232R USB UART\n");
        attribute("busnum", "1\n");
        attribute("devnum", "7\n");
        tty("ttyUSB7", usb_dir + "/1-1.4:1.0/ttyUSB7");
        for (int i = 0; i < other_ttys; ++i)
            tty(QStringLiteral("ttyS%1").arg(i), root.filePath(QStringLiteral("devices/platform/serial8250/ttyS%1").arg(i)));
    }
    void TearDown() override
    {
        if (had_root)
            qputenv(sysfs_root_env, old_root);
        else
            qunsetenv(sysfs_root_env);
    }

    void attribute(const char* name, const QByteArray& text)
    {
        ASSERT_TRUE(QDir().mkpath(usb_dir));
        QFile f(usb_dir + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(text), text.size());
    }
    // class/tty/<name>/device leads to the tty's device, as in sysfs.
    void tty(const QString& name, const QString& device_dir)
    {
        ASSERT_TRUE(QDir().mkpath(device_dir));
        const QString cls = root.filePath("class/tty/" + name);
        ASSERT_TRUE(QDir().mkpath(cls));
        ASSERT_TRUE(QFile::link(device_dir, cls + "/device"));
    }

    // A reader that counts what it opens.
    AttributeReader counting()
    {
        return [this](const QString& path) {
            opened << path;
            return read_attribute_file(path);
        };
    }

    QTemporaryDir root;
    QString usb_dir;
    QStringList opened;
    bool had_root = false;
    QByteArray old_root;
};

struct LookUp {
    const char* name;
    const char* port;
    bool listed;                // the record's form has an identity
    int vendor_id;              // -1: none
    const char* record_location;
    const char* job_location;
    const char* description;
};

class AdapterLookUp : public AdapterIdentityTest, public ::testing::WithParamInterface<LookUp> {};

TEST_P(AdapterLookUp, reads_the_one_port_only)
{
    const LookUp& c = GetParam();
    const std::optional<AdapterIdentity> rec = adapter_identity(c.port, counting());
    const QStringList record_opened = opened;
    opened.clear();
    const AdapterIdentity job = port_adapter(c.port, counting());

    ASSERT_EQ(rec.has_value(), c.listed);
    if (rec) {
        EXPECT_EQ(rec->vendor_id.has_value(), c.vendor_id >= 0);
        if (c.vendor_id >= 0) {
            EXPECT_EQ(*rec->vendor_id, c.vendor_id);
            EXPECT_EQ(rec->product_id.value_or(0), 0x6001);
            EXPECT_EQ(rec->serial_number, "A50285BI");
        }
        EXPECT_EQ(rec->location, c.record_location);
    }
    EXPECT_EQ(job.location, c.job_location);
    EXPECT_EQ(job.description, c.description);
    EXPECT_EQ(job.vendor_id, rec ? rec->vendor_id : std::nullopt);
    // A handful of files for the port asked about, whatever else the system has.
    for (const QStringList& files : {record_opened, opened}) {
        EXPECT_LE(files.size(), 4) << files.join(' ').toStdString();
        for (const QString& f : files)
            EXPECT_TRUE(f.startsWith(QFileInfo(usb_dir).canonicalFilePath())) << f.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, AdapterLookUp,
    ::testing::Values(
        LookUp{"usb_adapter", "/dev/ttyUSB7", true, 0x0403, "1-1.4", "/dev/ttyUSB7", "FT232R USB UART"},
        LookUp{"built_in_uart", "/dev/ttyS3", true, -1, "", "/dev/ttyS3", ""},
        LookUp{"no_such_port", "/dev/ttyUSB9", false, -1, "", "/dev/ttyUSB9", ""},
        LookUp{"pseudo_terminal", "/dev/pts/5", false, -1, "", "/dev/pts/5", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A pseudo-terminal stands in for an adapter's node, its sysfs entry leading to the USB
// device: the same node after the adapter enumerated again (a new device number on its
// bus) is another node; its times and mode are nothing of what it is.
TEST_F(AdapterIdentityTest, a_node_is_another_node_when_its_usb_device_enumerated_again)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const QString node = QString::fromLocal8Bit(::ptsname(master));
    tty(tty_name_of(node), usb_dir + "/1-1.4:1.0/tty/x");

    const PortNode first = port_node(node);
    EXPECT_TRUE(first.present);
    EXPECT_EQ(first.usb, "1:7");
    ASSERT_EQ(::chmod(QFile::encodeName(node).constData(), 0600), 0);
    EXPECT_EQ(port_node(node), first) << "a mode change is the same node";
    attribute("devnum", "8\n");
    const PortNode again = port_node(node);
    EXPECT_EQ(again.usb, "1:8");
    EXPECT_FALSE(again == first);
    ::close(master);
    EXPECT_FALSE(port_node(node).present);
}

} // namespace
