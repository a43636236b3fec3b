// The console's questions (QueryReal, QueryInt, QueryChar, QueryString,
// QueryAnyChar), each fed through a stream.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "tests/console/ConsoleFixture.h"

namespace halvik::test {
namespace {

class Prompts : public ConsoleFixture {
protected:
    char buffer_[kLineBufferSize] = "previous answer";
};

struct RealCase {
    const char* input;
    double result;
    const char* printed;
};

// Range 0 to 10000, default 350: the question shows the default with six
// decimals in at least ten characters.
TEST_F(Prompts, RealAnswerTakesTheLeadingNumberAndIsAskedAgainWhenBadOrOutOfRange) {
    const std::string q = "Value Kp =? [350.000000] ";
    const std::string bad = q + "Bad floating point number.\n";
    const std::string range = q + "Value must be between 0.000000 and 10000.000000.\n";
    const RealCase cases[] = {
        {"\n", 350.0, ""},
        {"42abc\n", 42.0, ""},
        {"   42\n", 42.0, ""},
        {"-1.5e2\n7\n", 7.0, "range"},
        {"abc\n7\n", 7.0, "bad"},
        {"   \n7\n", 7.0, "bad"},
        {"nan\n7\n", 7.0, "bad"},
        {"10000.5\n\n", 350.0, "range"},
        {"0\n", 0.0, ""},
        {"10000\n", 10000.0, ""},
        {"2.5e3xyz\n", 2500.0, ""},
        // The number's forms the scan takes: a sign, no digit before or after
        // the point, either letter of the exponent and its sign. An exponent
        // without digits is no exponent: "1e" is 1 and "1e+" is 1.
        {"+2.5\n", 2.5, ""},
        {".5\n", 0.5, ""},
        {"5.\n", 5.0, ""},
        {"2.5E3\n", 2500.0, ""},
        {"25e-1\n", 2.5, ""},
        {"2.5e+1\n", 25.0, ""},
        {"1e\n", 1.0, ""},
        {"1e+\n", 1.0, ""},
        {"+\n7\n", 7.0, "bad"},
        {".\n7\n", 7.0, "bad"},
    };
    for (const auto& c : cases) {
        double result = -1.0;
        const std::string printed =
            WithInput(c.input, [&] { result = QueryReal("Value Kp", 0.0, 10000.0, 350.0, buffer_); });
        EXPECT_EQ(result, c.result) << c.input;
        const std::string expected = std::string(c.printed) == "bad" ? bad + q : std::string(c.printed) == "range" ? range + q : q;
        EXPECT_EQ(printed, expected) << c.input;
    }
}

TEST_F(Prompts, RealQuestionShowsTheDefaultWithSixDecimalsInAtLeastTenCharacters) {
    const struct {
        double defaultValue;
        const char* shown;
    } cases[] = {{350.0, "[350.000000]"}, {1.0, "[  1.000000]"}, {10000.0, "[10000.000000]"}, {-0.05, "[ -0.050000]"}};
    for (const auto& c : cases) {
        const std::string printed = WithInput("\n", [&] { QueryReal("Value", -1.0, 1.0, c.defaultValue, buffer_); });
        EXPECT_EQ(printed, std::string("Value =? ") + c.shown + " ") << c.defaultValue;
    }
}

TEST_F(Prompts, SmallRangeMessageAndInclusiveBounds) {
    double result = 0.0;
    const std::string printed = WithInput("0.2\n-0.1\n", [&] { result = QueryReal("Value iCmd", -0.1, 0.1, 0.0, buffer_); });
    EXPECT_EQ(result, -0.1);
    EXPECT_EQ(printed,
              "Value iCmd =? [  0.000000] Value must be between -0.100000 and 0.100000.\n"
              "Value iCmd =? [  0.000000] ");
}

TEST_F(Prompts, EmptyLineGivesTheDefaultEvenOutsideTheRange) {
    EXPECT_EQ(WithInput("\n", [&] { EXPECT_EQ(QueryReal("x", 0.0, 1.0, 5.0, buffer_), 5.0); }), "x =? [  5.000000] ");
    EXPECT_EQ(WithInput("\n", [&] { EXPECT_EQ(QueryInt("n", 0, 15, 99, buffer_), 99); }), "n =? [99] ");
}

TEST_F(Prompts, IntegerAnswerIsTruncatedAndAskedAgainWhenBadOrOutOfRange) {
    const std::string q = "Analog Channel =? [0] ";
    const std::string range = q + "Value must be between 0 and 15.\n";
    const struct {
        const char* input;
        int result;
        std::string printed;
    } cases[] = {
        {"3.9\n", 3, q},
        {"16\n0\n", 0, range + q},
        {"-1\n15\n", 15, range + q},
        {"99999999999999999999\n\n", 0, range + q},
        {"x1\n 7\n", 7, q + "Bad integer.\n" + q},
        {"+2\n", 2, q},
    };
    for (const auto& c : cases) {
        int result = -1;
        const std::string printed = WithInput(c.input, [&] { result = QueryInt("Analog Channel", 0, 15, 0, buffer_); });
        EXPECT_EQ(result, c.result) << c.input;
        EXPECT_EQ(printed, c.printed) << c.input;
    }
}

TEST_F(Prompts, CharAnswerOutsideTheAllowedSetIsAskedAgain) {
    char result = 0;
    EXPECT_EQ(WithInput("no\n", [&] { result = QueryChar("Sure", "yn", 'y', buffer_); }), "Sure =? [y] ");
    EXPECT_EQ(result, 'n');
    EXPECT_EQ(WithInput("x\nyes\n", [&] { result = QueryChar("Sure", "yn", 'n', buffer_); }),
              "Sure =? [n] Value must be one of [yn].\nSure =? [n] ");
    EXPECT_EQ(result, 'y');
    WithInput("\n", [&] { result = QueryChar("Sure", "yn", 'z', buffer_); });
    EXPECT_EQ(result, 'z');
}

TEST_F(Prompts, AnyCharTakesTheFirstCharacter) {
    const struct {
        const char* input;
        char result;
    } cases[] = {{"\n", 'h'}, {"quit\n", 'q'}, {" x\n", ' '}, {"Q\n", 'Q'}};
    for (const auto& c : cases) {
        char result = 0;
        EXPECT_EQ(WithInput(c.input, [&] { result = QueryAnyChar("Halvik", 'h', buffer_); }), kCommand) << c.input;
        EXPECT_EQ(result, c.result) << c.input;
    }
}

// Standard output on a pipe or a file is written in blocks, and a question
// has no line end: each question must have left the process before the
// console waits for its answer, or the operator is asked nothing and the
// console waits in silence. The input here notes how much of the output had
// reached the capture's file when the console first read from it.
TEST_F(Prompts, EachQuestionIsOutBeforeItsAnswerIsRead) {
    struct Reader {
        bool answered = false;
        off_t outAtFirstRead = -1;
    };
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* to, std::size_t size) -> ssize_t {
        auto* reader = static_cast<Reader*>(cookie);
        if (reader->outAtFirstRead < 0) {
            struct stat out {};
            reader->outAtFirstRead = ::fstat(STDOUT_FILENO, &out) == 0 ? out.st_size : -2;
        }
        if (reader->answered || size == 0) return 0;
        reader->answered = true;
        to[0] = '\n';
        return 1;
    };
    char* buffer = buffer_;
    const struct {
        const char* question;
        std::function<void()> ask;
    } cases[] = {
        {"Value Kp =? [350.000000] ", [buffer] { QueryReal("Value Kp", 0.0, 10000.0, 350.0, buffer); }},
        {"Analog Channel =? [0] ", [buffer] { QueryInt("Analog Channel", 0, 15, 0, buffer); }},
        {"Sure =? [y] ", [buffer] { QueryChar("Sure", "yn", 'y', buffer); }},
        {"Name =? ", [buffer] { QueryString("Name", buffer); }},
        {"Halvik =? [h] ", [buffer] { QueryAnyChar("Halvik", 'h', buffer); }},
    };
    for (const auto& c : cases) {
        Reader reader;
        std::FILE* in = fopencookie(&reader, "r", io);
        ASSERT_NE(in, nullptr);
        SetConsoleInput(in);
        {
            StdoutCapture out;
            c.ask();
        }
        SetConsoleInput(nullptr);
        std::fclose(in);
        EXPECT_EQ(reader.outAtFirstRead, static_cast<off_t>(std::strlen(c.question))) << c.question;
    }
}

TEST_F(Prompts, StringKeepsTheLineInTheBuffer) {
    int result = 0;
    EXPECT_EQ(WithInput("  \n", [&] { result = QueryString("Name", buffer_); }), "Name =? ");
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(buffer_, "  ");
    WithInput("\n", [&] { result = QueryString("Name", buffer_); });
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(buffer_, "");
}

// At the end of the input every question gives its default (the command
// question: quit), and the buffer no longer holds the previous answer.
TEST_F(Prompts, EndOfInputGivesDefaultsAndQuit) {
    WithInput("", [&] {
        EXPECT_EQ(QueryReal("r", 0.0, 1.0, 0.5, buffer_), 0.5);
        EXPECT_STREQ(buffer_, "");
        std::strcpy(buffer_, "previous answer");
        EXPECT_EQ(QueryInt("i", 0, 15, 4, buffer_), 4);
        EXPECT_STREQ(buffer_, "");
        EXPECT_EQ(QueryChar("c", "yn", 'y', buffer_), 'y');
        EXPECT_EQ(QueryString("s", buffer_), -1);
        EXPECT_EQ(QueryAnyChar("Halvik", 'h', buffer_), 'q');
    });
    // A last line without its line end still counts as a line.
    WithInput("0.25", [&] { EXPECT_EQ(QueryReal("r", 0.0, 1.0, 0.5, buffer_), 0.25); });
}

// A 300-character line: 127 characters and the terminator in the 128-byte
// buffer, nothing written beyond it, the rest of the line read and dropped so
// that the next question gets the next line.
TEST_F(Prompts, OverLongLineStaysInsideTheBuffer) {
    struct {
        char buffer[kLineBufferSize];
        char guard[64];
    } area;
    std::memset(area.guard, 'G', sizeof area.guard);
    const std::string line(300, 'x');
    WithInput(line + "\nnext\n", [&] {
        EXPECT_EQ(QueryString("Name", area.buffer), 1);
        EXPECT_EQ(std::strlen(area.buffer), 127u);
        EXPECT_EQ(QueryString("Name", area.buffer), 1);
        EXPECT_STREQ(area.buffer, "next");
    });
    EXPECT_EQ(std::string(area.guard, sizeof area.guard), std::string(sizeof area.guard, 'G'));
}

// A NUL byte inside a line (piped input can carry one) ends the text of the
// answer but not the line: the line end after it still ends the line, so the
// next question gets the next line instead of losing it.
TEST_F(Prompts, NulByteInALineKeepsTheNextLine) {
    const struct {
        std::string input;
        int first;                // QueryString's result for the first line
        const char* firstStored;  // the buffer as a string after it
    } cases[] = {
        {std::string("ab\0cd\nnext\n", 11), 1, "ab"},
        {std::string("\0x\nnext\n", 8), -1, ""},
    };
    for (const auto& c : cases) {
        WithInput(c.input, [&] {
            EXPECT_EQ(QueryString("Name", buffer_), c.first);
            EXPECT_STREQ(buffer_, c.firstStored);
            EXPECT_EQ(QueryString("Name", buffer_), 1);
            EXPECT_STREQ(buffer_, "next");
        });
    }
}

}  // namespace
}  // namespace halvik::test
