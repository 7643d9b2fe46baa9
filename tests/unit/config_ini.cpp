// The INI engine: the line scanner, lookups, rewrites of iot/conf/iot.ini and
// awkward files (long lines, NUL bytes, no final line end, huge files).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "config/iot_config.hpp"
#include "platform/device_root.hpp"
#include "config_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using namespace std::string_literals;


// A device root that is also the working directory, as the launcher leaves it.
using IniTest = ConfigTest;

// The buffer is filled with 'X' before the call, so the returned string shows exactly what
// iniGetValue left there. An emptied buffer on a miss reads as "". The size argument may be
// smaller than the real 64 bytes to exercise the cut.
std::string get_value(const char* section, const char* key, const char* def = "dflt", int size = 64) {
  char out[64];
  std::memset(out, 'X', sizeof out);
  iniGetValue(section, key, out, size, def);
  return out;
}

// This is the same harness for iniGetString, whose results differ from iniGetValue on quotes and
// on misses.
std::string get_string(const char* section, const char* key, const char* def = "dflt", int size = 64) {
  char out[64];
  std::memset(out, 'X', sizeof out);
  iniGetString(section, key, out, size, def);
  return out;
}

// "K = " is 4 characters, so 59 'v's make a 63-character line. 63 is the longest line the scanner
// still classes as a key; k64 comes back as INI_LINE_OTHER and is never read or replaced as key K.
const std::string k63 = "K = " + std::string(59, 'v');  // content of exactly 63 characters
const std::string k64 = "K = " + std::string(60, 'v');  // one too many

TEST(IniScanner, LineKindsAndContent) {
  // start is the offset where scanning begins. content_start and content_length cover the line
  // with blanks and any ; or # comment removed, and next is the offset just past the line end. For
  // "  [A]  ; c\nx", content starts at 2 with the 3 characters "[A]", and next is 11, just past
  // the LF.
  const struct {
    std::string text;
    int start;
    int kind;
    int content_start;
    int content_length;
    int next;
  } cases[] = {
      {"", 0, INI_LINE_EMPTY, 0, 0, 0},
      {"  [A]  ; c\nx", 0, INI_LINE_SECTION, 2, 3, 11},
      {"k=v", 0, INI_LINE_KEY, 0, 3, 3},
      {"\r\nk=v", 0, INI_LINE_EMPTY, 0, 0, 1},  // CR and LF each end a line
      {"\r\nk=v", 1, INI_LINE_EMPTY, 1, 0, 2},
      {"\r\nk=v", 2, INI_LINE_KEY, 2, 3, 5},
      {"abc\n", 0, INI_LINE_OTHER, 0, 3, 4},
      {"\t; only a comment\n", 0, INI_LINE_EMPTY, 1, 0, 18},
      {"# k=v\n", 0, INI_LINE_EMPTY, 0, 0, 6},
      {"'a;b'", 0, INI_LINE_OTHER, 0, 5, 5},
      {"\"it's;\" x ; y", 0, INI_LINE_OTHER, 0, 9, 13},  // an apostrophe inside double quotes is plain
      {"k = 'open ; rest", 0, INI_LINE_KEY, 0, 16, 16},  // an unclosed quote runs to the line end
      {"a\0b"s, 0, INI_LINE_OTHER, 0, 1, 2},            // NUL ends the line
      {"[x] = 1", 0, INI_LINE_KEY, 0, 7, 7},
      {"[a=b]", 0, INI_LINE_SECTION, 0, 5, 5},
      {"[", 0, INI_LINE_OTHER, 0, 1, 1},
      {k63, 0, INI_LINE_KEY, 0, 63, 63},
      {k64, 0, INI_LINE_OTHER, 0, 64, 64},
      {"k=v", 7, INI_LINE_EMPTY, 3, 0, 3},  // past the end
  };
  // The table includes offsets past the end: "k=v" scanned from 7 reports an empty line with
  // content_start and next both clamped to the text size, 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " @" + std::to_string(c.start));
    // The outputs start at -1 so that an output GetLine leaves untouched cannot pass for a real
    // value.
    int cs = -1, cl = -1, next = -1;
    EXPECT_EQ(GetLine(c.text.data(), static_cast<int>(c.text.size()), c.start, &cs, &cl, &next), c.kind);
    EXPECT_EQ(cs, c.content_start);
    EXPECT_EQ(cl, c.content_length);
    EXPECT_EQ(next, c.next);
  }
  // A null buffer reads as an empty line, and null output pointers are accepted.
  EXPECT_EQ(GetLine(nullptr, 5, 0, nullptr, nullptr, nullptr), INI_LINE_EMPTY);
}

