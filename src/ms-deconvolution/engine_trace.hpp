#pragma once
// Trace records of the deconvolution engine: the operands are evaluated only when
// the engine's logger was TRACE-enabled at construction.

#include "vexo/logging/logger.hpp"

#define VEXO_DECONV_TRACE(logger, enabled) \
    if (!(enabled)) {                      \
    } else VEXO_LOG_TRACE(logger)
