// The balance law on its own: aCmd from phi, phiDot, handAngle and handVel;
// and the laws to choose from, by their text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "control/BalanceLaw.h"
#include "control/SampleLoopTask.h"

namespace {

struct LawCase {
    const char* what;
    double phi, phiDot, handAngle, handVel;
    double aCmd;
};

// kSig = 27.697681254, kSig * COEFF_sig3 = 5.9951691026.
//  - hand at 0, object on top: sigma = -0.21645 * 1.571296 = -0.340107,
//    vSigma = -1296 * sigma = 440.779, aCmd = 440.779 / 5.99517 = 73.5224.
//  - phi 0.1 on target: sigma 0.1, sigmaDdot = kSig sin 0.1 = 2.765154,
//    vSigma = -216 * 2.765154 - 1296 * 0.1 = -726.873; numerator
//    kSig cos 0.1 * (-2.765154) - 726.873; over 5.99517 cos 0.1: -134.6269.
//  - the same with phiDot 0.5: sigmaDot 0.5, sigmaDddot = kSig cos 0.1 * 0.5
//    = 13.779653, vSigma = -1489.585, and phiDot also enters the numerator:
//    (kSig cos 0.1 - 0.5) * (-2.765154) - 1489.585 over 5.96522 = -262.2550.
TEST(BalanceLaw, AccelerationCommandOfWorkedCases) {
    const LawCase cases[] = {
        {"at rest on target", 0.0, 0.0, TARGET_THETAH, 0.0, 0.0},
        {"hand at 0", 0.0, 0.0, 0.0, 0.0, 73.5223861},
        {"object off centre", 0.1, 0.0, TARGET_THETAH, 0.0, -134.6269326},
        {"object moving", 0.1, 0.5, TARGET_THETAH, 0.0, -262.2549744},
    };
    for (const auto& c : cases) {
        SampleLoopTask loop;
        SampleLoopTask::LoopState s;
        loop.phi = c.phi;
        s.phiDot = c.phiDot;
        loop.handAngle = c.handAngle;
        loop.handVel = c.handVel;
        loop.BalanceLaw(s);
        EXPECT_NEAR(loop.aCmd, c.aCmd, 1e-6) << c.what;
    }
}

// sigmaDot = phiDot - COEFF_sig3 * handVel: a hand turning at 1 rad/s on target
// gives sigmaDot = -0.216450, vSigma = 864 * 0.216450 = 187.0130, aCmd =
// 187.0130 / 5.99517 = 31.19395.
TEST(BalanceLaw, HandRateEntersThroughSigmaDot) {
    SampleLoopTask loop;
    SampleLoopTask::LoopState s;
    loop.handAngle = TARGET_THETAH;
    loop.handVel = 1.0;
    loop.BalanceLaw(s);
    EXPECT_NEAR(loop.aCmd, 31.19395, 1e-5);
}

}  // namespace

// ---- The laws to choose, by their text ----

