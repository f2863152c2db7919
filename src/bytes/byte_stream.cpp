// Byte archives as a stream over a ring of batches. The caller's thread fills a batch (plain bytes
// read straight into it, or archive bytes split into whole records), worker threads code the
// batches in any order, and the caller's thread hands them on in the order they were filled,
// whenever it next comes in. With one thread the same steps run in turn over one batch.
//
// Records, as in every byte archive:
//   tag 0  coded   length L (u32 LE), then L bytes of entropy block
//   tag 1  run     value (1 byte), then count N (u32 LE): the block is N copies of the value
//   tag 2  stored  length N (u32 LE), then the N bytes of the block
// Any other tag byte is skipped; a stored record of length 0 ends the archive.
#include "bytes/byte_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/buffer.hpp"
#include "common/thread_count.hpp"
#include "common/workers.hpp"
#include "common/endian.hpp"
#include "entropy/entropy.hpp"

namespace tilepress::detail {

namespace {

constexpr uint8_t TAG_CODED = 0;
constexpr uint8_t TAG_RUN = 1;
constexpr uint8_t TAG_STORED = 2;
constexpr size_t STORED_HEAD = 5;  // tag, length
constexpr size_t RUN_SIZE = 6;     // tag, value, count
// A restoring batch's buffer: a batch of the longest records and the start of the next record,
// which is carried over to the next batch.
constexpr size_t RESTORE_IN_CAPACITY = STREAM_BATCH_ARCHIVE_LIMIT + STORED_HEAD + STREAM_RECORD_LIMIT;
constexpr size_t COMPRESS_IN_CAPACITY = size_t{STREAM_BATCH} * STREAM_BLOCK;

struct Slot {
    Buffer<uint8_t> in;         // compressing: the plain blocks; restoring: archive bytes
    Buffer<uint8_t> out;        // compressing: entropy blocks, a bound apart; restoring: decoded or
                                // expanded records, STREAM_RECORD_LIMIT apart
    Buffer<BytePiece> pieces;   // what the batch hands on
    uint8_t heads[STREAM_BATCH][RUN_SIZE] = {};  // compressing: each record's tag and fields
    size_t size = 0;            // bytes in `in`
    size_t records_end = 0;     // restoring: the batch's records are in[0, records_end)
    uint64_t content_size = 0;  // restoring with a batch coder: the bytes the batch restores to
    size_t piece_count = 0;
    uint64_t output_size = 0;
    uint64_t digest = 0;
    bool complete = true;
    bool ready = false;         // the buffers are allocated
    uint64_t item = UINT64_MAX; // the item the slot holds
};

}  // namespace

struct ByteStream {
    ByteStreamMode mode = ByteStreamMode::compress;
    ByteStreamHooks hooks;
    std::string name;
    unsigned workers = 0;  // 0: the caller's thread codes every batch
    std::vector<Slot> ring;

    // The caller's side.
    uint64_t filling = 0;  // the item being filled (item i lives in ring[i % ring.size()])
    uint64_t emitted = 0;  // items handed on
    Status failure;        // the first failure; every later call returns it
    bool handed_any = false;
    // Restoring from a plain archive: the split into records of the item being filled.
    size_t scan = 0;
    uint32_t scan_records = 0;
    uint64_t records_seen = 0;
    uint64_t bytes_seen = 0;
    bool ended = false;     // a stored record of length 0 was seen
    bool too_long = false;  // a record longer than any reader takes was seen

