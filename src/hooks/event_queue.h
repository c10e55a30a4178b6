// The queue of one hook's events between the emulator thread, which appends
// compact records to it, and the JavaScript thread, which drains them in
// batches: records sit in fixed-size chunks, and the hook's thread-safe
// function carries only a wake-up when the queue turns from idle to busy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tindral {

// One event. Its fields mean what the hook's kind says: code events carry
// address, size and sequence number (in `value`), block events address and
// size, memory events all of them, instruction events nothing.
struct EventRecord {
  uint64_t address;
  uint64_t value;
  // Memory events of a run that takes sequence numbers (kSequenced): the
  // sequence number of the last code event before the access, which is the
  // accessing instruction's where a code hook or trace ring covers it
  // (kAfterCodeEvent; without it no code event came before in the run).
  uint64_t sequence;
  uint32_t size;
  uint16_t type;  // memory events: the access type (a uc_mem_type)
  uint16_t flags;
};
static_assert(sizeof(EventRecord) == 32, "records stay compact");

// EventRecord::flags.
constexpr uint16_t kSequenced = 1;
constexpr uint16_t kAfterCodeEvent = 2;

// Records handed to JavaScript in one call, in memory that a small
// JavaScript function reads through typed arrays, calling the hook's
// callback once per record: a call from JavaScript to JavaScript costs far
// less than one from native code. Only the JavaScript thread touches it.
struct EventStage {
  static constexpr uint32_t kRecords = 64;
  // Written by that function: how many records it has begun, so that after
  // a callback threw the rest can be handed over again.
  int32_t progress = 0;
  // Nonzero once the hook is deleted: the function stops at once.
  int32_t deleted = 0;
  EventRecord records[kRecords];
};
static_assert(offsetof(EventStage, records) == 8 && offsetof(EventRecord, sequence) == 16 &&
                  offsetof(EventRecord, size) == 24 && offsetof(EventRecord, type) == 28 &&
                  offsetof(EventRecord, flags) == 30,
              "the layout the JavaScript side reads (event_pump.cc)");

// Records a hook may hold before its producer waits for the JavaScript
// thread (an asynchronous run's guest then waits until half of them are
// delivered), or, in a synchronous run, which delivers nothing before it
// returns, before the run ends: memory stays bounded (32 bytes a record)
// and a stop takes effect after a bounded drain.
constexpr uint64_t kAsyncBacklog = uint64_t{1} << 20;
constexpr uint64_t kSyncBacklog = uint64_t{1} << 23;

// Single producer (whichever thread runs the guest: the JavaScript thread
// during emuStart, a run thread during emuStartAsync, one run at a time),
// single consumer (the JavaScript thread).
//
// `state` holds the count of records ever published and the idle bit. The
// consumer is idle when it holds no wake-up: none is queued and no drain is
// under way. Every change of the idle bit and every publication is a
// read-modify-write of `state`, so they fall into one modification order:
// - The producer publishes with fetch_add. Finding the idle bit set, it
//   alone owns the wake-up: it clears the bit and posts one. While the bit
//   is clear it posts nothing, since a drain is due anyway.
// - The consumer goes idle only by a compare-exchange from exactly the count
//   it has consumed (idle bit clear) to that count with the bit set. If the
//   producer published in between, the exchange fails and the drain goes on
//   with the new record; if the exchange comes first, the producer's
//   fetch_add sees the bit and posts. A record can never be left behind
//   with nobody due to drain it, and there is at most one wake-up at a time.
// Record contents and chunk links are written before the releasing
// fetch_add and read after an acquiring load of `state`.
//
// In a synchronous run the producer is the JavaScript thread itself, and
// the consumer (which runs on that thread's event loop) cannot run before
// the run has returned: with no other thread in sight, a record is
// published by a plain load and store of `state` (`alone`), sparing every
// event a locked read-modify-write.
class EventQueue {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  // With no producer left. A marker still held is handed on as discarded.
  ~EventQueue();

  // Producer. False when the consumer is busy or the record was lost for
  // want of memory; true when it was idle: the caller posts a wake-up, and
  // calls Unpost() if that post fails, so that a later record tries again.
  // `alone`: the consumer runs on this same thread, and not now.
  bool Append(const EventRecord& record, bool alone) {
    if (writeSlot == kChunkRecords && !NextChunk()) return false;
    return Store(record, alone);
  }
  // Append's common way: false when the record needs a new chunk (Append
  // it then); else whether the consumer was idle in `woke`.
  bool AppendInChunk(const EventRecord& record, bool alone, bool& woke) {
    if (writeSlot == kChunkRecords) return false;
    woke = Store(record, alone);
    return true;
  }

