#pragma once
// Real polynomial roots through the companion matrix, and the interval around a
// point in which a polynomial increases strictly.

#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

#include <vigra/polynomial.hxx>

namespace vexo::math {

/// All n - 1 complex roots of c0 + c1 x + ... + c(n-1) x^(n-1), in the order the
/// eigenvalue solver returns them (a conjugate pair together, positive imaginary
/// part first). Throws std::out_of_range "Too few coefficients." for n < 2,
/// std::runtime_error "Highest-order coefficient must not be zero." and "DGEEV failed.".
void polynomialRoots(std::uint64_t n, const double* coefficients, std::vector<std::complex<double>>& roots);

namespace detail {
/// Worker with caller-provided storage: matrix (n-1)^2, wr and wi n-1 each, work 6 (n-1).
void polynomialRootsImpl(std::uint64_t n, const double* coefficients, std::vector<std::complex<double>>& roots,
                         double* matrix, double* wr, double* wi, double* work);
}  // namespace detail

/// The widest open interval (lower, upper) around x0 on which f increases
/// strictly, bounded by the nearest real roots of f'; either end may be infinite.
/// Throws std::runtime_error "Polynomial not strictly monotonously increasing at x0."
/// when f'(x0) <= 0.
std::pair<double, double> monotonicPolyRange(const vigra::Polynomial<double>& f, double x0);

}  // namespace vexo::math
