/*
 * Puts FFTW transforms and two LAPACK routines behind plain functions that return status codes. A
 * descriptor stores length, precision and domain when created, gains its FFTW plans on commit,
 * serves in-place transforms from then on and releases the plans when freed. One process-wide
 * mutex serialises planning across descriptors, but nothing locks an individual descriptor, so
 * committing or freeing it must not overlap with other use of the same handle. The LAPACK
 * functions keep no state, take column-major matrices and hand back LAPACK's info value.
 */
#include "vexo/math/vendor_kit.hpp"

#include <fftw3.h>
#include <lapacke.h>

#include <climits>
#include <mutex>
#include <new>
#include <vector>

namespace vexo::math::kit {

// Only the plan pair matching the precision is ever filled; the other pair stays null. The
// committed flag is set once both plans of that pair exist.
struct DftDescriptor {
    std::uint64_t length = 0;
    DftPrecision precision = DftPrecision::Double;
    DftDomain domain = DftDomain::Complex;
    bool committed = false;
    fftw_plan forwardPlan = nullptr;
    fftw_plan backwardPlan = nullptr;
    fftwf_plan forwardPlanF = nullptr;
    fftwf_plan backwardPlanF = nullptr;
};

namespace {

// FFTW's planner (plan creation and destruction) is not thread-safe; execution is.
std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}

// Locks the planner mutex itself, so it must not be called with that mutex held: std::mutex is not
// recursive. Null plans are skipped, which lets it clean up a half-finished commit as well as a
// descriptor that was never committed.
void destroyPlans(DftDescriptor& d) {
    std::lock_guard<std::mutex> lock(plannerMutex());
    if (d.forwardPlan) fftw_destroy_plan(d.forwardPlan);
    if (d.backwardPlan) fftw_destroy_plan(d.backwardPlan);
    if (d.forwardPlanF) fftwf_destroy_plan(d.forwardPlanF);
    if (d.backwardPlanF) fftwf_destroy_plan(d.backwardPlanF);
    d.forwardPlan = d.backwardPlan = nullptr;
    d.forwardPlanF = d.backwardPlanF = nullptr;
    d.committed = false;
}

// The first failing test decides the status. The null test has to come first because the next two
// read the descriptor, and an uncommitted descriptor reports that before any precision mismatch.
DftStatus checkCompute(DftHandle h, const void* data, DftPrecision wanted) {
    if (!h) return DFT_NULL_DESCRIPTOR;
    if (!h->committed) return DFT_NOT_COMMITTED;
    if (h->precision != wanted) return DFT_INCONSISTENT_PRECISION;
    if (!data) return DFT_NULL_BUFFER;
    return DFT_NO_ERROR;
}

// In-place transform of the caller's buffer with one of the descriptor's plans.
DftStatus execute(DftHandle h, std::complex<double>* data, fftw_plan DftDescriptor::*plan) {
    // Any nonzero status converts to true and is returned before a plan is touched. The member
    // pointer selects the direction, so forward and backward share this code.
    if (DftStatus s = checkCompute(h, data, DftPrecision::Double)) return s;
    auto* p = reinterpret_cast<fftw_complex*>(data);
    // FFTW may run a plan on another array only if it matches the planned one in being in-place
    // and in alignment. The commit plans with the same buffer as input and output and passes
    // FFTW_UNALIGNED, so the caller's memory needs no special alignment.
    fftw_execute_dft(h->*plan, p, p);
    return DFT_NO_ERROR;
}

DftStatus execute(DftHandle h, std::complex<float>* data, fftwf_plan DftDescriptor::*plan) {
    if (DftStatus s = checkCompute(h, data, DftPrecision::Single)) return s;
    auto* p = reinterpret_cast<fftwf_complex*>(data);
    fftwf_execute_dft(h->*plan, p, p);
    return DFT_NO_ERROR;
}

}  // namespace

DftStatus dftCreateDescriptor(DftHandle* handle, DftPrecision precision, DftDomain domain, std::uint64_t length) {
    if (!handle) return DFT_NULL_DESCRIPTOR;
    *handle = nullptr;
    // FFTW's basic planner takes the size as an int, so this limit keeps the narrowing cast in the
    // commit lossless.
    if (length == 0 || length > static_cast<std::uint64_t>(INT_MAX)) return DFT_INVALID_LENGTH;
    if (domain != DftDomain::Complex) return DFT_UNSUPPORTED_DOMAIN;
    auto* d = new (std::nothrow) DftDescriptor;
    if (!d) return DFT_NO_PLAN;
    d->length = length;
    d->precision = precision;
    d->domain = domain;
    *handle = d;
    return DFT_NO_ERROR;
}

