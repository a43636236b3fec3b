#include "framework/PeriodicTask.h"

#include <cerrno>
#include <cstdio>

#include "framework/FatalExit.h"
#include "framework/Qnx.h"

// The timer's pulses carry this code; any other code on the channel is a
// fault of the program.
constexpr int kTickCode = 0;
constexpr double kNsPerSec = 1e9;

PeriodicTask::PeriodicTask()
    : overrunCount(0), busy(false), timerSem(), chid(-1), coid(-1), name(nullptr), timerThreadId(0),
      timerControlThreadId(0) {}

int PeriodicTask::Init(const char* name, double rate, double* achievedRate, int priority) {
    this->name = name;
    if (InitTimer(priority, rate, achievedRate) == -1) {
        FatalExit("%s:InitThread:InitTimer failed\n", name);
    }
    // The threads' names: the task's, cut to leave room for the role.
    char bodyName[16];
    char controlName[16];
    std::snprintf(bodyName, sizeof bodyName, "%.10s body", name);
    std::snprintf(controlName, sizeof controlName, "%.10s ctl", name);
    // The body starts first and blocks at its first TimerWait until the
    // control thread releases a tick.
    if (InitThread(&timerThreadId, priority - 1, TimerThread, this, bodyName) == -1) {
        FatalExit("%s:InitThread:TimerThread failed\n", name);
    }
    if (InitThread(&timerControlThreadId, priority, TimerControlThread, this, controlName) == -1) {
        FatalExit("%s:InitThread:TimerControlThread failed\n", name);
    }
    // Both on the real-time CPU: the control thread's post then wakes the
    // body with a switch on the same CPU, not a wake-up sent across. A
    // refused placement is reported by the layer; the loop runs on.
    platform::PlaceOnRealtimeCpu(timerThreadId);
    platform::PlaceOnRealtimeCpu(timerControlThreadId);
    return 1;
}

int PeriodicTask::InitTimer(int priority, double rate, double* achievedRate) {
    // 800 Hz asks for 1 250 000 ns. The system tick is changed for good: the
    // old period is neither kept nor restored.
    platform::ClockPeriodSpec period;
    period.nsec = static_cast<unsigned long>((1.0 / rate) * kNsPerSec);
    period.fract = 0;
    platform::ClockPeriod(CLOCK_REALTIME, &period, nullptr, 0);

    // The hardware sets the tick as near the request as it can; the timer
    // runs at the tick in force, and that is the rate reported.
    timespec tick{};
    platform::clock_getres(CLOCK_REALTIME, &tick);
    *achievedRate = 1.0 / (static_cast<double>(tick.tv_nsec) / kNsPerSec);

    chid = platform::ChannelCreate(0);
    if (chid == -1) return -1;
    coid = platform::ConnectAttach(0, 0, chid, platform::NTO_SIDE_CHANNEL, 0);
    if (coid == -1) return -1;

    platform::SigEvent event;
    platform::SIGEV_PULSE_INIT(&event, coid, priority, kTickCode, 0);
    if (platform::timer_create(CLOCK_REALTIME, &event, &timer) == -1) return -1;
    platform::ITimerSpec schedule;
    schedule.it_value.tv_sec = 0;
    schedule.it_value.tv_nsec = tick.tv_nsec;
    schedule.it_interval.tv_sec = 0;
    schedule.it_interval.tv_nsec = tick.tv_nsec;
    if (platform::timer_settime(timer, 0, &schedule, nullptr) == -1) return -1;

    if (sem_init(&timerSem, 1, 0) == -1) return -1;
    return 1;
}

void* PeriodicTask::TimerThread(void* task) {
    static_cast<PeriodicTask*>(task)->Task();
    return nullptr;
}

void* PeriodicTask::TimerControlThread(void* arg) {
    PeriodicTask& task = *static_cast<PeriodicTask*>(arg);
    for (;;) {
        platform::Pulse pulse;
        if (platform::MsgReceivePulse(task.chid, &pulse, sizeof pulse, nullptr) == -1) {
            FatalExit("%s:TimerControlThread:MsgReceivePulse failed.\n", task.name);
        }
        if (pulse.code != kTickCode) {
            FatalExit("%s:TimerControlThread:Received unknown pulse code.\n", task.name);
        }
        // A tick that finds the body still in its cycle is skipped, not
        // queued: the body never runs a cycle for a tick it was late for.
        if (task.busy.load()) {
            task.overrunCount.fetch_add(1);
        } else if (sem_post(&task.timerSem) == -1) {
            FatalExit("%s:TimerControlThread:sem_post failed.\n", task.name);
        }
    }
    return nullptr;
}

int PeriodicTask::TimerWait() {
    busy.store(false);
    if (sem_wait(&timerSem) == -1) {
        std::printf("%s:TimerThread:sem_wait failed.\n", name);
        return -1;
    }
    busy.store(true);
    return 1;
}
