/*
 * Adapts calibration transformators to the instrument temperatures recorded with the spectra.
 * collectTemperatureCompensationValues builds one entry of temperatures and factors per spectrum,
 * getAveragedTemperatures condenses chosen entries into a reference state, and
 * compensateTransformators derives one transformator per entry from such a reference. The
 * spectrum's position in the map links these steps, so entries must keep their order and spectra
 * without data still need one. The remaining functions recognise FTMS transformators, give a TOF2
 * transformator constants that can hold temperatures, and read the values of a single
 * transformator.
 */
#include "vexo/algorithm/lcms-calibration/detail/temperature_compensation.hpp"

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/interfaces/cloneable.hpp>
#include <vexo/calibration/transformation/CalibrationTemperatureCompensator.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <stdexcept>
#include <string>

namespace vexo::algorithm::lcms_calibration {

using calibration::ICalibrationConstantsFunctionalTemperatureCompensation;
using calibration::ICalibrationTransformatorPtr;

namespace {

// The result is null both when the transformator has no functional constants and when they are of
// a kind without temperature compensation, so each caller tests it before use.
boost::shared_ptr<ICalibrationConstantsFunctionalTemperatureCompensation> compensationConstantsOf(
    const calibration::ICalibrationTransformator& transformator) {
    return boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        transformator.GetFunctionalConstants());
}

}  // namespace

// Appends to values without clearing it, so the caller must pass an empty vector if positions are
// to match spectra. After a false result values may be shorter than the map, since the loop stops
// at the spectrum that failed.
bool collectTemperatureCompensationValues(const LCMSMap& map, const TrafoPtr& reference,
                                          std::vector<TemperatureCompensationValues>& values,
                                          const logging::Logger& logger) {
    if (!reference) {
        VEXO_LOG_INFO(logger) << "no reference transformator available, no temperature compensation possible";
        return false;
    }
    const auto referenceConstants = compensationConstantsOf(*reference);
    if (!referenceConstants) {
        VEXO_LOG_INFO(logger)
            << "reference transformator has no temperature compensation, no temperature compensation possible";
        return false;
    }
    const int mode = ICalibrationConstantsFunctionalTemperatureCompensation::compensationModeFromInt(
        static_cast<int>(referenceConstants->GetCompensationMode()));
    // The factors and the mode come from the reference alone; each spectrum contributes just its
    // temperatures.
    const std::vector<double> factors = referenceConstants->GetCorrectionFactors();
    for (const TrafoPtr& trafo : map.getColumn<tags::Trafo>()) {
        const auto constants = trafo ? compensationConstantsOf(*trafo) : nullptr;
        if (!constants) {
            // An empty entry holds the place of a spectrum without compensation constants, so
            // later entries keep their spectrum index.
            values.emplace_back();
            continue;
        }
        TemperatureCompensationValues value{constants->GetTemperatures(), factors};
        // Reached only for a spectrum that has constants. A map in which no spectrum has them
        // therefore returns true with empty entries, even when the mode is 0.
        if (mode == 0) {
            values.emplace_back();
            VEXO_LOG_TRACE(logger) << "no temperature compensation due to mode from instrument";
            return false;
        }
        // Each temperature needs its own factor: three temperatures with two factors end the
        // collection, and so does a spectrum with no temperatures.
        if (value.coefficients.size() != value.temperatures.size() || value.temperatures.empty()) {
            values.emplace_back();
            VEXO_LOG_INFO(logger) << "number of instrument temperatures = " << value.temperatures.size()
                                  << " doesn't match number of compensation factors " << value.coefficients.size()
                                  << " (or is zero), no temperature compensation possible";
            return false;
        }
        values.push_back(std::move(value));
    }
    return true;
}

// Empty values or indices return early and leave averaged untouched, so the caller has to tell
// that case apart itself. Bad indices or lengths throw.
void getAveragedTemperatures(const std::vector<TemperatureCompensationValues>& values,
                             std::vector<std::uint64_t> indices, TemperatureCompensationValues& averaged) {
    if (values.empty() || indices.empty()) return;
    const std::uint64_t count = values.size();
    if (indices.front() >= count || indices.back() >= count) {
        VEXO_THROW(std::runtime_error("either index for first spectrum " + std::to_string(indices.front()) +
                                      " or last spectrum " + std::to_string(indices.back()) +
                                      " is >= " + std::to_string(count)));
    }
    // The expected length comes from the first entry of values, not from the first listed
    // spectrum. If entry 0 is an empty placeholder, n is 0 and a listed spectrum that does have
    // temperatures makes the call throw.
    const std::size_t n = values.front().temperatures.size();
    if (values.front().coefficients.size() != n) {
        VEXO_THROW(std::runtime_error("number of temperatures " + std::to_string(n) +
                                      " not consistent with number of coefficients " +
                                      std::to_string(values.front().coefficients.size())));
    }
    // Every listed spectrum is checked, not only the first and the last: an unsorted list or a
    // spectrum with fewer temperatures must not be read out of bounds.
    for (std::uint64_t index : indices) {
        if (index >= count) {
            VEXO_THROW(std::runtime_error("index of calibrant spectrum " + std::to_string(index) +
                                          " is >= " + std::to_string(count)));
        }
        if (values[index].temperatures.size() != n) {
            VEXO_THROW(std::runtime_error("number of temperatures " +
                                          std::to_string(values[index].temperatures.size()) +
                                          " of calibrant spectrum " + std::to_string(index) +
                                          " not consistent with number of temperatures " + std::to_string(n)));
        }
    }
    // Nothing is written before all checks have passed, so a throw leaves averaged as it was.
    averaged.coefficients = values.front().coefficients;
    averaged.temperatures.assign(n, 0.0);
    // A plain mean in which an index listed twice counts twice. Temperatures {25, 28} and {27, 30}
    // get the weight 0.5 each and give {26, 29}.
    const double weight = 1.0 / static_cast<double>(indices.size());
    for (std::uint64_t index : indices) {
        for (std::size_t j = 0; j < n; ++j) averaged.temperatures[j] += weight * values[index].temperatures[j];
    }
}

