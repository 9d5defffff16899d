#pragma once
// Text form of user-defined atoms: "<2 C + 3 H>" (a mixture of table elements with
// amounts) or "C{12,0.5;13,0.5}" (one table element with its own isotope abundances).

#include <string>
#include <vector>

namespace vexo::algorithm {

struct UserAtomIsotope {
    int nominalMass = 0;
    double abundance = 0.0;
};

enum UserAtomComponentKind : int { ElementReference = 1, IsotopeMixture = 2 };

struct UserAtomComponent {
    std::string symbol;
    double amount = 1.0;
    int kind = ElementReference;
    std::vector<UserAtomIsotope> isotopes;  ///< IsotopeMixture only; abundances sum to 1
};

struct UserAtomComposition {
    std::string definition;
    std::vector<UserAtomComponent> components;
};

/// Never throws for bad text: a text it cannot use yields no components.
UserAtomComposition parseUserAtomText(std::string text);

}  // namespace vexo::algorithm
