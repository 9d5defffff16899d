#pragma once
// A scoped "begin: "/"  end: " record pair around one body invocation.

#include "vexo/logging/logger.hpp"

#include <string>
#include <utility>

namespace vexo::nupf {

class ScopeTracer {
public:
    /// Calls `labelBuilder` only when the logger accepts `level`.
    template <class LabelBuilder>
    ScopeTracer(const logging::Logger& logger, logging::Level::type level, LabelBuilder&& labelBuilder)
        : logger_(logger), level_(level), enabled_(logger_.isEnabled(level)) {
        if (enabled_) label_ = std::forward<LabelBuilder>(labelBuilder)();
        begin();
    }
    ScopeTracer(const ScopeTracer&) = delete;
    ScopeTracer& operator=(const ScopeTracer&) = delete;
    ~ScopeTracer();

    bool enabled() const { return enabled_; }
    const std::string& label() const { return label_; }

private:
    void begin();

    logging::Logger logger_;
    logging::Level::type level_;
    bool enabled_;
    std::string label_;
};

}  // namespace vexo::nupf