    // Shared with the workers.
    std::mutex mutex;
    std::condition_variable can_work;
    std::condition_variable can_hand_on;  // an item is coded (the output thread, or the caller, waits)
    std::condition_variable can_fill;     // the output thread handed an item on
    std::condition_variable coded;        // chained restoring: an item is coded (the next one's coder waits)
    bool output_thread = false;           // asked for at open
    bool output_running = false;          // started, with the workers
    bool output_failed = false;
    Status output_failure;
    uint64_t submitted = 0;
    uint64_t taken = 0;
    std::vector<uint64_t> done;
    bool quit = false;
    WorkerThreads threads;                // the coders, then the output thread
};

namespace {

constexpr uint64_t NONE = UINT64_MAX;

bool batch_coded(const ByteStream& s) { return s.hooks.coder.code != nullptr; }

// Where a slot's input starts in its buffer: after the room for the batch before, compressing
// with a chained batch coder.
size_t input_offset(const ByteStream& s) {
    return batch_coded(s) && s.mode == ByteStreamMode::compress && s.hooks.coder.chained ? s.hooks.coder.prefix_room : 0;
}

size_t in_capacity(const ByteStream& s) {
    if (batch_coded(s)) return s.hooks.coder.batch_input;
    return s.mode == ByteStreamMode::compress ? COMPRESS_IN_CAPACITY : RESTORE_IN_CAPACITY;
}

bool prepare(const ByteStream& s, Slot& slot) {
    if (slot.ready) return true;
    const bool compress = s.mode == ByteStreamMode::compress;
    if (batch_coded(s)) {
        constexpr size_t PAGE = 4096;
        slot.ready = slot.in.allocate_aligned(input_offset(s) + s.hooks.coder.batch_input, PAGE) &&
                     slot.out.allocate_aligned(s.hooks.coder.batch_output, PAGE) && slot.pieces.allocate(1);
        return slot.ready;
    }
    const size_t out = compress ? size_t{STREAM_BATCH} * entropy_compress_bound(STREAM_BLOCK)
                                : size_t{STREAM_BATCH} * STREAM_RECORD_LIMIT;
    // Page-aligned: the input is read into `in`, and the output written from both.
    constexpr size_t PAGE = 4096;
    slot.ready = slot.in.allocate_aligned(in_capacity(s), PAGE) && slot.out.allocate_aligned(out, PAGE) &&
                 slot.pieces.allocate(compress ? 2 * STREAM_BATCH : STREAM_BATCH);
    return slot.ready;
}

void compress_batch(const ByteStream& s, Slot& slot) {
    const uint32_t bound = entropy_compress_bound(STREAM_BLOCK);
    slot.piece_count = 0;
    slot.output_size = 0;
    for (size_t b = 0, at = 0; at < slot.size; ++b, at += STREAM_BLOCK) {
        const uint8_t* block = slot.in.data + at;
        const auto n = static_cast<uint32_t>(std::min<size_t>(STREAM_BLOCK, slot.size - at));
        uint8_t* packed = slot.out.data + b * bound;
        uint8_t* head = slot.heads[b];
        const uint32_t r = entropy_compress(packed, bound, block, n);
        BytePiece body{nullptr, 0};
        size_t head_size = STORED_HEAD;
        if (r > 1 && !entropy_is_error(r)) {
            head[0] = TAG_CODED;
            store_le32(head + 1, r);
            body = BytePiece{packed, r};
        } else if (r == 1) {
            head[0] = TAG_RUN;
            head[1] = block[0];
            store_le32(head + 2, n);
            head_size = RUN_SIZE;
        } else {  // 0, or an error code (the bound rules it out): the block is kept as it is
            head[0] = TAG_STORED;
            store_le32(head + 1, n);
            body = BytePiece{block, n};
        }
        slot.pieces.data[slot.piece_count++] = BytePiece{head, head_size};
        if (body.size > 0) slot.pieces.data[slot.piece_count++] = body;
        slot.output_size += head_size + body.size;
    }
    if (s.hooks.digest != nullptr) {
        const BytePiece plain{slot.in.data, slot.size};
        slot.digest = s.hooks.digest(slot.pieces.data, slot.piece_count, &plain, 1);
    }
}

// Restores the records in[0, records_end), one piece each. Everything is checked, so a batch
// handed in whole (restore_batches) may be anything; a plain archive's batches were split here
// and can only fail to decode.
void restore_batch(const ByteStream& s, Slot& slot) {
    const uint8_t* in = slot.in.data;
    const size_t end = slot.records_end;
    slot.piece_count = 0;
    slot.output_size = 0;
    slot.complete = true;
    size_t at = 0;
    while (at < end) {
        const uint8_t tag = in[at];
        if (tag != TAG_CODED && tag != TAG_RUN && tag != TAG_STORED) {
            ++at;  // skipped
            continue;
        }
        const size_t left = end - at;
        uint8_t* expanded = slot.out.data + slot.piece_count * STREAM_RECORD_LIMIT;
        BytePiece piece{expanded, 0};
        if (tag == TAG_RUN) {
            if (left < RUN_SIZE || slot.piece_count == STREAM_BATCH) {
                slot.complete = false;
                break;
            }
            const uint32_t n = load_le32(in + at + 2);
            if (n > STREAM_RECORD_LIMIT) {
                slot.complete = false;
                break;
            }
            std::memset(expanded, in[at + 1], n);
            piece.size = n;
            at += RUN_SIZE;
        } else {
            const uint32_t n = left < STORED_HEAD ? 0 : load_le32(in + at + 1);
            if (left < STORED_HEAD || n > STREAM_RECORD_LIMIT || n > left - STORED_HEAD ||
                (slot.piece_count == STREAM_BATCH && !(tag == TAG_STORED && n == 0))) {
                slot.complete = false;
                break;
            }
            if (tag == TAG_STORED && n == 0) break;  // the end of the archive
            const uint8_t* payload = in + at + STORED_HEAD;
            if (tag == TAG_CODED) {
                const uint32_t r = entropy_decompress(expanded, STREAM_RECORD_LIMIT, payload, n);
                if (entropy_is_error(r)) {
                    slot.complete = false;
                    break;
                }
                piece.size = r;
            } else {
                piece = BytePiece{payload, n};
            }
            at += STORED_HEAD + n;
        }
        slot.pieces.data[slot.piece_count++] = piece;
        slot.output_size += piece.size;
    }
    if (s.hooks.digest != nullptr) {
        const BytePiece archive{in, end};
        slot.digest = s.hooks.digest(&archive, 1, slot.pieces.data, slot.piece_count);
    }
}

// The digest of a batch-coded slot: its coded and its plain bytes.
uint64_t batch_digest(const ByteStream& s, const Slot& slot) {
    const bool compress = s.mode == ByteStreamMode::compress;
    const size_t input = compress ? slot.size : slot.records_end;
    const size_t written = static_cast<size_t>(slot.output_size);
    const uint8_t* in = slot.in.data + input_offset(s);
    const BytePiece coded{compress ? slot.out.data : in, compress ? written : input};
    const BytePiece plain{compress ? in : slot.out.data, compress ? input : written};
    return s.hooks.digest(&coded, 1, &plain, 1);
}

// Chained restoring codes one batch after another on one coder: its digests are taken where the
// batches are handed on, off that path.
bool digest_on_hand_on(const ByteStream& s) {
    return s.hooks.coder.code != nullptr && s.hooks.coder.chained && s.mode == ByteStreamMode::restore_batches;
}

// A batch through the batch coder: one piece out, or an incomplete batch when it fails.
void code_whole_batch(const ByteStream& s, Slot& slot, unsigned coder) {
    const bool compress = s.mode == ByteStreamMode::compress;
    const BatchCoder& c = s.hooks.coder;
    const uint8_t* previous = nullptr;
    size_t previous_size = 0;
    uint8_t* in = slot.in.data + input_offset(s);
    if (c.chained && slot.item > 0) {
        const Slot& before = s.ring[(slot.item - 1) % s.ring.size()];
        if (compress) {
            // The tail of the batch before, copied right before this one.
            previous_size = std::min(before.size, input_offset(s));
            uint8_t* room = in - previous_size;
            std::memcpy(room, before.in.data + input_offset(s) + before.size - previous_size, previous_size);
            previous = room;
        } else {
            previous = before.out.data;
            previous_size = static_cast<size_t>(before.output_size);
        }
    }
    const size_t input = compress ? slot.size : slot.records_end;
    const size_t capacity = compress ? c.batch_output : static_cast<size_t>(slot.content_size);
    size_t written = 0;
    slot.complete = capacity <= c.batch_output &&
                    c.code(c.context, coder, in, input, slot.out.data, capacity, written, previous, previous_size).ok;
    if (!slot.complete) written = 0;
    slot.pieces.data[0] = BytePiece{slot.out.data, written};
    slot.piece_count = slot.complete ? 1 : 0;
    slot.output_size = written;
    if (s.hooks.digest != nullptr && !digest_on_hand_on(s)) slot.digest = batch_digest(s, slot);
}

void code(const ByteStream& s, Slot& slot, unsigned coder) {
    if (batch_coded(s)) code_whole_batch(s, slot, coder);
    else if (s.mode == ByteStreamMode::compress) compress_batch(s, slot);
    else restore_batch(s, slot);
}

// Items filled and not yet handed on. A chained coder reads the slot before the one it codes, so
// a slot is filled again only once the item after it is handed on (coded) too: one slot fewer.
size_t in_flight_limit(const ByteStream& s) {
    return s.ring.size() - (batch_coded(s) && s.hooks.coder.chained ? 1 : 0);
}

// Chained restoring: an item's coding waits for the item before it.
bool waits_for_previous(const ByteStream& s) {
    return batch_coded(s) && s.hooks.coder.chained && s.mode != ByteStreamMode::compress;
}

void worker_loop(ByteStream& s, unsigned coder) {
    const bool chained = waits_for_previous(s);
    for (;;) {
        uint64_t item = 0;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.can_work.wait(lock, [&] { return s.quit || s.taken < s.submitted; });
            if (s.quit) return;
            item = s.taken++;
            // The item before is in its slot until this one is handed on, so its number stays.
            if (chained && item > 0)
                s.coded.wait(lock, [&] { return s.quit || s.done[(item - 1) % s.ring.size()] == item - 1; });
            if (s.quit) return;
        }
        code(s, s.ring[item % s.ring.size()], coder);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.done[item % s.ring.size()] = item;
        }
        s.can_hand_on.notify_one();
        if (chained) s.coded.notify_all();
    }
}

