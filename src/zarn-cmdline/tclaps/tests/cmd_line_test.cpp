// The registry: list order, duplicates, the parse loop, required options, the built-in
// switches, exclusive groups and the second pass over a command line.

#include "vexo/testing/log_capture.hpp"
#include "vexo/zarn/tclaps/cmd_line.hpp"
#include "vexo/zarn/tclaps/constraint.hpp"
#include "vexo/zarn/tclaps/switch_arg.hpp"
#include "vexo/zarn/tclaps/value_arg.hpp"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

using namespace TCLAPS;

/// A registry with "write", "readconfig", "ff" and "input" registered in that order, plus
/// the switches "a" and "b".
struct Registry {
    // The body runs once cmd and the six options below are built by their member initialisers, so
    // add() gets finished objects. The order of these calls fixes the list order that other tests
    // rely on: the newest option comes first, which is why messages name input before ff.
    Registry() : cmd("the message") {
        cmd.add(write);
        cmd.add(readconfig);
        cmd.add(ff);
        cmd.add(input);
        cmd.add(a);
        cmd.add(b);
    }

    /// The what() text of parsing `tokens` (program name first), or "" when it parses.
    std::string parse(std::vector<const char*> tokens) {
        // An empty result means the line parsed, so the tables can use "" for success. The count
        // passed on is the vector's size, and no null pointer follows the last token, unlike in
        // main's argv.
        try {
            cmd.parse(static_cast<int>(tokens.size()), tokens.data());
        } catch (const ArgException& e) {
            return e.what();
        }
        return "";
    }

    /// Parses `tokens` in one pass, or when `separateCheck`, without the required check and then
    /// the check alone; what they throw leaves.
    void parseInSteps(std::vector<const char*> tokens, bool separateCheck) {
        // Both paths should end in the same error. In the split form a bad token leaves from the
        // first call, so checkRequired() runs just for lines whose tokens were all accepted.
        const int argc = static_cast<int>(tokens.size());
        if (separateCheck) {
            cmd.parseWithoutRequiredCheck(argc, tokens.data());
            cmd.checkRequired();
        } else {
            cmd.parse(argc, tokens.data());
        }
    }

    CmdLine cmd;
    std::shared_ptr<SwitchArg> write = std::make_shared<SwitchArg>("", "write", "writes", false);
    std::shared_ptr<ValueArg<std::string>> readconfig =
        std::make_shared<ValueArg<std::string>>("", "readconfig", "reads", false, "zarn.config", "string");
    // The default "4d" is one of the allowed values, so the tests pass "3d" to tell a parsed value
    // from the untouched default. A default does not satisfy the required check: without "--ff"
    // the option still counts as missing.
    std::shared_ptr<ValueArg<std::string>> ff = std::make_shared<ValueArg<std::string>>(
        "", "ff", "which", true, "4d",
        std::make_shared<ValuesConstraint<std::string>>(std::vector<std::string>{"3d", "4d"}));
    std::shared_ptr<ValueArg<std::string>> input =
        std::make_shared<ValueArg<std::string>>("i", "input", "the input", true, "", "string");
    // The two switches have one-letter flags so that they can share a token, as in "-ab".
    std::shared_ptr<SwitchArg> a = std::make_shared<SwitchArg>("a", "alpha", "", false);
    std::shared_ptr<SwitchArg> b = std::make_shared<SwitchArg>("b", "beta", "", false);
};

std::vector<std::string> namesOf(CmdLine& cmd) {
    std::vector<std::string> names;
    for (const auto& arg : cmd.getArgList()) names.push_back(arg->getName());
    return names;
}

TEST(CmdLine, ListRunsFromTheLastRegisteredToTheBuiltIns) {
    Registry r;
    // Each add() puts its option in front: b was added last, so "beta" leads and "write" is the
    // last of the fixture's own. The three built-in switches stand behind them.
    EXPECT_EQ(namesOf(r.cmd), (std::vector<std::string>{"beta", "alpha", "input", "ff", "readconfig", "write",
                                                        "ignore_rest", "version", "help"}));
    // The placeholder stands until a parse stores the first token. After reset() the name is an
    // empty string instead, as SecondParseWithoutResetFailsAtTheFirstSwitch checks.
    EXPECT_EQ(r.cmd.getProgramName(), "not_set_yet");
}

