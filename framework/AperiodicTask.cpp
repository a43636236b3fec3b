#include "framework/AperiodicTask.h"

#include <cstdio>

#include "framework/FatalExit.h"
#include "framework/Qnx.h"

// A trigger is a pulse with this code; any other code is foreign.
constexpr int kTriggerCode = 0;

AperiodicTask::AperiodicTask() : chid(-1), coid(-1), priority(0), name(nullptr), taskThreadId(0) {}

void AperiodicTask::Init(const char* name, int priority) {
    this->name = name;
    this->priority = priority;
    chid = platform::ChannelCreate(0);
    if (chid == -1) {
        std::printf("%s:Init:ChannelCreate failed\n", name);
        FatalExit();
    }
    coid = platform::ConnectAttach(0, 0, chid, platform::NTO_SIDE_CHANNEL, 0);
    if (coid == -1) {
        std::printf("%s:Init:ConnectAttach failed\n", name);
        FatalExit();
    }
    if (InitThread(&taskThreadId, priority, TaskThread, this) == -1) {
        std::printf("%s:Init:InitThread:TaskThread failed\n", name);
        FatalExit();
    }
}

void AperiodicTask::Trigger(int value) {
    if (platform::MsgSendPulse(coid, priority, kTriggerCode, value) == -1) {
        std::printf("%s:Trigger:MsgSendPulse failed.\n", name);
        FatalExit();
    }
}

int AperiodicTask::TriggerWait() {
    platform::Pulse pulse;
    if (platform::MsgReceivePulse(chid, &pulse, sizeof pulse, nullptr) == -1) {
        std::printf("%s:TaskThread:MsgReceivePulse failed.\n", name);
        FatalExit();
    }
    if (pulse.code != kTriggerCode) return -1;
    return pulse.value;
}

void* AperiodicTask::TaskThread(void* task) {
    static_cast<AperiodicTask*>(task)->Task();
    return nullptr;
}
