/*
 * Finds the logging configuration, parses it and answers which level and sinks a logger name gets.
 * The constructor picks a document, from the program's text down to the built-in default, and
 * parses it in document order: sinks are first only declared, then created when a root, logger or
 * other sink refers to them. A declaration keeps a pointer into the document, so the document must
 * live until parsing ends. An error while parsing discards everything read and starts over with
 * the default document. Finished settings are only looked up by dotted name.
 */
#include "vexo/logging/impl/logger_settings.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/impl/async_sink.hpp"
#include "vexo/logging/impl/console_sinks.hpp"
#include "vexo/logging/impl/rolling_file_sink.hpp"
#include "vexo/logging/internal.hpp"
#include "vexo/sys/regular_file.hpp"
#include "vexo/sys/system.hpp"

#include <boost/core/demangle.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace vexo::logging::impl {

// Also the last resort when another configuration fails, so it must stay valid: an XML error in it
// terminates the program, and a configuration error in it is not caught in this file.
const char* const defaultConfigurationText =
    "<vexo-logconf><sink name=\"console\" class=\"vexo.logging.ConsoleSink\"/>"
    "<root level=\"INFO\"><sink ref=\"console\"/></root></vexo-logconf>";

namespace {

using boost::property_tree::ptree;

// A function-local static is built on first use, so the table is ready even when a logger is
// obtained during static initialisation of another source file.
const std::map<std::string, Level::type>& levelTable() {
    static const std::map<std::string, Level::type> table{{"TRACE", Level::TRACE}, {"DEBUG", Level::DEBUG},
                                                          {"INFO", Level::INFO},   {"WARN", Level::WARN},
                                                          {"ERROR", Level::ERROR}, {"FATAL", Level::FATAL}};
    return table;
}

// The context is a reference to a local of MapSinkContext::create, so a factory may use it only
// during its call.
struct SinkFactoryArgs {
    const SinkContext& context;
    std::mutex* consoleLock;
};
using SinkFactory = std::function<std::shared_ptr<ISink>(const SinkFactoryArgs&)>;

// Maps the exact text of a "class" attribute to the function that creates the sink; a new sink
// class needs an entry here to be accepted. NullSink yields an empty pointer, which
// parse_configuration treats as a reference without a sink.
const std::map<std::string, SinkFactory>& sinkClassTable() {
    static const std::map<std::string, SinkFactory> table{
        {"vexo.logging.NullSink", [](const SinkFactoryArgs&) { return std::shared_ptr<ISink>(); }},
        {"vexo.logging.ConsoleSink",
         [](const SinkFactoryArgs& a) {
             // The console and debugger sinks all receive the same mutex, the one given to
             // LoggerSettings.
             return std::shared_ptr<ISink>(std::make_shared<ConsoleSink>(a.consoleLock, a.context.element()));
         }},
        {"vexo.logging.StdOutSink",
         [](const SinkFactoryArgs& a) {
             return std::shared_ptr<ISink>(std::make_shared<StdOutSink>(a.consoleLock, a.context.element()));
         }},
        {"vexo.logging.StdErrSink",
         [](const SinkFactoryArgs& a) {
             return std::shared_ptr<ISink>(std::make_shared<StdErrSink>(a.consoleLock, a.context.element()));
         }},
        {"vexo.logging.DebugOutputSink",
         [](const SinkFactoryArgs& a) {
             return std::shared_ptr<ISink>(std::make_shared<DebugOutputSink>(a.consoleLock));
         }},
        {"vexo.logging.RollingFileSink",
         [](const SinkFactoryArgs& a) {
             return std::shared_ptr<ISink>(std::make_shared<RollingFileSink>(a.context.element()));
         }},
        {"vexo.logging.AsyncSink",
         [](const SinkFactoryArgs& a) { return std::shared_ptr<ISink>(std::make_shared<AsyncSink>(a.context)); }},
    };
    return table;
}

// A <sink> element that has been read, and its sink once something has referred to it.
struct SinkDeclaration {
    std::string className;
    // Points into the document being parsed and is not owned.
    const ptree* element = nullptr;
    std::shared_ptr<ISink> sink;
    Level::type level = Level::TRACE;
    // Separate from the pointer, because a created null sink has an empty pointer too.
    bool created = false;
    bool creating = false;
};
using DeclarationMap = std::unordered_map<std::string, SinkDeclaration>;

// Takes the place as arguments so that the error names the check that failed; VEXO_CONF_FAIL fills
// them in.
[[noreturn]] void fail(const std::string& message, const char* function, const char* file, int line) {
    diag::throwWithStackTrace(std::runtime_error(message), function, file, line, diag::StackTrace());
}
#define VEXO_CONF_FAIL(message) fail((message), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)

// Lets a sink under construction look up other sinks by name. It only borrows the settings and
// declarations, and it is gone once the factory returns.
class MapSinkContext final : public SinkContext {
public:
    MapSinkContext(const ptree& element, LoggerSettings& settings, DeclarationMap& declarations)
        : SinkContext(element), settings_(settings), declarations_(declarations) {}

