// The number rule and the tag reader of the configuration file.
#include "core/config.h"

#include <gtest/gtest.h>

namespace kvx {
namespace {

// NumberRule skips leading spaces but not a tab and takes an optional sign. It then reads decimal
// digits, or hex after $, x, X or 0x, and stops at the first other character; no digits gives 0.
// Values wrap at 32 bits: 2147483648 becomes the lowest int32 and $FFFFFFFF becomes -1. A trailing
// space after a negative number drops the sign.
TEST(NumberRuleTest, ConvertsEveryDocumentedForm) {
  struct Case {
    const char* text;
    std::int32_t want;
  } cases[] = {
      {"10000", 10000},
      {" 9200", 9200},
      {"9200 ", 9200},
      {"9200abc", 9200},
      {"$2710", 10000},
      {"x2710", 10000},
      {"X2710", 10000},
      {"0x2710", 10000},
      {"0X2710", 10000},
      {"-5", -5},
      {"-5 ", 5},
      {"+8", 8},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"70000", 70000},
      {"\t9200", 0},
      {"2147483647", 2147483647},
      {"2147483648", -2147483647 - 1},
      {"2147483649", -2147483647},
      {"$fFfFfFf", 0x0FFFFFFF},
      {"$FFFFFFFF", -1},
      {"-$10", -16},
      {"0", 0},
      {"2500", 2500},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberRule(c.text), c.want) << c.text;
}

// ReadXMLTag is a plain text search, not an XML parse. The name must match in case and in full,
// and the first opening tag wins even inside a comment. A self-closing tag, an unclosed tag or a
// closing tag before the opening one gives an empty value.
TEST(ReadXMLTagTest, FindsValuesByPlainTextSearch) {
  struct Case {
    const char* file;
    const char* tag;
    const char* want;
  } cases[] = {
      {"<Port>9200</Port>", "Port", "9200"},
      {"<port>9200</port>", "Port", ""},
      {"</Key>\n<Key>abc", "Key", ""},
      {"<Key>\nabc\n</Key>", "Key", "\r\nabc\r\n"},
      {"<!-- <Port>1234</Port> -->\n<Port>9200</Port>", "Port", "1234"},
      {"<SQLDatabase/>", "SQLDatabase", ""},
      {"<SQLDatabase></SQLDatabase>", "SQLDatabase", ""},
      {"<TNCPKey>x</TNCPKey>", "Key", ""},
      {"<a><Key> x <b/> </Key></a>", "Key", " x <b/> "},
      {"<Key>one</Key><Key>two</Key>", "Key", "one"},
      {"<Key>open only", "Key", ""},
  };
  // Values spanning lines come back joined with CR LF.
  for (const auto& c : cases) {
    EXPECT_EQ(ReadXMLTag(LineList(c.file), c.tag), c.want) << c.file;
  }
}

// Every kind of setting: missing or empty keeps the absent value; switches
// only for exactly True; numbers and ports by the number rule; texts as read.
TEST(ReadSettingsTest, ReadsEveryKindWithItsAbsentValue) {
  const struct {
    const char* file;
    bool sync;
    std::int32_t min_free_mb, archive_days, port, metrics_port;
    const char* metrics_binding;
    const char* key;
  } kCases[] = {
      {"<Output></Output>", false, 1024, 0, 0, 0, "127.0.0.1", ""},
      {"<ArchiveSync>True</ArchiveSync><Key> a\nb </Key>", true, 1024, 0, 0, 0,
       "127.0.0.1", " a\r\nb "},
      {"<ArchiveSync>true</ArchiveSync><MetricsBinding>::1</MetricsBinding>",
       false, 1024, 0, 0, 0, "::1", ""},
      {"<MinFreeDiskMB>0</MinFreeDiskMB><Port>92OO</Port>", false, 0, 0, 92, 0,
       "127.0.0.1", ""},
      {"<MinFreeDiskMB></MinFreeDiskMB><MetricsPort>70000</MetricsPort>", false,
       1024, 0, 0, 70000, "127.0.0.1", ""},
      {"<MinFreeDiskMB>$100</MinFreeDiskMB><Port>65616</Port>", false, 256, 0,
       65616, 0, "127.0.0.1", ""},
      {"<ArchiveRetentionDays>-3</ArchiveRetentionDays><Port> 9200</Port>",
       false, 1024, -3, 9200, 0, "127.0.0.1", ""},
      {"<MetricsBinding></MetricsBinding><Key></Key>", false, 1024, 0, 0, 0,
       "127.0.0.1", ""},
  };
  // Worked rows: $100 is hex 256, 92OO stops at the letter O and gives 92, and ports 65616 and
  // 70000 are kept as read, with no range check.
  for (const auto& c : kCases) {
    const Settings s = ReadSettings(LineList(c.file), "/p/").values;
    EXPECT_EQ(s.FArchiveSync, c.sync) << c.file;
    EXPECT_EQ(s.FMinFreeDiskMB, c.min_free_mb) << c.file;
    EXPECT_EQ(s.FArchiveRetentionDays, c.archive_days) << c.file;
    EXPECT_EQ(s.FPort, c.port) << c.file;
    EXPECT_EQ(s.FMetricsPort, c.metrics_port) << c.file;
    EXPECT_EQ(s.FMetricsBinding, c.metrics_binding) << c.file;
    EXPECT_EQ(s.FKey, c.key) << c.file;
  }
}

// An absent or empty OutputDirectory becomes KvxTCPIP/XML under the base "/p/", a relative one is
// appended to the base, and an absolute one is kept.
TEST(ReadSettingsTest, ResolvesTheOutputDirectoryAndKeepsTheOrigins) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"", "/p/KvxTCPIP/XML"},
      {"<OutputDirectory></OutputDirectory>", "/p/KvxTCPIP/XML"},
      {"<OutputDirectory>arch</OutputDirectory>", "/p/arch"},
      {"<OutputDirectory>/srv/a</OutputDirectory>", "/srv/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadSettings(LineList(c.file), "/p/").values.FOutputDirectory,
              c.want)
        << c.file;
  }
  // Origins tell an empty tag (in the file, with empty text) apart from a missing one.
  const LoadedSettings loaded = ReadSettings(
      LineList("<SQLDatabase></SQLDatabase>\n<Port>9200</Port>"), "/p/");
  EXPECT_TRUE(loaded.Origin("SQLDatabase").in_file);
  EXPECT_EQ(loaded.Origin("SQLDatabase").text, "");
  EXPECT_EQ(loaded.Origin("Port").text, "9200");
  EXPECT_FALSE(loaded.Origin("Binding").in_file);
}

