#pragma once
// The advice of the m/z tolerance WARNs as a user follows it: each alternative of a WARN ("…; give
// -m of 30 ppm and -d of 30 ppm with --Workflow.clusterAreaMzMax 1666 if your ions lie below m/z
// 1666, or leave out -u ppm and give -m of 0.01 Da and -d of 0.008 Da") read into the options it
// gives, and alternatives of several WARNs done together on one command line.

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace vexo::zarn::testing {

/// A value an alternative gives an option.
struct AdvisedValue {
    double value = 0;
    bool ppm = false;
    bool atLeast = false;  // "of at least"
};

/// What one alternative of a WARN gives.
struct AdviceAlternative {
    std::string text;
    std::map<std::string, AdvisedValue> values;  // by flag ("-d")
    std::optional<double> areaMax;               // --Workflow.clusterAreaMzMax
    std::vector<std::string> leftOut;            // unit options left out ("-u")
};

/// Whether the text of a WARN (without its prefix) is one of an m/z tolerance's.
inline bool isToleranceWarning(const std::string& text) {
    return text.rfind("LcmsClustering.massTolerance is ", 0) == 0 ||
           text.rfind("MsDeisotoping.massTolerance is ", 0) == 0;
}

/// The alternatives of a tolerance WARN: its text after the last "; ", split at ", or ".
inline std::vector<AdviceAlternative> adviceAlternatives(const std::string& warning) {
    const std::string advice = warning.substr(warning.rfind("; ") + 2);
    std::vector<AdviceAlternative> alternatives;
    static const std::regex value(R"((-[A-Za-z]) of (at least )?([0-9][0-9.e+-]*) (ppm|Da))");
    static const std::regex area(R"(--Workflow\.clusterAreaMzMax ([0-9][0-9.e+]*))");
    static const std::regex leave(R"(leave out (-[A-Za-z]) ppm)");
    for (std::size_t from = 0; from <= advice.size();) {
        const std::size_t to = std::min(advice.find(", or ", from), advice.size());
        AdviceAlternative a;
        a.text = advice.substr(from, to - from);
        for (std::sregex_iterator m(a.text.begin(), a.text.end(), value), end; m != end; ++m) {
            a.values[(*m)[1]] = {std::stod((*m)[3]), (*m)[4] == "ppm", (*m)[2].matched};
        }
        std::smatch m;
        if (std::regex_search(a.text, m, area)) a.areaMax = std::stod(m[1]);
        for (std::sregex_iterator l(a.text.begin(), a.text.end(), leave), end; l != end; ++l) {
            a.leftOut.push_back((*l)[1]);
        }
        alternatives.push_back(a);
        from = to + 5;
    }
    return alternatives;
}

/// A number as a command line gives it, without rounding.
inline std::string numberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

/// A command line with advice done.
struct FollowedAdvice {
    std::vector<std::string> tokens;
    std::string conflict;  // why the alternatives cannot all be done as written; empty: they can
};

/// `tokens` (option and value pairs) with the alternatives done together: each given value in
/// place of the option's, "at least" raising it to at least that, the narrowest area, a unit left
/// out removed. Values that contradict each other, or a value in a unit that the command line
/// does not then have ("-d of 30 Da" while -u stays ppm), are a conflict.
inline FollowedAdvice followAdvice(const std::vector<std::string>& tokens,
                                   const std::vector<AdviceAlternative>& chosen) {
    std::map<std::string, std::string> given;  // in the order of a map: the order does not matter
    std::vector<std::string> order;
    for (std::size_t k = 0; k + 1 < tokens.size(); k += 2) {
        if (given.count(tokens[k]) == 0) order.push_back(tokens[k]);
        given[tokens[k]] = tokens[k + 1];
    }
    FollowedAdvice followed;
    const auto conflict = [&](const std::string& why) {
        if (followed.conflict.empty()) followed.conflict = why;
    };
    std::map<std::string, AdvisedValue> exact, atLeast;
    std::optional<double> areaMax;
    for (const AdviceAlternative& a : chosen) {
        for (const auto& [flag, v] : a.values) {
            auto& into = v.atLeast ? atLeast : exact;
            const auto it = into.find(flag);
            if (it == into.end()) {
                into[flag] = v;
            } else if (v.atLeast) {
                it->second.value = std::max(it->second.value, v.value);
            } else if (it->second.value != v.value || it->second.ppm != v.ppm) {
                conflict(flag + " given two values: " + a.text);
            }
        }
        if (a.areaMax) areaMax = std::min(areaMax.value_or(*a.areaMax), *a.areaMax);
        for (const std::string& unit : a.leftOut) given.erase(unit);
    }
    const bool ppm = given.count("-u") != 0 && given["-u"] == "ppm";
    for (const auto& [flag, v] : atLeast) {
        const auto it = exact.find(flag);
        if (it == exact.end()) {
            exact[flag] = v;
        } else if (it->second.value < v.value) {
            conflict(flag + " given below the least that another WARN asks");
        }
    }
    for (const auto& [flag, v] : exact) {
        if (v.ppm != ppm) conflict(flag + " given in " + (v.ppm ? "ppm" : "Da") + " where the unit is not that");
        if (given.count(flag) == 0) order.push_back(flag);
        given[flag] = numberText(v.value);
    }
    if (areaMax) {
        const std::string option = "--Workflow.clusterAreaMzMax";
        if (given.count(option) == 0) order.push_back(option);
        const double before = given.count(option) != 0 ? std::stod(given[option]) : *areaMax;
        given[option] = numberText(std::min(before, *areaMax));
    }
    for (const std::string& option : order) {
        if (given.count(option) != 0) followed.tokens.insert(followed.tokens.end(), {option, given[option]});
    }
    return followed;
}

}  // namespace vexo::zarn::testing