Status stream_failed(ByteStream& s, Status status) {
    if (s.failure.ok) s.failure = std::move(status);
    return s.failure;
}

// Hands one coded item to the batch hook; returns the failure it makes, if any.
Status deliver(ByteStream& s, Slot& slot) {
    if (s.hooks.digest != nullptr && digest_on_hand_on(s)) slot.digest = batch_digest(s, slot);
    const size_t input = s.mode == ByteStreamMode::compress ? slot.size : slot.records_end;
    const ByteBatch batch{slot.pieces.data, slot.piece_count, input, slot.output_size, slot.digest, slot.complete};
    // Whole batches handed in are each handed on (their checks go with them), even when empty.
    if (slot.piece_count == 0 && slot.complete && s.mode != ByteStreamMode::restore_batches) return status_ok();
    Status status = s.hooks.batch(s.hooks.context, batch);
    s.handed_any = true;
    if (status.ok && !slot.complete) return status_error(ErrorCode::archive_damaged, s.name);
    return status;
}

// Without an output thread: hands on the oldest item, waiting for its coding when `wait`; false
// when it is not ready.
bool hand_on_one(ByteStream& s, bool wait) {
    Slot& slot = s.ring[s.emitted % s.ring.size()];
    if (s.workers > 0) {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (wait) s.can_hand_on.wait(lock, [&] { return s.done[s.emitted % s.ring.size()] == s.emitted; });
        else if (s.done[s.emitted % s.ring.size()] != s.emitted) return false;
    }
    ++s.emitted;
    if (!s.failure.ok) return true;  // after a failure, batches are only released
    Status status = deliver(s, slot);
    if (!status.ok) stream_failed(s, std::move(status));
    return true;
}

