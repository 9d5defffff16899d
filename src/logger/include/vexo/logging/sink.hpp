#pragma once
// The sink interface through which finished log records leave a logger, and the
// context through which a sink reads its configuration element.

#include "vexo/logging/logger.hpp"

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>

namespace vexo::logging::impl {

/// Where finished records go. A sink does not filter by level: the logger (or an
/// asynchronous sink) only hands it records at or above its configured level.
class ISink {
public:
    ISink() = default;
    ISink(const ISink&) = delete;
    ISink& operator=(const ISink&) = delete;
    virtual ~ISink() = default;

    virtual void write(const LogEvent& event) = 0;
};

/// A configured sink and the level of its <sink> element. An empty pointer
/// stands for a null sink.
struct SinkInfo {
    std::shared_ptr<ISink> sink;
    Level::type level = Level::TRACE;
};

/// What a sink sees of the configuration while it is being created.
class SinkContext {
public:
    SinkContext(const SinkContext&) = delete;
    SinkContext& operator=(const SinkContext&) = delete;
    virtual ~SinkContext() = default;

    /// The <sink> element of the sink being created.
    const boost::property_tree::ptree& element() const { return element_; }

    /// The declared sink of that name (created on first use), with its level.
    virtual SinkInfo get_sink_info(const std::string& name) const = 0;

protected:
    explicit SinkContext(const boost::property_tree::ptree& element) : element_(element) {}

private:
    const boost::property_tree::ptree& element_;
};

}  // namespace vexo::logging::impl