// StrStrip trims in place and returns the trimmed start. Vertical tab and form feed count as
// blanks, and an all-blank string becomes "".
TEST(IniScanner, StripAndCompare) {
  char text[] = " \t a b \v\f ";
  EXPECT_STREQ(StrStrip(text), "a b");
  char empty[] = "   ";
  EXPECT_STREQ(StrStrip(empty), "");
  EXPECT_EQ(StrStrip(nullptr), nullptr);

  EXPECT_EQ(StriCmp("IotCfg", "iOTcFG"), 0);
  EXPECT_LT(StriCmp("a", "B"), 0);
  EXPECT_GT(StriCmp("abc", "AB"), 0);
  EXPECT_NE(StriCmp("\xC4", "\xE4"), 0);  // only ASCII letters fold
}

// One lookup: file text, the call and what it answers.
struct ReadCase {
  const char* name;
  std::string file;
  const char* section;
  const char* key;
  bool as_string;  // iniGetString rather than iniGetValue
  // The result is 1 when the key was found with a non-empty value, and 0 when the default was
  // used.
  int result;
  std::string out;
};

// Only the first occurrence of a section is searched, and the first matching key decides the
// lookup: an empty value there ends the walk instead of moving on to a later Key = 2. A null
// section selects the keys before the first header.
TEST_F(IniTest, Lookups) {
  const ReadCase cases[] = {
      {"comment after the value", "[IotCfg]\nSleepInterval = 300 ; seconds\n", "IotCfg", "SleepInterval", false, 1, "300"},
      {"apostrophes removed", "[IotCfg]\nName = 'abc'\n", "IotCfg", "Name", true, 1, "abc"},
      {"apostrophes kept by iniGetValue", "[IotCfg]\nName = 'abc'\n", "IotCfg", "Name", false, 1, "'abc'"},
      {"only an opening apostrophe", "[IotCfg]\nName = 'abc\n", "IotCfg", "Name", true, 1, "'abc"},
      {"mixed quotes are not a pair", "[IotCfg]\nName = 'abc\"\n", "IotCfg", "Name", true, 1, "'abc\""},
      {"a lone apostrophe", "[IotCfg]\nName = '\n", "IotCfg", "Name", true, 1, "'"},
      {"semicolon between double quotes", "[IotCfg]\nName = \"a;b\" ; c\n", "IotCfg", "Name", true, 1, "a;b"},
      {"apostrophe inside double quotes", "[IotCfg]\nName = \"it's ; x\" # c\n", "IotCfg", "Name", true, 1, "it's ; x"},
      {"case-folded header and key", "[ iotcfg ]\nsleepinterval=5\n", "IotCfg", "SleepInterval", false, 1, "5"},
      {"blanks everywhere", "  [\tIotCfg ]  ; main\n\t Key\t =\t MiXeD value \n", "IotCfg", "key", false, 1, "MiXeD value"},
      {"empty value is not found", "[IotCfg]\nKey =\n", "IotCfg", "Key", false, 0, "dflt"},
      {"empty value ends the walk", "[IotCfg]\nKey = ; nothing\nKey = 2\n", "IotCfg", "Key", false, 0, "dflt"},
      {"content of 63 characters", "[IotCfg]\n" + k63 + "\n", "IotCfg", "K", false, 1, std::string(59, 'v')},
      {"content of 64 characters", "[IotCfg]\n" + k64 + "\n", "IotCfg", "K", false, 0, "dflt"},
      {"long line then the key", "[IotCfg]\n" + std::string(5000, 'x') + "\nKey=1\n", "IotCfg", "Key", false, 1, "1"},
      {"first match wins", "[IotCfg]\nA=1\nA=2\n", "IotCfg", "A", false, 1, "1"},
      {"first section occurrence only", "[IotCfg]\nA=1\n[Other]\nB=2\n[IotCfg]\nB=3\n", "IotCfg", "B", false, 0, "dflt"},
      {"other section's key", "[Other]\nA=9\n[IotCfg]\nB=1\n", "IotCfg", "A", false, 0, "dflt"},
      {"keys before the first section", "A=1\n[IotCfg]\nB=2\n", nullptr, "A", false, 1, "1"},
      {"no section stops at the first header", "A=1\n[IotCfg]\nB=2\n", nullptr, "B", false, 0, "dflt"},
      {"sectionless keys are no section's", "A=1\n[IotCfg]\nB=2\n", "IotCfg", "A", false, 0, "dflt"},
      {"CR alone ends lines", "[IotCfg]\rA=1\rB=2", "IotCfg", "B", false, 1, "2"},
      {"CR LF", "[IotCfg]\r\nA=1\r\nB=2\r\n", "IotCfg", "B", false, 1, "2"},
      {"NUL bytes end lines", "[IotCfg]\0A=1\0B=2\0"s, "IotCfg", "B", false, 1, "2"},
      {"NUL inside a line", "[IotCfg]\nA=1\0 tail\n"s, "IotCfg", "A", false, 1, "1"},
      {"no final line end", "[IotCfg]\nA=12", "IotCfg", "A", false, 1, "12"},
      {"first '=' splits", "[IotCfg]\nA = b=c\n", "IotCfg", "A", false, 1, "b=c"},
      {"a section header with '='", "[a=b]\nA=1\n", "a=b", "A", false, 1, "1"},
      {"missing key", "[IotCfg]\nA=1\n", "IotCfg", "Z", false, 0, "dflt"},
      {"missing section", "[Other]\nA=1\n", "IotCfg", "A", false, 0, "dflt"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.file);
    char out[64];
    std::memset(out, 'X', sizeof out);
    // One table drives both getters. Only iniGetString removes a matching pair of apostrophes or
    // double quotes around the value; a lone or mismatched quote stays.
    const int result = c.as_string ? iniGetString(c.section, c.key, out, sizeof out, "dflt")
                                   : iniGetValue(c.section, c.key, out, sizeof out, "dflt");
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(out), c.out);
  }
}

