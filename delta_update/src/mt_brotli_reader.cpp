/*
 * Decodes an indexed brotli container batch by batch. When nothing decoded is left, refill reads
 * up to `threads_` records and decodes the whole batch, either on the calling thread or on a Pool
 * that blocks the caller until every task of the batch is done. The outputs are then queued in
 * `decoded_`, from which read copies them out in order. Input and output buffers move between
 * batches through spare lists of at most `threads_` each. After any failure, later reads return
 * the chunk error.
 */
#include "delta_update/src/mt_brotli_decode.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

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
constexpr char kLastEmptyMetaBlock = 0x03;

using DecodeResult = Result<void, IoError>;

}  // namespace

// A fixed set of threads decoding the chunks of one batch at a time.
class IndexedBrotliReader::Pool {
 public:
  static Result<std::unique_ptr<Pool>, IoError> create(std::size_t threads,
                                                       const DecoderThreadStarter& start_thread) {
    try {
      auto pool = std::make_unique<Pool>();
      pool->threads_.reserve(threads);
      for (std::size_t i = 0; i < threads; ++i)
        pool->arenas_.push_back(std::make_unique<DecoderArena>());
      for (std::size_t i = 0; i < threads; ++i) {
        // Each worker gets its own arena; they are all made before any thread starts, so the
        // pointers stay valid.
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

  // Workers wake on `stopping_` and return once no task of the current batch remains.
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // Decodes every job into the output of the same position and returns the
  // results in job order. `tasks` and `results` are built before the lock is
  // taken, so nothing below throws.
  std::vector<std::optional<DecodeResult>> decode_all(const std::vector<ChunkJob>& jobs,
                                                      std::vector<ChunkBuffer>& outputs) {
    // `tasks` and `results` are local to this call and outlive the wait below, so the pointers
    // held by workers stay valid. `outputs` must have an entry for each job.
    std::vector<std::optional<DecodeResult>> results(jobs.size());
    std::vector<Task> tasks;
    tasks.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      tasks.push_back({&jobs[i], &outputs[i], &results[i]});
    }
    std::unique_lock lock(mutex_);
    // Published under the lock, so workers see the whole batch at once; the caller then sleeps
    // until the last task is counted down.
    tasks_ = std::move(tasks);
    next_task_ = 0;
    pending_ = tasks_.size();
    work_ready_.notify_all();
    batch_done_.wait(lock, [this] { return pending_ == 0; });
    // Cleared so that a worker woken later finds no task of a finished batch.
    tasks_.clear();
    next_task_ = 0;
    return results;
  }

 private:
  struct Task {
    const ChunkJob* job;
    ChunkBuffer* output;
    std::optional<DecodeResult>* result;
  };

  void work(DecoderArena& arena) {
    support::set_current_thread_name("brotli-decode");
    std::unique_lock lock(mutex_);
    for (;;) {
      // A worker returns only when it is woken with no task left, which happens only once
      // stopping.
      work_ready_.wait(lock, [this] { return stopping_ || next_task_ < tasks_.size(); });
      if (next_task_ >= tasks_.size()) return;
      // Tasks are taken by index under the lock, so each is decoded by exactly one worker;
      // decoding itself runs unlocked.
      const Task task = tasks_[next_task_++];
      lock.unlock();
      *task.result = decode_indexed_chunk(*task.job, *task.output, &arena);
      lock.lock();
      // Only the caller waits on this, so one notification is enough.
      if (--pending_ == 0) batch_done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_done_;
  std::vector<Task> tasks_;
  std::size_t next_task_ = 0;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<DecoderArena>> arenas_;
  std::vector<std::thread> threads_;
};

IndexedBrotliReader::IndexedBrotliReader(std::unique_ptr<support::ByteReader> inner,
                                         std::uint8_t window_bits, std::size_t threads,
                                         DecoderThreadStarter start_thread)
    : inner_(std::move(inner)),
      threads_(std::clamp<std::size_t>(threads, 1, kIndexedMaxThreads)),
      start_thread_(std::move(start_thread)),
      prefix_(indexed_brotli_header(window_bits)) {}

IndexedBrotliReader::~IndexedBrotliReader() = default;

Result<std::size_t, IoError> IndexedBrotliReader::read(char* data, std::size_t size) {
  if (size == 0) return 0;
  if (failed_) return support::fail(invalid_indexed_chunk());
  for (;;) {
    while (!decoded_.empty()) {
      DecodedChunk& front = decoded_.front();
      const std::size_t n = std::min(size, front.data.size - front.pos);
      // A chunk with no decompressed bytes is dropped without returning, because a 0 result must
      // mean the end.
      if (n == 0) {
        recycle(spare_outputs_, std::move(front.data));
        decoded_.pop_front();
        continue;
      }
      std::memcpy(data, front.data.bytes.get() + front.pos, n);
      front.pos += n;
      // A chunk handed out in full gives its buffer to the next batch.
      if (front.pos == front.data.size) {
        recycle(spare_outputs_, std::move(front.data));
        decoded_.pop_front();
      }
      return n;
    }
    if (end_seen_) return 0;
    // Any failure of a batch is final: `failed_` makes later reads return the generic chunk error.
    if (auto refilled = refill(); !refilled) {
      failed_ = true;
      return support::fail(std::move(refilled.error()));
    }
  }
}

Result<void, IoError> IndexedBrotliReader::refill() {
  Batch batch;
  Result<std::vector<ChunkBuffer>, IoError> chunks;
  try {
    // An allocation failure anywhere in reading or decoding becomes OutOfMemory.
    batch = read_batch();
    // Chunks read before a failure are still decoded: a bad chunk reports its
    // own error in preference to the later failure.
    chunks = decode_batch(batch.jobs);
  } catch (const std::bad_alloc&) {
    return support::fail(IoError::bare(IoErrorKind::OutOfMemory));
  }
  // Inputs are kept for reuse once decoding is over, whatever its result.
  for (auto& job : batch.jobs) recycle(spare_inputs_, std::move(job.input));
  if (!chunks) return support::fail(std::move(chunks.error()));
  // A decode error takes precedence over the read failure; when either occurs, no chunk of the
  // batch is queued.
  if (batch.failure) return support::fail(std::move(*batch.failure));
  for (auto& chunk : *chunks) decoded_.push_back(DecodedChunk{std::move(chunk), 0});
  return {};
}

IndexedBrotliReader::Batch IndexedBrotliReader::read_batch() {
  Batch batch;
  for (;;) {
    // The failure is kept in the batch, so the jobs read before it are still decoded.
    auto more = read_record(batch);
    if (!more) {
      batch.failure = std::move(more.error());
      return batch;
    }
    if (!*more) return batch;
  }
}

Result<bool, IoError> IndexedBrotliReader::read_record(Batch& batch) {
  char raw[kIndexedChunkHeaderLen];
  if (auto read = support::read_exact(*inner_, raw, sizeof raw); !read) {
    return support::fail(std::move(read.error()));
  }
  const auto header = parse_indexed_chunk_header(raw);
  if (!header || header->chunk_index != next_index_ ||
      header->compressed_len > kIndexedMaxCompressedLen ||
      header->decompressed_len > kIndexedMaxDecompressedLen) {
    return support::fail(invalid_indexed_chunk());
  }
  if (header->compressed_len == 0) {
    if (auto end = read_end_record(*header); !end) return support::fail(std::move(end.error()));
    end_seen_ = true;
    return false;
  }

  ChunkJob job;
  job.data_start = prefix_.size();
  job.data_end = job.data_start + header->compressed_len;
  // One byte beyond the data for the trailing meta-block byte.
  job.input = take_spare(spare_inputs_, job.data_end + 1);
  char* input = job.input.bytes.get();
  std::memcpy(input, prefix_.data(), prefix_.size());
  if (auto read = support::read_exact(*inner_, input + job.data_start, header->compressed_len);
      !read) {
    return support::fail(std::move(read.error()));
  }
  input[job.data_end] = kLastEmptyMetaBlock;
  job.compressed_sha256 = header->compressed_sha256;
  job.decompressed_len = header->decompressed_len;
  ++next_index_;
  batch.jobs.push_back(std::move(job));
  // True while the batch has room. Example: with four threads the fourth job ends the batch; with
  // one thread every batch holds one job.
  return batch.jobs.size() < threads_;
}

Result<void, IoError> IndexedBrotliReader::read_end_record(const IndexedChunkHeader& header) {
  char last = 0;
  if (auto read = support::read_exact(*inner_, &last, 1); !read) {
    return support::fail(std::move(read.error()));
  }
  // The compressed length is already known to be 0; the rest of the end record must match exactly.
  if (header.decompressed_len != 0 || header.compressed_sha256 != kEmptySha256 ||
      last != kLastEmptyMetaBlock) {
    return support::fail(invalid_indexed_chunk());
  }
  // Nothing may follow the end record.
  char extra = 0;
  for (;;) {
    auto n = inner_->read(&extra, 1);
    if (!n) {
      // An interrupted read is retried; one more byte, or any other error, fails.
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return support::fail(std::move(n.error()));
    }
    if (*n != 0) return support::fail(invalid_indexed_chunk());
    return {};
  }
}

Result<std::vector<ChunkBuffer>, IoError> IndexedBrotliReader::decode_batch(
    const std::vector<ChunkJob>& jobs) {
  std::vector<ChunkBuffer> chunks;
  chunks.reserve(jobs.size());
  for (const auto& job : jobs) {
    // Outputs are one byte longer than the decompressed length.
    chunks.push_back(take_spare(spare_outputs_, std::size_t{job.decompressed_len} + 1));
  }
  // On failure the outputs go back to the spares, the decoded data with them.
  const auto fail = [&](IoError error) -> Result<std::vector<ChunkBuffer>, IoError> {
    for (auto& chunk : chunks) recycle(spare_outputs_, std::move(chunk));
    return support::fail(std::move(error));
  };
  // A batch of one job gains nothing from the pool, so it is decoded here with the caller's arena,
  // stopping at the first error.
  if (threads_ == 1 || jobs.size() < 2) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (auto decoded = decode_indexed_chunk(jobs[i], chunks[i], &arena_); !decoded) {
        return fail(std::move(decoded.error()));
      }
    }
    return chunks;
  }
  if (!pool_) {
    auto pool = Pool::create(threads_, start_thread_);
    if (!pool) return fail(std::move(pool.error()));
    pool_ = std::move(*pool);
  }
  // The first error in job order is reported; every result is set, since decode_all returns only
  // after all tasks are counted down.
  for (auto& result : pool_->decode_all(jobs, chunks)) {
    if (!*result) return fail(std::move(result->error()));
  }
  return chunks;
}

// Example: capacities 4, 10 and 20 with size 8 give 10; size 30 grows 20.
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
  // Empty buffers are not kept, nor more than `threads_` of a kind; one that cannot be stored is
  // freed.
  if (buffer.capacity == 0 || spares.size() >= threads_) return;
  try {
    spares.push_back(std::move(buffer));
  } catch (const std::bad_alloc&) {
    // Dropped instead.
  }
}

}  // namespace delta_update
