/*
 * Runs unscaled complex transforms through the numeric kit and keeps the kit's descriptors for
 * reuse. The forward overloads end in the one that fills a complex vector, the backward ones in
 * the one that transforms a complex vector in place; each of these two asks the handler for a
 * descriptor of length n. The handler owns the descriptors and takes no lock, so one FFTmkl object
 * must not be used by two threads at once. Kit failures become std::runtime_error carrying the
 * kit's message.
 */
#include "vexo/fft/fft.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/math/vendor_kit.hpp"

#include <stdexcept>
#include <string>

namespace vexo::fft {

namespace kit = vexo::math::kit;

// Ends the life of every handle that getDescriptor has handed out. It calls the kit directly, so
// freed_ does not count these.
DescriptorHandler::~DescriptorHandler() {
    for (auto& [len, h] : single_) kit::dftFreeDescriptor(&h);
    for (auto& [len, h] : other_) kit::dftFreeDescriptor(&h);
    kit::dftFreeDescriptor(&large_);
}

std::size_t DescriptorHandler::cachedCount() const { return single_.size() + other_.size() + (large_ ? 1 : 0); }

// Takes the handle by reference so that the caller's own variable, such as large_, is nulled too.
// A null handle is not counted.
void DescriptorHandler::freeHandle(Handle& h) {
    if (h) {
        kit::dftFreeDescriptor(&h);
        ++freed_;
    }
    h = nullptr;
}

// Statuses are combined with OR, so one failed step, or a failure passed in, keeps the result
// nonzero to the end.
DescriptorHandler::Handle DescriptorHandler::createCommitted(std::uint64_t length, kit::DftPrecision precision,
                                                             long status) {
    Handle h = nullptr;
    status |= kit::dftCreateDescriptor(&h, precision, kit::DftDomain::Complex, length);
    // Creation can fail and leave h null; the commit is then skipped.
    if (h) {
        ++created_;
        status |= kit::dftCommitDescriptor(h);
    }
    // Releases a descriptor that was created but could not be committed before throwing, so
    // created_ and freed_ still balance.
    if (!kit::dftStatusIsSuccess(status)) {
        freeHandle(h);
        VEXO_THROW(std::runtime_error("DescriptorHandler::getDescriptor(...): " + kit::dftErrorMessage(status)));
    }
    return h;
}

// The handler keeps ownership, so callers must not free the result. A handle below 65536 stays
// valid as long as the handler; a large one only until a large request with another length or
// precision. Length 65535 goes to a map, 65536 to the single slot.
DescriptorHandler::Handle DescriptorHandler::getDescriptor(std::uint64_t length, kit::DftPrecision precision) {
    if (length < kLargeLength) {
        // The map key is the length alone, so the precisions need separate maps; a shared one
        // could return a descriptor of the wrong precision.
        auto& cache = precision == kit::DftPrecision::Single ? single_ : other_;
        if (auto it = cache.find(length); it != cache.end()) return it->second;
        // Created before it is inserted: if this throws, the map gets no entry and a later call
        // tries again.
        Handle h = createCommitted(length, precision, kit::DFT_NO_ERROR);
        cache.emplace(length, h);
        return h;
    }
    long status = kit::DFT_NO_ERROR;
    if (large_) {
        std::uint64_t len = 0;
        kit::DftPrecision prec{};
        kit::DftDomain domain{};
        long query = kit::dftGetLength(large_, &len) | kit::dftGetPrecision(large_, &prec) |
                     kit::dftGetForwardDomain(large_, &domain);
        if (!kit::dftStatusIsSuccess(query)) {
            VEXO_THROW(std::runtime_error("DescriptorHandler::getDescriptor(...): " + kit::dftErrorMessage(query)));
        }
        if (len == length && prec == precision && domain == kit::DftDomain::Complex) return large_;
        // Cleared before the new one is made, so a failure below leaves no dangling handle.
        freeHandle(large_);
        status |= query;
    }
    large_ = createCommitted(length, precision, status);
    return large_;
}

FFTmkl<double>::FFTmkl() : handler_(std::make_unique<DescriptorHandler>()) {}

FFTmkl<double>::~FFTmkl() = default;

// The real input is widened to complex in out, which the kit then overwrites with the spectrum.
// For n = 0 nothing is read from in.
void FFTmkl<double>::forward(const double* in, std::vector<std::complex<double>>& out, std::size_t n) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::complex<double>(in[i], 0.0);
    kit::DftHandle h = handler_->getDescriptor(n, kit::DftPrecision::Double);
    const long status = kit::dftComputeForward(h, out.data());
    if (!kit::dftStatusIsSuccess(status)) {
        VEXO_THROW(std::runtime_error("FFTmkl::forward(...): " + kit::dftErrorMessage(status)));
    }
}

void FFTmkl<double>::forward(const std::vector<double>& in, std::vector<std::complex<double>>& out) {
    forward(in.data(), out, in.size());
}

// The input is copied into tmp before re and im are written, so in may be the same array as re or
// im. If the transform throws, neither is touched.
void FFTmkl<double>::forward(const double* in, double* re, double* im, std::size_t n) {
    std::vector<std::complex<double>> tmp;
    forward(in, tmp, n);
    for (std::size_t i = 0; i < n; ++i) {
        re[i] = tmp[i].real();
        im[i] = tmp[i].imag();
    }
}

void FFTmkl<double>::forward(const std::vector<double>& in, std::vector<double>& re, std::vector<double>& im) {
    re.resize(in.size());
    im.resize(in.size());
    forward(in.data(), re.data(), im.data(), in.size());
}

void FFTmkl<double>::backward(std::vector<std::complex<double>>& data, double* out, std::size_t n) {
    // The kit works in place on n values of data, so a shorter vector would be overrun. A longer
    // one is accepted, and its tail beyond n is left as it was.
    if (data.size() < n) {
        VEXO_THROW(std::invalid_argument("FFTmkl::backward(...): data holds " + std::to_string(data.size()) +
                                         " values, fewer than n = " + std::to_string(n)));
    }
    kit::DftHandle h = handler_->getDescriptor(n, kit::DftPrecision::Double);
    const long status = kit::dftComputeBackward(h, data.data());
    if (!kit::dftStatusIsSuccess(status)) {
        VEXO_THROW(std::runtime_error("FFTmkl::backward(...): " + kit::dftErrorMessage(status)));
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = data[i].real();
}

void FFTmkl<double>::backward(std::vector<std::complex<double>>& data, std::vector<double>& out) {
    out.resize(data.size());
    backward(data, out.data(), data.size());
}

// Works on a copy, so re and im keep their values, unlike the overloads that transform data in
// place.
void FFTmkl<double>::backward(const double* re, const double* im, double* out, std::size_t n) {
    std::vector<std::complex<double>> tmp(n);
    for (std::size_t i = 0; i < n; ++i) tmp[i] = std::complex<double>(re[i], im[i]);
    backward(tmp, out, n);
}

void FFTmkl<double>::backward(const std::vector<double>& re, const std::vector<double>& im, std::vector<double>& out) {
    // The length of re decides n. Surplus values in im are ignored, but a shorter im would be read
    // past its end.
    if (im.size() < re.size()) {
        VEXO_THROW(std::invalid_argument("FFTmkl::backward(...): im holds " + std::to_string(im.size()) +
                                         " values, fewer than re (" + std::to_string(re.size()) + ")"));
    }
    out.resize(re.size());
    backward(re.data(), im.data(), out.data(), re.size());
}

}  // namespace vexo::fft
