#pragma once
// The one narrow interface to the numeric kit: one-dimensional complex DFT
// descriptors (backed by FFTW plans) and the two LAPACK drivers the numeric
// services need (DGEEV, DGESVD). Nothing else includes the kit's headers.

#include <complex>
#include <cstdint>
#include <string>

namespace vexo::math::kit {

/// Status of every DFT operation; 0 is success.
using DftStatus = long;

enum DftStatusCode : DftStatus {
    DFT_NO_ERROR = 0,
    DFT_INVALID_LENGTH = 1,
    DFT_NULL_DESCRIPTOR = 2,
    DFT_NO_PLAN = 3,
    DFT_NOT_COMMITTED = 4,
    DFT_INCONSISTENT_PRECISION = 5,
    DFT_UNSUPPORTED_DOMAIN = 6,
    DFT_NULL_BUFFER = 7,
};

enum class DftPrecision { Single = 35, Double = 36 };
enum class DftDomain { Complex = 32, Real = 33 };

/// An opaque transform descriptor: a length, a precision, a domain and, once
/// committed, the forward and backward plans.
struct DftDescriptor;
using DftHandle = DftDescriptor*;

DftStatus dftCreateDescriptor(DftHandle* handle, DftPrecision precision, DftDomain domain, std::uint64_t length);
/// Creates the plans. The planner is serialised process-wide.
DftStatus dftCommitDescriptor(DftHandle handle);
/// In-place transforms without scaling; the buffer holds the descriptor's length of values.
DftStatus dftComputeForward(DftHandle handle, std::complex<double>* data);
DftStatus dftComputeBackward(DftHandle handle, std::complex<double>* data);
DftStatus dftComputeForward(DftHandle handle, std::complex<float>* data);
DftStatus dftComputeBackward(DftHandle handle, std::complex<float>* data);
DftStatus dftGetLength(DftHandle handle, std::uint64_t* length);
DftStatus dftGetPrecision(DftHandle handle, DftPrecision* precision);
DftStatus dftGetForwardDomain(DftHandle handle, DftDomain* domain);
/// Frees the descriptor and sets *handle to nullptr. A null descriptor is no error.
DftStatus dftFreeDescriptor(DftHandle* handle);

bool dftStatusIsSuccess(DftStatus status);
std::string dftErrorMessage(DftStatus status);

/// Eigenvalues of the real n x n column-major matrix a (overwritten), no
/// eigenvectors (both jobs 'N'). wr and wi receive n values each; work holds
/// lwork doubles (at least 3 n). Returns LAPACK's info (0 success).
int dgeevEigenvalues(int n, double* a, int lda, double* wr, double* wi, double* work, int lwork);

/// Thin SVD (jobu = jobvt = 'S') of the column-major m x n matrix a (overwritten):
/// s gets min(m, n) values, u is m x min(m, n) (ldu = m), vt is min(m, n) x n
/// (ldvt = min(m, n)). The workspace size is queried first. Returns LAPACK's info.
int dgesvdThin(int m, int n, double* a, double* s, double* u, double* vt);

}  // namespace vexo::math::kit
