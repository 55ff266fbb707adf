// The simulated USB adapter: answers are held until a packet is full or the latency
// timer runs out, and the timer is read from the test sysfs folder at each delivery.
#include "faults.h"
#include "quarvk_model.h"
#include "simulator.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>

using namespace simtest;
using vesksim::Simulator;
using vesksim::SimOptions;

namespace {

constexpr int kTimerMs = 60;

class AdapterDevice : public ::testing::Test {
protected:
    void start(const std::string& fault = {})
    {
        ASSERT_TRUE(sysfs.isValid());
        SimOptions o;
        o.count = 1;
        o.adapter_latency_ms = kTimerMs;
        o.sysfs_root = sysfs.path().toStdString();
        if (!fault.empty()) {
            std::string error;
            ASSERT_TRUE(vesksim::parse_fault("0:" + fault, 1, o.faults, &error)) << error;
        }
        sim = std::make_unique<Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        ASSERT_TRUE(host.open(sim->path(0), vesksim::quarvk::kInitRate));
        QString name = QString::fromStdString(sim->path(0)).mid(5);
        name.replace('/', '!');
        timer_file = sysfs.filePath("class/tty/" + name + "/device/latency_timer");
    }
    void set_timer(const char* value)
    {
        QFile f(timer_file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(value);
    }

    QTemporaryDir sysfs;
    std::unique_ptr<Simulator> sim;
    TestHost host;
    QString timer_file;
};

TEST_F(AdapterDevice, short_answer_waits_for_the_timer_read_from_the_sysfs_file)
{
    start();
    QFile f(timer_file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().trimmed(), QByteArray::number(kTimerMs));

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.write("ping\n"));
    EXPECT_EQ(host.read(4), "ping");
    // Only a lower bound: a loaded machine may add to it, never take from it.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(kTimerMs));

    set_timer("1\n");  // the host asked for low latency
    ASSERT_TRUE(host.write("ping\n"));
    EXPECT_EQ(host.read(4), "ping");
    host.close();
    sim->stop();
    const auto& holds = sim->record(0).adapter_holds;
    EXPECT_EQ(holds.at(kTimerMs), 1);
    EXPECT_EQ(holds.at(1), 1);
    const QJsonObject adapter = sim->record(0).to_json().value("adapter").toObject();
    EXPECT_EQ(adapter.value("latency_ms").toInt(), kTimerMs);
}

TEST_F(AdapterDevice, long_answer_goes_out_in_packets_in_order)
{
    start("pingzeros=150");  // 150 zero bytes and "ping": more than two packets
    ASSERT_TRUE(host.write("ping\n"));
    EXPECT_EQ(host.read(154), std::string(150, '\0') + "ping");
    host.close();
    sim->stop();
    EXPECT_TRUE(sim->record(0).violations.empty());
}

TEST(AdapterSysfs, folder_that_cannot_be_made_stops_the_start)
{
    SimOptions o;
    o.count = 1;
    o.adapter_latency_ms = 16;
    o.sysfs_root = "/nonexistent-root-of-test";
    Simulator sim(o);
    std::string error;
    EXPECT_FALSE(sim.start(&error));
    EXPECT_FALSE(error.empty());
}

} // namespace
