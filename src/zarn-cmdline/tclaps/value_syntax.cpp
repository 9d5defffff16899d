#include "vexo/zarn/tclaps/value_syntax.hpp"

#include "vexo/zarn/tclaps/arg_exception.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace TCLAPS {
namespace {

const char* const kListFormatError =
    "Error while parsing vector input. Lists must have the format (1,2,3), lists of lists (1,2,3;4,5;;6,7,8,9)";

template <class T>
const char* typeWord();
template <>
const char* typeWord<int>() {
    return "int";
}
template <>
const char* typeWord<double>() {
    return "double";
}

template <class T>
T convertElement(const std::string& piece) {
    try {
        return boost::lexical_cast<T>(piece);
    } catch (const boost::bad_lexical_cast&) {
        throw std::runtime_error("Could not parse \"" + piece + "\" as a " + typeWord<T>());
    }
}

std::vector<std::string> splitKeepingEmpty(const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(separators));
    return pieces;
}

/// Reads "(" and the text up to ")" (or the end). False when the stream failed on the way:
/// nothing at all after the "(".
bool readParenthesised(std::istream& in, std::string& inner) {
    char open = 0;
    if (!in.get(open) || open != '(') throw std::runtime_error(kListFormatError);
    return static_cast<bool>(std::getline(in, inner, ')'));
}

template <class T>
void readFlatList(std::istream& in, std::vector<T>& values) {
    values.clear();
    std::string inner;
    if (!readParenthesised(in, inner) || inner.empty()) return;
    for (const std::string& piece : splitKeepingEmpty(inner, ",")) values.push_back(convertElement<T>(piece));
}

template <class T>
void writeElements(std::ostream& out, const std::vector<T>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out << ',';
        out << numberText(values[i]);
    }
}

/// One read of a value (the stream extraction of its type).
void readOne(std::istream& in, int& value) { in >> value; }
void readOne(std::istream& in, double& value) { in >> value; }
void readOne(std::istream& in, std::string& value) { std::getline(in, value); }
void readOne(std::istream& in, std::vector<int>& value) { readList(in, value); }
void readOne(std::istream& in, std::vector<double>& value) { readList(in, value); }
void readOne(std::istream& in, std::vector<std::vector<double>>& value) { readListOfLists(in, value); }

/// What a refused number leaves open: "0,02" is a decimal comma, which reads as two values.
template <class T>
std::string remedyFor(const std::string&) {
    return "";
}
template <>
std::string remedyFor<double>(const std::string& text) {
    const auto comma = text.find(',');
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) return "";
    std::string withPoint = text;
    withPoint[comma] = '.';
    double read = 0.0;
    std::istringstream in(withPoint);
    in.imbue(std::locale::classic());
    if (!(in >> read) || in.peek() != std::char_traits<char>::eof()) return "";
    return ": use a decimal point ('" + withPoint + "')";
}

template <class T>
void extract(T& value, const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    int reads = 0;
    while (in.good()) {
        if (in.peek() == std::char_traits<char>::eof()) break;
        readOne(in, value);
        ++reads;
    }
    if (reads == 0 || (reads == 1 && in.fail())) {
        throw ArgParseException("Couldn't read argument value from string '" + text + "'");
    }
    if (reads > 1) {
        throw ArgParseException("More than one valid value parsed from string '" + text + "'" + remedyFor<T>(text));
    }
}

}  // namespace

std::string numberText(int value) { return std::to_string(value); }

std::string numberText(double value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return std::signbit(value) ? "-inf" : "inf";
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.*g", 17, value);
    return buffer;
}

void readList(std::istream& in, std::vector<int>& values) { readFlatList(in, values); }
void readList(std::istream& in, std::vector<double>& values) { readFlatList(in, values); }

void readListOfLists(std::istream& in, std::vector<std::vector<double>>& values) {
    values.clear();
    std::string inner;
    // "()" is the empty outer list: a list holding one empty inner list has no text.
    if (!readParenthesised(in, inner) || inner.empty()) return;
    for (const std::string& piece : splitKeepingEmpty(inner, ";")) {
        std::vector<double> list;
        if (!piece.empty()) {
            for (const std::string& element : splitKeepingEmpty(piece, ",")) {
                list.push_back(convertElement<double>(element));
            }
        }
        values.push_back(std::move(list));
    }
}

void writeList(std::ostream& out, const std::vector<int>& values) {
    out << '(';
    writeElements(out, values);
    out << ')';
}

void writeList(std::ostream& out, const std::vector<double>& values) {
    out << '(';
    writeElements(out, values);
    out << ')';
}

void writeListOfLists(std::ostream& out, const std::vector<std::vector<double>>& values) {
    out << '(';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out << ';';
        writeElements(out, values[i]);
    }
    out << ')';
}

void ValueExtractor::extractValue(int& value, const std::string& text) { extract(value, text); }
void ValueExtractor::extractValue(double& value, const std::string& text) { extract(value, text); }
void ValueExtractor::extractValue(std::string& value, const std::string& text) { extract(value, text); }
void ValueExtractor::extractValue(std::vector<int>& value, const std::string& text) { extract(value, text); }
void ValueExtractor::extractValue(std::vector<double>& value, const std::string& text) { extract(value, text); }
void ValueExtractor::extractValue(std::vector<std::vector<double>>& value, const std::string& text) {
    extract(value, text);
}

}  // namespace TCLAPS
