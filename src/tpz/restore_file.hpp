// Restoring and listing read a file of frames, one after another, through one reused buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "tilepress/frame.h"
#include "tpz/files.hpp"
#include "tpz/job.hpp"

namespace tilepress::detail {

constexpr size_t READ_PIECE = size_t{256} << 10;  // framed bytes read at a time

// The input of a restore, read in pieces into one reused buffer.
struct FrameInput {
    Input in;
    std::vector<uint8_t> storage;
    uint8_t* base = nullptr;  // READ_PIECE bytes in `storage`, at a page boundary
    size_t at = 0;   // the first byte not yet taken
    size_t end = 0;  // the end of what was read
    bool eof = false;
    uint64_t taken = 0;  // bytes taken
    std::atomic<uint64_t>* progress = nullptr;
    size_t available() const { return end - at; }
    const uint8_t* data() const { return base + at; }
};


// Reads until at least `want` bytes are available or the input ends. Reads go to 64-byte
// boundaries: the system copies into an unaligned buffer at a fraction of the speed.
Status fill(FrameInput& f, size_t want);

void take(FrameInput& f, size_t n);


// Where restored bytes go: the output, or nowhere when testing (the bytes are still restored
// and checked).
struct RestoreSink {
    Output* out = nullptr;  // null: discard (unless `memory`)
    std::vector<uint8_t>* memory = nullptr;  // or appended here (the Python package's calls)
    uint64_t written = 0;
};


Status write_restored(void* context, const BytePiece* pieces, size_t count);


// What one frame was, for the verbose and listing lines.
struct FrameResult {
    FrameInfo info;
    bool image = false;
    ImageInfo picture;       // an image frame's archive header
    uint64_t stored = 0;     // bytes of the frame
    uint64_t restored = 0;   // bytes restored (the pixels of a picture)
};

// Walks the frames of `f` one after another, restoring each into `sink` (or listing it): bytes
// after the last frame that do not start another are trailing garbage. `frames` receives what
// each frame was.
Status walk_frames(const Job& job, const std::string& name, FrameInput& f, const std::string& implied, bool listing,
                   RestoreSink& sink, FileResult& result, std::vector<FrameResult>& frames);

}  // namespace tilepress::detail