// The size counts the terminator. Size 4 turns "123456" into "123", and size 1 leaves only the
// terminator.
TEST_F(IniTest, ValuesAndDefaultsAreCutToTheCallersSize) {
  load("[IotCfg]\nA = 123456\nQ = '12345'\n");
  EXPECT_EQ(get_value("IotCfg", "A", "dflt", 4), "123");
  EXPECT_EQ(iniGetValue("IotCfg", "A", nullptr, 0, "dflt"), 1);  // only the answer
  EXPECT_EQ(get_value("IotCfg", "Z", "defaultvalue", 5), "defa");
  EXPECT_EQ(get_value("IotCfg", "Z", nullptr), "");
  EXPECT_EQ(get_value("IotCfg", "A", "dflt", 1), "");
  EXPECT_EQ(get_string("IotCfg", "Q", "dflt", 4), "123");  // quotes go before the cut
  EXPECT_EQ(get_string("IotCfg", "Z", "default", 3), "de");
  EXPECT_EQ(get_value("IotCfg", nullptr), "");
  EXPECT_EQ(get_string("IotCfg", nullptr), "dflt");  // iniGetString hands out its default on every miss
  EXPECT_EQ(iniGetValue("IotCfg", nullptr, nullptr, 0, nullptr), 0);

  // The caller's own buffer as the default.
  char own[16] = "defaultvalue";
  // The default and the output may be the same buffer. The default is cut in place to 4 characters
  // plus terminator, giving "defa", and the 0 marks the miss.
  EXPECT_EQ(iniGetString("IotCfg", "Z", own, 5, own), 0);
  EXPECT_STREQ(own, "defa");
}

