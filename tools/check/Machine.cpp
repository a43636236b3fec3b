/*
 * Reads, from /proc and /sys under a given root, the machine facts the check judges. These are the
 * isolation, nohz_full, governor and SMT siblings of one CPU, which device interrupts may land on
 * it, the real-time throttling settings, and other processes' real-time threads allowed on it.
 * Parsers for the kernel's CPU list and hex mask formats turn those files into sets. Every missing
 * or unreadable file leaves the matching field at its default, not an error.
 */
#include "tools/check/Machine.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace halvik::check {

namespace {

// Only the first line is read; false when the file cannot be opened or is empty.
bool ReadLine(const std::string& path, std::string* line) {
    std::ifstream in(path);
    return in && std::getline(in, *line);
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

}  // namespace

// Accepts the kernel's list format: "0-3,8" gives {0, 1, 2, 3, 8}. A part that is not a number or
// range, ends in other characters, or runs backwards is skipped, and numbers from 8192 up are
// ignored.
std::set<int> ParseCpuList(const std::string& text) {
    std::set<int> cpus;
    std::stringstream parts(Trim(text));
    std::string part;
    while (std::getline(parts, part, ',')) {
        char* end = nullptr;
        const long first = std::strtol(part.c_str(), &end, 10);
        if (end == part.c_str() || first < 0) continue;
        long last = first;
        if (*end == '-') {
            const char* from = end + 1;
            last = std::strtol(from, &end, 10);
            if (end == from || last < first) continue;
        }
        if (*end != '\0') continue;
        for (long c = first; c <= last && c < 8192; ++c) cpus.insert(static_cast<int>(c));
    }
    return cpus;
}

// A hex mask, with commas grouping its digits, read from the rightmost digit up, four CPUs per
// digit: "f0" gives {4, 5, 6, 7}. Any non-hex character makes the whole set empty.
std::set<int> ParseCpuMask(const std::string& text) {
    std::set<int> cpus;
    std::string digits;
    for (char c : Trim(text))
        if (c != ',') digits += c;
    int bit = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, bit += 4) {
        if (!std::isxdigit(static_cast<unsigned char>(*it))) return {};
        const int v = std::isdigit(static_cast<unsigned char>(*it)) ? *it - '0' : std::tolower(*it) - 'a' + 10;
        for (int b = 0; b < 4; ++b)
            if (v & (1 << b)) cpus.insert(bit + b);
    }
    return cpus;
}

CpuFacts ReadCpuFacts(const std::string& root, int cpu) {
    CpuFacts facts;
    const std::string sys = root + "/sys/devices/system/cpu";
    std::string line;
    // Each fact is looked up for this CPU only, in system-wide lists.
    if (ReadLine(sys + "/isolated", &line)) facts.isolated = ParseCpuList(line).count(cpu) > 0;
    if (ReadLine(sys + "/nohz_full", &line)) facts.nohzFull = ParseCpuList(line).count(cpu) > 0;
    const std::string own = sys + "/cpu" + std::to_string(cpu);
    if (ReadLine(own + "/cpufreq/scaling_governor", &line)) facts.governor = Trim(line);
    if (ReadLine(own + "/topology/thread_siblings_list", &line)) facts.siblings = ParseCpuList(line);

    if (ReadLine(root + "/proc/irq/default_smp_affinity", &line))
        facts.defaultIrqAffinityHasCpu = ParseCpuMask(line).count(cpu) > 0;
    // The device lines of /proc/interrupts: "  10:   0   0   IO-APIC  10-edge  ahci".
    std::ifstream interrupts(root + "/proc/interrupts");
    while (std::getline(interrupts, line)) {
        std::istringstream fields(line);
        std::string number;
        fields >> number;
        // Only numbered interrupts are kept, with the trailing colon removed; lines such as the
        // CPU header or named counters fail this test.
        if (number.empty() || number.back() != ':' || !std::isdigit(static_cast<unsigned char>(number[0]))) continue;
        number.pop_back();
        std::string word, name;
        while (fields >> word) name = word;  // the last field names the device
        std::string affinity;
        if (!ReadLine(root + "/proc/irq/" + number + "/smp_affinity_list", &affinity)) continue;
        // Readable means at least one interrupt's affinity file could be read.
        facts.irqsReadable = true;
        if (ParseCpuList(affinity).count(cpu) > 0) facts.irqsOnCpu.push_back(number + " " + name);
    }
    return facts;
}

Throttling ReadThrottling(const std::string& root) {
    Throttling t;
    std::string runtime, period;
    if (!ReadLine(root + "/proc/sys/kernel/sched_rt_runtime_us", &runtime) ||
        !ReadLine(root + "/proc/sys/kernel/sched_rt_period_us", &period))
        return t;
    // A runtime of -1 marks throttling as off, and the assessment reads any negative value that
    // way.
    t.runtimeUs = std::strtol(runtime.c_str(), nullptr, 10);
    t.periodUs = std::strtol(period.c_str(), nullptr, 10);
    t.known = true;
    return t;
}