namespace {

std::unique_ptr<BalanceLaw> Law(const std::string& text) {
    std::string error;
    std::unique_ptr<BalanceLaw> law = MakeLaw(text, &error);
    EXPECT_NE(law, nullptr) << text << ": " << error;
    return law;
}

// States from rest to far out, slow and fast, with the operator's values far
// from their defaults: laws that should agree must agree to the bit.
const halvik_law_input kStates[] = {
    {0.0, 0.0, TARGET_THETAH, 0.0, 1.0 / 800.0, 350.0, 1.0, 0.0, 0.0},
    {0.1, 0.5, TARGET_THETAH, 0.0, 1.0 / 800.0, 350.0, 1.0, 0.0, 0.0},
    {-0.3, 2.0, 0.0, 1.0, 0.0013, 0.0, 0.0, 0.0, 0.0},
    {0.7, -4.0, -3.0, -6.5, 0.0009, 10000.0, 10000.0, 10000.0, 0.1},
    {1e-9, -1e-6, -1.5712, 1e-3, 1.0 / 800.0, 1.0, 2.0, 3.0, -0.1},
};

// poles=6, the same coefficients written out, and the example library with
// its defaults are the standard law to the bit; another pole moves it.
TEST(BalanceLaws, SixPolesAndTheirGainsAreTheStandardLawToTheBit) {
    const auto poles = Law("poles=6");
    const auto gains = Law("gains=24,216,864,1296");
    const auto library = Law(std::string("lib=") + TEST_LAW_EXAMPLE);
    const auto five = Law("poles=5");
    const auto fiveInLibrary = Law(std::string("lib=") + TEST_LAW_EXAMPLE + ",poles=5");
    for (const halvik_law_input& in : kStates) {
        const double standard = StandardLaw().Command(in);
        EXPECT_EQ(poles->Command(in), standard) << in.phi;
        EXPECT_EQ(gains->Command(in), standard) << in.phi;
        EXPECT_EQ(library->Command(in), standard) << in.phi;
        EXPECT_EQ(fiveInLibrary->Command(in), five->Command(in)) << in.phi;
        if (in.phi != 0.0 || in.hand_angle != TARGET_THETAH) {
            EXPECT_NE(five->Command(in), standard) << in.phi;
        }
    }
}

// The standard law and its kin read none of the operator's values: g and f
// change nothing of their command.
TEST(BalanceLaws, BuiltInLawsReadNoneOfTheOperatorsValues) {
    for (const char* text : {"standard", "poles=4.5", "gains=1,2,3,4"}) {
        const auto law = Law(text);
        EXPECT_EQ(law->Reads(), 0u) << text;
        for (halvik_law_input in : kStates) {
            const double before = law->Command(in);
            in.kp = 123.0;
            in.kd = 45.0;
            in.ki = 6.0;
            in.i_cmd_input = 0.07;
            EXPECT_EQ(law->Command(in), before) << text;
        }
    }
}

// The name a law is kept by reads back to the same law: numbers exactly,
// the library by its absolute path.
TEST(BalanceLaws, ItsTextMakesTheSameLawAgain) {
    const struct {
        std::string given, text;
    } cases[] = {
        {"standard", "standard"},
        {"poles=6.0", "poles=6"},
        {"poles=0.1", "poles=0.1"},
        {"poles=3.3333333333333335", "poles=3.3333333333333335"},
        {"gains=+24,2.16e2,864.0,1296", "gains=24,216,864,1296"},
        {std::string("lib=") + TEST_LAW_EXAMPLE + ",schedule=1e1,poles=5.50",
         std::string("lib=") + TEST_LAW_EXAMPLE + ",schedule=10,poles=5.5"},
    };
    for (const auto& c : cases) {
        const auto law = Law(c.given);
        ASSERT_NE(law, nullptr);
        EXPECT_EQ(law->Text(), c.text);
        const auto again = Law(law->Text());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->Text(), c.text);
        for (const halvik_law_input& in : kStates) EXPECT_EQ(again->Command(in), law->Command(in)) << c.given;
    }
    // A relative path is made absolute.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string example = TEST_LAW_EXAMPLE;
    const std::string dir = example.substr(0, example.rfind('/'));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const auto relative = Law("lib=./" + example.substr(example.rfind('/') + 1));
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(relative, nullptr);
    EXPECT_EQ(relative->Text(), "lib=" + example);
}