// iniGetInt parses in base 0: 0x1f gives 31, 010 gives 8, and -12abc stops at the letters with
// -12. "abc" has no digits, yet it counts as found and gives 0, not the default. iniGetDouble
// keeps only the whole part, so 3.9 gives 3.0, -2.5 gives -2.0 and 1e3 gives 1000.0.
TEST_F(IniTest, NumbersInBaseZeroAndWholeDoubles) {
  load("[IotCfg]\nHex = 0x1f\nOct = 010\nDec = -12abc\nText = abc\nD1 = 3.9\nD2 = -2.5\nD3 = 1e3\n");
  EXPECT_EQ(iniGetInt("IotCfg", "Hex", -1), 31);
  EXPECT_EQ(iniGetInt("IotCfg", "Oct", -1), 8);
  EXPECT_EQ(iniGetInt("IotCfg", "Dec", -1), -12);
  EXPECT_EQ(iniGetInt("IotCfg", "Text", -1), 0);
  EXPECT_EQ(iniGetInt("IotCfg", "Missing", -1), -1);
  EXPECT_EQ(iniGetDouble("IotCfg", "D1", -1), 3.0);
  EXPECT_EQ(iniGetDouble("IotCfg", "D2", -1), -2.0);
  EXPECT_EQ(iniGetDouble("IotCfg", "D3", -1), 1000.0);
  EXPECT_EQ(iniGetDouble("IotCfg", "Missing", 7.5), 7.5);
}

// One write: file text before, the call, its answer and the file after (the
// same text when nothing may be written).
struct WriteCase {
  const char* name;
  std::string before;
  const char* section;
  const char* key;
  const char* value;  // nullptr deletes
  // The result is 1 when the file was changed, and 0 when the call was refused or found nothing to
  // delete.
  int result;
  std::string after;
};

