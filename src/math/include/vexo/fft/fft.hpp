#pragma once
// One-dimensional complex discrete Fourier transforms of double data, without
// scaling: forward X[k] = sum x[j] exp(-2 pi i jk/n), backward with +2 pi i.
// A backward transform after a forward one returns n times the input.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vexo::math::kit {
struct DftDescriptor;
enum class DftPrecision;
}  // namespace vexo::math::kit

namespace vexo::fft {

template <class T>
class IFFT {
public:
    virtual void forward(const T* in, std::vector<std::complex<T>>& out, std::size_t n) = 0;
    virtual void forward(const std::vector<T>& in, std::vector<std::complex<T>>& out) = 0;
    virtual void forward(const T* in, T* re, T* im, std::size_t n) = 0;
    virtual void forward(const std::vector<T>& in, std::vector<T>& re, std::vector<T>& im) = 0;
    /// Transforms data in place (it holds the whole complex result afterwards);
    /// out[i] receives the real part of data[i] for i below n.
    virtual void backward(std::vector<std::complex<T>>& data, T* out, std::size_t n) = 0;
    virtual void backward(std::vector<std::complex<T>>& data, std::vector<T>& out) = 0;
    virtual void backward(const T* re, const T* im, T* out, std::size_t n) = 0;
    virtual void backward(const std::vector<T>& re, const std::vector<T>& im, std::vector<T>& out) = 0;
    virtual ~IFFT() = default;
};

/// Caches committed transform descriptors: one per length and precision below
/// 65536, and only the most recent one at 65536 and above.
class DescriptorHandler {
public:
    using Handle = math::kit::DftDescriptor*;
    static constexpr std::uint64_t kLargeLength = 65536;

    DescriptorHandler() = default;
    DescriptorHandler(const DescriptorHandler&) = delete;
    DescriptorHandler& operator=(const DescriptorHandler&) = delete;
    ~DescriptorHandler();

    /// A committed descriptor of the complex domain for (length, precision).
    Handle getDescriptor(std::uint64_t length, math::kit::DftPrecision precision);

    /// Descriptors created and freed so far by this handler.
    std::size_t createdCount() const { return created_; }
    std::size_t freedCount() const { return freed_; }
    /// Descriptors held now (both maps and the large one).
    std::size_t cachedCount() const;

private:
    Handle createCommitted(std::uint64_t length, math::kit::DftPrecision precision, long status);
    void freeHandle(Handle& h);

    std::map<std::uint64_t, Handle> single_;
    std::map<std::uint64_t, Handle> other_;
    Handle large_ = nullptr;
    std::size_t created_ = 0;
    std::size_t freed_ = 0;
};

template <class T>
class FFTmkl;

template <>
class FFTmkl<double> : public IFFT<double> {
public:
    FFTmkl();
    FFTmkl(const FFTmkl&) = delete;
    FFTmkl& operator=(const FFTmkl&) = delete;
    ~FFTmkl() override;

    void forward(const double* in, std::vector<std::complex<double>>& out, std::size_t n) override;
    void forward(const std::vector<double>& in, std::vector<std::complex<double>>& out) override;
    void forward(const double* in, double* re, double* im, std::size_t n) override;
    void forward(const std::vector<double>& in, std::vector<double>& re, std::vector<double>& im) override;
    void backward(std::vector<std::complex<double>>& data, double* out, std::size_t n) override;
    void backward(std::vector<std::complex<double>>& data, std::vector<double>& out) override;
    void backward(const double* re, const double* im, double* out, std::size_t n) override;
    void backward(const std::vector<double>& re, const std::vector<double>& im, std::vector<double>& out) override;

    const DescriptorHandler& descriptorHandler() const { return *handler_; }

private:
    std::unique_ptr<DescriptorHandler> handler_;
};

}  // namespace vexo::fft
