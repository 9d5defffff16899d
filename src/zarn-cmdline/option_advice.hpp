#pragma once
// The soft form of the option rules: WARNs before the run for m/z tolerances that are admitted but
// lose features, from the limits in their rows of the option table (option_table.hpp) and the m/z
// range of the acquisition.

#include "vexo/logging/logger.hpp"
#include "vexo/zarn/zarn-cmdline/mz_range.hpp"

#include <cstddef>
#include <optional>

namespace vexo::zarn {

class ZarnCmdLine;

/// The m/z range that the run covers: the acquisition's, narrowed to --Workflow.clusterAreaMzMin
/// and --Workflow.clusterAreaMzMax where they lie inside it; nothing when the range is unknown or
/// the area leaves none of it (equal bounds, or an area beside it).
std::optional<MzRange> coveredMzRange(const ZarnCmdLine& cmdLine, const std::optional<MzRange>& acquired);

/// Whether the option at `index` of the table is a mass tolerance given in ppm (its unit option
/// says "ppm").
bool givenInPpm(const ZarnCmdLine& cmdLine, std::size_t index);

/// Logs on `logger` one WARN for each m/z tolerance of the command line that lies outside its soft
/// limits, in the order of the table, each naming what to give instead, e.g.
/// "MsDeisotoping.massTolerance is 0.005 Da: de-isotoping below 0.007 Da may lose features where
/// m/z values scatter by a few ppm; give -d of 0.008 Da". A value in Da is judged in Da; a value in
/// ppm against its narrow limit in ppm, and by its Da width (three significant digits) at the high
/// end of the covered range (coveredMzRange) against the wide limit and, for the LC-MS clustering,
/// against half the isotope spacing of -c (its ppm wide limit where the range is unknown). A ppm
/// value wider than the Da limit only at that high end names the m/z below which it is within it,
/// as the --Workflow.clusterAreaMzMax to give where the ions lie below it. The advice in ppm is
/// the advised ppm value where every advised ppm value of the mode holds at that high end;
/// otherwise the advised ppm value with the --Workflow.clusterAreaMzMax below which they hold, or
/// the advised value in Da after leaving out the unit, with the advised Da value of every other
/// tolerance of that unit ("leave out -u ppm and give -m of 0.01 Da and -d of 0.008 Da"). In LC-MS
/// the clustering's -m has a wider Da limit where -d is at least as wide; a -m within it but above
/// its own limit is advised that -d where -d itself is not warned about ("give -d of at least 0.02
/// Da, or give -m of 0.01 Da"). Each advised value is judged with the others of the run as the
/// advice leaves them: one that would warn for a narrower -d brings -d's advised value along
/// ("give -m of 30 ppm and -d of 30 ppm"), and so does a -d advised below a -m it held. So every
/// alternative, done as written in place of the warned values, quiets its WARN and wakes no other,
/// and the first (or last) alternatives of all WARNs together run without one. Nothing is judged
/// for an ion-mobility run without feature finding.
void warnAboutTolerances(const ZarnCmdLine& cmdLine, const std::optional<MzRange>& acquired,
                         const logging::Logger& logger);

}  // namespace vexo::zarn