// The output thread: hands on every item in order as soon as it is coded, so that writing the
// output goes on beside the reading of the input and the coding.
void output_loop(ByteStream& s) {
    for (;;) {
        uint64_t item = 0;
        bool failed = false;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.can_hand_on.wait(lock, [&] {
                return s.quit || (s.emitted < s.submitted && s.done[s.emitted % s.ring.size()] == s.emitted);
            });
            if (s.quit) return;
            item = s.emitted;
            failed = s.output_failed;
        }
        Status status = failed ? status_ok() : deliver(s, s.ring[item % s.ring.size()]);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (!status.ok && !s.output_failed) {
                s.output_failed = true;
                s.output_failure = std::move(status);
            }
            s.emitted = item + 1;
        }
        s.can_fill.notify_one();
    }
}

// With an output thread: takes over the failure it met, if any.
void take_output_failure(ByteStream& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.output_failed && s.failure.ok) s.failure = s.output_failure;
}

void hand_on_ready(ByteStream& s, bool wait) {
    if (s.output_running) {
        if (wait) {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.can_fill.wait(lock, [&] { return s.emitted == s.submitted; });
        }
        take_output_failure(s);
        return;
    }
    while (s.emitted < s.submitted && hand_on_one(s, wait)) {
    }
}

void start_coders(ByteStream& s) {
    s.threads.threads.reserve(s.workers + 1);
    for (unsigned w = 0; w < s.workers; ++w) start_worker(s.threads, [&s, w] { worker_loop(s, w); });
    if (s.output_thread) {
        s.output_running = true;
        start_worker(s.threads, [&s] { output_loop(s); });
    }
}