// Flag and name are compared separately, and one match is enough for a refusal. An empty flag is
// no match: write, readconfig and ff have none and register side by side in the fixture.
TEST(CmdLine, DuplicatesAreRefused) {
    Registry r;
    const auto addError = [&](std::shared_ptr<Arg> arg) {
        try {
            r.cmd.add(std::move(arg));
        } catch (const ArgException& e) {
            return std::string(e.what());
        }
        // The marker text makes an accepted duplicate show up as a plain string mismatch in the
        // comparisons below.
        return std::string("<no exception>");
    };
    EXPECT_EQ(addError(std::make_shared<SwitchArg>("", "help", "", false)),
              "--help -- Argument with same flag/name already exists!");
    // The name "other" is new here; the flag "h" alone collides with the built-in help switch.
    EXPECT_EQ(addError(std::make_shared<SwitchArg>("h", "other", "", false)),
              "-h,  --other -- Argument with same flag/name already exists!");
    // The value type plays no part: an int option named "ff" collides with the registered string
    // option.
    EXPECT_EQ(addError(std::make_shared<ValueArg<int>>("", "ff", "", false, 1, "int")),
              "--ff <int> -- Argument with same flag/name already exists!");
    // A null pointer is refused with an exception of its own, and as there is no option to name,
    // the id reads "undefined".
    EXPECT_EQ(addError(nullptr), "undefined -- NullPtrException");
}

TEST(CmdLine, ParseErrors) {
    struct Case {
        std::vector<const char*> tokens;
        std::string error;
    };
    // Tokens are handled from left to right, so a bad one ends the parse before the required
    // check: "foo" is reported although "-i" is missing too. In "-\az" the \a is the bell
    // character, which a switch leaves in place of its letter: in "-az" the a is taken, then z
    // matches nothing. "-alpha" is read the same way, as joined letters, so its second a finds the
    // switch already set.
    const Case cases[] = {
        {{"prog", "--ff", "3d", "-i", "x"}, ""},
        {{"prog"}, "undefined -- Required arguments missing: input, ff (give each as --<name> <value>)"},
        {{"prog", "-i", "x"}, "undefined -- Required argument missing: ff (give it as --ff <value>)"},
        {{"prog", "--ff", "5d", "-i", "x"}, "(--ff) -- Value '5d' does not meet constraint: 3d|4d"},
        {{"prog", "--ff", "3d", "-i", "x", "-i", "y"}, "undefined -- Too many arguments!"},
        // The second "-i" does not stand in for the missing "--ff".
        {{"prog", "-i", "x", "-i", "y"}, "undefined -- Required argument missing: ff (give it as --ff <value>)"},
        {{"prog", "foo", "--ff", "3d"}, "foo -- Couldn't find match for argument"},
        {{"prog", "--ff", "3d", "-i", "x", "-az"}, "-\az -- Couldn't find match for argument"},
        {{"prog", "--ff", "3d", "-i", "x", "-ab", "", "-"}, ""},
        {{"prog", "--ff", "3d", "-i", "x", "-aa"}, "-a (--alpha) -- Argument already set!"},
        // A long option with one dash, and a misspelt one, say what was meant.
        {{"prog", "-ff", "3d", "-i", "x"},
         "-ff -- Couldn't find match for argument (-ff: long options take two dashes: --ff)"},
        {{"prog", "--ff", "3d", "-i", "x", "-alpha"},
         "-a (--alpha) -- Argument already set! (-alpha: long options take two dashes: --alpha)"},
        {{"prog", "--ff", "3d", "--inptu", "x"}, "--inptu -- Couldn't find match for argument (did you mean --input?)"},
        {{"prog", "--ff", "3d", "-i", "x", "--Alpha"},
         "--Alpha -- Couldn't find match for argument (did you mean --alpha?)"},
        {{"prog", "--ff", "3d", "-i", "x", "--zzzzzz"}, "--zzzzzz -- Couldn't find match for argument"},
        // Everything after the ignore-rest switch is skipped; the required check still runs.
        {{"prog", "--ff", "3d", "--", "-i", "x", "-h", "--version"},
         "undefined -- Required argument missing: input (give it as --input <value>)"},
        {{"prog", "--ff", "3d", "--ignore_rest", "foo"},
         "undefined -- Required argument missing: input (give it as --input <value>)"},
    };
    for (const Case& c : cases) {
        // Options remember that they were set, so each line needs its own registry; a shared one
        // would report "Argument already set!" for a switch used in an earlier case.
        Registry r;
        // A value option given twice prints an overwriting notice to standard output. The capture
        // keeps it out of the test log and has to be ended before the next one starts.
        testing::internal::CaptureStdout();
        const std::string error = r.parse(c.tokens);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, c.error) << c.tokens.size();
    }
}

