// Options one by one: definition checks, identifiers, matching, values, switches and constraints.

#include "vexo/zarn/tclaps/arg_exception.hpp"
#include "vexo/zarn/tclaps/constraint.hpp"
#include "vexo/zarn/tclaps/switch_arg.hpp"
#include "vexo/zarn/tclaps/value_arg.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace TCLAPS;

// Returns the what() text of a thrown ArgException. The fallback text turns a missing exception
// into a readable mismatch, while exceptions of other types pass through and fail the test.
template <class F>
std::string argError(F&& f) {
    try {
        f();
    } catch (const ArgException& e) {
        return e.what();
    }
    return "<no exception>";
}

// The constructor itself must refuse a bad flag or name. The expected texts have the form "id --
// message", and the id repeats the bad spelling, so the name "-name" shows up as "(---name)".
TEST(Arg, DefinitionErrors) {
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"ab", "name"}, "-ab (--name) -- Argument flag can only be one character long"},
        {{"-", "name"}, "-- (--name) -- Argument flag cannot be either '-' or '--' or a space."},
        {{" ", "name"}, "-  (--name) -- Argument flag cannot be either '-' or '--' or a space."},
        {{"", "-name"}, "(---name) -- Argument name begin with either '-' or '--' or space."},
        {{"", "na me"}, "(--na me) -- Argument name begin with either '-' or '--' or space."},
    };
    for (const auto& [spec, text] : cases) {
        EXPECT_EQ(argError([&] { SwitchArg(spec.first, spec.second, "", false); }), text);
    }
    // The flag "-" is refused above under another name, but accepted together with "ignore_rest".
    EXPECT_NO_THROW(SwitchArg("-", "ignore_rest", "", false));
}

// Square brackets in the short identifier mark an optional option, and a required one has none.
// The long identifier has no brackets, and the description carries the "(required)" mark instead.
TEST(Arg, Identifiers) {
    ValueArg<std::string> input("i", "input", "the input", true, "", "string");
    EXPECT_EQ(input.toString(), "-i (--input)");
    EXPECT_EQ(input.shortID(), "-i <string>");
    EXPECT_EQ(input.longID(), "-i <string>,  --input <string>");
    EXPECT_EQ(input.getDescription(), "(required)  the input");

    ValueArg<std::string> readconfig("", "readconfig", "read", false, "zarn.config", "string");
    EXPECT_EQ(readconfig.shortID(), "[--readconfig <string>]");
    EXPECT_EQ(readconfig.longID(), "--readconfig <string>");

    auto c3 = std::make_shared<ValuesConstraint<std::string>>(std::vector<std::string>{"3d", "4d"});
    // With a constraint in place of a type text, the label between the angle brackets is the
    // constraint's own "3d|4d".
    ValueArg<std::string> ff("", "ff", "which", true, "4d", c3);
    EXPECT_EQ(ff.toString(), "(--ff)");
    EXPECT_EQ(ff.shortID(), "--ff <3d|4d>");

    SwitchArg mgf("o", "MgfOutput.enable", "mgf", false);
    EXPECT_EQ(mgf.shortID(), "[-o]");
    EXPECT_EQ(mgf.longID(), "-o,  --MgfOutput.enable");
}

TEST(Arg, ValueGivenTwiceOverwrites) {
    auto input = std::make_shared<ValueArg<std::string>>("i", "input", "", true, "", "string");
    std::vector<std::string> args{"-i", "a", "--input", "b"};
    int i = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(input->processArg(&i, args));
    // processArg() leaves the index on the value it has taken, not on the following token, so the
    // test moves it to 2 for the next option.
    EXPECT_EQ(i, 1);
    i = 2;
    EXPECT_TRUE(input->processArg(&i, args));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Argument already set - overwriting: -i (--input)\n");
    EXPECT_EQ(input->getValue(), "b");

    // After a reset the option counts as never given: the default is back and the next value
    // brings no overwrite line.
    input->reset();
    EXPECT_EQ(input->getValue(), "");
    EXPECT_FALSE(input->isSet());
    i = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(input->processArg(&i, args));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Arg, ValueTokens) {
    auto input = std::make_shared<ValueArg<std::string>>("i", "input", "", true, "", "string");
    std::vector<std::string> last{"--input"};
    int i = 0;
    EXPECT_EQ(argError([&] { input->processArg(&i, last); }), "-i (--input) -- Missing a value for this argument!");
    // The index has moved on before the missing value is noticed, so it now equals the size of the
    // one-token list.
    EXPECT_EQ(i, 1);

    // Whatever follows is the value, even an option name.
    std::vector<std::string> next{"--input", "--ff"};
    i = 0;
    EXPECT_TRUE(input->processArg(&i, next));
    EXPECT_EQ(input->getValue(), "--ff");

    // With the command line's blank delimiter "--input=x" is not this option's token.
    std::vector<std::string> joined{"--input=x"};
    i = 0;
    EXPECT_FALSE(input->processArg(&i, joined));

    // A token whose letters switches have taken is refused.
    std::vector<std::string> blanked{std::string("-") + Arg::kBlankChar + "i", "x"};
    i = 0;
    EXPECT_FALSE(input->processArg(&i, blanked));
}