namespace {

// The fields of a /proc stat line after the name, which is in parentheses
// and may hold spaces and parentheses itself: field 3 (the state) first.
bool StatFields(const std::string& line, std::string* name, std::vector<std::string>* fields) {
    // The name is taken between the first '(' and the last ')', so a name holding either character
    // still parses.
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    *name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    fields->clear();
    for (std::string field; rest >> field;) fields->push_back(field);
    return true;
}

// Field n of a stat line (as proc(5) counts them, from 1) among StatFields.
const std::string* StatField(const std::vector<std::string>& fields, std::size_t n) {
    // Fields start at field 3, so field n is at index n - 3; fields 1 and 2 give nullptr.
    return n >= 3 && n - 3 < fields.size() ? &fields[n - 3] : nullptr;
}

constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD in a task's flags

const char* PolicyName(long policy) {
    switch (policy) {
        case 1: return "FIFO";
        case 2: return "RR";
        case 6: return "DEADLINE";
        default: return nullptr;  // OTHER, BATCH, IDLE
    }
}

// Names must be all digits and shorter than 10 characters, so atoi fits an int. An unreadable
// directory yields an empty list through the error code.
std::vector<int> Numbers(const std::string& directory) {
    std::vector<int> numbers;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10)
            numbers.push_back(std::atoi(name.c_str()));
    }
    return numbers;
}

}  // namespace

std::vector<RealtimeThread> ReadRealtimeThreads(const std::string& root, int cpu, const std::set<int>& own) {
    const std::string proc = root + "/proc";
    const std::vector<int> pids = Numbers(proc);
    // Each process's parent, to leave out what the own processes started.
    std::map<int, int> parent;
    std::map<int, std::string> names;
    for (int pid : pids) {
        std::string line, name;
        std::vector<std::string> fields;
        if (!ReadLine(proc + "/" + std::to_string(pid) + "/stat", &line) || !StatFields(line, &name, &fields)) continue;
        const std::string* ppid = StatField(fields, 4);
        if (ppid != nullptr) parent[pid] = std::atoi(ppid->c_str());
        names[pid] = name;
    }
    auto isOwn = [&](int pid) {
        // The chain of parents ends at init (1) or at 0; a loop in a tree
        // read while it changes ends with the count.
        for (int hops = 0; pid > 1 && hops < 64; ++hops) {
            if (own.count(pid) > 0) return true;
            const auto up = parent.find(pid);
            if (up == parent.end()) return false;
            pid = up->second;
        }
        return false;
    };
    std::vector<RealtimeThread> threads;
    for (int pid : pids) {
        if (isOwn(pid)) continue;
        const std::string tasks = proc + "/" + std::to_string(pid) + "/task";
        for (int tid : Numbers(tasks)) {
            const std::string task = tasks + "/" + std::to_string(tid);
            std::string line, name;
            std::vector<std::string> fields;
            if (!ReadLine(task + "/stat", &line) || !StatFields(line, &name, &fields)) continue;
            // Fields 9, 40 and 41 are the task's flags, real-time priority and policy.
            const std::string* flags = StatField(fields, 9);
            const std::string* priority = StatField(fields, 40);
            const std::string* policy = StatField(fields, 41);
            if (flags == nullptr || priority == nullptr || policy == nullptr) continue;
            if (std::strtoul(flags->c_str(), nullptr, 10) & kKernelThread) continue;
            const char* policyName = PolicyName(std::strtol(policy->c_str(), nullptr, 10));
            // Only FIFO, RR and DEADLINE threads are kept.
            if (policyName == nullptr) continue;
            std::ifstream status(task + "/status");
            bool onCpu = false;
            // The thread counts only if its allowed CPUs include the measured one; no
            // Cpus_allowed_list line leaves it out.
            for (std::string entry; std::getline(status, entry);)
                if (entry.rfind("Cpus_allowed_list:", 0) == 0)
                    onCpu = ParseCpuList(entry.substr(entry.find(':') + 1)).count(cpu) > 0;
            if (!onCpu) continue;
            // A process whose stat was unreadable in the first pass gets an empty process name
            // here, since names[pid] inserts one.
            threads.push_back({pid, tid, names[pid], name, policyName, std::atoi(priority->c_str())});
        }
    }
    return threads;
}

// Formats a thread as "process pid (thread tid \"name\", policy priority)".
std::string Describe(const RealtimeThread& t) {
    // Any user names its threads: what the terminal would take as a command
    // is shown as '?'.
    auto printable = [](std::string text) {
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        return text;
    };
    return printable(t.process) + " " + std::to_string(t.pid) + " (thread " + std::to_string(t.tid) + " \"" + printable(t.thread) + "\", " +
           t.policy + " " + std::to_string(t.priority) + ")";
}

}  // namespace halvik::check