// Hands the item being filled to the coding. `last`: no item follows, so with nothing in flight
// the caller's thread codes it at once (a short stream starts no thread).
void submit(ByteStream& s, bool last) {
    Slot& slot = s.ring[s.filling % s.ring.size()];
    const uint64_t item = s.filling++;
    if (s.workers > 0 && !workers_started(s.threads) && !(last && item == s.emitted)) start_coders(s);
    if (!workers_started(s.threads)) {
        code(s, slot, 0);
        s.submitted = item + 1;
        s.done[item % s.ring.size()] = item;
        hand_on_ready(s, true);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.submitted = item + 1;
    }
    s.can_work.notify_one();
    hand_on_ready(s, false);
}

// The slot of the item being filled, free and with its buffers; null after a failure.
Slot* fill_slot(ByteStream& s) {
    if (s.output_running) {
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.can_fill.wait(lock, [&] { return s.filling - s.emitted < in_flight_limit(s); });
        }
        take_output_failure(s);
    } else {
        while (s.failure.ok && s.filling - s.emitted >= in_flight_limit(s)) hand_on_one(s, true);
    }
    if (!s.failure.ok) return nullptr;
    Slot& slot = s.ring[s.filling % s.ring.size()];
    if (!prepare(s, slot)) {
        stream_failed(s, allocation_failure());
        return nullptr;
    }
    if (slot.item != s.filling) {  // a new item: the slot starts empty
        slot.item = s.filling;
        slot.size = 0;
        slot.records_end = 0;
    }
    return &slot;
}

// Restoring a plain archive: moves the split past every whole record in the slot being filled,
// handing on each batch of STREAM_BATCH records.
void split_records(ByteStream& s) {
    Slot* slot = fill_slot(s);
    while (slot != nullptr && !s.ended && !s.too_long) {
        if (s.scan_records == STREAM_BATCH) {
            // The batch is complete: its records go to the coding, the rest to the next item.
            slot->records_end = s.scan;
            const uint8_t* carry = slot->in.data + s.scan;
            const size_t carry_size = slot->size - s.scan;
            Slot* old = slot;
            submit(s, false);
            slot = fill_slot(s);
            if (slot == nullptr) return;
            if (slot == old) std::memmove(slot->in.data, carry, carry_size);
            else std::memcpy(slot->in.data, carry, carry_size);
            slot->size = carry_size;
            s.scan = 0;
            s.scan_records = 0;
            continue;
        }
        const size_t left = slot->size - s.scan;
        if (left == 0) return;
        const uint8_t* at = slot->in.data + s.scan;
        if (at[0] == TAG_CODED || at[0] == TAG_STORED) {
            if (left < STORED_HEAD) return;
            const uint32_t n = load_le32(at + 1);
            if (n > STREAM_RECORD_LIMIT) {
                s.too_long = true;
                return;
            }
            if (left - STORED_HEAD < n) return;
            if (at[0] == TAG_STORED && n == 0) {
                s.ended = true;
                return;
            }
            s.scan += STORED_HEAD + n;
        } else if (at[0] == TAG_RUN) {
            if (left < RUN_SIZE) return;
            if (load_le32(at + 2) > STREAM_RECORD_LIMIT) {
                s.too_long = true;
                return;
            }
            s.scan += RUN_SIZE;
        } else {
            ++s.scan;  // skipped
            continue;
        }
        ++s.scan_records;
        ++s.records_seen;
    }
}

