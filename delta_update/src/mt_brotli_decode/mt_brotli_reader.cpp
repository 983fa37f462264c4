/*
 * Turns an indexed brotli container back into its bytes through a rolling window of chunk slots.
 * The calling thread alone reads records from `inner_` and copies each chunk's compressed bytes
 * behind the stream prefix into a slot. With one thread the slot is decoded at once; otherwise it
 * is queued on a Pool whose workers decode into the slot's output. `read` copies out the front
 * slot, releases it when exhausted, keeps its buffers as spares and reads further records. Read
 * failures wait in `read_failure_` until the window drains, so errors come out in stream order.
 */
#include "delta_update/src/mt_brotli_decode/mt_brotli_decode.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "support/spin_wait.hpp"
#include "support/thread_name.hpp"

namespace delta_update {

namespace {

using support::IoError;
using support::IoErrorKind;
using support::Result;

constexpr std::array<std::uint8_t, 32> kEmptySha256 = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55,
};
// Appended after each chunk's compressed bytes so that a job's input ends as the header describes.
constexpr char kLastEmptyMetaBlock = 0x03;

}  // namespace

// One chunk of the window: its job, the buffer it decodes into, and, once
// `done`, its outcome. Only the thread that set `done` writes `error`.
struct IndexedBrotliReader::Slot {
  // Prefix, compressed bytes and trailing byte, as built by fill_window_once.
  ChunkJob job;
  ChunkBuffer output;
  // Written before `done` is set; it is read only after `done` has been seen true.
  std::optional<IoError> error;
  // The handoff between a worker and the caller: output and error are complete once this reads
  // true with acquire ordering.
  std::atomic<bool> done{false};
  // Bytes of `output` already handed out by read.
  std::size_t pos = 0;
  // Capacities of the input and output buffers, the amount counted in window_bytes_.
  std::size_t bytes = 0;
};

// A fixed set of threads decoding the submitted chunks in their order. Idle
// threads and the waiting caller spin briefly before they sleep.
class IndexedBrotliReader::Pool {
 public:
  // All arenas exist before any thread starts, so each body captures a pointer that stays valid
  // for the pool's life.
  static Result<std::unique_ptr<Pool>, IoError> create(std::size_t threads,
                                                       const DecoderThreadStarter& start_thread) {
    try {
      auto pool = std::make_unique<Pool>();
      // Reserving first means push_back does not reallocate after a thread has started, so no
      // joinable std::thread is destroyed by a throw there.
      pool->threads_.reserve(threads);
      for (std::size_t i = 0; i < threads; ++i)
        pool->arenas_.push_back(std::make_unique<DecoderArena>());
      for (std::size_t i = 0; i < threads; ++i) {
        std::function<void()> body = [raw = pool.get(), arena = pool->arenas_[i].get()] {
          raw->work(*arena);
        };
        pool->threads_.push_back(start_thread ? start_thread(std::move(body))
                                              : std::thread(std::move(body)));
      }
      return pool;
    } catch (const std::exception& error) {
      // Threads that did start are ended by the pool's destructor.
      return support::fail(IoError::custom(IoErrorKind::Other, error.what()));
    }
  }

