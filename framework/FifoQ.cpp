/*
 * A bounded ring of `capacity` slots, each `recordSize` bytes, guarded by a count-1 semaphore that
 * every operation takes and then posts around one record copy. Put advances writeIndex, Get and
 * the overwrite case advance readIndex, both modulo capacity, and count tells empty from full when
 * the two indices are equal. Read peeks relative to readIndex without changing it.
 */
#include "framework/FifoQ.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "framework/FatalExit.h"

namespace {

// A signal may break a wait on the semaphore; the lock is only held once the
// wait has succeeded.
void Acquire(sem_t* lock) {
    while (sem_wait(lock) == -1 && errno == EINTR) {
    }
}

}  // namespace

FifoQ::FifoQ(int recordSize, int capacity, Mode mode)
    : writeIndex(0),
      readIndex(0),
      count(0),
      recordSize(recordSize),
      capacity(capacity),
      peekIndex(0),
      mode(mode),
      buffer(nullptr) {
    // Bounding capacity by INT_MAX / recordSize keeps every slot offset (index * recordSize, in
    // int) in range; recordSize 16 allows at most INT_MAX / 16 slots.
    if (recordSize >= 1 && capacity >= 1 && capacity <= INT_MAX / recordSize)
        buffer = new (std::nothrow) unsigned char[static_cast<std::size_t>(capacity) * recordSize];
    if (buffer == nullptr) {
        FatalExit("FifoQ:FifoQ:new failed\n");
    }
    sem_init(&lock, 1, 1);
}

FifoQ::~FifoQ() { delete[] buffer; }

int FifoQ::Put(void* record) {
    int result = 1;
    Acquire(&lock);
    if (count < capacity) {
        std::memcpy(buffer + writeIndex * recordSize, record, recordSize);
        // Wraps to slot 0 after the last slot; with capacity 4, slot 3 is followed by slot 0.
        writeIndex = (writeIndex + 1) % capacity;
        ++count;
    } else if (mode == NO_OVERWRITE) {
        result = -1;
    } else {
        // Full: the write slot is the oldest record's slot.
        std::memcpy(buffer + writeIndex * recordSize, record, recordSize);
        writeIndex = (writeIndex + 1) % capacity;
        // Both indices move together and count stays at capacity; with capacity 4 and both at 2,
        // the record replaces slot 2 and both become 3.
        readIndex = (readIndex + 1) % capacity;
    }
    sem_post(&lock);
    return result;
}

int FifoQ::Get(void* record) {
    int result = -1;
    Acquire(&lock);
    if (count >= 1) {
        std::memcpy(record, buffer + readIndex * recordSize, recordSize);
        readIndex = (readIndex + 1) % capacity;
        --count;
        result = 1;
    }
    sem_post(&lock);
    return result;
}

void FifoQ::Reset() {
    Acquire(&lock);
    count = 0;
    readIndex = 0;
    writeIndex = 0;
    sem_post(&lock);
}

int FifoQ::Read(void* record, int n) {
    int result = -1;
    Acquire(&lock);
    // n = count - 1 is the newest record; with capacity 4, readIndex 3 and n 2, the record is read
    // from slot (3 + 2) % 4 = 1.
    if (n >= 0 && n < count) {
        peekIndex = (readIndex + n) % capacity;
        std::memcpy(record, buffer + peekIndex * recordSize, recordSize);
        result = 1;
    }
    sem_post(&lock);
    return result;
}
