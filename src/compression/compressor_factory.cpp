/*
 * Maps a compressor id to a new codec object. The id strings are parsed once, on the first
 * request, and compared as UUIDs after that; an id that matches none throws.
 */
#include <vexo/compression/CompressorVLC/compress_vlc.hpp>
#include <vexo/compression/CompressorVariableVLI2/compress_vli2.hpp>
#include <vexo/compression/CompressorZLib/compress_zlib.hpp>

#include <vexo/diag/stack_trace.hpp>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <stdexcept>

namespace vexo::compression {

namespace {
struct KnownIds {
    boost::uuids::uuid vlc, vli2, zlib;
};
const KnownIds& knownIds() {
    static const KnownIds ids = [] {
        boost::uuids::string_generator parse;
        // Filled by position, so the order must match the fields of KnownIds or ids would select
        // the wrong codec.
        return KnownIds{parse(kVlcId), parse(kVli2Id), parse(kZLibId)};
    }();
    return ids;
}
}  // namespace

ICompressorPtr createCompressor(const boost::uuids::uuid& id) {
    const KnownIds& ids = knownIds();
    if (id == ids.vlc) return std::make_shared<CompressVLCImpl>();
    if (id == ids.vli2) return std::make_shared<CompressVariableVLI2Impl>();
    if (id == ids.zlib) return std::make_shared<CompressZLibImpl>();
    VEXO_THROW(std::runtime_error("unknown compressor id: " + boost::uuids::to_string(id)));
}

}  // namespace vexo::compression