// On success compensated[i] belongs to values[i], and empty values count as success with an empty
// result. After a false result compensated may still hold the transformators made before the
// failing entry, so the return value must be checked first.
bool compensateTransformators(const logging::Logger& logger, const ICalibrationTransformatorPtr& transformator,
                              const TemperatureCompensationValues& reference,
                              const std::vector<TemperatureCompensationValues>& values,
                              std::vector<ICalibrationTransformatorPtr>& compensated) {
    compensated.clear();
    if (values.empty()) return true;
    const auto compensator = calibration::makeCalibrationTemperatureCompensator();
    compensator->SetReferenceTransformator(transformator);
    compensator->SetTemperatureFactors(reference.coefficients);
    compensator->SetReferenceTemperatures(reference.temperatures);
    const std::size_t n = reference.temperatures.size();
    if (reference.coefficients.size() != n) {
        VEXO_LOG_INFO(logger) << "number of instrument reference temperatures = " << n
                              << " doesn't match number of compensation factors " << reference.coefficients.size();
        return false;
    }
    // The temperatures of each spectrum are set through one clone that the loop reuses, not
    // through the transformator passed in, which also serves as the compensator's reference.
    const ICalibrationTransformatorPtr clone = calibration::cloneShared(transformator);
    const auto constants = compensationConstantsOf(*clone);
    if (!constants) {
        VEXO_LOG_INFO(logger) << "new transformator has no temperature compensation constants";
        return false;
    }
    for (const TemperatureCompensationValues& value : values) {
        constants->SetTemperatures(value.temperatures);
        clone->SetFunctionalConstants(constants);
        // An empty placeholder for a spectrum without constants has zero temperatures, so it ends
        // the loop here whenever the reference has some.
        if (value.temperatures.size() != n) {
            VEXO_LOG_INFO(logger) << "number of instrument temperatures = " << value.temperatures.size()
                                  << " doesn't match number of compensation factors " << reference.coefficients.size();
            return false;
        }
        compensated.push_back(compensator->CompensateTransformator(clone));
    }
    return true;
}

// A null pointer gives false, since dynamic_cast of a null pointer yields null.
bool isFtmsTransformator(const boost::shared_ptr<const calibration::ICalibrationTransformator>& transformator) {
    return dynamic_cast<const calibration::ICalibrationTransformatorFTMS*>(transformator.get()) != nullptr;
}

// Replaces the caller's transformator by one built from the same C0 to C3, shift and physical
// constants. The pointer must not be null on entry. On a std::exception it keeps its old target,
// because the assignment is the last step that can fail.
bool defineTof2TemperatureCompensation(const logging::Logger& logger, ICalibrationTransformatorPtr& transformator) {
    try {
        const auto tof2 = boost::dynamic_pointer_cast<calibration::ICalibrationConstantsFunctionalTOF2>(
            transformator->GetFunctionalConstants());
        // Thrown inside the try block, so missing TOF2 constants end in the same logged false as a
        // failure of the factory.
        if (!tof2) VEXO_THROW(std::invalid_argument("the transformator has no TOF2 functional constants"));
        const auto constants = calibration::makeConstantsFunctionalTOF2TemperatureCompensation(
            tof2->GetC0(), tof2->GetC1(), tof2->GetC2(), tof2->GetC3(), tof2->GetShift(), std::vector<double>(),
            ICalibrationConstantsFunctionalTemperatureCompensation::TEMPERATURE_COMPENSATION_NOT_ADAPTED);
        const calibration::Transformation::CalibrationTransformatorFactory factory;
        transformator = factory.createTransformator(constants, transformator->GetPhysicalConstants());
        return true;
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger) << e.what()
                               << ": tof2 temperature compensation definition failed, most likely the calibration "
                                  "data are not appropriate";
        return false;
    }
}

// Takes the factors from the transformator itself, unlike collectTemperatureCompensationValues,
// which uses those of the reference. Without compensation constants both vectors are empty.
TemperatureCompensationValues temperatureCompensationValuesOf(
    const calibration::ICalibrationTransformator& transformator) {
    const auto constants = compensationConstantsOf(transformator);
    if (!constants) return {};
    return {constants->GetTemperatures(), constants->GetCorrectionFactors()};
}

}  // namespace vexo::algorithm::lcms_calibration
