// The stream loops built for CPUs with AVX2, all of which have BMI2: the shifts by a variable
// count become three-operand instructions, so the counts need not pass through one register.
#include "entropy/stream_loops.hpp"

#include "common/cpu_features.hpp"

namespace tilepress::detail {

#if TILEPRESS_HAVE_SSE41
#define TILEPRESS_BMI2 __attribute__((target("bmi,bmi2")))

// The answer of the process's one CPU probe (compiled plainly, in cpu_features.cpp).
bool entropy_bmi2_available() { return cpu_features().avx2 && cpu_features().bmi2; }

TILEPRESS_BMI2 void encode_rounds_bmi2(EncoderBulk& b, const uint8_t* p, uint32_t rounds, const SymbolRow* rows) {
    encode_rounds(b, p, rounds, rows);
}

TILEPRESS_BMI2 uint8_t* decode_rounds_bmi2(DecoderBulk& d, uint8_t* op, uint8_t* end, const uint8_t* src,
                                           const uint32_t* cells, const uint8_t* shifts) {
    return decode_rounds(d, op, end, src, cells, shifts);
}

TILEPRESS_BMI2 void decode_rounds_pair_bmi2(PairedBulk& p) { decode_rounds_pair(p); }

#else

bool entropy_bmi2_available() { return false; }

void encode_rounds_bmi2(EncoderBulk& b, const uint8_t* p, uint32_t rounds, const SymbolRow* rows) {
    encode_rounds(b, p, rounds, rows);
}

uint8_t* decode_rounds_bmi2(DecoderBulk& d, uint8_t* op, uint8_t* end, const uint8_t* src, const uint32_t* cells,
                            const uint8_t* shifts) {
    return decode_rounds(d, op, end, src, cells, shifts);
}

void decode_rounds_pair_bmi2(PairedBulk& p) { decode_rounds_pair(p); }

#endif

}  // namespace tilepress::detail