// With "=" as delimiter the value must sit in the same token as the name. The blank in "x y"
// survives because a string is read as one whole line.
TEST(Arg, DelimitedTokensOfTheConfigurationFile) {
    auto input = std::make_shared<ValueArg<std::string>>("i", "input", "", true, "old", "string");
    auto charge = std::make_shared<ValueArg<int>>("c", "upperCharge", "", true, 5, "int");
    input->setDelimiter('=');
    charge->setDelimiter('=');
    std::vector<std::string> lines{"--input=x y", "--input", "--input=", "--upperCharge=", "--upperCharge=7"};
    int i = 0;
    EXPECT_TRUE(input->processArg(&i, lines));
    EXPECT_EQ(input->getValue(), "x y");
    i = 1;
    EXPECT_EQ(argError([&] { input->processArg(&i, lines); }),
              "-i (--input) -- Couldn't find delimiter for this argument!");
    // "name=" is the empty text for a string, nothing for a number.
    i = 2;
    // The first line has already set this option, so an overwrite line is printed here; capturing
    // it keeps it out of the test's output.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(input->processArg(&i, lines));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(input->getValue(), "");
    i = 3;
    EXPECT_EQ(argError([&] { charge->processArg(&i, lines); }),
              "-c (--upperCharge) -- Couldn't read argument value from string ''");
    // The failed conversion before this does not block the option: the next line is read as usual.
    i = 4;
    EXPECT_TRUE(charge->processArg(&i, lines));
    EXPECT_EQ(charge->getValue(), 7);
}

// Follows one token through two switches: "b" takes its letter from "-ab" and reports the token as
// unfinished, then "a" takes the last letter and reports it as used.
TEST(Arg, SwitchesAloneAndInGroups) {
    auto a = std::make_shared<SwitchArg>("a", "alpha", "", false);
    auto b = std::make_shared<SwitchArg>("b", "beta", "", false);
    std::vector<std::string> args{"-ab"};
    int i = 0;
    EXPECT_FALSE(b->processArg(&i, args));  // "a" is still left in the token
    EXPECT_TRUE(b->getValue());
    EXPECT_TRUE(a->processArg(&i, args));
    EXPECT_TRUE(a->getValue());

    // The group above has set this switch; without a reset the error could come from that earlier
    // use and not from the doubled letter.
    a->reset();
    std::vector<std::string> twice{"-aa"};
    EXPECT_EQ(argError([&] { a->processArg(&i, twice); }), "-a (--alpha) -- Argument already set!");

    a->reset();
    std::vector<std::string> tokens{"--alpha", "-a"};
    i = 0;
    EXPECT_TRUE(a->processArg(&i, tokens));
    i = 1;
    EXPECT_EQ(argError([&] { a->processArg(&i, tokens); }), "-a (--alpha) -- Argument already set!");

    // The second pass after a configuration file may give the switch once more, but only once.
    a->allowSettingAgain(true);
    // The index stays at 1 for both calls. A token that matches in full is not blanked, so "-a"
    // can be offered again; the first call uses up the permission and the second one fails.
    EXPECT_TRUE(a->processArg(&i, tokens));
    EXPECT_EQ(argError([&] { a->processArg(&i, tokens); }), "-a (--alpha) -- Argument already set!");
    // Set twice, the switch is still the opposite of its default and has not toggled back to
    // false.
    EXPECT_TRUE(a->getValue());
}