  // `stopping_` serves threads sleeping on the condition variable; `stop_flag_` serves threads
  // spinning without the lock. Workers return on stopping even with slots still queued.
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      stop_flag_.store(true);
    }
    work_ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // May throw std::bad_alloc, and then the slot is not queued. A sleeping
  // thread is woken only when the queue outgrows the threads that are awake
  // (decoding, or spinning for the next job): the caller decodes the front
  // chunk itself when it gets there first.
  void submit(Slot* slot) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(slot);
      queued_.store(queue_.size(), std::memory_order_relaxed);
      // Example: four threads, one sleeping, leaves three awake; a queue of four wakes one, a
      // queue of two does not, since the spinners will take it.
      wake = sleepers_ > 0 && queue_.size() > threads_.size() - sleepers_;
    }
    if (wake) work_ready_.notify_one();
  }

  // Takes `slot` out of the queue when no thread has started it.
  bool take_back(const Slot* slot) {
    std::lock_guard lock(mutex_);
    if (queue_.empty() || queue_.front() != slot) return false;
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    return true;
  }

  void wait(const Slot& slot) {
    if (support::spin_until([&] { return slot.done.load(std::memory_order_acquire); })) return;
    // The caller holds the mutex from setting the flag until the wait releases it, and the worker
    // notifies under the same mutex, so the notification cannot fall between the predicate check
    // and the sleep. A worker that misses the flag has already stored `done`, which the predicate
    // sees.
    std::unique_lock lock(mutex_);
    // Paired with the worker's store of `done` and load of this flag: one of
    // the two sees the other's write.
    caller_waiting_.store(true);
    slot_done_.wait(lock, [&] { return slot.done.load(); });
    caller_waiting_.store(false, std::memory_order_relaxed);
  }

 private:
  // Each worker decodes with its own arena for its whole life.
  void work(DecoderArena& arena) {
    support::set_current_thread_name("brotli-decode");
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        // `queued_` mirrors the queue size so that spinning needs no lock; the thread counts
        // itself a sleeper only while blocked, which is what submit uses to decide whether to
        // notify.
        if (!stopping_ && queue_.empty()) {
          lock.unlock();
          support::spin_until([this] {
            return queued_.load(std::memory_order_relaxed) > 0 ||
                   stop_flag_.load(std::memory_order_relaxed);
          });
          lock.lock();
          ++sleepers_;
          work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
          --sleepers_;
        }
        // Stopping takes priority over queued work.
        if (stopping_) return;
        slot = queue_.front();
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_relaxed);
      }
      // Decoding runs without the lock; the error is stored before `done` so the caller never sees
      // `done` without it.
      if (auto decoded = decode_indexed_chunk(slot->job, slot->output, &arena); !decoded) {
        slot->error = std::move(decoded.error());
      }
      slot->done.store(true);
      if (caller_waiting_.load()) {
        std::lock_guard lock(mutex_);
        slot_done_.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable slot_done_;
  std::deque<Slot*> queue_;
  std::atomic<std::size_t> queued_{0};
  // Guarded by `mutex_`; never more than the number of threads.
  std::size_t sleepers_ = 0;
  std::atomic<bool> caller_waiting_{false};
  bool stopping_ = false;
  std::atomic<bool> stop_flag_{false};
  std::vector<std::unique_ptr<DecoderArena>> arenas_;
  std::vector<std::thread> threads_;
};

// `threads` is clamped, so 0 gives 1 and 8 gives 4. The prefix is built once and copied into every
// chunk's input.
IndexedBrotliReader::IndexedBrotliReader(std::unique_ptr<support::ByteReader> inner,
                                         std::uint8_t window_bits, std::size_t threads,
                                         DecoderThreadStarter start_thread)
    : inner_(std::move(inner)),
      threads_(std::clamp<std::size_t>(threads, 1, kIndexedMaxThreads)),
      start_thread_(std::move(start_thread)),
      prefix_(indexed_brotli_header(window_bits)) {}

IndexedBrotliReader::~IndexedBrotliReader() {
  // The pool's threads end before the window they decode into goes.
  pool_.reset();
}

// A zero-sized request returns 0 without touching the stream, which otherwise means the end.
Result<std::size_t, IoError> IndexedBrotliReader::read(char* data, std::size_t size) {
  if (size == 0) return 0;
  if (failed_) return support::fail(invalid_indexed_chunk());
  for (;;) {
    if (window_.empty()) {
      fill_window();
      if (window_.empty()) {
        // A failure is reported only when the window is empty, so every chunk before the failing
        // record has been handed out. Afterwards `failed_` makes later reads return the generic
        // chunk error, not this one.
        if (read_failure_) {
          failed_ = true;
          return support::fail(std::move(*read_failure_));
        }
        if (end_seen_) return 0;
        continue;
      }
    }
    finish_front();
    Slot& front = *window_.front();
    if (front.error) {
      failed_ = true;
      return support::fail(std::move(*front.error));
    }
    // `n` is 0 for a chunk with no decompressed bytes; such a chunk is released and the loop goes
    // on, because returning 0 would signal the end.
    const std::size_t n = std::min(size, front.output.size - front.pos);
    if (n > 0) {
      std::memcpy(data, front.output.bytes.get() + front.pos, n);
      front.pos += n;
    }
    // A chunk handed out in full makes room for the next record; one thread
    // reads and decodes it only when it is asked for.
    if (front.pos == front.output.size) {
      release_front();
      if (threads_ > 1) fill_window();
    }
    if (n > 0) return n;
  }
}