// Every text that names no law is refused with one printable line saying
// why: nothing guessed, no number that is not finite, no file that is not a
// library with the law's symbols, version and a finite command at rest.
TEST(BalanceLaws, WrongTextsAndLibrariesAreRefusedInOneLine) {
    char dir[] = "/tmp/halvik-law-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = std::string(dir) + "/empty.so";
    ASSERT_EQ(close(open(empty.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    // A library whose real path holds a comma, reached through a link
    // without one; and a file of some size that is no library.
    const std::string commaDir = std::string(dir) + "/a,b";
    ASSERT_EQ(mkdir(commaDir.c_str(), 0700), 0);
    ASSERT_EQ(std::system(("cp " + std::string(TEST_LAW_EXAMPLE) + " " + commaDir + "/law.so").c_str()), 0);
    const std::string comma = std::string(dir) + "/plain.so";
    ASSERT_EQ(symlink((commaDir + "/law.so").c_str(), comma.c_str()), 0);
    const std::string text = std::string(dir) + "/text.so";
    ASSERT_EQ(std::system(("seq 1 2000 > " + text).c_str()), 0);
    const std::string lib = std::string("lib=") + TEST_LAW_EXAMPLE;
    const struct {
        std::string text;
        const char* why;
    } cases[] = {
        {"", "expected standard"},
        {"Standard", "expected standard"},
        {"standard=1", "expected standard"},
        {"poles", "expected standard"},
        {"poles=", "pole location"},
        {"poles=0", "pole location"},
        {"poles=-2", "pole location"},
        {"poles=nan", "pole location"},
        {"poles=inf", "pole location"},
        {"poles=0x10", "pole location"},
        {"poles= 6", "pole location"},
        {"poles=6 ", "pole location"},
        {"poles=6s", "pole location"},
        {"poles=1e999", "pole location"},
        {"poles=1001", "pole location"},
        {"gains=1,2,3", "four numbers"},
        {"gains=1,2,3,4,5", "four numbers"},
        {"gains=1,,3,4", "four numbers"},
        {"gains=1,2,3,4,", "four numbers"},
        {"gains=1,2,3,nan", "four numbers"},
        {"gains=1,2,3,1e13", "four numbers"},
        {"poles=" + std::string(300, '6'), "longer than 255"},
        {"lib=", "the path of a shared library"},
        {"lib=/no/such/law.so", "No such file"},
        {"lib=" + std::string(dir), "not a regular file"},
        {"lib=" + fifo, "not a regular file"},
        {"lib=/dev/zero", "not a regular file"},
        {"lib=" + empty, "an empty file"},
        {"lib=" + comma, "comma"},
        {"lib=" + text, "ELF"},
        {std::string("lib=") + TEST_LAW_NOSYMBOLS, "not a balance law"},
        {std::string("lib=") + TEST_LAW_ABI, "interface version 2; this program takes version 1"},
        {std::string("lib=") + TEST_LAW_REFUSES, "no parameters suit this law"},
        {std::string("lib=") + TEST_LAW_UNTERMINATED, "xxxxxxxx"},
        {std::string("lib=") + TEST_LAW_NONFINITE, "no finite command at rest"},
        {std::string("lib=") + TEST_LAW_READS, "values that do not exist"},
        {lib + ",poles=60", "poles: expected"},
        {lib + ",speed=1", "no parameter speed"},
        {lib + ",poles", "expected NAME=VALUE"},
        {lib + ",=5", "expected NAME=VALUE"},
        {lib + ",9lives=5", "expected NAME=VALUE"},
        {lib + ",poles=nan", "finite decimal"},
        {lib + ",poles=inf", "finite decimal"},
        {lib + ",poles=", "finite decimal"},
        {lib + ",poles=5,poles=6", "given twice"},
        {lib + ",", "expected NAME=VALUE after the comma"},
        {lib + ",poles=5,", "expected NAME=VALUE"},
        {lib + ",a=1,b=1,c=1,d=1,e=1,f=1,g=1,h=1,i=1,j=1,k=1,l=1,m=1,n=1,o=1,p=1,q=1", "more than 16"},
        {"lib=/no/such\n\x1b[2J", "No such file"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(MakeLaw(c.text, &error), nullptr) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " gave: " << error;
        for (char ch : error) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << c.text;
    }
    unlink(comma.c_str());
    unlink((commaDir + "/law.so").c_str());
    rmdir(commaDir.c_str());
    unlink(text.c_str());
    unlink(empty.c_str());
    unlink(fifo.c_str());
    rmdir(dir);
}

// A library law reads what it declares; the loop hands it the operator's
// values as the cycle read them.
TEST(BalanceLaws, ALibraryDeclaresWhatItReads) {
    const auto kp = Law(std::string("lib=") + TEST_LAW_KP);
    ASSERT_NE(kp, nullptr);
    EXPECT_EQ(kp->Reads(), static_cast<unsigned>(HALVIK_LAW_READS_KP));
    EXPECT_EQ(ReadsText(kp->Reads()), "Kp");
    EXPECT_EQ(ReadsText(0), "none of the operator's values");
    EXPECT_EQ(ReadsText(15), "Kp, Kd, Ki, iCmdInput");
    halvik_law_input in = kStates[0];
    in.kp = 512.5;
    EXPECT_EQ(kp->Command(in), 512.5);
}

}  // namespace