TEST(Constraint, RangesAndValues) {
    RangeConstraint<int> c1(0, 100);
    EXPECT_EQ(c1.description(), "in [0,100]");
    EXPECT_TRUE(c1.check(0));
    EXPECT_TRUE(c1.check(100));
    EXPECT_FALSE(c1.check(-1));
    EXPECT_FALSE(c1.check(101));

    RangeConstraint<double> c2(0.0, std::numeric_limits<double>::max());
    EXPECT_EQ(c2.shortID(), "in [0,1.7976931348623157e+308]");
    EXPECT_TRUE(c2.check(0.0));
    // Negative zero compares equal to zero, so it meets the lower bound, while the tiny negative
    // number in the next check does not.
    EXPECT_TRUE(c2.check(-0.0));
    EXPECT_FALSE(c2.check(-1e-300));
    EXPECT_FALSE(c2.check(std::numeric_limits<double>::infinity()));
    // Comparisons with a NaN are false, so it fails the range test without a check of its own.
    EXPECT_FALSE(c2.check(std::numeric_limits<double>::quiet_NaN()));
    // 0.05 has no exact double, and 17 significant digits make the stored neighbour visible; the
    // bound 1 is exact and stays short.
    EXPECT_EQ(RangeConstraint<double>(0.05, 1).description(), "in [0.050000000000000003,1]");

    ValuesConstraint<std::string> c3({"3d", "4d"});
    EXPECT_EQ(c3.shortID(), "3d|4d");
    EXPECT_TRUE(c3.check("4d"));
    EXPECT_FALSE(c3.check("3D"));
    EXPECT_FALSE(c3.check(" 3d"));
    ValuesConstraint<std::string> none({});
    EXPECT_EQ(none.description(), "");
    // An empty list refuses even the empty text, although its description is empty too.
    EXPECT_FALSE(none.check(""));
}

TEST(Constraint, ViolationsNameTheOption) {
    auto c3 = std::make_shared<ValuesConstraint<std::string>>(std::vector<std::string>{"3d", "4d"});
    auto ff = std::make_shared<ValueArg<std::string>>("", "ff", "", true, "4d", c3);
    auto c2 = std::make_shared<RangeConstraint<double>>(0.0, std::numeric_limits<double>::max());
    auto lockMass = std::make_shared<ValueArg<double>>("l", "Workflow.lockMass", "", false, 1221.990637, c2);
    std::vector<std::string> args{"--ff", "5d", "-l", "-0.5", "-l", "1e300x"};
    int i = 0;
    // Caught by hand instead of through argError(), because the message, the id and the type
    // description are compared one by one.
    try {
        ff->processArg(&i, args);
        FAIL();
    } catch (const ArgException& e) {
        EXPECT_EQ(e.error(), "Value '5d' does not meet constraint: 3d|4d");
        EXPECT_EQ(e.id(), "(--ff)");
        EXPECT_EQ(e.typeDescription(), "Generic ArgException");
        EXPECT_STREQ(e.what(), "(--ff) -- Value '5d' does not meet constraint: 3d|4d");
    }
    EXPECT_EQ(ff->getValue(), "4d");  // a refused value is not kept
    EXPECT_FALSE(ff->isSet());
    // The token after "-l" is taken as its value even though "-0.5" starts like a flag, so the
    // range refuses it and not the matching.
    i = 2;
    EXPECT_EQ(argError([&] { lockMass->processArg(&i, args); }),
              "-l (--Workflow.lockMass) -- Value '-0.5' does not meet constraint: in [0,1.7976931348623157e+308]");
    // "1e300" converts, but the "x" left behind counts as a second value, so this is a conversion
    // error and the range is not what refuses it.
    i = 4;
    EXPECT_EQ(argError([&] { lockMass->processArg(&i, args); }),
              "-l (--Workflow.lockMass) -- More than one valid value parsed from string '1e300x'");
    // Neither of the two failed attempts has replaced the default.
    EXPECT_EQ(lockMass->getValue(), 1221.990637);
}

TEST(ArgException, EachKeepsItsOwnText) {
    const ArgException first("first text", "undefined");
    const CmdLineParseException second("second text", "foo");
    // The pointer is taken before second.what() is called and read after it, so a text buffer
    // shared between exceptions would show up here.
    const char* firstWhat = first.what();
    EXPECT_STREQ(second.what(), "foo -- second text");
    EXPECT_STREQ(firstWhat, "undefined -- first text");
    // The id "undefined" stands for no particular option, so argId() gives a single blank instead
    // of an "Argument: " text.
    EXPECT_EQ(first.argId(), " ");
    EXPECT_EQ(second.argId(), "Argument: foo");
    EXPECT_EQ(ArgNullPtrException().error(), "NullPtrException");
}

}  // namespace