// An allocation failure of a buffer, slot or queue entry becomes an OutOfMemory failure unless an
// earlier failure is already pending.
void IndexedBrotliReader::fill_window() {
  try {
    fill_window_once();
  } catch (const std::bad_alloc&) {
    if (!read_failure_) read_failure_ = IoError::bare(IoErrorKind::OutOfMemory);
  }
}

void IndexedBrotliReader::fill_window_once() {
  while (!end_seen_ && !read_failure_) {
    if (!pending_) {
      // A header is read only when at least an empty chunk could be admitted; a header whose chunk
      // then does not fit waits in `pending_` instead of being read again.
      if (!window_has_room(0)) return;
      auto header = read_header();
      if (!header) {
        read_failure_ = std::move(header.error());
        return;
      }
      if (header->compressed_len == 0) {
        if (auto end = read_end_record(*header); !end) {
          read_failure_ = std::move(end.error());
        } else {
          end_seen_ = true;
        }
        return;
      }
      pending_ = *header;
    }
    const IndexedChunkHeader header = *pending_;
    // Example: window bits 22 give an 11-byte prefix, so compressed_len 1000 needs 1012 input
    // bytes, with data at [11, 1011) and the trailing byte at 1011. The output gets one byte more
    // than decompressed_len.
    const std::size_t input_len = prefix_.size() + header.compressed_len + 1;
    const std::size_t output_len = std::size_t{header.decompressed_len} + 1;
    if (!window_has_room(input_len + output_len)) return;
    pending_.reset();

    auto slot = std::make_unique<Slot>();
    ChunkJob& job = slot->job;
    job.data_start = prefix_.size();
    job.data_end = job.data_start + header.compressed_len;
    job.input = take_spare(spare_inputs_, input_len);
    char* input = job.input.bytes.get();
    std::memcpy(input, prefix_.data(), prefix_.size());
    if (auto read = support::read_exact(*inner_, input + job.data_start, header.compressed_len);
        !read) {
      // The slot is dropped with nothing submitted, and its input buffer is kept for reuse.
      recycle(spare_inputs_, std::move(job.input));
      read_failure_ = std::move(read.error());
      return;
    }
    input[job.data_end] = kLastEmptyMetaBlock;
    job.compressed_sha256 = header.compressed_sha256;
    job.decompressed_len = header.decompressed_len;
    ++next_index_;
    slot->output = take_spare(spare_outputs_, output_len);
    // Capacities, not sizes, because a reused buffer may be larger than the chunk needs.
    slot->bytes = job.input.capacity + slot->output.capacity;
    if (auto submitted = submit(std::move(slot)); !submitted) {
      read_failure_ = std::move(submitted.error());
      return;
    }
  }
}

// With one thread only one chunk is ever held. Otherwise the first `threads_` chunks always fit;
// beyond them, up to 64 chunks while the total stays within 16 MiB. Example: four chunks of 1 MiB
// input and output each give 8 MiB, and a fifth of 2 MiB still fits at 10 MiB.
bool IndexedBrotliReader::window_has_room(std::size_t chunk_bytes) const {
  if (window_.size() < (threads_ == 1 ? 1 : threads_)) return true;
  if (threads_ == 1 || window_.size() >= kIndexedWindowMaxChunks) return false;
  return window_bytes_ + chunk_bytes <= kIndexedWindowBytes;
}

Result<void, IoError> IndexedBrotliReader::submit(std::unique_ptr<Slot> slot) {
  Slot* raw = slot.get();
  // The deque grows before the slot reaches the pool, so a throw here leaves no worker decoding a
  // slot nobody owns. After that only pool submission can throw, and it queues nothing when it
  // does.
  window_.push_back(nullptr);
  if (threads_ == 1) {
    window_.back() = std::move(slot);
    window_bytes_ += raw->bytes;
    if (auto decoded = decode_indexed_chunk(raw->job, raw->output, &arena_); !decoded) {
      raw->error = std::move(decoded.error());
    }
    // Relaxed, since this thread is the only one that reads it.
    raw->done.store(true, std::memory_order_relaxed);
    return {};
  }
  // The pool is made only when a chunk first needs it; if that fails, the placeholder goes and the
  // error is kept as a read failure.
  if (!pool_) {
    auto pool = Pool::create(threads_, start_thread_);
    if (!pool) {
      window_.pop_back();
      return support::fail(std::move(pool.error()));
    }
    pool_ = std::move(*pool);
  }
  try {
    pool_->submit(raw);
  } catch (const std::bad_alloc&) {
    window_.pop_back();
    throw;
  }
  window_.back() = std::move(slot);
  window_bytes_ += raw->bytes;
  return {};
}

