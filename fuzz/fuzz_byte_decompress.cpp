// Byte-archive decoding of arbitrary bytes: any archive ends with the restored bytes or with one
// message line, and the output stays within what its records can describe.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bytes/byte_archive.hpp"

using namespace tilepress::detail;

namespace {

// A record holds at most 60000 bytes and takes at least 6 archive bytes (a run record).
constexpr size_t MAX_RECORD_BYTES = 60000;
constexpr size_t MIN_RECORD_SIZE = 6;

const std::string NAME = "fuzz.arc";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    const Status status = byte_decompress_memory(data, size, out, NAME);
    // A cut or damaged record has one message; the two record buffers are all the memory needed.
    if (!status.ok && status.message != "Error loading archive '" + NAME + "'\n") std::abort();
    // Also on failure: the bytes of the complete records before the damaged one stay in `out`.
    if (out.size() > (size / MIN_RECORD_SIZE) * MAX_RECORD_BYTES) std::abort();

    // Records are decoded in file order, each on its own: the archive cut anywhere gives a prefix of
    // the whole archive's output.
    const size_t cut = size / 2;
    std::vector<uint8_t> head;
    (void)byte_decompress_memory(data, cut, head, NAME);
    if (head.size() > out.size() || !std::equal(head.begin(), head.end(), out.begin())) std::abort();
    return 0;
}
