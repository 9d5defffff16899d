#pragma once
// How option values are read from text and how list values are written back:
// numbers, one line of text, lists "(1,2,3)" and lists of lists "(1,2,3;4,5;;6,7,8,9)".
//
//   std::vector<double> masses;
//   TCLAPS::ValueExtractor::extractValue(masses, "(622.03,922.01)");
//   std::ostringstream os;
//   TCLAPS::writeList(os, masses);                 // "(622.02999999999997,922.00999999999999)"

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace TCLAPS {

/// The number as the list texts and range descriptions write it: an int in plain decimal,
/// a double with 17 significant digits ("%.17g"), "nan"/"inf" with "-" when the sign bit is set.
std::string numberText(int value);
std::string numberText(double value);

/// Reads a flat list "(a,b,c)" from the stream into `values` (emptied first); "()" is the
/// empty list. Elements are converted whole, without blanks. Throws std::runtime_error
/// for a text that does not start with "(" or an element that does not convert; a lone
/// "(" leaves the stream failed.
void readList(std::istream& in, std::vector<int>& values);
void readList(std::istream& in, std::vector<double>& values);

/// Reads a list of lists "(1,2;3;;4)" (inner lists separated by ";", empty ones allowed).
/// "()" is the empty outer list. Errors as readList.
void readListOfLists(std::istream& in, std::vector<std::vector<double>>& values);

/// "(a,b,c)" with the elements as numberText writes them; "()" for the empty list.
void writeList(std::ostream& out, const std::vector<int>& values);
void writeList(std::ostream& out, const std::vector<double>& values);
/// "(a,b;c;;d)"; the empty outer list is "()". A list that holds nothing but one empty inner
/// list has no text of its own and is written "()" as well.
void writeListOfLists(std::ostream& out, const std::vector<std::vector<double>>& values);

/// Converts an option's value text into its value. The whole text must hold exactly one
/// value: numbers as the classic-locale stream extraction reads them (leading blanks
/// skipped), a string as one line. Throws ArgParseException (argument id "undefined")
/// "Couldn't read argument value from string '<text>'" or "More than one valid value parsed
/// from string '<text>'"; list syntax errors arrive as std::runtime_error from the list readers.
struct ValueExtractor {
    static void extractValue(int& value, const std::string& text);
    static void extractValue(double& value, const std::string& text);
    static void extractValue(std::string& value, const std::string& text);
    static void extractValue(std::vector<int>& value, const std::string& text);
    static void extractValue(std::vector<double>& value, const std::string& text);
    static void extractValue(std::vector<std::vector<double>>& value, const std::string& text);
};

}  // namespace TCLAPS
