/*
 * Runs a task body on its own thread, released by pulses. OpenChannel creates the channel and a
 * connection to it, and Init then starts the thread. Trigger sends a pulse through coid, and
 * TriggerWait receives pulses on chid, so both need OpenChannel first. Any platform failure ends
 * the process through FatalExit.
 */
#include "framework/AperiodicTask.h"

#include <cstdio>

#include "framework/FatalExit.h"
#include "framework/Qnx.h"

// A trigger is a pulse with this code; any other code is foreign.
constexpr int kTriggerCode = 0;

AperiodicTask::AperiodicTask() : chid(-1), coid(-1), priority(0), name(nullptr), taskThreadId(0) {}

void AperiodicTask::Init(const char* name, int priority) {
    OpenChannel(name, priority);
    if (InitThread(&taskThreadId, priority, TaskThread, this, name) == -1) {
        FatalExit("%s:Init:InitThread:TaskThread failed\n", name);
    }
}

void AperiodicTask::OpenChannel(const char* name, int priority) {
    this->name = name;
    this->priority = priority;
    chid = platform::ChannelCreate(0);
    if (chid == -1) {
        FatalExit("%s:Init:ChannelCreate failed\n", name);
    }
    coid = platform::ConnectAttach(0, 0, chid, platform::NTO_SIDE_CHANNEL, 0);
    if (coid == -1) {
        FatalExit("%s:Init:ConnectAttach failed\n", name);
    }
}

void AperiodicTask::Trigger(int value) {
    if (platform::MsgSendPulse(coid, priority, kTriggerCode, value) == -1) {
        FatalExit("%s:Trigger:MsgSendPulse failed.\n", name);
    }
}

int AperiodicTask::TriggerWait() {
    platform::Pulse pulse;
    if (platform::MsgReceivePulse(chid, &pulse, sizeof pulse, nullptr) == -1) {
        FatalExit("%s:TaskThread:MsgReceivePulse failed.\n", name);
    }
    // A pulse with another code is consumed and returned as -1, and the body waits again.
    if (pulse.code != kTriggerCode) return -1;
    return pulse.value;
}

void* AperiodicTask::TaskThread(void* task) {
    // Thread entry: the argument is the task Init passed, and its body runs here.
    static_cast<AperiodicTask*>(task)->Task();
    return nullptr;
}
