#pragma once
// Everything of the recalibration vocabulary in one include: calibration models, tolerance
// units, the calibrant-search step and the failure codes with their names.

#include "vexo/algorithm/lcms-calibration/calibration_errors.hpp"
#include "vexo/algorithm/lcms-calibration/calibration_model.hpp"
#include "vexo/algorithm/lcms-calibration/tolerance_unit.hpp"
