/*
 * Checks the contract text from the tree walk in ParameterSet down to the formatting and filtering
 * in KeyValueContractBuilder. Sets are filled, handed to buildContract(), and the resulting lines
 * compared, so key order and number formats are fixed exactly. The last test swaps in a recording
 * builder to see the dependent constraint text that buildContract() passes along.
 */
#include "vexo/nupf/parameters/contract_builder.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using namespace vexo::nupf;

TEST(KeyValueContractBuilder, KeysInOrderWithTheirTexts) {
    ParameterSet s("S");
    s.addParameter("a", "d", boost::any(3), false);
    ParameterSet x("X");
    x.addParameter("b", "d", boost::any(0.5), false);
    ParameterSet y("Y");
    y.addParameter("c", "d", boost::any(std::string("s")), false);
    // Y is added before X, yet X.b comes out first because children are kept sorted by name.
    s.addChildParameterSet(y);
    s.addChildParameterSet(x);
    KeyValueContractBuilder builder(false, false);
    EXPECT_EQ(s.buildContract(builder), "a=3\nX.b=0.500000\nY.c=\"s\"\n");
    const std::map<std::string, std::string> expected{{"a", "3"}, {"X.b", "0.500000"}, {"Y.c", "\"s\""}};
    EXPECT_EQ(builder.getKeyValueMap(), expected);
}

// These texts differ from Parameter::valueText(): a list of bool prints true and false rather than
// 1 and 0, and std::uint64_t counts as unprintable here.
TEST(KeyValueContractBuilder, ValueTexts) {
    struct Case {
        boost::any value;
        std::string text;
    } cases[] = {
        {std::vector<std::vector<int>>{{1, 2}, {3}}, "[[1,2],[3]]"},
        {std::vector<bool>{true, false}, "[true,false]"},
        {std::vector<std::string>{"a", "b"}, "[\"a\",\"b\"]"},
        {std::vector<double>{}, "[]"},
        {std::vector<std::vector<std::string>>{{"q"}}, "[[\"q\"]]"},
        {1.5f, "1.500000"},
        {false, "false"},
        {std::uint64_t{5}, "<unprintable type>"},
        {boost::any(), "<unprintable type>"},
    };
    for (const auto& c : cases) EXPECT_EQ(KeyValueContractBuilder::contractText(c.value), c.text) << c.text;
}

TEST(KeyValueContractBuilder, FiltersSetAndHidden) {
    ParameterSet s("S");
    s.addParameter("req", "d", boost::any(1), true);
    s.addParameter("opt", "d", boost::any(2), false);
    s.addParameter("written", "d", boost::any(3), false);
    s.addParameter("target", "d", boost::any(4), false);
    s.mapParameter("written", "target");
    // Writes 5 to target as well, through the mapping, which also marks target as set.
    // mapParameter() had already hidden it.
    s.setParameterValue("written", boost::any(5));
    KeyValueContractBuilder onlySet(true, false);
    // Hidden parameters stay in when only the first flag is given, so target is listed; req and
    // opt were not set and drop out.
    EXPECT_EQ(s.buildContract(onlySet), "target=5\nwritten=5\n");
    KeyValueContractBuilder noHidden(false, true);
    // Now only target is left out. The required req shows its default 1 although
    // getParameterValueAny() would throw for it.
    EXPECT_EQ(s.buildContract(noHidden), "opt=2\nreq=1\nwritten=5\n");
    ParameterSet empty("E");
    KeyValueContractBuilder b(false, false);
    EXPECT_EQ(empty.buildContract(b), "");
    EXPECT_TRUE(b.getKeyValueMap().empty());
}

TEST(KeyValueContractBuilder, DependentConstraintsOfIdentityMappings) {
    struct Recorder : IContractBuilder {
        std::map<std::string, std::string> dependent;
        void addEntry(const std::string& key, const Parameter&, const std::string& d) override { dependent[key] = d; }
        // The fixed text shows that buildContract() returns the builder's result unchanged.
        std::string getContract() override { return "c"; }
    } recorder;
    ParameterSet s("S");
    s.addParameter("n", "d", boost::any(5), false);
    ParameterSet child("C");
    child.addParameter("n", "d", boost::any(5), false, std::make_shared<RangeConstraint<int>>(1, 10));
    child.addParameter("m", "d", boost::any(5), false, std::make_shared<RangeConstraint<int>>(2, 9));
    child.addParameter("k", "d", boost::any(5), false, std::make_shared<RangeConstraint<int>>(0, 99));
    // The set is copied here, so its parameters must be declared before this line, and the
    // mappings below need the child in place.
    s.addChildParameterSet(child);
    s.mapParameter("n", "C.n");
    s.mapParameter("n", "C.m");
    // Returns its input unchanged, but the overload taking a conversion marks the mapping as not
    // an identity, so the range of k is missing from the expected text.
    s.mapParameter("n", "C.k", [](boost::any v) { return v; });
    EXPECT_EQ(s.buildContract(recorder), "c");
    EXPECT_EQ(recorder.dependent["n"], "in [1,10] (int),in [2,9] (int)");
    // Matched by the parameter's own name, so the child's "n" shares the text.
    EXPECT_EQ(recorder.dependent["C.n"], "in [1,10] (int),in [2,9] (int)");
    EXPECT_EQ(recorder.dependent["C.m"], "");
}