void IndexedBrotliReader::finish_front() {
  Slot& front = *window_.front();
  if (front.done.load(std::memory_order_acquire)) return;
  // `pool_` exists here, since only pooled slots can still be unfinished. An unstarted slot is
  // decoded on the calling thread with its own arena instead of waiting for a worker.
  if (pool_->take_back(&front)) {
    if (auto decoded = decode_indexed_chunk(front.job, front.output, &arena_); !decoded) {
      front.error = std::move(decoded.error());
    }
    front.done.store(true, std::memory_order_relaxed);
    return;
  }
  pool_->wait(front);
}

void IndexedBrotliReader::release_front() {
  // Buffers go back to the spares; the slot itself is freed when `front` goes out of scope.
  std::unique_ptr<Slot> front = std::move(window_.front());
  window_.pop_front();
  window_bytes_ -= front->bytes;
  recycle(spare_inputs_, std::move(front->job.input));
  recycle(spare_outputs_, std::move(front->output));
}

Result<IndexedChunkHeader, IoError> IndexedBrotliReader::read_header() {
  char raw[kIndexedChunkHeaderLen];
  if (auto read = support::read_exact(*inner_, raw, sizeof raw); !read) {
    return support::fail(std::move(read.error()));
  }
  const auto header = parse_indexed_chunk_header(raw);
  // Indices must run from 0 without gaps, so a missing, repeated or reordered record is the chunk
  // error, as are lengths above the limits.
  if (!header || header->chunk_index != next_index_ ||
      header->compressed_len > kIndexedMaxCompressedLen ||
      header->decompressed_len > kIndexedMaxDecompressedLen) {
    return support::fail(invalid_indexed_chunk());
  }
  return *header;
}

Result<void, IoError> IndexedBrotliReader::read_end_record(const IndexedChunkHeader& header) {
  char last = 0;
  if (auto read = support::read_exact(*inner_, &last, 1); !read) {
    return support::fail(std::move(read.error()));
  }
  // The compressed length is already known to be 0 here; the rest of the end record must match
  // exactly.
  if (header.decompressed_len != 0 || header.compressed_sha256 != kEmptySha256 ||
      last != kLastEmptyMetaBlock) {
    return support::fail(invalid_indexed_chunk());
  }
  // Nothing may follow the end record.
  char extra = 0;
  for (;;) {
    auto n = inner_->read(&extra, 1);
    if (!n) {
      // An interrupted read is retried; one more byte, or any other error, fails even though the
      // end record itself was valid.
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return support::fail(std::move(n.error()));
    }
    if (*n != 0) return support::fail(invalid_indexed_chunk());
    return {};
  }
}

// Example: spare capacities 4, 10 and 20 with size 8 give 10; size 30 gives 20, which is then
// grown to 30; with no spares a new buffer is allocated.
ChunkBuffer IndexedBrotliReader::take_spare(std::vector<ChunkBuffer>& spares, std::size_t size) {
  // The smallest that fits, else the largest, which then grows.
  auto pick = spares.end();
  for (auto it = spares.begin(); it != spares.end(); ++it) {
    if (pick == spares.end()) {
      pick = it;
      continue;
    }
    const bool fits = it->capacity >= size;
    const bool pick_fits = pick->capacity >= size;
    if (fits ? !pick_fits || it->capacity < pick->capacity
             : !pick_fits && it->capacity > pick->capacity) {
      pick = it;
    }
  }
  ChunkBuffer buffer;
  if (pick != spares.end()) {
    buffer = std::move(*pick);
    spares.erase(pick);
  }
  buffer.resize_for_overwrite(size);
  return buffer;
}

void IndexedBrotliReader::recycle(std::vector<ChunkBuffer>& spares, ChunkBuffer buffer) {
  // Empty or moved-from buffers are not kept, and at most `threads_` spares are kept of each kind;
  // a buffer that cannot be stored is simply freed.
  if (buffer.capacity == 0 || spares.size() >= threads_) return;
  try {
    spares.push_back(std::move(buffer));
  } catch (const std::bad_alloc&) {
    // Dropped instead.
  }
}

}  // namespace delta_update
