// A line with no device behind it, only noise in which ACK, NAK, "C" and line ends are
// frequent (a floating or miswired input): for every chip, every QuarvV download mode,
// with verification on and off, no slot ends "OK" and no record says it passed. Each
// ends with the word of the first step that needs an answer from the device.
#include "harness.h"

using namespace e2e;

namespace {

struct Case {
    const char* chip;
    int download_mode;  // QuarvV only
    const char* word;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.chip << " mode " << c.download_mode; }

// Discovery hears no clean answer; QuarvV's mode 4 sends nothing to discover, so its
// setup (the rate change and the loader upload) is the first step that fails.
const Case cases[] = {
    {"QuarvK", 0, "Ping Fail"}, {"QuarvV", 0, "Ping Fail"}, {"QuarvV", 1, "Ping Fail"},
    {"QuarvV", 2, "Ping Fail"}, {"QuarvV", 3, "Ping Fail"}, {"QuarvV", 4, "UCFG Fail"},
    {"QuarvT", 0, "Ping Fail"}, {"QuarvM", 0, "Ping Fail"}, {"TX6130", 0, "Ping Fail"},
    {"TX6120", 0, "Ping Fail"},
};

class Noise : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        for (const char* loader : {"vorl_flashloader_quarvt.bin", "vorl_flashloader_quarvm.bin", "floader_tx6130.bin",
                                   "floader_tx6120.bin", "vorl_flashloader_quarvv.bin"})
            write_all(loaders.filePath(loader), make_image(2500, 77));
        write_all(work.filePath("fw.bin"), make_image(5000, 3));
    }

    QByteArray settings(const Case& c, const QStringList& ports, bool verify) const
    {
        const bool loader_chip = QByteArray(c.chip) != "QuarvK" && QByteArray(c.chip) != "QuarvV";
        QByteArray s = settings_file({"baudrate = 1500000", "fw_name = fw.bin",
                                      loader_chip ? "offset = 0x8000000" : "offset = 0", "length = 0",
                                      "keep_data = False", "keep_wifi_cal = False", "reset_dev = True",
                                      QStringLiteral("verification = %1").arg(verify ? "True" : "False"),
                                      "save_log = True", QStringLiteral("chip_select = %1").arg(c.chip)},
                                     ports);
        s.replace("download_mode = 1", "download_mode = " + QByteArray::number(c.download_mode));
        return s;
    }

    QTemporaryDir work;
    QTemporaryDir dump;
    QTemporaryDir loaders;
};

TEST_P(Noise, never_passes_as_a_device_verified_or_not)
{
    const Case& c = GetParam();
    Sim sim(2, {"--fault", "0:noise", "--fault", "1:noise"}, dump.path(), c.chip);
    ASSERT_EQ(sim.paths.size(), 2);
    for (const bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verification on" : "verification off");
        QFile::remove(work.filePath("vesk-records.jsonl"));
        write_all(work.filePath("vesk.ini"), settings(c, sim.paths, verify));
        const RunResult r = run_vesk(work.path(), {"-download"}, {"VESK_DATA_DIR=" + loaders.path()});
        EXPECT_EQ(statuses(r.out), QStringList(2, c.word) + QStringList(8, "Off")) << r.out.toStdString();
        const QByteArray records = read_all(work.filePath("vesk-records.jsonl"));
        EXPECT_EQ(records.count('\n'), 2) << records.toStdString();
        EXPECT_FALSE(records.contains("\"ok\":true")) << records.toStdString();
    }
    sim.stop();
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(EveryChip, Noise, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.chip) + "_mode" + std::to_string(i.param.download_mode);
                         });

} // namespace
