#include "tools/check/Machine.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace halvik::check {

namespace {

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
        if (number.empty() || number.back() != ':' || !std::isdigit(static_cast<unsigned char>(number[0]))) continue;
        number.pop_back();
        std::string word, name;
        while (fields >> word) name = word;  // the last field names the device
        std::string affinity;
        if (!ReadLine(root + "/proc/irq/" + number + "/smp_affinity_list", &affinity)) continue;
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
    t.runtimeUs = std::strtol(runtime.c_str(), nullptr, 10);
    t.periodUs = std::strtol(period.c_str(), nullptr, 10);
    t.known = true;
    return t;
}

}  // namespace halvik::check