Status restore_write(ByteStream& s, const uint8_t* data, size_t size) {
    s.bytes_seen += size;
    while (size > 0 && s.failure.ok && !s.ended && !s.too_long) {
        Slot* slot = fill_slot(s);
        if (slot == nullptr) break;
        size_t room = RESTORE_IN_CAPACITY - slot->size;
        if (room == 0) {
            // Full without a whole batch: only skipped bytes and fewer records than a batch.
            if (s.scan_records > 0) {
                s.scan_records = STREAM_BATCH;  // cut the batch here
                split_records(s);
                continue;
            }
            std::memmove(slot->in.data, slot->in.data + s.scan, slot->size - s.scan);
            slot->size -= s.scan;
            s.scan = 0;
            room = RESTORE_IN_CAPACITY - slot->size;
        }
        const size_t n = std::min(room, size);
        std::memcpy(slot->in.data + slot->size, data, n);
        slot->size += n;
        data += n;
        size -= n;
        split_records(s);
    }
    return s.failure;
}

}  // namespace

Status byte_stream_open(ByteStream*& stream, ByteStreamMode mode, unsigned threads, const ByteStreamHooks& hooks,
                        const std::string& name, bool output_thread) {
    stream = nullptr;
    if (hooks.batch == nullptr) return status_error(ErrorCode::invalid_argument, "no batch callback");
    auto* s = new (std::nothrow) ByteStream;
    if (s == nullptr) return allocation_failure();
    s->mode = mode;
    s->hooks = hooks;
    s->name = name;
    s->output_thread = output_thread;
    const unsigned workers = resolve_thread_count(threads);
    s->workers = workers <= 1 ? 0 : workers;
    size_t slots = s->workers == 0 ? 1 : 2 * size_t{s->workers} + 2;
    if (hooks.coder.code != nullptr) {
        if (hooks.coder.batch_input == 0 || hooks.coder.batch_output == 0 ||
            (mode == ByteStreamMode::restore && hooks.coder.code != nullptr)) {
            delete s;
            return status_error(ErrorCode::invalid_argument, "batch coder");
        }
        // Larger batches: one in flight per coder, one being filled and one being written, and
        // for a chained coder the predecessor of the oldest batch being coded.
        slots = size_t{s->workers} + 2 + (hooks.coder.chained ? 1 : 0);
        if (hooks.coder.chained && mode == ByteStreamMode::restore_batches && workers > 1) {
            // Chained batches restore one after another: one coder, which keeps the batch before
            // in its own cache, beside the reading and the writing (the output thread checks the
            // digests), with a batch read ahead.
            s->workers = 1;
            slots = 5;
        }
    }
    s->ring.resize(slots);
    s->done.assign(slots, NONE);
    stream = s;
    return status_ok();
}

Status byte_stream_room(ByteStream& s, uint8_t*& at, size_t& room) {
    at = nullptr;
    room = 0;
    if (s.mode != ByteStreamMode::compress) return status_error(ErrorCode::invalid_argument, "not a compressing stream");
    Slot* slot = fill_slot(s);
    if (slot == nullptr) return s.failure;
    at = slot->in.data + input_offset(s) + slot->size;
    room = in_capacity(s) - slot->size;
    return status_ok();
}