TEST(CmdLine, ARepeatedRequiredOptionIsNamedBeforeTheCountsError) {
    struct Case {
        std::vector<const char*> tokens;
        std::string error;
        std::vector<std::string> named;
    };
    // The error depends on the number of required options seen, compared with the two registered.
    // Three times "-i" gives 3, above 2, so it is "Too many arguments!" even though ff is absent.
    // Twice "-i" gives 2, which matches the count, and the missing ff is reported instead. The log
    // line about the repeated option is expected in both cases.
    const Case cases[] = {
        {{"prog", "--ff", "3d", "-i", "x", "-i", "y"},
         "undefined -- Too many arguments!",
         {"-i (--input) was given 2"}},
        {{"prog", "--ff", "3d", "--ff", "4d", "--input", "x", "-i", "y"},
         "undefined -- Too many arguments!",
         {"-i (--input) was given 2", "(--ff) was given 2"}},
        {{"prog", "-i", "x", "-i", "y", "-i", "z"}, "undefined -- Too many arguments!", {"-i (--input) was given 3"}},
        {{"prog", "-i", "x", "-i", "y"},
         "undefined -- Required argument missing: ff (give it as --ff <value>)",
         {"-i (--input) was given 2"}},
        {{"prog", "--ff", "3d", "-i", "x"}, "", {}},
    };
    for (const Case& c : cases) {
        // The repeat has to be logged by the combined parse and by the separate check alike.
        for (const bool separateCheck : {false, true}) {
            Registry r;
            // A new capture for each run lets the count below start from zero.
            vexo::testing::LogCapture log;
            std::string what;
            testing::internal::CaptureStdout();
            try {
                r.parseInSteps(c.tokens, separateCheck);
            } catch (const ArgException& e) {
                what = e.what();
            }
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(what, c.error);
            // Comparing the count as well as the texts catches extra lines: an option given once
            // must not be named, and the last case expects no line at all.
            EXPECT_EQ(log.count("[ERROR] vexo.cmdline.parse: The required option "), c.named.size()) << c.error;
            for (const std::string& named : c.named) {
                EXPECT_TRUE(log.has("ERROR", named + " times; give it once.")) << named;
            }
        }
    }
}

TEST(CmdLine, ErrorsLeaveAsPlainArgExceptionsAlsoFromTheSeparateRequiredCheck) {
    // One line for each kind of error: required options missing, one given twice, an unknown token
    // and a value outside the constraint. The last two leave while tokens are read, the first two
    // from the required check.
    const std::vector<std::vector<const char*>> lines = {
        {"prog"}, {"prog", "--ff", "3d", "-i", "x", "-i", "y"}, {"prog", "foo"}, {"prog", "--ff", "5d"}};
    for (const auto& tokens : lines) {
        for (const bool separateCheck : {false, true}) {
            Registry r;
            std::string what = "no error";
            // This stays false when nothing is thrown, so a line that parses by mistake fails too,
            // with "no error" in the message.
            bool plain = false;
            testing::internal::CaptureStdout();
            try {
                r.parseInSteps(tokens, separateCheck);
            } catch (const ArgException& e) {
                what = e.what();
                // The handler would also accept a derived class; typeid on the reference gives the
                // type of the object actually thrown and so tells the two apart.
                plain = typeid(e) == typeid(ArgException);
            }
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(plain) << what << (separateCheck ? ", separate check" : "");
        }
    }
}