DftStatus dftCommitDescriptor(DftHandle h) {
    if (!h) return DFT_NULL_DESCRIPTOR;
    // Committing again is a no-op, so existing plans are neither rebuilt nor leaked.
    if (h->committed) return DFT_NO_ERROR;
    const int n = static_cast<int>(h->length);
    const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        if (h->precision == DftPrecision::Single) {
            // FFTW_ESTIMATE never touches the arrays; a buffer is still needed to plan on.
            auto* buf = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * h->length));
            if (buf) {
                h->forwardPlanF = fftwf_plan_dft_1d(n, buf, buf, FFTW_FORWARD, flags);
                h->backwardPlanF = fftwf_plan_dft_1d(n, buf, buf, FFTW_BACKWARD, flags);
                fftwf_free(buf);
            }
        } else {
            auto* buf = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * h->length));
            if (buf) {
                h->forwardPlan = fftw_plan_dft_1d(n, buf, buf, FFTW_FORWARD, flags);
                h->backwardPlan = fftw_plan_dft_1d(n, buf, buf, FFTW_BACKWARD, flags);
                fftw_free(buf);
            }
        }
    }
    const bool ok = h->precision == DftPrecision::Single ? (h->forwardPlanF && h->backwardPlanF)
                                                         : (h->forwardPlan && h->backwardPlan);
    // One plan may exist while the other failed; destroyPlans releases whichever was made. The
    // lock scope above has already ended, as that function takes the mutex again.
    if (!ok) {
        destroyPlans(*h);
        return DFT_NO_PLAN;
    }
    h->committed = true;
    return DFT_NO_ERROR;
}

DftStatus dftComputeForward(DftHandle h, std::complex<double>* data) {
    return execute(h, data, &DftDescriptor::forwardPlan);
}

// FFTW does not normalise: forward followed by backward returns the input multiplied by the
// length, for example 8 times the data for length 8.
DftStatus dftComputeBackward(DftHandle h, std::complex<double>* data) {
    return execute(h, data, &DftDescriptor::backwardPlan);
}

DftStatus dftComputeForward(DftHandle h, std::complex<float>* data) {
    return execute(h, data, &DftDescriptor::forwardPlanF);
}

DftStatus dftComputeBackward(DftHandle h, std::complex<float>* data) {
    return execute(h, data, &DftDescriptor::backwardPlanF);
}

DftStatus dftGetLength(DftHandle h, std::uint64_t* length) {
    if (!h || !length) return DFT_NULL_DESCRIPTOR;
    *length = h->length;
    return DFT_NO_ERROR;
}

DftStatus dftGetPrecision(DftHandle h, DftPrecision* precision) {
    if (!h || !precision) return DFT_NULL_DESCRIPTOR;
    *precision = h->precision;
    return DFT_NO_ERROR;
}

DftStatus dftGetForwardDomain(DftHandle h, DftDomain* domain) {
    if (!h || !domain) return DFT_NULL_DESCRIPTOR;
    *domain = h->domain;
    return DFT_NO_ERROR;
}

DftStatus dftFreeDescriptor(DftHandle* handle) {
    // An already freed handle is null, so freeing it again succeeds without effect.
    if (!handle || !*handle) return DFT_NO_ERROR;
    destroyPlans(**handle);
    delete *handle;
    *handle = nullptr;
    return DFT_NO_ERROR;
}

bool dftStatusIsSuccess(DftStatus status) { return status == DFT_NO_ERROR; }

std::string dftErrorMessage(DftStatus status) {
    switch (status) {
        case DFT_NO_ERROR: return "No error";
        case DFT_INVALID_LENGTH: return "Invalid transform length";
        case DFT_NULL_DESCRIPTOR: return "Null descriptor or null output argument";
        case DFT_NO_PLAN: return "The FFT planner could not create a plan";
        case DFT_NOT_COMMITTED: return "Descriptor is not committed";
        case DFT_INCONSISTENT_PRECISION: return "Buffer precision differs from the descriptor's";
        case DFT_UNSUPPORTED_DOMAIN: return "Only the complex forward domain is supported";
        case DFT_NULL_BUFFER: return "Null data buffer";
        default: break;
    }
    // Several failures combined by bitwise OR.
    return "DFT failure (status " + std::to_string(status) + ")";
}

// Eigenvectors are not requested, so the dummy scalar with leading dimension 1 stands in for both
// vector arrays. The caller owns the workspace, and by LAPACK convention lwork = -1 only writes
// the optimal size to work[0]. A real run overwrites a.
int dgeevEigenvalues(int n, double* a, int lda, double* wr, double* wi, double* work, int lwork) {
    double dummy = 0.0;
    return static_cast<int>(
        LAPACKE_dgeev_work(LAPACK_COL_MAJOR, 'N', 'N', n, a, lda, wr, wi, &dummy, 1, &dummy, 1, work, lwork));
}

// With k = min(m, n), u holds m x k and vt k x n values: a 3 x 2 matrix needs 6 and 4, plus 2
// singular values. The contents of a are destroyed.
int dgesvdThin(int m, int n, double* a, double* s, double* u, double* vt) {
    const int k = m < n ? m : n;
    // LAPACK rejects leading dimensions below 1, even for an empty matrix.
    const int ldu = m > 0 ? m : 1;
    const int ldvt = k > 0 ? k : 1;
    const int lda = m > 0 ? m : 1;
    double query = 0.0;
    // A workspace length of -1 makes this a size query: the optimal length lands in query and
    // nothing is decomposed yet.
    lapack_int info = LAPACKE_dgesvd_work(LAPACK_COL_MAJOR, 'S', 'S', m, n, a, lda, s, u, ldu, vt, ldvt, &query, -1);
    if (info != 0) return static_cast<int>(info);
    const int lwork = static_cast<int>(query) > 1 ? static_cast<int>(query) : 1;
    std::vector<double> work(static_cast<std::size_t>(lwork));
    info = LAPACKE_dgesvd_work(LAPACK_COL_MAJOR, 'S', 'S', m, n, a, lda, s, u, ldu, vt, ldvt, work.data(), lwork);
    return static_cast<int>(info);
}

}  // namespace vexo::math::kit
