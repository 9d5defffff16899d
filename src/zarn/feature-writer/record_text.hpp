#pragma once
// The field form of commit records (this layout's and the previous one's): tab-separated fields
// with "\\", "\t" and "\n" escaped, and the plain names a record may give.

#include <optional>
#include <string>
#include <vector>

namespace vexo::zarn::recordfile {

std::string escaped(const std::string& text);
/// The text of an escaped field; nullopt for an escape this program does not write.
std::optional<std::string> unescaped(const std::string& text);
/// The tab-separated fields of `line` (a trailing tab ends an empty last field).
std::vector<std::string> splitFields(const std::string& line);
/// A file name of one directory: not empty, ".", ".." and without '/'.
bool isPlainName(const std::string& name);

}  // namespace vexo::zarn::recordfile