TEST(CmdLine, OptionsSetBeforeAnErrorKeepTheirValues) {
    Registry r;
    // The switch b takes its letter out of "-bz" before z fails, hence the bell character in the
    // text and the true value of b below. Nothing is rolled back on an error, and the missing
    // input goes unreported because the required check is not reached.
    EXPECT_EQ(r.parse({"prog", "-a", "--ff", "3d", "-bz"}), std::string("-\az -- Couldn't find match for argument"));
    EXPECT_TRUE(r.a->getValue());
    EXPECT_TRUE(r.b->getValue());
    EXPECT_EQ(r.ff->getValue(), "3d");
    EXPECT_EQ(r.cmd.getProgramName(), "prog");
}

TEST(CmdLine, HelpAndVersionEndTheParseWithStatusZero) {
    for (const char* token : {"-h", "--help", "--version"}) {
        Registry r;
        // The trailing "foo" would raise a match error if parsing went on after the switch, and
        // the missing required options would raise another. An ExitException therefore shows that
        // the parse stopped at the switch itself.
        std::vector<const char*> tokens{"prog", token, "foo"};
        testing::internal::CaptureStdout();
        try {
            r.cmd.parse(static_cast<int>(tokens.size()), tokens.data());
            ADD_FAILURE() << token << " did not end the parse";
        } catch (const ExitException& e) {
            EXPECT_EQ(e.getExitStatus(), 0);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        if (std::string(token) == "--version") {
            // The fixture gives the registry no version, which prints as "none"; the program name
            // comes from the first token.
            EXPECT_EQ(out, "\nprog  version: none\n\n");
        } else {
            EXPECT_NE(out.find("USAGE: "), std::string::npos);
        }
    }
}

TEST(CmdLine, SecondParseWithoutResetFailsAtTheFirstSwitch) {
    Registry r;
    std::vector<const char*> tokens{"prog", "--ff", "3d", "-a", "-i", "x"};
    ASSERT_EQ(r.parse(tokens), "");
    testing::internal::CaptureStdout();
    // A value option that is already set is overwritten with a notice, while a switch that is
    // already set is an error. So "--ff" passes with one printed line, "-a" stops the parse, and
    // "-i" is not reached, which is why no second notice appears.
    EXPECT_EQ(r.parse(tokens), "-a (--alpha) -- Argument already set!");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Argument already set - overwriting: (--ff)\n");

    // reset() puts the switch back to its default and clears the marks that made the second parse
    // fail, so the same tokens are accepted again.
    r.cmd.reset();
    EXPECT_EQ(r.cmd.getProgramName(), "");
    EXPECT_FALSE(r.a->getValue());
    EXPECT_EQ(r.parse(tokens), "");
}

TEST(CmdLine, SecondPassAppliesEveryTokenAgain) {
    Registry r;
    std::vector<const char*> tokens{"prog", "--", "-a", "--ff", "3d", "-i", "x"};
    // Everything behind "--" is skipped, so both required options are still missing at this point;
    // parse() would throw here.
    r.cmd.parseWithoutRequiredCheck(static_cast<int>(tokens.size()), tokens.data());
    EXPECT_EQ(r.ff->getValue(), "4d");  // ignored after "--"
    // With '=' as delimiter the option finds name and value in one token, the form a configuration
    // line has. The blank must be restored afterwards so that "-i x" works again as two tokens.
    r.input->setDelimiter('=');
    std::vector<std::string> file{"--input=from-file"};
    int i = 0;
    r.input->processArg(&i, file);
    r.input->setDelimiter(' ');
    r.a->reset();
    std::vector<std::string> aOn{"-a"};
    i = 0;
    // Turning the switch on beforehand sets up the state in which parse() would fail with
    // "Argument already set!".
    r.a->processArg(&i, aOn);

    std::vector<const char*> again{"prog", "-a", "--ff", "3d", "-i", "x"};
    testing::internal::CaptureStdout();
    // The second pass has to accept options that already hold a value, and it must not carry over
    // the "--" of the first pass, or ff would keep "4d". The later value wins: input changes from
    // "from-file" to "x".
    EXPECT_NO_THROW(r.cmd.parseAgain(static_cast<int>(again.size()), again.data()));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.a->getValue());
    EXPECT_EQ(r.ff->getValue(), "3d");
    EXPECT_EQ(r.input->getValue(), "x");

    // Required options must hold a value from somewhere; tokens are checked as always.
    Registry fresh;
    std::vector<const char*> missing{"prog", "-i", "x"};
    const auto again2 = [&](std::vector<const char*> t) {
        try {
            fresh.cmd.parseAgain(static_cast<int>(t.size()), t.data());
        } catch (const ArgException& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(again2(missing), "undefined -- Required argument missing: ff (give it as --ff <value>)");
    testing::internal::CaptureStdout();
    // The same registry is used a second time, and the unknown token is still refused although
    // earlier options are set.
    EXPECT_EQ(again2({"prog", "--ff", "3d", "foo"}), "foo -- Couldn't find match for argument");
    testing::internal::GetCapturedStdout();
}

TEST(CmdLine, ATallyShortOfTheCountWithEveryRequiredOptionSetNamesNoneAndGivesNoHint) {
    // As the configuration file sets them: offered to the options without being counted.
    Registry r;
    for (const char* line : {"--ff=3d", "--input=from-file"}) {
        std::vector<std::string> file{line};
        int i = 0;
        // The casts to the common base let both options stand in one list. Each line is offered to
        // both, and the option whose name matches takes it.
        for (const auto& option : {std::static_pointer_cast<Arg>(r.ff), std::static_pointer_cast<Arg>(r.input)}) {
            option->setDelimiter('=');
            option->processArg(&i, file);
            option->setDelimiter(' ');
        }
    }
    // No required option was seen among the tokens, so the count is 0 instead of 2 and the check
    // fails. Yet both hold a value, so there is no name to list: the text ends after the colon and
    // the blank.
    EXPECT_EQ(r.parse({"prog"}), "undefined -- Required argument missing: ");
}

TEST(CmdLine, ExclusiveGroups) {
    CmdLine cmd("m");
    auto x = std::make_shared<SwitchArg>("x", "xray", "", false);
    auto y = std::make_shared<SwitchArg>("y", "yankee", "", false);
    // xorAdd() registers both switches and ties them together. It also puts a prefix before the
    // description, which is all that shows here because the description itself is empty.
    cmd.xorAdd(x, y);
    EXPECT_EQ(x->getDescription(), "(OR required)  ");
    std::vector<const char*> one{"prog", "-y"};
    EXPECT_NO_THROW(cmd.parse(2, one.data()));
    // Giving "-y" fulfils the group, and the switch that was not given is marked as well.
    EXPECT_TRUE(x->isXorSet());
    // Without the reset, the marks from the first parse would still be there and the second line
    // could fail for the wrong reason.
    cmd.reset();
    std::vector<const char*> both{"prog", "-x", "-y"};
    try {
        // The switch "-x" is accepted first; the conflict arises at the second one, so the error
        // names "-y".
        cmd.parse(3, both.data());
        FAIL();
    } catch (const ArgException& e) {
        EXPECT_STREQ(e.what(), "-y (--yankee) -- Mutually exclusive argument already set!");
    }
}

}  // namespace
