// A bounded first-in-first-out queue of fixed-size records, copied in and out
// by value, for handing records from one thread to another. Neither Put nor
// Get waits for space or data; on a full queue the mode decides whether the
// newest record is refused or the oldest overwritten.
#pragma once

#include <semaphore.h>

class FifoQ {
public:
    enum Mode {
        OVERWRITE = 0,     // a Put into a full queue drops the oldest record
        NO_OVERWRITE = 1,  // a Put into a full queue is refused
    };

    // Allocates the slots. Slots that cannot be allocated (memory exhausted,
    // or a size or capacity below 1) end the process with exit status 1.
    FifoQ(int recordSize, int capacity, Mode mode);
    ~FifoQ();  // the program's queue lives as long as the process; tests drop theirs
    FifoQ(const FifoQ&) = delete;
    FifoQ& operator=(const FifoQ&) = delete;

    // Run in the 800 Hz loop: one copy of recordSize bytes under `lock`,
    // nothing allocated. Put returns 1 when the record was stored, -1 when
    // refused. Get returns 1 with the oldest record removed and copied out,
    // or -1 on an empty queue with `record` untouched.
    int Put(void* record);
    int Get(void* record);
    // Empties the queue; the stored bytes stay, only indices and count change.
    void Reset();
    // Copies the record `n` places after the oldest (n = 0: the oldest) to
    // `record` without removing it; returns 1, or -1 when the queue holds no
    // record at that place.
    int Read(void* record, int n);

    // The lock is a count-1 semaphore. Its holders copy one record at most;
    // in this program they are the loop's body (59) and the stream task (14),
    // and no thread runs between those priorities that could keep the holder
    // off the processor, so the loop waits for one record copy at worst.
    sem_t lock;
    int writeIndex;  // slot the next stored record goes to
    int readIndex;   // slot of the oldest record
    int count;       // records held, 0..capacity
    int recordSize;  // bytes per record
    int capacity;    // slots
    int peekIndex;   // slot last located by Read
    Mode mode;
    unsigned char* buffer;  // capacity x recordSize bytes; slot i at i x recordSize
};