    SinkInfo get_sink_info(const std::string& name) const override { return resolve(name, settings_, declarations_); }

    /// The declared sink of that name, created on its first reference.
    static SinkInfo resolve(const std::string& name, LoggerSettings& settings, DeclarationMap& declarations) {
        // References are resolved only after all sinks are declared, so a sink may name one that
        // stands later in the document. Nothing is inserted while sinks are created, so the
        // iterator stays valid through nested calls.
        auto it = declarations.find(name);
        if (it == declarations.end()) VEXO_CONF_FAIL("Unknown <sink> reference '" + name + "'");
        create(name, it->second, settings, declarations);
        return SinkInfo{it->second.sink, it->second.level};
    }

    // Creates a declared sink on its first reference. A declaration is marked as
    // being created before its factory runs, so that a cycle of references
    // through asynchronous sinks is an error instead of an endless recursion.
    static void create(const std::string& name, SinkDeclaration& declaration, LoggerSettings& settings,
                       DeclarationMap& declarations) {
        // Later references share the first one's sink, so two loggers naming the same file sink
        // write through one object.
        if (declaration.created) return;
        // If "a" refers to "b" and "b" back to "a", the nested call for "a" finds the mark still
        // set and fails here.
        if (declaration.creating) VEXO_CONF_FAIL("Cyclic <sink> reference to sink '" + name + "'");
        declaration.creating = true;
        const MapSinkContext context(*declaration.element, settings, declarations);
        // The class name was checked when the sink was declared, so at() finds it.
        const auto& factory = sinkClassTable().at(declaration.className);
        declaration.sink = factory(SinkFactoryArgs{context, settings.consoleLock});
        // Not reached when the factory throws; the parse is then given up and its declarations are
        // dropped.
        declaration.creating = false;
        declaration.created = true;
    }

private:
    LoggerSettings& settings_;
    DeclarationMap& declarations_;
};

// Looser than the rule for logger names: a sink name may begin with a digit or a sign, may contain
// ':' and has no segments.
bool isValidSinkName(const std::string& name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                        c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The property tree keeps XML attributes under a child named "<xmlattr>". A missing attribute
// throws, which makes the whole configuration fail.
std::string attribute(const ptree& element, const char* name) {
    return element.get_child(ptree::path_type(std::string("<xmlattr>.") + name)).data();
}

bool readXml(std::istream& in, ptree& document) {
    try {
        ptree doc;
        boost::property_tree::read_xml(in, doc);
        // Swapped in only after a complete parse, so a failed source leaves the caller's document
        // untouched for the next one.
        document.swap(doc);
        return true;
    } catch (...) {
        VEXO_LOGGING_REPORT_EXCEPTION("vexo-logconf configuration could not be parsed");
        return false;
    }
}

bool readXmlText(const std::string& text, ptree& document) {
    std::istringstream in(text);
    return readXml(in, document);
}

bool readXmlFile(const boost::filesystem::path& path, ptree& document, bool& opened) {
    // A FIFO or device named as configuration would block or never end.
    std::ifstream in;
    // Tells the caller which failure it was: a file that could not be opened is left to the caller
    // to report, while a parse failure has been reported by readXml.
    opened = vexo::sys::openRegularFile(in, path.string());
    if (!opened) return false;
    return readXml(in, document);
}

ptree defaultDocument() {
    ptree document;
    if (!readXmlText(defaultConfigurationText, document)) {
        VEXO_LOGGING_REPORT(InternalError, "Default configuration could not be loaded - program terminate\n");
        // There is nothing left to fall back on.
        std::terminate();
    }
    return document;
}

using HookFunction = void (*)(std::string&);

}  // namespace

// Leaves `level` unchanged when the name is unknown.
bool levelFromName(const std::string& name, Level::type& level) {
    const auto& table = levelTable();
    auto it = table.find(name);
    if (it == table.end()) return false;
    level = it->second;
    return true;
}

const char* levelName(Level::type level) {
    static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    // The unsigned cast turns a negative value into a large one, so a single comparison covers
    // both ends of the array.
    return static_cast<unsigned>(level) <= 5u ? names[level] : "???";
}

Level::type readLevelAttribute(const ptree& element, const char* name, const Level::type* fallback) {
    const std::string path = std::string("<xmlattr>.") + name;
    const auto child = element.get_child_optional(ptree::path_type(path));
    if (!child) {
        if (fallback != nullptr) return *fallback;
        // Throws, since the same lookup has just failed; the code below can therefore rely on
        // child.
        element.get_child(ptree::path_type(path));  // the property tree's missing-node error
    }
    Level::type level;
    // The text is not trimmed or changed in case, so "info" or " INFO" is an error.
    if (!levelFromName(child->data(), level)) {
        BOOST_PROPERTY_TREE_THROW(
            boost::property_tree::ptree_bad_data(std::string("conversion of data to type \"") +
                                                     boost::core::demangle(typeid(Level::type).name()) + "\" failed",
                                                 child->data()));
    }
    return level;
}

// The lock is stored before parsing starts, because the sink factories take it from the settings.
LoggerSettings::LoggerSettings(std::mutex* lock) : consoleLock(lock) {
    Impl::try_parse_configuration(*this, Impl::find_configuration());
}

LoggerSettings::LoggerSettings(std::mutex* lock, const ptree& document) : consoleLock(lock) {
    Impl::try_parse_configuration(*this, document);
}

std::pair<Level::type, std::vector<SinkInfo>> LoggerSettings::get_logger_settings(const std::string& name) const {
    const LoggerEntry* entry = nullptr;
    if (!loggers.empty()) {
        // For "a.b.c" this tries "a.b.c", "a.b" and "a", and stops at the first entry found.
        // Entries are not merged: if "a.b" has no sinks it gets the root's, even when "a" has its
        // own.
        std::string candidate = name;
        while (!candidate.empty()) {
            if (auto it = loggers.find(candidate); it != loggers.end()) {
                entry = &it->second;
                break;
            }
            const auto dot = candidate.rfind('.');
            if (dot == std::string::npos) break;
            candidate.resize(dot);
        }
    }
    if (entry == nullptr) return {rootLevel, rootSinks};
    // A logger that refers only to a null sink has an empty list but is meant to stay silent, so
    // the flag keeps it from getting the root sinks. An entry with no references at all takes
    // them, with its own level.
    if (!entry->sinks.empty() || entry->nullReference) return {entry->level, entry->sinks};
    return {entry->level, rootSinks};
}

namespace {

// The text a program hands to useConfiguration, and whether the configuration was read.
struct ProgramConfiguration {
    std::mutex lock;
    std::optional<std::string> text;
    bool read = false;
};

// Built on first use, so useConfiguration may be called during static initialisation too.
ProgramConfiguration& programConfiguration() {
    static ProgramConfiguration configuration;
    return configuration;
}

// Marks the configuration as read and hands out the program's text, if any.
std::optional<std::string> takeProgramConfiguration() {
    auto& configuration = programConfiguration();
    std::lock_guard<std::mutex> guard(configuration.lock);
    // Set under the same lock as the text, so that a text accepted by useConfiguration is in place
    // before it is read here, and one that comes later is refused.
    configuration.read = true;
    return configuration.text;
}

}  // namespace

// Tries the sources in order and returns the first that reads as XML. Only that is checked here: a
// document that is well-formed but not a valid configuration is still chosen, and
// try_parse_configuration then goes to the built-in default, not to the next source.
ptree LoggerSettings::Impl::find_configuration() {
    ptree document;
    if (const auto text = takeProgramConfiguration(); text && !text->empty()) {
        if (readXmlText(*text, document)) return document;
    }
    // Hooks that the program may export to supply its configuration.
    if (auto hook = reinterpret_cast<HookFunction>(sys::findExportedFunction("vexo_logging_get_logconf"))) {
        // An exception from the hook is reported and the search goes on.
        try {
            std::string text;
            hook(text);
            if (!text.empty() && readXmlText(text, document)) return document;
        } catch (...) {
            VEXO_LOGGING_REPORT_EXCEPTION("vexo_logging_get_logconf failure");
        }
    }
    if (auto hook = reinterpret_cast<HookFunction>(sys::findExportedFunction("vexo_logging_get_logconf_path"))) {
        std::string path;
        bool called = false;
        try {
            hook(path);
            // Stays false if the hook throws, so that a path it may have set before failing is not
            // used.
            called = true;
        } catch (...) {
            VEXO_LOGGING_REPORT_EXCEPTION("vexo_logging_get_logconf_path failure");
        }
        if (called && !path.empty()) {
            bool opened = false;
            if (readXmlFile(boost::filesystem::path(path), document, opened)) return document;
            // A file that opened but did not parse has been reported already.
            if (!opened) {
                VEXO_LOGGING_REPORT(
                    InternalError,
                    ("vexo_logging_get_logconf_path returned a file path that cannot be opened: " + path + "\n")
                        .c_str());
            }
        }
    }
    {
        boost::optional<std::string> path;
        try {
            path = sys::utf8::getenvvar("VEXO_LOGGING_LOGCONF_PATH");
        } catch (...) {
            VEXO_LOGGING_REPORT_EXCEPTION("VEXO_LOGGING_LOGCONF_PATH failure");
        }
        if (path && !path->empty()) {
            bool opened = false;
            if (readXmlFile(boost::filesystem::path(*path), document, opened)) return document;
            if (!opened) {
                VEXO_LOGGING_REPORT(
                    InternalError,
                    ("Environment variable VEXO_LOGGING_LOGCONF_PATH returned a file path that cannot be opened: " +
                     *path + "\n")
                        .c_str());
            }
        }
    }
    // For "/opt/app/tool" the candidates are "/opt/app/tool-vexo-logconf.xml", then
    // "/opt/app/vexo-logconf.xml".
    const boost::filesystem::path exe = sys::executablePath();
    for (const auto& candidate :
         {boost::filesystem::path(exe.string() + "-vexo-logconf.xml"), exe.parent_path() / "vexo-logconf.xml"}) {
        boost::system::error_code ec;
        // Neither file has to exist, so an absent one is passed over without a report.
        if (!sys::pathExists(candidate, ec)) continue;
        bool opened = false;
        if (readXmlFile(candidate, document, opened)) return document;
    }
    return defaultDocument();
}

void LoggerSettings::Impl::try_parse_configuration(LoggerSettings& settings, const ptree& document) {
    try {
        parse_configuration(settings, document);
    } catch (...) {
        VEXO_LOGGING_REPORT_EXCEPTION(
            "XML analysis error: The resulting configuration is unusable - Falling back to default configuration");
        // The temporary document lives until the call returns, as the declarations' element
        // pointers require.
        parse_configuration(settings, defaultDocument());
    }
}

void LoggerSettings::Impl::parse_configuration(LoggerSettings& settings, const ptree& document) {
    // Starts from a blank state, since a failed parse may have left root sinks and loggers behind.
    // Clearing them also releases the sinks they hold.
    settings.rootLevel = Level::INFO;
    settings.rootSinks.clear();
    settings.loggers.clear();
    // Goes away at the end of the parse; a sink lives on only where the root, a logger or another
    // sink holds it.
    DeclarationMap declarations;
    // The counters enforce the order: sinks, then one root, then loggers.
    int sinksSeen = 0;
    int rootsSeen = 0;
    int loggersSeen = 0;

    auto reference = [&](const ptree& sinkRef) -> SinkInfo {
        return MapSinkContext::resolve(attribute(sinkRef, "ref"), settings, declarations);
    };

    // Throws when the document has another root element.
    const ptree& root = document.get_child("vexo-logconf");
    // Children of other kinds, XML comments among them, match no branch and are ignored.
    for (const auto& [kind, element] : root) {
        if (kind == "sink") {
            // With all sinks ahead of the root, the declarations are complete before the first
            // reference is resolved.
            if (rootsSeen > 0) VEXO_CONF_FAIL("<root> element before <sink> element");
            if (loggersSeen > 0) VEXO_CONF_FAIL("<logger> element before <sink> element");
            ++sinksSeen;
            const std::string name = attribute(element, "name");
            if (!isValidSinkName(name)) VEXO_CONF_FAIL("Invalid sink name provided: '" + name + "'");
            // Without a level of its own a sink takes all records that its logger lets through.
            const Level::type trace = Level::TRACE;
            const Level::type level = readLevelAttribute(element, "level", &trace);
            if (declarations.count(name) != 0)
                VEXO_CONF_FAIL("<sink> element with duplicate name '" + name + "' found");
            const std::string className = attribute(element, "class");
            if (sinkClassTable().count(className) == 0) {
                VEXO_CONF_FAIL("<sink> element with unknown class attribute '" + className + "'");
            }
            // Only noted here. A rolling file sink that nothing refers to never creates its folder
            // or file.
            SinkDeclaration declaration;
            declaration.className = className;
            declaration.element = &element;
            declaration.level = level;
            declarations.emplace(name, std::move(declaration));
        } else if (kind == "root") {
            if (rootsSeen > 0) VEXO_CONF_FAIL("Duplicate <root> element found");
            if (sinksSeen == 0) VEXO_CONF_FAIL("No <sink> element before <root> element");
            ++rootsSeen;
            // With no fallback, a root without a level is an error.
            settings.rootLevel = readLevelAttribute(element, "level", nullptr);
            bool anyReference = false;
            for (const auto& [childKind, child] : element) {
                if (childKind != "sink") continue;
                // Set for null sinks as well: a root that refers only to one is valid and leaves
                // the root sinks empty.
                anyReference = true;
                SinkInfo info = reference(child);
                if (info.sink) settings.rootSinks.push_back(std::move(info));
            }
            if (!anyReference) VEXO_CONF_FAIL("No <sink> reference within <root> element");
        } else if (kind == "logger") {
            if (rootsSeen == 0) VEXO_CONF_FAIL("No <root> element before <logger> element");
            if (sinksSeen == 0) VEXO_CONF_FAIL("No <sink> element before <logger> element");
            ++loggersSeen;
            const std::string name = attribute(element, "name");
            if (settings.loggers.count(name) != 0) {
                VEXO_CONF_FAIL("<logger> element with duplicate name '" + name + "' found");
            }
            LoggerEntry entry;
            // The root comes first, so its level is known here as the default.
            entry.level = readLevelAttribute(element, "level", &settings.rootLevel);
            for (const auto& [childKind, child] : element) {
                if (childKind != "sink") continue;
                SinkInfo info = reference(child);
                if (info.sink) {
                    entry.sinks.push_back(std::move(info));
                } else {
                    // Remembers the reference that leaves no trace in the list;
                    // get_logger_settings needs it to tell a silenced logger from one without
                    // references.
                    entry.nullReference = true;
                }
            }
            settings.loggers.emplace(name, std::move(entry));
        }
    }
    // Catches a document with none of the three elements; one that has sinks but no root fails on
    // the next check.
    if (sinksSeen == 0) VEXO_CONF_FAIL("No <sink> element found");
    if (rootsSeen == 0) VEXO_CONF_FAIL("No <root> element found");
}

}  // namespace vexo::logging::impl

namespace vexo::logging {

bool useConfiguration(std::string xmlText) {
    auto& configuration = impl::programConfiguration();
    std::lock_guard<std::mutex> guard(configuration.lock);
    // The configuration is read once, so a later text could have no effect.
    if (configuration.read) return false;
    // Until the configuration is read, a further call replaces the earlier text.
    configuration.text = std::move(xmlText);
    return true;
}

}  // namespace vexo::logging
