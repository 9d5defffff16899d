// Candidate components and the helpers over lists of them.

#include "vexo/algorithm/cluster-deisotoping/component_data.hpp"

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"

#include <string>

namespace vexo::algorithm::lcms_cluster_deisotoping {

bool ComponentData::correlates() const {
    // The flag is optional, so it has to be set before this call; an unset one is treated as a
    // logic error and not as false.
    if (!correlation) throwLogic("ComponentData::correlates: attribute not set");
    return *correlation;
}

Box3D boundingBox(const std::vector<ComponentData>& refs, const std::vector<PeakCluster*>& clusters, bool pointMz,
                  bool raw) {
    if (refs.empty()) return Box3D{};
    // Starts from the first cluster's box, because a default box would take part in the union.
    // Each id is an index into clusters.
    Box3D box = clusters[refs.front().id]->getBox(pointMz, raw);
    for (std::size_t i = 1; i < refs.size(); ++i) box |= clusters[refs[i].id]->getBox(pointMz, raw);
    return box;
}

void printComponents(std::ostream& os, const std::vector<ComponentData>& refs,
                     const std::vector<PeakCluster*>& clusters, int indent) {
    // A negative indent is raised to 0 first, as the conversion to size_t would turn it into a
    // huge length.
    const std::string blanks(static_cast<std::size_t>(std::max(indent, 0)), ' ');
    for (const auto& r : refs) {
        const PeakCluster& c = *clusters[r.id];
        const auto rt = c.getIntervalRt(false);
        os << blanks << "pos: " << r.pos << ", id: " << r.id << ", mz: " << c.getMz() << " rt: [" << rt.lower << ", "
           << c.getProfileApexRt() << ", " << rt.upper << "]"
           << ", I: " << r.intensity << std::endl;
    }
}

std::vector<ComponentData> flatten(const std::vector<std::vector<ComponentData>>& lists) {
    std::vector<ComponentData> out;
    // Keeps the order of the lists and of the entries within them; duplicates remain and empty
    // lists add nothing.
    for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
    return out;
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