  void Unpost() { state.fetch_or(kIdle, std::memory_order_relaxed); }

  // Producer: whether the record just appended began a chunk, i.e. one
  // append in kChunkRecords; the backlog is looked at then.
  bool ChunkBegun() const { return writeSlot == 1; }
  // Producer: records appended and not taken yet.
  uint64_t Backlog() const { return appended - taken.load(std::memory_order_acquire); }
  // Producer: waits until the backlog is down to `resumeAt`, or until
  // `giveUp()` is true (it is asked again every millisecond).
  template <typename GiveUp>
  void WaitForRoom(uint64_t resumeAt, GiveUp giveUp) {
    std::unique_lock<std::mutex> lock(roomMutex);
    producerWaiting.store(true, std::memory_order_seq_cst);
    while (Backlog() > resumeAt && !giveUp()) room.wait_for(lock, std::chrono::milliseconds(1));
    producerWaiting.store(false, std::memory_order_relaxed);
  }
  // Consumer, after taking records: wakes a waiting producer once the
  // backlog is down to `resumeAt` (earlier would only make it wait again).
  void WakeProducer(uint64_t resumeAt) {
    if (!producerWaiting.load(std::memory_order_seq_cst) || Waiting() > resumeAt) return;
    std::lock_guard<std::mutex> lock(roomMutex);
    room.notify_one();
  }

  // Consumer: whether a record is waiting, and taking it.
  bool HasRecord() const { return Waiting() != 0; }
  // How many records are waiting (one look at the shared counter).
  uint64_t Waiting() const { return (state.load(std::memory_order_acquire) & ~kIdle) - consumed; }
  EventRecord Take();
  // Takes `count` records, at most Waiting(), into `out`, in order.
  void TakeInto(EventRecord* out, uint32_t count);

  // Consumer, with no record waiting: gives up the wake-up. False when a
  // record was published meanwhile (the drain goes on).
  bool GoIdle() {
    uint64_t expected = consumed;
    return state.compare_exchange_strong(expected, consumed | kIdle, std::memory_order_acq_rel,
                                         std::memory_order_acquire);
  }

  // Consumer only (JavaScript thread) from here on.

  // The hook was deleted: a drain under way stops, nothing more is called.
  bool deleted = false;
  // The end-of-run marker that arrived while records of the run were still
  // queued; it goes on once they have been delivered.
  void* heldMarker = nullptr;
  // The event-loop turn of the last drain and how many records it has
  // delivered in that turn.
  uint64_t turn = 0;
  uint32_t deliveredThisTurn = 0;

 private:
  // 32 KiB each.
  static constexpr uint32_t kChunkRecords = 1024;
  static constexpr uint64_t kIdle = uint64_t{1} << 63;

  struct Chunk {
    Chunk* next = nullptr;
    EventRecord records[kChunkRecords];
  };

  bool NextChunk();
  bool Store(const EventRecord& record, bool alone) {
    writeChunk->records[writeSlot++] = record;
    appended++;
    if (alone) {
      const uint64_t before = state.load(std::memory_order_relaxed);
      state.store((before + 1) & ~kIdle, std::memory_order_release);
      return (before & kIdle) != 0;
    }
    const uint64_t before = state.fetch_add(1, std::memory_order_release);
    if ((before & kIdle) == 0) return false;
    state.fetch_and(~kIdle, std::memory_order_relaxed);
    return true;
  }
  // Consumer: makes readChunk the chunk of the next record.
  void NextReadChunk();

  std::atomic<uint64_t> state{kIdle};
  // One drained chunk kept for reuse, handed from consumer to producer.
  std::atomic<Chunk*> spare{nullptr};

  // Producer side. The first chunk is published with the first record.
  Chunk* firstChunk = nullptr;
  Chunk* writeChunk = nullptr;
  uint32_t writeSlot = kChunkRecords;
  uint64_t appended = 0;

  // Back-pressure: how many records the consumer has taken, and a producer
  // that waits for it to take more.
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> producerWaiting{false};
  std::mutex roomMutex;
  std::condition_variable room;

  // Consumer side.
  Chunk* readChunk = nullptr;
  uint32_t readSlot = 0;
  uint64_t consumed = 0;
};

}  // namespace tindral
