// An ordered pipeline over a ring of slots: one thread reads items into free slots, worker threads
// process them in any order, and the calling thread writes them in the order they were read. The
// ring has a fixed number of slots (a few per worker), so memory is bounded by the thread count
// and never by the length of the input.
//
// A Stage supplies:
//   struct Slot;                  default-constructible; its buffers come from prepare()
//   bool prepare(Slot&);          allocates a slot's buffers; false when memory cannot be had
//   bool read(Slot&);             reader thread: fills the slot with the next item, false at the end
//   void work(Slot&);             any worker thread: processes one item, touching only its slot
//   Status write(Slot&);          calling thread: writes one item; a failure stops the pipeline
//   Status finish();              calling thread, after every item read has been written
// read() alone touches the stage's reading state and write()/finish() alone its writing state;
// finish() runs after the reader has stopped, so it may look at both.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "status.hpp"

namespace tilepress::detail {

// One slot, read, processed and written by the calling thread: the single-threaded path.
template <class Stage>
Status run_serial(Stage& stage) {
    typename Stage::Slot slot;
    if (!stage.prepare(slot)) return allocation_failure();
    while (stage.read(slot)) {
        stage.work(slot);
        Status status = stage.write(slot);
        if (!status.ok) return status;
    }
    return stage.finish();
}

// `workers` worker threads (at least 2) and a reader thread; the calling thread writes.
template <class Stage>
Status run_ordered(Stage& stage, unsigned workers) {
    using Slot = typename Stage::Slot;
    const uint64_t slot_count = 2 * uint64_t{workers} + 2;
    std::vector<Slot> ring(slot_count);
    for (Slot& slot : ring)
        if (!stage.prepare(slot)) return allocation_failure();
    constexpr uint64_t NONE = UINT64_MAX;
    std::vector<uint64_t> done(slot_count, NONE);  // the item each slot holds once it is processed

    std::mutex mutex;
    std::condition_variable can_read;   // a slot was written and is free again
    std::condition_variable can_work;   // an item was read, or the reading ended
    std::condition_variable can_write;  // an item was processed, or the reading ended
    uint64_t read_count = 0;            // items read
    uint64_t taken = 0;                 // items taken by a worker
    uint64_t written = 0;               // items written
    bool ended = false;                 // the reader has read its last item
    bool cancelled = false;             // the writer stopped early

    std::thread reader([&] {
        for (uint64_t item = 0;; ++item) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                can_read.wait(lock, [&] { return cancelled || item - written < slot_count; });
                if (cancelled) break;
            }
            const bool more = stage.read(ring[item % slot_count]);
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (more) read_count = item + 1;
                else ended = true;
            }
            if (!more) {
                can_work.notify_all();
                can_write.notify_one();
                break;
            }
            can_work.notify_one();
        }
    });

    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (;;) {
                uint64_t item = 0;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    can_work.wait(lock, [&] { return cancelled || ended || taken < read_count; });
                    if (cancelled || taken == read_count) return;  // (taken == read_count: ended)
                    item = taken++;
                }
                stage.work(ring[item % slot_count]);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    done[item % slot_count] = item;
                }
                can_write.notify_one();
            }
        });
    }

    Status status = status_ok();
    for (uint64_t item = 0;; ++item) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            can_write.wait(lock, [&] { return done[item % slot_count] == item || (ended && item == read_count); });
            if (done[item % slot_count] != item) break;  // every item has been written
        }
        status = stage.write(ring[item % slot_count]);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (status.ok) written = item + 1;
            else cancelled = true;
        }
        if (!status.ok) {
            can_read.notify_one();
            can_work.notify_all();
            break;
        }
        can_read.notify_one();
    }
    reader.join();
    for (std::thread& t : pool) t.join();
    return status.ok ? stage.finish() : status;
}

}  // namespace tilepress::detail
