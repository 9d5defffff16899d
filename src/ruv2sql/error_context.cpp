/*
 * Turns a caught exception into one line of text for the user. Attached Boost error information
 * supplies the damaged file and spectrum, and the text of what() is searched so that neither is
 * repeated. describeDataSetError builds the line; the other two functions call it and decide how
 * the caller's file name appears.
 */
#include <vexo/io/ruv2sql/error_context.hpp>

#include <cctype>

namespace vexo::io {

namespace {

/// Whether `text` holds `word` not followed by a further digit ("spectrum 1" is not in "spectrum 12").
bool holds(const std::string& text, const std::string& word) {
    // Goes on past a rejected match: in "spectrum 12, spectrum 1" the second occurrence still
    // counts for "spectrum 1".
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const auto end = at + word.size();
        if (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))) return true;
    }
    return false;
}

/// Whether `text` names a file whose path continues the path `file` (as
/// "x.d/analysis.ruv_idx" continues "x.d/analysis.ruv").
bool namesLongerPath(const std::string& text, const std::string& file) {
    if (file.empty()) return false;
    for (auto at = text.find(file); at != std::string::npos; at = text.find(file, at + 1)) {
        const auto end = at + file.size();
        if (end == text.size()) continue;
        const auto c = static_cast<unsigned char>(text[end]);
        // Other characters, such as ':' or '.', count as punctuation after the path itself.
        if (std::isalnum(c) || c == '_' || c == '-') return true;
    }
    return false;
}

}  // namespace

std::string describeFileError(const std::exception& error, const std::string& fileName) {
    // Cross-cast between unrelated bases; null for an error thrown without Boost information,
    // which leaves only its text to go by.
    const auto* info = dynamic_cast<const boost::exception*>(&error);
    const std::string* file = info != nullptr ? boost::get_error_info<DamagedFileInfo>(*info) : nullptr;
    const bool otherFile = (file != nullptr && *file != fileName) || namesLongerPath(error.what(), fileName);
    // If only the text names the longer path, it also contains `fileName`, so describeDataSetError
    // adds no file prefix.
    return otherFile ? describeDataSetError(error, fileName) : fileName;
}

std::string describeDataSetError(const std::exception& error, const std::string& fileName) {
    const auto* info = dynamic_cast<const boost::exception*>(&error);
    const std::string* file = info != nullptr ? boost::get_error_info<DamagedFileInfo>(*info) : nullptr;
    const std::int64_t* spectrum = info != nullptr ? boost::get_error_info<DamagedSpectrumInfo>(*info) : nullptr;
    const std::string text = error.what();
    std::string description = file != nullptr ? *file : fileName;
    // A text that names the file itself needs no prefix.
    if (!description.empty() && text.find(description) != std::string::npos) description.clear();
    if (spectrum != nullptr) {
        const std::string n = std::to_string(*spectrum);
        if (!holds(text, "Spectrum #" + n) && !holds(text, "Spectrum " + n) && !holds(text, "spectrum " + n))
            description += (description.empty() ? "spectrum " : ": spectrum ") + n;
    }
    return description.empty() ? text : description + ": " + text;
}

std::string describeCacheError(const std::exception& error, const std::string& fileName) {
    std::string reason = describeDataSetError(error, fileName);
    const std::string prefix = fileName + ": ";
    // Removes the prefix that describeDataSetError may have added, else the next line would name
    // the file twice. An empty what() leaves nothing here, and the file name stands alone.
    if (!fileName.empty() && reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
    return reason.empty() ? fileName : fileName + ": " + reason;
}

}  // namespace vexo::io