// The whole flag is false when anything follows the digits; leading spaces do not count against
// it. A number too large for 32 bits gives the int32 maximum here.
TEST(ReadNumberTest, SaysWhetherTheDigitsTookTheWholeText) {
  struct Case {
    const char* text;
    std::int32_t value;
    bool whole;
  } cases[] = {
      {"9200", 9200, true},   {" 9200", 9200, true},
      {"9200 ", 9200, false}, {"92OO", 92, false},
      {"$23F0", 9200, true},  {"-5", -5, true},
      {"-5 ", 5, false},      {"abc", 0, false},
      {"-", 0, false},        {"2147483648", -2147483647 - 1, true},
      {"0", 0, true},         {"21474836470", 2147483647, false},
  };
  for (const auto& c : cases) {
    const NumberRead read = ReadNumber(c.text);
    EXPECT_EQ(read.value, c.value) << c.text;
    EXPECT_EQ(read.whole, c.whole) << c.text;
  }
}

// A reload compares two readings field by field.
TEST(DifferingSettingsTest, NamesEachChangedSetting) {
  // Readings a and b differ in ArchiveSync, AllowedClients and MaxConnections. Port is 9200 in
  // both, since $23F0 is hex for 9200, so Port is not named.
  const Settings a =
      ReadSettings(LineList("<Port>9200</Port><AllowedClients>10.0.0.0/8"
                            "</AllowedClients><ArchiveSync>True</ArchiveSync>"),
                   "/p/")
          .values;
  const Settings b =
      ReadSettings(
          LineList("<Port>$23F0</Port><AllowedClients>10.0.0.1"
                   "</AllowedClients><MaxConnections>5</MaxConnections>"),
          "/p/")
          .values;
  EXPECT_TRUE(DifferingSettings(a, a).empty());
  // The names follow the order of the comparison, not the order of the tags in either file.
  EXPECT_EQ(DifferingSettings(a, b),
            (std::vector<std::string_view>{"ArchiveSync", "AllowedClients",
                                           "MaxConnections"}));
}

}  // namespace
}  // namespace kvx
