// Escaping and splitting the fields of commit records.

#include "record_text.hpp"

#include <sstream>

namespace vexo::zarn::recordfile {

// Gives names a form that survives being cut at tabs and newlines, and takes it back. escaped and
// unescaped are inverses, and splitFields must run before unescaped, since only then is every tab
// in the line a separator.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// One pass from left to right is needed: two backslashes followed by t mean a backslash and the
// letter t, not a tab.
std::optional<std::string> unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash at the very end has none.
        if (++i == text.size()) return std::nullopt;
        const char c = text[i];
        if (c == '\\') {
            out += '\\';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'n') {
            out += '\n';
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    // getline yields no field after a final tab, so a line ending in an empty file id would come
    // out with four fields instead of five.
    if (!line.empty() && line.back() == '\t') fields.emplace_back();
    return fields;
}

// A NUL is refused because a C path call would stop at it and use a shorter name.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace vexo::zarn::recordfile
