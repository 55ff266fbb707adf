// Golden outputs of today's behaviour: every case's outputs, normalised, against its
// files under tests/golden/expected/ (tests/golden/record writes them), and the
// normaliser's own rules.
#include "golden_run.h"

#include <QCoreApplication>

namespace golden {
namespace {

class Golden : public ::testing::TestWithParam<Case> {};

TEST_P(Golden, outputs_match_their_golden_files)
{
    GoldenRun run(QString::fromLatin1(GetParam().name));
    GetParam().run(run);
    run.finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace golden

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