// A replaced line is rewritten as "key = value" in the caller's spelling, without its leading
// blanks, but keeps whatever stood between the old value and its comment. Inserts go right after
// the section's last key line, before blank and comment lines. A missing section is appended after
// a blank line. A CR or LF in the key or value is refused with the file untouched.
TEST_F(IniTest, Rewrites) {
  const WriteCase cases[] = {
      {"replace keeps the comment", "[IotCfg]\nSleepInterval = 300 ; seconds\n", "IotCfg", "SleepInterval", "120", 1,
       "[IotCfg]\nSleepInterval = 120 ; seconds\n"},
      {"replace keeps the blanks before the comment", "[IotCfg]\n  A=1\t\t# c\nB=2\n", "IotCfg", "a", "5", 1,
       "[IotCfg]\na = 5\t\t# c\nB=2\n"},
      {"replace without a comment", "[IotCfg]\nA=1   \nB=2\n", "IotCfg", "A", "5", 1, "[IotCfg]\nA = 5\nB=2\n"},
      {"replace an empty value", "[IotCfg]\nA=\n", "IotCfg", "A", "1", 1, "[IotCfg]\nA = 1\n"},
      {"replace the first of two", "[IotCfg]\nA=1\nA=2\n", "IotCfg", "A", "3", 1, "[IotCfg]\nA = 3\nA=2\n"},
      {"replace in CR LF", "[IotCfg]\r\nA=1\r\nB=2\r\n", "IotCfg", "A", "7", 1, "[IotCfg]\r\nA = 7\r\nB=2\r\n"},
      {"replace a last line without line end", "[IotCfg]\nA=1", "IotCfg", "A", "2", 1, "[IotCfg]\nA = 2"},
      {"replace in the right section", "[X]\nA=1\n[IotCfg]\nA=2\n", "IotCfg", "A", "3", 1, "[X]\nA=1\n[IotCfg]\nA = 3\n"},
      {"insert after the last key line", "[IotCfg]\nA=1\n\n; tail\n[Next]\nC=3\n", "IotCfg", "B", "2", 1,
       "[IotCfg]\nA=1\nB = 2\n\n; tail\n[Next]\nC=3\n"},
      {"insert into an empty section", "[IotCfg]\n\n[Next]\n", "IotCfg", "B", "2", 1, "[IotCfg]\nB = 2\n\n[Next]\n"},
      {"insert into the first occurrence", "[IotCfg]\nA=1\n[IotCfg]\nB=2\n", "IotCfg", "B", "5", 1,
       "[IotCfg]\nA=1\nB = 5\n[IotCfg]\nB=2\n"},
      {"insert after a last line without line end", "[IotCfg]\nA=1", "IotCfg", "B", "2", 1, "[IotCfg]\nA=1\nB = 2\n"},
      {"insert after a header without line end", "[IotCfg]", "IotCfg", "B", "2", 1, "[IotCfg]\nB = 2\n"},
      {"a long line is not the key", "[IotCfg]\n" + k64 + "\n", "IotCfg", "K", "1", 1, "[IotCfg]\nK = 1\n" + k64 + "\n"},
      {"a commented key is not the key", "[IotCfg]\n;A=1\n", "IotCfg", "A", "2", 1, "[IotCfg]\nA = 2\n;A=1\n"},
      {"append a missing section", "[Other]\nC=3\n", "IotCfg", "A", "1", 1, "[Other]\nC=3\n\n[IotCfg]\nA = 1\n"},
      {"append to an empty file", "", "IotCfg", "A", "1", 1, "\n[IotCfg]\nA = 1\n"},
      {"sectionless insert", "A=1\n[IotCfg]\nB=2\n", nullptr, "C", "3", 1, "A=1\nC = 3\n[IotCfg]\nB=2\n"},
      {"sectionless insert without sectionless keys", "[IotCfg]\nB=2\n", nullptr, "C", "3", 1, "C = 3\n[IotCfg]\nB=2\n"},
      {"delete a key line", "[IotCfg]\nA=1 ; c\nB=2\n", "IotCfg", "A", nullptr, 1, "[IotCfg]\nB=2\n"},
      {"delete a last line without line end", "[IotCfg]\nA=1\nB=2", "IotCfg", "B", nullptr, 1, "[IotCfg]\nA=1\n"},
      {"delete a missing key", "[IotCfg]\nB=2\n", "IotCfg", "A", nullptr, 0, "[IotCfg]\nB=2\n"},
      {"delete in a missing section", "[Other]\nA=2\n", "IotCfg", "A", nullptr, 0, "[Other]\nA=2\n"},
      {"a line end in the value", "[IotCfg]\nA=1\n", "IotCfg", "A", "1\n[Evil]", 0, "[IotCfg]\nA=1\n"},
      {"a line end in the key", "[IotCfg]\nA=1\n", "IotCfg", "A\rB", "1", 0, "[IotCfg]\nA=1\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.before);
    EXPECT_EQ(iniSetString(c.section, c.key, c.value), c.result);
    EXPECT_EQ(file(), c.after);
    // The engine holds what is on disk.
    if (c.result == 1) {
      // The engine is queried after each successful write. The new value, or the fallback "gone"
      // after a delete, shows the in-memory copy was updated together with the file.
      EXPECT_EQ(get_string(c.section, c.key, "gone"), c.value != nullptr ? c.value : "gone");
    }
    // No iot.ini.tmp is left beside the file after any case, whether the write succeeded or was
    // refused.
    EXPECT_FALSE(root_.exists("/iot/conf/iot.ini.tmp"));
  }
}

// Every line end is a CR LF pair: no CR or LF stands alone.
bool only_cr_lf(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

// Lines added to a file that uses CR LF take CR LF too, including the blank line before an
// appended section. The whole result is checked for any bare CR or LF.
TEST_F(IniTest, RewritesOfACrLfFileKeepCrLf) {
  const std::string before = "; box\r\n[IotCfg]\r\nA = 1 ; first\r\nB=2\r\n\r\n[Net]\r\nC=3\r\n";
  const WriteCase cases[] = {
      {"insert into a section", before, "IotCfg", "D", "4", 1,
       "; box\r\n[IotCfg]\r\nA = 1 ; first\r\nB=2\r\nD = 4\r\n\r\n[Net]\r\nC=3\r\n"},
      {"insert into the last section", before, "Net", "E", "5", 1,
       "; box\r\n[IotCfg]\r\nA = 1 ; first\r\nB=2\r\n\r\n[Net]\r\nC=3\r\nE = 5\r\n"},
      {"insert into an empty section", "[IotCfg]\r\n\r\n[Net]\r\n", "IotCfg", "D", "4", 1,
       "[IotCfg]\r\nD = 4\r\n\r\n[Net]\r\n"},
      {"append a section", before, "New", "K", "v", 1, before + "\r\n[New]\r\nK = v\r\n"},
      {"delete a key", before, "IotCfg", "A", nullptr, 1, "; box\r\n[IotCfg]\r\nB=2\r\n\r\n[Net]\r\nC=3\r\n"},
      {"delete the last line", before, "Net", "C", nullptr, 1,
       "; box\r\n[IotCfg]\r\nA = 1 ; first\r\nB=2\r\n\r\n[Net]\r\n"},
      {"replace a value", before, "IotCfg", "B", "9", 1,
       "; box\r\n[IotCfg]\r\nA = 1 ; first\r\nB = 9\r\n\r\n[Net]\r\nC=3\r\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.before);
    EXPECT_EQ(iniSetString(c.section, c.key, c.value), c.result);
    EXPECT_EQ(file(), c.after);
    EXPECT_TRUE(only_cr_lf(file())) << testing::PrintToString(file());
    EXPECT_EQ(get_string(c.section, c.key, "gone"), c.value != nullptr ? c.value : "gone");
  }
}

// The second delete finds no key, answers 0, and leaves the file as the first delete left it.
TEST_F(IniTest, DeletingTwiceAnswersZeroTheSecondTime) {
  load("[IotCfg]\nA=1\nB=2\n");
  EXPECT_EQ(iniSetString("IotCfg", "A", nullptr), 1);
  EXPECT_EQ(iniSetString("IotCfg", "A", nullptr), 0);
  EXPECT_EQ(file(), "[IotCfg]\nB=2\n");
}

// Base 8 is written with a leading 0 and base 16 with a 0x prefix. Base 2 is written in decimal,
// as 7 rather than 111. The octal and hex values read back through base-0 parsing as 8 and 255.
TEST_F(IniTest, SetIntFormatsByBase) {
  load("[IotCfg]\n");
  EXPECT_EQ(iniSetInt("IotCfg", "O", 8, 8), 1);
  EXPECT_EQ(iniSetInt("IotCfg", "H", 255, 16), 1);
  EXPECT_EQ(iniSetInt("IotCfg", "D", -42, 10), 1);
  EXPECT_EQ(iniSetInt("IotCfg", "X", 7, 2), 1);
  EXPECT_EQ(file(), "[IotCfg]\nO = 010\nH = 0xff\nD = -42\nX = 7\n");
  EXPECT_EQ(iniGetInt("IotCfg", "O", 0), 8);
  EXPECT_EQ(iniGetInt("IotCfg", "H", 0), 255);
}

// Whatever file was loaded, iniSetString writes to iot/conf/iot.ini beneath the working directory:
// the loaded text plus the new key. The loaded file itself is left as it was.
TEST_F(IniTest, WritesGoToTheFixedFileWhateverWasLoaded) {
  root_.write("/elsewhere.ini", "[IotCfg]\nA=1\n");
  fs::create_directories(root_.path("/iot/conf"));
  ASSERT_EQ(iniFileLoad("elsewhere.ini"), 1);
  EXPECT_EQ(iniSetString("IotCfg", "B", "2"), 1);
  EXPECT_EQ(file(), "[IotCfg]\nA=1\nB = 2\n");
  EXPECT_EQ(root_.read("/elsewhere.ini"), "[IotCfg]\nA=1\n");
}

// Because the write fails, the in-memory copy keeps A = 1, so a refused write never changes what
// later lookups read.
TEST_F(IniTest, AFailedWriteKeepsTheLoadedFile) {
  root_.write("/elsewhere.ini", "[IotCfg]\nA=1\n");
  ASSERT_EQ(iniFileLoad("elsewhere.ini"), 1);  // no iot/conf directory to write into
  EXPECT_EQ(iniSetString("IotCfg", "A", "2"), 0);
  EXPECT_EQ(get_value("IotCfg", "A"), "1");
}

// Replacing the file keeps its 0600 mode rather than giving the new file default permissions.
TEST_F(IniTest, RewriteKeepsThePermissions) {
  load("[IotCfg]\nA=1\n");
  ASSERT_EQ(::chmod(root_.path(kIni).c_str(), 0600), 0);
  ASSERT_EQ(iniSetString("IotCfg", "A", "2"), 1);
  EXPECT_EQ(fs::status(root_.path(kIni)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// After a failed load, iniGetValue empties its output while iniGetString hands out its default, or
// "" for a null default. iniGetInt answers its default, and iniSetString creates no file.
TEST_F(IniTest, NothingLoadedAnswersNothing) {
  EXPECT_EQ(iniFileLoad("iot/conf/missing.ini"), 0);
  EXPECT_EQ(get_value("IotCfg", "A"), "");  // emptied, not the default
  EXPECT_EQ(get_string("IotCfg", "A"), "dflt");
  EXPECT_EQ(get_string("IotCfg", "A", nullptr), "");
  EXPECT_EQ(iniGetInt("IotCfg", "A", 5), 5);
  EXPECT_EQ(iniSetString("IotCfg", "A", "1"), 0);
  EXPECT_FALSE(root_.exists(kIni));
  EXPECT_EQ(iniFileLoad(nullptr), 0);
}

// Both a failed load and iniFileFree drop the loaded text. A later set then has nothing to edit
// and answers 0, leaving the file on disk unchanged.
TEST_F(IniTest, AFailedLoadDropsThePreviousFile) {
  load("[IotCfg]\nA=1\n");
  EXPECT_EQ(iniFileLoad("iot/conf/missing.ini"), 0);
  EXPECT_EQ(get_value("IotCfg", "A"), "");
  load("[IotCfg]\nA=1\n");
  iniFileFree();
  EXPECT_EQ(iniSetString("IotCfg", "A", "2"), 0);
  EXPECT_EQ(file(), "[IotCfg]\nA=1\n");
}

// 2000 runs of 1002 bytes each, ended by NUL and CR, plus 200000 '=' make about 2.2 MB of lines
// before the section. The lookup still finds A there, and the insert adds "\n" before the new key
// because the last line has no line end.
TEST_F(IniTest, AHugeFileWithBinaryJunk) {
  std::string junk;
  for (int i = 0; i < 2000; ++i) junk += std::string(1000, static_cast<char>('a' + i % 26)) + "\0\r"s;
  junk += std::string(200000, '=');  // one very long line without a line end before the section
  const std::string text = junk + "\n[IotCfg]\nA=1";
  load(text);
  EXPECT_EQ(get_value("IotCfg", "A"), "1");
  EXPECT_EQ(iniSetString("IotCfg", "B", "2"), 1);
  EXPECT_EQ(file(), text + "\nB = 2\n");
}

// The header plus 5 MiB of '#' exceeds the load limit, so the load fails and lookups fall back to
// their defaults.
TEST_F(IniTest, AFileBeyondAnyConfigurationSizeIsNotLoaded) {
  root_.write(kIni, "[IotCfg]\nA=1\n" + std::string(5u << 20, '#'));
  EXPECT_EQ(iniFileLoad("iot/conf/iot.ini"), 0);
  EXPECT_EQ(iniGetInt("IotCfg", "A", 9), 9);

  // Nor is one written: the next start could not load it.
  const std::string at_limit = "[IotCfg]\nA = 1\n" + std::string((4u << 20) - 15, '#');  // 4 MiB exactly
  load(at_limit);
  EXPECT_EQ(iniSetString("IotCfg", "A", "2"), 1);  // the same size
  // Adding "B = 2" would grow the file past 4 MiB, so the write answers 0. Neither the file nor
  // the loaded copy gains B, and the size stays at exactly 4 MiB.
  EXPECT_EQ(iniSetString("IotCfg", "B", "2"), 0);
  EXPECT_EQ(iniGetInt("IotCfg", "B", 9), 9);
  EXPECT_EQ(file().size(), at_limit.size());
  // A file of exactly 4 MiB still loads, so the limit is inclusive, and the reload reads back the
  // replaced value 2.
  EXPECT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  EXPECT_EQ(iniGetInt("IotCfg", "A", 9), 2);
}

}  // namespace