Status byte_stream_commit(ByteStream& s, size_t size) {
    if (!s.failure.ok) return s.failure;
    Slot& slot = s.ring[s.filling % s.ring.size()];
    if (s.mode == ByteStreamMode::restore || slot.item != s.filling)
        return status_error(ErrorCode::invalid_argument, "commit without room");
    if (s.mode == ByteStreamMode::restore_batches) {
        slot.size = size;
        slot.records_end = size;
        submit(s, false);
        return s.failure;
    }
    if (size > in_capacity(s) - slot.size) return status_error(ErrorCode::invalid_argument, "commit");
    slot.size += size;
    if (slot.size == in_capacity(s)) submit(s, false);
    return s.failure;
}

Status byte_stream_write(ByteStream& s, const uint8_t* data, size_t size) {
    if (s.mode == ByteStreamMode::restore) return restore_write(s, data, size);
    if (s.mode != ByteStreamMode::compress) return status_error(ErrorCode::invalid_argument, "write");
    while (size > 0) {
        uint8_t* at = nullptr;
        size_t room = 0;
        Status status = byte_stream_room(s, at, room);
        if (!status.ok) return status;
        const size_t n = std::min(room, size);
        std::memcpy(at, data, n);
        data += n;
        size -= n;
        status = byte_stream_commit(s, n);
        if (!status.ok) return status;
    }
    return s.failure;
}

unsigned byte_stream_coders(const ByteStream& s) { return s.workers == 0 ? 1 : s.workers; }

Status byte_stream_batch(ByteStream& s, size_t size, uint8_t*& at, uint64_t content_size) {
    at = nullptr;
    const size_t limit = batch_coded(s) ? s.hooks.coder.batch_input : STREAM_BATCH_ARCHIVE_LIMIT;
    if (s.mode != ByteStreamMode::restore_batches || size > limit) return status_error(ErrorCode::invalid_argument, "batch");
    Slot* slot = fill_slot(s);
    if (slot == nullptr) return s.failure;
    at = slot->in.data;
    slot->content_size = content_size;
    return status_ok();
}

Status byte_stream_finish(ByteStream& s, bool at_end) {
    bool damaged = false;
    if (s.failure.ok) {
        Slot& slot = s.ring[s.filling % s.ring.size()];
        // The slot holds the item being filled only once some of it has come in.
        const size_t filled = slot.item == s.filling ? slot.size : 0;
        if (s.mode == ByteStreamMode::compress) {
            if (filled > 0) submit(s, true);
        } else if (s.mode == ByteStreamMode::restore) {
            // A record cut by the end, or one too long to take: the records before it count.
            damaged = s.too_long || (!s.ended && s.scan < filled);
            if (s.scan_records > 0) {
                slot.records_end = s.scan;
                s.scan_records = 0;
                submit(s, true);
            }
            // A non-empty archive in which no record completes is not a byte archive.
            if (s.records_seen == 0 && s.bytes_seen > 0 && !s.ended) damaged = true;
        }
    }
    hand_on_ready(s, true);
    if (!s.failure.ok || !at_end) return s.failure;
    if (damaged) return stream_failed(s, status_error(ErrorCode::archive_damaged, s.name));
    if (!s.handed_any) {
        s.handed_any = true;
        Status status = s.hooks.batch(s.hooks.context, ByteBatch{});
        if (!status.ok) return stream_failed(s, std::move(status));
    }
    return status_ok();
}

bool byte_stream_ended(const ByteStream& s) { return s.ended; }

void byte_stream_close(ByteStream* s) {
    if (s == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->quit = true;
    }
    s->can_work.notify_all();
    s->can_hand_on.notify_all();
    s->coded.notify_all();
    join_workers(s->threads);
    delete s;
}

}  // namespace tilepress::detail

// ---- the public encoder and decoder ------------------------------------------------------

