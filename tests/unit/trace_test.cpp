// Section "trace": what the settings hold, the bounds of a value and of the site's own
// fields, how a profile's pins meet the operator's values, and the line that names
// what a start lacks.
#include "settings/profile.h"
#include "settings/trace.h"

#include <gtest/gtest.h>

using namespace vesk;

namespace {

// Ini text is parsed in memory and followed through three steps: reading it into trace settings,
// merging those with an operator's values and a profile's pins, and naming the required values
// that are still unset. Each test builds its own input, so none depends on another having run.
// Field lists are compared element by element, so the order of the result is checked along with
// its content.
IniStore store_of(const char* text)
{
    const auto s = IniStore::parse(QString::fromUtf8(text));
    EXPECT_TRUE(s.has_value()) << text;
    // The check above records a failure but does not return, so a text that fails to parse still
    // needs a store here; an empty one lets the remaining checks run.
    return s.value_or(IniStore{});
}

using Fields = QList<QPair<QString, QString>>;

TEST(TraceSettings, values_fields_and_require_as_the_settings_hold_them)
{
    struct Case {
        const char* name;
        const char* ini;
        // An empty optional means the value is not set, which differs from a set but empty string:
        // "lot =   " has to give the former.
        std::optional<QString> operator_id, lot;
        // Expected in order of name, not as written: "shift=B, line = smt3" comes back as line,
        // then shift.
        Fields fields;
        // Keeps the order written, without blanks and repeats: "operator, lot,, line, lot" gives
        // operator, lot, line.
        QStringList require;
        QString problem;  // a part of the one line; empty: none
    };
    // Limits are tried in pairs, the last value that fits and the first that does not: 8 and 9
    // fields, names of 32 and 33 characters, values of 64 and 65. A problem does not always empty
    // the result: nine fields are all kept and a repeated field keeps its last value, while a bad
    // name or an overlong value is left out. Some literals are split after a hex escape because a
    // following hex digit, such as the d of "doe", would be read as part of the escape.
    const Case cases[] = {
        {"none", "[general]\nbaudrate = 115200\n", {}, {}, {}, {}, {}},
        {"set", "[trace]\noperator = jdoe\nlot = L-1\nfields = shift=B, line = smt3\n", "jdoe", "L-1",
         {{"line", "smt3"}, {"shift", "B"}}, {}, {}},
        {"empty_is_not_set", "[trace]\noperator =\nlot =   \nfields = shift=\n", {}, {}, {}, {}, {}},
        {"require", "[trace]\nrequire = operator, lot,, line, lot\n", {}, {}, {}, {"operator", "lot", "line"}, {}},
        {"eight_fields_fit", "[trace]\nfields = a=1,b=2,c=3,d=4,e=5,f=6,g=7,h=8\n", {}, {},
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"}, {"h", "8"}}, {}, {}},
        {"nine_do_not", "[trace]\nfields = a=1,b=2,c=3,d=4,e=5,f=6,g=7,h=8,i=9\n", {}, {},
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"}, {"h", "8"}, {"i", "9"}},
         {}, "holds 9 fields, more than the 8"},
        {"a_field_twice", "[trace]\nfields = a=1, a=2\n", {}, {}, {{"a", "2"}}, {}, "field a is given twice"},
        {"a_name_32_long", "[trace]\nfields = abcdefghijabcdefghijabcdefghij_2=x\n", {}, {},
         {{"abcdefghijabcdefghijabcdefghij_2", "x"}}, {}, {}},
        {"a_name_33_long", "[trace]\nfields = abcdefghijabcdefghijabcdefghij_23=x\n", {}, {}, {}, {},
         "is not a lower-case name of up to 32"},
        {"a_name_with_a_digit_first", "[trace]\nfields = 2nd=x\n", {}, {}, {}, {}, "field name \"2nd\""},
        {"a_value_64_long", "[trace]\nlot = 1234567890123456789012345678901234567890123456789012345678901234\n", {},
         "1234567890123456789012345678901234567890123456789012345678901234", {}, {}, {}},
        {"a_value_65_long", "[trace]\nlot = 12345678901234567890123456789012345678901234567890123456789012345\n", {},
         {}, {}, {}, "[trace] lot is 65 characters long, more than the 64 a record keeps"},
        {"a_zero_width_space_is_a_format_char", "[trace]\noperator = j\xe2\x80\x8b" "doe\n", {}, {}, {}, {},
         "holds the character U+200b"},
        {"letters_of_any_script_are_fine", "[trace]\noperator = m\xc3\xbcller\n", QString::fromUtf8("m\xc3\xbcller"),
         {}, {}, {}, {}},
        {"a_letter_past_the_basic_plane", "[trace]\noperator = \xf0\x9d\x90\x80" "1\n",
         QString::fromUtf8("\xf0\x9d\x90\x80" "1"), {}, {}, {}, {}},
        {"a_private_use_character", "[trace]\noperator = \xee\x80\x80\n", {}, {}, {}, {}, "U+e000"},
        {"require_of_no_name", "[trace]\nrequire = Operator\n", {}, {}, {}, {}, "\"Operator\" is not operator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TraceSettings s = trace_settings(store_of(c.ini));
        EXPECT_EQ(s.values.operator_id, c.operator_id);
        EXPECT_EQ(s.values.lot, c.lot);
        EXPECT_EQ(s.values.fields, c.fields);
        EXPECT_EQ(s.require, c.require);
        // Every string contains the empty one, so the search below would pass on any problem; a
        // case that expects none needs the exact comparison.
        if (c.problem.isEmpty())
            EXPECT_EQ(s.problem, QString());
        else
            EXPECT_TRUE(s.problem.contains(c.problem)) << s.problem.toStdString();
    }
}

// The whole profile and its site part get the same path and keys, so every key in the text counts
// as pinned by the site. The path comes back in the expected messages.
Profile site_pins(const char* text)
{
    Profile p;
    p.path = p.site_path = "/etc/vesk/profile.ini";
    p.keys = p.site_keys = store_of(text);
    return p;
}

TEST(TraceMerge, the_operators_values_over_the_settings_and_the_pins_over_both)
{
    const Profile none;
    const Profile pins = site_pins("[trace]\nlot = L-PIN\nfields = line=smt3\n");
    TraceValues given;
    given.operator_id = "jdoe";
    given.lot = "L-GIVEN";
    given.fields = {{"shift", "B"}, {"line", "other"}};

    // Without pins the given values win, fields joining the settings' own.
    TraceSettings settings = trace_settings(store_of("[trace]\nlot = L-INI\nwork_order = W\nfields = bench=4\n"));
    TraceMerge m = merge_trace(settings, given, none);
    EXPECT_EQ(m.values.operator_id, "jdoe");
    EXPECT_EQ(m.values.work_order, "W");
    EXPECT_EQ(m.values.lot, "L-GIVEN");
    // The union of both sources by name: bench from the settings, line and shift from the given
    // values, which were listed in the other order.
    EXPECT_EQ(m.values.fields, (Fields{{"bench", "4"}, {"line", "other"}, {"shift", "B"}}));
    EXPECT_TRUE(m.pinned_lines.isEmpty());

    // The settings as the pins left them: the pinned values stay, each overruled option said once.
    settings = trace_settings(store_of("[trace]\nlot = L-PIN\nwork_order = W\nfields = line=smt3\n"));
    // The settings passed in already hold the pinned values; the pins tell the merge which given
    // values must not replace them. The given shift is not pinned, so it still joins.
    m = merge_trace(settings, given, pins);
    EXPECT_EQ(m.values.lot, "L-PIN");
    EXPECT_EQ(m.values.operator_id, "jdoe");
    EXPECT_EQ(m.values.fields, (Fields{{"line", "smt3"}, {"shift", "B"}}));
    EXPECT_EQ(m.pinned_lines,
              (QStringList{"--lot is pinned by the profile /etc/vesk/profile.ini; it was not changed",
                           "field line is pinned by the profile /etc/vesk/profile.ini; it was not changed"}));

    // The pinned value given again is no conflict.
    TraceValues same;
    same.lot = "L-PIN";
    same.fields = {{"line", "smt3"}};
    EXPECT_TRUE(merge_trace(settings, same, pins).pinned_lines.isEmpty());

    // Given fields that would take the set past its bound.
    TraceValues many;
    // None of f0 to f7 is named line, the one field the settings hold, so the union has 1 + 8 = 9
    // fields.
    for (int i = 0; i < 8; ++i)
        many.fields.append({QStringLiteral("f%1").arg(i), "v"});
    EXPECT_TRUE(merge_trace(settings, many, pins).problem.contains("9 fields, more than the 8"));
}

TEST(TraceMissing, names_each_missing_value_and_where_to_give_it)
{
    TraceValues v;
    v.operator_id = "jdoe";
    v.fields = {{"line", "3"}};
    EXPECT_EQ(trace_missing_refusal(v, {"operator", "line"}), QString());
    EXPECT_EQ(trace_missing_refusal(v, {}), QString());
    // The names follow the order of the require list, without operator, which is set. A name that
    // is not a built-in value, here shift, is suggested through --field.
    EXPECT_EQ(trace_missing_refusal(v, {"operator", "work_order", "lot", "shift"}),
              "not started: work_order, lot, shift required by [trace] require and not given (--work-order W --lot L "
              "--field shift=VALUE, or [trace] in the settings; the window asks at the start of a shift)");
}

} // namespace
