/*
 * Writes and reads double vectors as space-separated text, and takes shifted square roots. The
 * values 1.5 and 2 become "V1.0VectorDouble 2 1.5 2 "; reading also accepts a lone number such as
 * "3.5" as a one-element vector.
 */
#include <vexo/calibration/utilities/VectorSerialization.hpp>

#include <vexo/diag/stack_trace.hpp>

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>

namespace vexo::calibration {

void SerializeVector(const std::vector<double>& values, std::ostream& os) {
    os << "V1.0VectorDouble " << static_cast<unsigned long long>(values.size()) << ' ';
    // A double needs 17 significant digits to survive a round trip through text. The precision
    // stays set on the caller's stream.
    os.precision(18);
    for (double v : values) {
        os << v << ' ';
    }
}

void DeserializeVector(std::vector<double>& values, std::istringstream& is) {
    std::string token;
    is >> token;
    if (token.empty()) {
        VEXO_THROW(std::runtime_error("vector deserialization"));
    }
    std::vector<double> read;
    if (token == "V1.0VectorDouble") {
        long long n = -1;
        is >> n;
        if (is.fail() || n < 0) {
            VEXO_THROW(std::runtime_error("vector deserialization"));
        }
        // One value at a time: the memory taken stays bounded by the input, whatever count it claims.
        for (long long i = 0; i < n; ++i) {
            double v = 0.0;
            if (!(is >> v)) {
                VEXO_THROW(std::runtime_error("vector deserialization"));
            }
            read.push_back(v);
        }
    } else {
        std::istringstream number(token);
        double v = 0.0;
        if (!(number >> v)) {
            VEXO_THROW(std::runtime_error("vector deserialization"));
        }
        read.push_back(v);
    }
    // Swapping only at the end leaves the caller's vector unchanged when any read above throws.
    values.swap(read);
}

namespace detail {
std::vector<double> sqrtVector(const std::vector<double>& values, double shift) {
    std::vector<double> result;
    result.reserve(values.size());
    for (double v : values) {
        // A sum of exactly zero is allowed: shift 1 with values 3 and -1 gives 2 and 0, while -2
        // throws.
        const double s = shift + v;
        if (s < 0) {
            VEXO_THROW(std::invalid_argument("c4 too small."));
        }
        result.push_back(std::sqrt(s));
    }
    return result;
}
}  // namespace detail

}  // namespace vexo::calibration
