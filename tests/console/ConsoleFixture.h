// The console driven through a stream: every test writes the operator's lines
// into a stream the console reads, and compares what it printed. The facade
// runs on the scripted bus; the sample loop is constructed with its defaults
// but not started.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "console/userInterface.h"
#include "control/Globals.h"
#include "control/SampleLoopTask.h"
#include "io/IoHardware.h"
#include "tests/support/ScriptedBus.h"
#include "tests/support/TestHelpers.h"

namespace halvik::test {

class ConsoleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        hw_ = std::make_unique<IoHardware>();
        HW = hw_.get();
        HW->Init();
        loop_ = std::make_unique<SampleLoopTask>();
        SampleLoop = loop_.get();
        loop_->SetDefaults();
        loop_->sampleRate = 800.0;
    }

    void TearDown() override {
        SetConsoleInput(nullptr);
        HW = nullptr;
        SampleLoop = nullptr;
    }

    // Runs `body` with `input` as the console's input; returns what it printed.
    template <typename Body>
    std::string WithInput(const std::string& input, Body body) {
        input_ = input;
        std::FILE* in = input_.empty() ? std::fopen("/dev/null", "r") : fmemopen(input_.data(), input_.size(), "r");
        EXPECT_NE(in, nullptr);
        SetConsoleInput(in);
        std::string printed;
        {
            StdoutCapture out;
            body();
            printed = out.Text();
        }
        SetConsoleInput(nullptr);
        std::fclose(in);
        return printed;
    }

    // The whole console: banner, menu, commands until "q" or the end of input.
    std::string RunConsole(const std::string& input) {
        return WithInput(input, [] { ui(); });
    }

    InstalledScriptedBus bus_;
    std::unique_ptr<IoHardware> hw_;
    std::unique_ptr<SampleLoopTask> loop_;
    std::string input_;
};

inline const std::string kBanner =
    "\n"
    "********************\n"
    "Halvik\t\t\t\t\n"
    "Ostrel\t\n"
    "********************\n";

// The menu with the camera and motor lines as given.
inline std::string Menu(bool cameraOn, bool motorOn) {
    return std::string(" a - analog inputs.\n"
                       " g - signal gain.\n"
                       " o - sample loop overrun.\n"
                       " t - timing.\n"
                       " f - current [A] input.\n") +
           (cameraOn ? " c - toggle camera off.\n" : " c - toggle camera on.\n") +
           (motorOn ? " m - disable motor.\n" : " m - enable motor.\n") +
           " q - quit.\n"
           " h - print menu.\n";
}

inline const std::string kCommand = "Halvik =? [h] ";

}  // namespace halvik::test
