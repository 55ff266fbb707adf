// The chain of a station's records: every kind of edit of a chained journal is found at
// the first line it breaks, and named for what it did.
#include "test_support.h"

#include "records/record_chain.h"

#include <functional>
#include <string>

using namespace vesk;

namespace {

// The digest named stands beside the text that also contains it, so an edit can change one and
// leave the other. The check is given both and compares what it is given.
struct Line {
    QByteArray text;
    QString prev;
};

// A station's chain of `n` records, each naming the one before.
std::vector<Line> chain(int n)
{
    std::vector<Line> lines;
    QString prev = QLatin1String(chain_start);
    for (int i = 0; i < n; ++i) {
        const QByteArray text =
            QStringLiteral(R"({"n":%1,"prev_sha256":"%2","status":"OK"})").arg(i).arg(prev).toUtf8() + '\n';
        lines.push_back({text, prev});
        prev = QString::fromLatin1(chain_digest(text));
    }
    return lines;
}

// `from_start` false is for a journal whose beginning is kept elsewhere: its first line may then
// name a line that is not in the list.
std::optional<ChainBreak> check(const std::vector<Line>& lines, bool from_start = true)
{
    ChainCheck c;
    for (const Line& l : lines)
        c.add(l.text, l.prev);
    return c.first_break(from_start);
}

// What an edit does to a chain of six and what the check must say. The index is that of the first
// line that no longer fits, which is often the one after the edited line.
struct EditCase {
    std::string name;
    std::function<void(std::vector<Line>&)> edit;
    bool from_start;
    std::optional<qsizetype> at;  // nothing: the chain holds
    // Compared only when a break is expected; the value in the cases that hold has no effect.
    ChainBreakKind kind;
    // The index of the line whose digest the breaking line names, counted after the edit, or
    // nothing when no line of the list has that digest.
    std::optional<qsizetype> names;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class ChainEdits : public ::testing::TestWithParam<EditCase> {};

TEST_P(ChainEdits, the_first_break_is_found_and_named)
{
    const EditCase& c = GetParam();
    std::vector<Line> lines = chain(6);
    c.edit(lines);
    const auto b = check(lines, c.from_start);
    if (!c.at) {
        // A failed EXPECT evaluates the message, so `b` has a value whenever its index is read
        // here.
        EXPECT_FALSE(b) << "a break at " << b->index;
        return;
    }
    // ASSERT, because the lines below read the break and there would be none.
    ASSERT_TRUE(b) << "no break found";
    EXPECT_EQ(b->index, *c.at);
    EXPECT_EQ(int(b->kind), int(c.kind)) << chain_break_reason(b->kind).toStdString();
    EXPECT_EQ(b->names, c.names);
}

const auto K = [](ChainBreakKind k) { return k; };

INSTANTIATE_TEST_SUITE_P(
    Record, ChainEdits,
    ::testing::Values(
        EditCase{"intact", [](auto&) {}, true, std::nullopt, K(ChainBreakKind::Unknown), std::nullopt},
        EditCase{"a_status_edited", [](auto& l) { l[2].text.replace("\"OK\"", "\"NO\""); }, true, 3,
                 K(ChainBreakKind::Unknown), std::nullopt},
        EditCase{"one_byte_added_at_the_end", [](auto& l) { l[2].text.insert(l[2].text.size() - 1, ' '); }, true, 3,
                 K(ChainBreakKind::Unknown), std::nullopt},
        EditCase{"the_last_line_edited_is_no_break_of_the_lines_before", [](auto& l) { l[5].text[1] = ' '; }, true,
                 std::nullopt, K(ChainBreakKind::Unknown), std::nullopt},
        EditCase{"a_line_removed", [](auto& l) { l.erase(l.begin() + 2); }, true, 2, K(ChainBreakKind::Unknown),
                 std::nullopt},
        EditCase{"the_first_line_removed", [](auto& l) { l.erase(l.begin()); }, true, 0, K(ChainBreakKind::Unknown),
                 std::nullopt},
        EditCase{"the_first_line_removed_of_a_journal_whose_start_is_elsewhere", [](auto& l) { l.erase(l.begin()); },
                 false, std::nullopt, K(ChainBreakKind::Unknown), std::nullopt},
        EditCase{"two_lines_swapped", [](auto& l) { std::swap(l[2], l[3]); }, true, 2, K(ChainBreakKind::Reordered),
                 3},
        EditCase{"a_copy_of_a_line_inserted",
                 [](auto& l) {
                     Line copy = l[3];
                     l.insert(l.begin() + 4, copy);
                 },
                 true, 4, K(ChainBreakKind::Inserted), 2},
        EditCase{"a_forged_line_inserted_naming_the_line_before",
                 [](auto& l) {
                     const QString prev = QString::fromLatin1(chain_digest(l[1].text));
                     l.insert(l.begin() + 2, Line{QStringLiteral(R"({"prev_sha256":"%1"})").arg(prev).toUtf8(), prev});
                 },
                 true, 3, K(ChainBreakKind::Inserted), 1},
        EditCase{"the_chain_started_again",
                 [](auto& l) {
                     // A start marker behind chained lines is a break of its own kind, found at
                     // index 6, the first line of the second chain.
                     std::vector<Line> again = chain(2);
                     l.insert(l.end(), again.begin(), again.end());
                 },
                 true, 6, K(ChainBreakKind::Restarted), std::nullopt},
        EditCase{"an_unchained_line_after_chained_ones", [](auto& l) { l[3].prev.clear(); }, true, 3,
                 K(ChainBreakKind::Unchained), std::nullopt},
        EditCase{"a_digest_not_of_64_hex_digits", [](auto& l) { l[3].prev.chop(1); }, true, 3,
                 K(ChainBreakKind::Unchained), std::nullopt},
        EditCase{"lines_written_before_the_chain_then_its_start",
                 [](auto& l) {
                     // The second insert goes in front of the first, so the journal reads old 0,
                     // old 1, then the start. A start after unchained lines is accepted, unlike
                     // one after chained lines.
                     l.insert(l.begin(), Line{"{\"old\":1}", QString()});
                     l.insert(l.begin(), Line{"{\"old\":0}", QString()});
                 },
                 true, std::nullopt, K(ChainBreakKind::Unknown), std::nullopt},
        EditCase{"the_first_chained_line_naming_the_unchained_line_before",
                 [](auto& l) {
                     const QByteArray old = "{\"old\":0}";
                     const QString prev = QString::fromLatin1(chain_digest(old));
                     std::vector<Line> rest;
                     rest.push_back({old, QString()});
                     // The first chained line may also name the unchained one before it by digest
                     // in place of the start marker. This is how a journal from before the chain
                     // is continued.
                     rest.push_back({QStringLiteral(R"({"prev_sha256":"%1"})").arg(prev).toUtf8(), prev});
                     l = rest;
                 },
                 true, std::nullopt, K(ChainBreakKind::Unknown), std::nullopt}));

TEST(RecordChain, a_digest_is_of_the_line_as_written_without_its_line_end)
{
    EXPECT_EQ(chain_digest("abc\n"), chain_digest("abc"));
    // The well-known SHA-256 of the three bytes "abc" in lower-case hex, so the digest is checked
    // against a value that does not come from this code.
    EXPECT_EQ(chain_digest("abc"), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // Only the line end is left out of the digest; a space before it belongs to the line and
    // changes the digest.
    EXPECT_NE(chain_digest("abc \n"), chain_digest("abc\n"));
}

TEST(RecordChain, an_empty_chain_and_a_lone_start_hold)
{
    // No lines at all is no break, even when the chain is to be seen from its start.
    EXPECT_FALSE(check({}));
    EXPECT_FALSE(check(chain(1)));
}

} // namespace
