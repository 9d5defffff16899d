// The feature file's schema script and its index statements.

#include "vexo/io/timsfeature/tims_feature_writer.hpp"

namespace vexo::io::timsfeature {

// Holds the SQL of the feature file as two function-local statics: one script that creates the
// tables, the view and the metadata rows, and a list of index statements kept apart from it, so
// that rows can be inserted before the indices exist. Both are built on the first call and
// returned by reference, so callers share one constant instance. The script has to run first,
// since the index statements name tables it creates. It can run only once on a file, because its
// CREATE TABLE statements fail when the table is already there.
const std::string& featureFileSchemaScript() {
    // Adjacent literals join into one string, so a statement continued on the next line needs its
    // own separating space. A foreign key may name a table created further down, as RawPeaks does
    // with LcTimsMsCluster, because SQLite does not look for the parent table when it creates the
    // child. LcTimsMsCluster, LcTimsMsFeature and Precursor keep the program's number beside their
    // own Id, so cluster number 7 can occur in two analyses; references from other tables point to
    // Id, even where the column is also called ClusterId. The composite primary keys of the
    // mapping tables refuse a repeated pair, so a feature cannot list one cluster twice.
    static const std::string script =
        "CREATE TABLE GlobalMetadata (Key TEXT PRIMARY KEY, Value TEXT);\n"
        "CREATE TABLE RawPeaks (Id INTEGER PRIMARY KEY AUTOINCREMENT, MZ REAL NOT NULL, RT REAL NOT NULL, "
        "Mobility REAL NOT NULL, Intensity REAL NOT NULL, ClusterID INTEGER NOT NULL, "
        "FOREIGN KEY (ClusterId) REFERENCES LcTimsMsCluster (Id));\n"
        "CREATE TABLE LcTimsMsCluster (Id INTEGER PRIMARY KEY AUTOINCREMENT, ClusterId INTEGER NOT NULL, "
        "AnalysisId INTEGER NOT NULL, MZ REAL NOT NULL, MZ_lower REAL NOT NULL, MZ_upper REAL NOT NULL, "
        "RT REAL NOT NULL, RT_lower REAL NOT NULL, RT_upper REAL NOT NULL, Mobility REAL NOT NULL, "
        "Mobility_lower REAL NOT NULL, Mobility_upper REAL NOT NULL, Intensity REAL NOT NULL, "
        "RawPeakCount INTEGER NOT NULL, FOREIGN KEY (AnalysisId) REFERENCES Analysis (Id));\n"
        "CREATE TABLE LcTimsMsFeature (Id INTEGER PRIMARY KEY AUTOINCREMENT, FeatureId INTEGER NOT NULL, "
        "AnalysisId INTEGER NOT NULL, MZ REAL NOT NULL, MZ_lower REAL NOT NULL, MZ_upper REAL NOT NULL, "
        "RT REAL NOT NULL, RT_lower REAL NOT NULL, RT_upper REAL NOT NULL, Mobility REAL NOT NULL, "
        "Mobility_lower REAL NOT NULL, Mobility_upper REAL NOT NULL, Charge INTEGER NOT NULL, "
        "Intensity REAL NOT NULL, ClusterCount INTEGER NOT NULL, FOREIGN KEY (AnalysisId) REFERENCES Analysis (Id));\n"
        "CREATE TABLE FeatureClusterMapping (FeatureId INTEGER NOT NULL, ClusterId INTEGER NOT NULL, "
        "Monoisotopic INTEGER NOT NULL, Intensity REAL NOT NULL, PRIMARY KEY (ClusterId, FeatureId), "
        "FOREIGN KEY (FeatureId) REFERENCES LcTimsMsFeature (Id), "
        "FOREIGN KEY (ClusterId) REFERENCES LcTimsMsCluster (Id));\n"
        "CREATE TABLE Precursor (Id INTEGER PRIMARY KEY AUTOINCREMENT, PrecursorId INTEGER NOT NULL, "
        "AnalysisId INTEGER NOT NULL, CollisionEnergyEv REAL NOT NULL, RT REAL NOT NULL, "
        "ChargeState INTEGER NOT NULL, MonoisotopicMz REAL NOT NULL, IsolationMZ REAL NOT NULL, "
        "IsolationIndex REAL NOT NULL, IsolationWindow_lower REAL NOT NULL, IsolationWindow_upper REAL NOT NULL, "
        "FragmentationMode INTEGER NOT NULL, ParentFrameId INTEGER, PrecursorPeakMobility REAL, "
        "Mobility_lower REAL, Mobility_upper REAL, FOREIGN KEY (AnalysisId) REFERENCES Analysis (Id));\n"
        "CREATE TABLE MsmsFrame (FrameId INTEGER NOT NULL, PrecursorId INTEGER NOT NULL, "
        "PRIMARY KEY (FrameId, PrecursorId), FOREIGN KEY (PrecursorId) REFERENCES Precursor (Id));\n"
        "CREATE TABLE MsmsPeak (Id INTEGER PRIMARY KEY AUTOINCREMENT, MsmsPeaklistId INTEGER NOT NULL, "
        "MZ REAL NOT NULL, Intensity REAL NOT NULL, FOREIGN KEY (MsmsPeaklistId) REFERENCES MsmsPeaklist(Id));\n"
        "CREATE TABLE DeisotopedChargeState (Id INTEGER PRIMARY KEY AUTOINCREMENT, MZ REAL NOT NULL, "
        "Intensity REAL NOT NULL, Charge INTEGER NOT NULL, MsmsPeaklistId INTEGER, MonoisotopicMsmsPeakId INTEGER, "
        "FOREIGN KEY (MsmsPeaklistId) REFERENCES MsmsPeaklist (Id));\n"
        "CREATE TABLE DeisotopedChargeStateToMsmsPeak (DeisotopedChargeStateId INTEGER NOT NULL, "
        "MsmsPeakId INTEGER NOT NULL, PRIMARY KEY (DeisotopedChargeStateId, MsmsPeakId), "
        "FOREIGN KEY (DeisotopedChargeStateId) REFERENCES DeisotopedChargeState (Id), "
        "FOREIGN KEY (MsmsPeakId) REFERENCES MsmsPeak (Id));\n"
        "CREATE TABLE MsmsPeaklist (Id INTEGER PRIMARY KEY AUTOINCREMENT);\n"
        "CREATE TABLE MsmsPeaklistToPrecursor (MsmsPeaklistId INTEGER NOT NULL, PrecursorId INTEGER NOT NULL, "
        "PRIMARY KEY (MsmsPeaklistId, PrecursorId), FOREIGN KEY (MsmsPeaklistId) REFERENCES MsmsPeaklist (Id), "
        "FOREIGN KEY (PrecursorId) REFERENCES Precursor (Id));\n"
        "CREATE TABLE FeaturePrecursorMapping (FeatureId INTEGER NOT NULL, PrecursorId INTEGER NOT NULL, "
        "PRIMARY KEY (FeatureId, PrecursorId), FOREIGN KEY (FeatureId) REFERENCES LcTimsMsFeature (Id), "
        "FOREIGN KEY (PrecursorId) REFERENCES Precursor (Id));\n"
        "CREATE TABLE ProcessingParameter (Id INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT NOT NULL, "
        "ParameterValue TEXT NOT NULL, AnalysisId INTEGER, FOREIGN KEY (AnalysisId) REFERENCES Analysis (Id));\n"
        "CREATE TABLE Analysis (Id INTEGER PRIMARY KEY AUTOINCREMENT, AnalysisIdentifier TEXT NOT NULL);\n"
        "CREATE VIEW FeatureClusterView AS SELECT f.Id AS FeatureId, f.MZ AS FeatureMz, f.RT AS FeatureRt, "
        "f.Mobility AS FeatureMobility, f.Charge AS Charge, f.Intensity AS Intensity, cl.Id AS ClusterId, "
        "cl.MZ AS ClusterMz, fcm.Intensity AS IsotopeIntensity, fcm.Monoisotopic AS Monoisotopic, "
        "cl.RT AS ClusterRt, cl.RT_lower AS ClusterRtLower, cl.RT_upper AS ClusterRtUpper, "
        "cl.Mobility AS ClusterMobility, cl.Mobility_lower AS ClusterMobLower, cl.Mobility_upper AS ClusterMobUpper "
        "FROM LcTimsMsFeature f JOIN FeatureClusterMapping fcm ON f.Id = fcm.FeatureId "
        "JOIN LcTimsMsCluster cl ON cl.Id = fcm.ClusterId;\n"
        "INSERT INTO GlobalMetadata (Key, Value) VALUES ('SchemaType', 'TIMS-FEATURE');\n"
        "INSERT INTO GlobalMetadata (Key, Value) VALUES ('SchemaVersionMajor', '2');\n"
        "INSERT INTO GlobalMetadata (Key, Value) VALUES ('SchemaVersionMinor', '0');\n";
    return script;
}

// IF NOT EXISTS lets the list run on a file that already has the indices, such as one that gets a
// further analysis. SQLite compares only the index name there, so an entry whose columns change
// under the same name leaves the old index in place in existing files.
const std::vector<std::string>& featureFileIndexStatements() {
    // Each bound of a cluster's m/z, time and mobility range has an index of its own, for queries
    // that limit one bound. The primary key of MsmsFrame starts with FrameId and so cannot serve a
    // search by PrecursorId alone, which is why msms_frame exists. FeatureClusterMapping has no
    // entry for ClusterId because its primary key already starts with that column.
    static const std::vector<std::string> statements = {
        "CREATE INDEX IF NOT EXISTS cluster_mz_lower ON LcTimsMsCluster(MZ_lower)",
        "CREATE INDEX IF NOT EXISTS cluster_mz_upper ON LcTimsMsCluster(MZ_upper)",
        "CREATE INDEX IF NOT EXISTS cluster_rt_lower ON LcTimsMsCluster(RT_lower)",
        "CREATE INDEX IF NOT EXISTS cluster_rt_upper ON LcTimsMsCluster(RT_upper)",
        "CREATE INDEX IF NOT EXISTS cluster_mobility_lower ON LcTimsMsCluster(Mobility_lower)",
        "CREATE INDEX IF NOT EXISTS cluster_mobility_upper ON LcTimsMsCluster(Mobility_upper)",
        "CREATE INDEX IF NOT EXISTS feature_charge ON LcTimsMsFeature(Charge)",
        "CREATE INDEX IF NOT EXISTS msms_frame ON MsmsFrame(PrecursorId)",
    };
    return statements;
}

}  // namespace vexo::io::timsfeature