namespace tilepress {

using namespace detail;

// Once finished, a coder takes nothing more: its archive (or its restored bytes) is complete, so a
// later call is the caller's mistake, never data taken or dropped in silence.
struct ByteEncoder {
    ByteStream* stream = nullptr;
    ByteSink sink;
    std::string name;
    bool finished = false;
    Status finish_status;  // what finish returned: a failure stays the answer to every call
};

struct ByteDecoder {
    ByteStream* stream = nullptr;
    ByteSink sink;
    std::string name;
    bool finished = false;
    Status finish_status;
};

namespace {

template <class Coder>
Status pass_to_sink(void* context, const ByteBatch& batch) {
    const Coder& coder = *static_cast<const Coder*>(context);
    for (size_t i = 0; i < batch.count; ++i) {
        const BytePiece& piece = batch.pieces[i];
        if (piece.size > 0 && !coder.sink.write(coder.sink.context, piece.data, piece.size))
            return status_error(ErrorCode::write_failed, coder.name);
    }
    return status_ok();
}

template <class Coder>
Status open_coder(Coder*& coder, ByteStreamMode mode, const ByteSink& sink, const Options& options,
                  const std::string& name) {
    coder = nullptr;
    if (sink.write == nullptr) return status_error(ErrorCode::invalid_argument, "no sink");
    auto* c = new (std::nothrow) Coder;
    if (c == nullptr) return allocation_failure();
    c->sink = sink;
    c->name = name;
    ByteStreamHooks hooks;
    hooks.context = c;
    hooks.batch = pass_to_sink<Coder>;
    const Status status = byte_stream_open(c->stream, mode, options.threads, hooks, name);
    if (!status.ok) {
        delete c;
        return status;
    }
    coder = c;
    return status;
}

// The answer to a call after finish.
template <class Coder>
Status after_finish(const Coder& coder) {
    if (!coder.finish_status.ok) return coder.finish_status;
    return status_error(ErrorCode::invalid_argument, "the stream is finished");
}

template <class Coder>
Status finish_coder(Coder& coder) {
    if (coder.finished) return after_finish(coder);
    coder.finished = true;
    coder.finish_status = byte_stream_finish(*coder.stream);
    return coder.finish_status;
}

}  // namespace

Status byte_encoder_open(ByteEncoder*& encoder, const ByteSink& sink, const Options& options, const std::string& name) {
    return open_coder(encoder, ByteStreamMode::compress, sink, options, name);
}

Status byte_encoder_write(ByteEncoder& encoder, const uint8_t* data, size_t size) {
    if (encoder.finished) return after_finish(encoder);
    return byte_stream_write(*encoder.stream, data, size);
}

Status byte_encoder_room(ByteEncoder& encoder, uint8_t*& at, size_t& room) {
    if (encoder.finished) {
        at = nullptr;
        room = 0;
        return after_finish(encoder);
    }
    return byte_stream_room(*encoder.stream, at, room);
}

Status byte_encoder_commit(ByteEncoder& encoder, size_t size) {
    if (encoder.finished) return after_finish(encoder);
    return byte_stream_commit(*encoder.stream, size);
}

Status byte_encoder_finish(ByteEncoder& encoder) { return finish_coder(encoder); }

void byte_encoder_close(ByteEncoder* encoder) {
    if (encoder == nullptr) return;
    byte_stream_close(encoder->stream);
    delete encoder;
}

Status byte_decoder_open(ByteDecoder*& decoder, const ByteSink& sink, const Options& options, const std::string& name) {
    return open_coder(decoder, ByteStreamMode::restore, sink, options, name);
}

Status byte_decoder_write(ByteDecoder& decoder, const uint8_t* data, size_t size) {
    if (decoder.finished) return after_finish(decoder);
    return byte_stream_write(*decoder.stream, data, size);
}

Status byte_decoder_finish(ByteDecoder& decoder) { return finish_coder(decoder); }

void byte_decoder_close(ByteDecoder* decoder) {
    if (decoder == nullptr) return;
    byte_stream_close(decoder->stream);
    delete decoder;
}

}  // namespace tilepress
